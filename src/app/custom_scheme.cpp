// The custom scheme "quillo-app": the embedded front end under its one origin,
// each HTML page with the content policy, and the command endpoint.
#include "app/shell_internal.h"

#include "base/assets.h"

namespace quillo::shell {

// Finishes a scheme request with `bytes` as the body and takes over the caller's reference to
// them, since the memory stream holds its own. The local references to response, stream and bytes
// are dropped once WebKit has the response. Every answer carries nosniff and no-store, and an
// `extra` header of the same name replaces them.
void respondBytes(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view contentType,
                  GBytes* bytes, const std::vector<std::pair<std::string, std::string>>& extra) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, reason);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // set_http_headers replaces the content type given by set_content_type, so
  // it goes into the headers.
  soup_message_headers_replace(headers, "Content-Type", std::string(contentType).c_str());
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  for (const auto& [name, value] : extra) soup_message_headers_replace(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_response_set_content_type(response, std::string(contentType).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void respond(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view contentType,
             std::string body, const std::vector<std::pair<std::string, std::string>>& extra) {
  respondBytes(request, status, reason, contentType, takeBytes(std::move(body)), extra);
}

// Reads a request body straight into a byte vector.
Bytes readAll(GInputStream* stream) {
  Bytes out;
  if (!stream) return out;
  std::size_t used = 0;
  // Starts with a 256 KiB buffer and doubles it whenever it is full, so a 600 KiB body passes
  // through 256, 512 and 1024 KiB buffers before being shrunk to 600 KiB. An error and end of
  // stream both stop the loop, so an error yields the bytes read so far.
  out.resize(256 * 1024);
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    gssize n = g_input_stream_read(stream, out.data() + used, out.size() - used, nullptr, nullptr);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

void serveScheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* rawPath = webkit_uri_scheme_request_get_path(request);
  // A missing or empty path counts as "/". Only requests whose origin is exactly the program's own
  // are served; every other request gets 404.
  std::string path = rawPath && *rawPath ? rawPath : "/";
  if (originOf(uri ? uri : "") != kOrigin) {
    respond(request, 404, "Not Found", "text/plain; charset=utf-8", "not found");
    return;
  }
  // The command endpoint is routed before the method check, so it is not limited to GET and HEAD.
  if (path.starts_with(kIpcPrefix)) {
    shell->transportIpc(request, path);
    return;
  }
  const char* methodRaw = webkit_uri_scheme_request_get_http_method(request);
  const std::string method = methodRaw ? methodRaw : "GET";
  if (method != "GET" && method != "HEAD") {
    respond(request, 405, "Method Not Allowed", "text/plain; charset=utf-8", "method not allowed");
    return;
  }
  if (path == "/") path = "/index.html";
  const assets::Asset* asset = assets::find(path);
  if (!asset) {
    respond(request, 404, "Not Found", "text/plain; charset=utf-8", "not found");
    return;
  }
  std::string body;
  try {
    // A file that fails to decompress is answered with 500 instead of letting the exception leave
    // the scheme callback.
    body = assets::decompress(*asset);
  } catch (const std::exception&) {
    respond(request, 500, "Internal Error", "text/plain; charset=utf-8", "corrupt file");
    return;
  }
  std::vector<std::pair<std::string, std::string>> extra;
  // Only HTML documents carry the policy, and it is built from the configured server origin on
  // each request.
  if (asset->contentType.starts_with("text/html")) {
    extra.emplace_back("Content-Security-Policy", contentSecurityPolicy(shell->options().serverOrigin));
  }
  respond(request, 200, "OK", asset->contentType, std::move(body), extra);
}

}  // namespace quillo::shell
