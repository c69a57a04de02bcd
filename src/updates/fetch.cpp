#include "updates/fetch.h"

#include <libsoup/soup.h>

#include <memory>

namespace quillo::updates {

namespace {

template <class T>
struct Unref {
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

std::string originOf(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return {};
  std::string out;
  if (g_uri_get_scheme(uri) && g_uri_get_host(uri)) {
    out = std::string(g_uri_get_scheme(uri)) + "://" + g_uri_get_host(uri);
    if (g_uri_get_port(uri) > 0) out += ":" + std::to_string(g_uri_get_port(uri));
  }
  g_uri_unref(uri);
  return out;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

// An open response body with a 200 status.
struct Response {
  Ref<SoupSession> session;
  Ref<SoupMessage> message;
  Ref<GInputStream> body;
};

Response open(const std::string& url, GCancellable* cancel) {
  Response r;
  r.session.reset(soup_session_new_with_options("timeout", 60u, "idle-timeout", 60u, "user-agent", "Quillo", nullptr));
  SoupMessage* message = soup_message_new("GET", url.c_str());
  if (!message) throw UpdateError("the update's address is not valid");
  r.message.reset(message);
  GError* error = nullptr;
  GInputStream* body = soup_session_send(r.session.get(), message, cancel, &error);
  if (!body) {
    std::string text = std::string("the update could not be downloaded: ") + (error ? error->message : "no answer");
    g_clear_error(&error);
    throw UpdateError(text);
  }
  r.body.reset(body);
  const auto status = soup_message_get_status(message);
  if (status != SOUP_STATUS_OK)
    throw UpdateError("the update could not be downloaded: HTTP " + std::to_string(static_cast<unsigned>(status)));
  return r;
}

// Reads the next piece; 0 at the end. Throws UpdateError.
gssize readSome(GInputStream* body, char* buffer, std::size_t size, GCancellable* cancel) {
  GError* error = nullptr;
  const gssize n = g_input_stream_read(body, buffer, size, cancel, &error);
  if (n < 0) {
    std::string text = std::string("the update could not be downloaded: ") + (error ? error->message : "read failed");
    g_clear_error(&error);
    throw UpdateError(text);
  }
  return n;
}

}  // namespace

bool allowedAddress(const std::string& url, const std::string& serviceOrigin) {
  const std::string origin = lower(originOf(url));
  if (origin.starts_with("https://")) return true;
  return origin.starts_with("http://") && lower(serviceOrigin).starts_with("http://") && origin == lower(serviceOrigin);
}

std::string fetchText(const std::string& url, std::size_t limit, GCancellable* cancel) {
  auto r = open(url, cancel);
  std::string out;
  char buffer[4096];
  for (;;) {
    const gssize n = readSome(r.body.get(), buffer, sizeof buffer, cancel);
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) throw UpdateError("the update's description is too large");
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

void fetchExactly(const std::string& url, std::uint64_t size, GCancellable* cancel,
                  const std::function<void(const char*, std::size_t)>& sink) {
  auto r = open(url, cancel);
  const goffset announced = soup_message_headers_get_content_length(soup_message_get_response_headers(r.message.get()));
  if (announced > 0 && static_cast<std::uint64_t>(announced) > size)
    throw UpdateError("the download is larger than announced");
  std::uint64_t received = 0;
  auto buffer = std::make_unique<char[]>(64 * 1024);
  for (;;) {
    const gssize n = readSome(r.body.get(), buffer.get(), 64 * 1024, cancel);
    if (n == 0) break;
    received += static_cast<std::uint64_t>(n);
    if (received > size) throw UpdateError("the download is larger than announced");
    sink(buffer.get(), static_cast<std::size_t>(n));
  }
  if (received < size) throw UpdateError("the download is incomplete");
}

}  // namespace quillo::updates
