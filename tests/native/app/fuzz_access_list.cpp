// libFuzzer target for the access list: permission files and a capability
// read from any text (the input up to its first NUL byte is one permission
// file, the rest the capability). Reading either fails with an error or gives
// a list in which every allowed command is granted, none of them empty, and
// no window outside the capability is permitted anything.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/access_list.h"

using quillo::shell::AccessList;

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz-access-list: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\0');
  const std::string permissions(input.substr(0, cut));
  const std::string capability(cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1));
  AccessList list;
  try {
    list = AccessList::load({permissions}, capability);
  } catch (const std::runtime_error&) {
    return 0;
  }
  for (const auto& command : list.allowed()) {
    check(list.grants(command), "an allowed command is not granted");
    check(!command.empty(), "granted the empty command");
  }
  check(!list.permits("no-such-window-\x01", "quillo-app://localhost", "get_settings"), "permitted an unknown window");
  return 0;
}
