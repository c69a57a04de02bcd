/*
 * Makes random tokens and compact JSON text, and hands command-endpoint scheme requests to the
 * Transport.
 */
#include "app/page_transport.h"

#include <random>

namespace quillo::shell {

std::string randomToken() {
  static std::mutex mutex;
  static std::random_device device;
  std::lock_guard lock(mutex);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Four 32-bit draws, each written low nibble first, give 32 hex characters.
  for (int i = 0; i < 4; ++i) {
    std::uint32_t v = device();
    for (int j = 0; j < 8; ++j) {
      out += hex[v & 15];
      v >>= 4;
    }
  }
  return out;
}

std::string jsonText(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void Shell::transportIpc(WebKitURISchemeRequest* request, std::string_view path) {
  transport_->handleIpc(request, path);
}

}  // namespace quillo::shell
