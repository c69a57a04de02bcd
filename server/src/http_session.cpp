/*
 * Serves one accepted TCP connection as HTTP/1.1. HttpSession reads a request that carries only
 * headers, then either upgrades it at /ws into a WebSocket session or answers it from the shared
 * state: health, metrics, site files or downloads. Each response is written asynchronously and,
 * unless the connection is to close, is followed by the next read, so one session handles a
 * keep-alive sequence of requests in turn. The session registers with the shared state in start()
 * and unregisters in its destructor; pending handlers keep it alive through their shared_ptr. Each
 * read and write arms a 30-second timeout on the stream.
 */
#include "http_session.h"

#include <optional>

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "metrics.h"
#include "websocket_session.h"

namespace quillo::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

constexpr auto kHttpTimeout = std::chrono::seconds(30);

// Scans the comma-separated Accept-Encoding list for the first br entry. That entry counts unless
// its parameters, with spaces removed, are exactly a zero q. E.g. "gzip, br;q=0" gives false,
// "br;q=0.5" gives true, and a header without br gives false.
bool acceptsBrotli(std::string_view header) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    const auto semi = item.find(';');
    std::string_view token = item.substr(0, semi);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    if (token != "br") continue;
    if (semi == std::string_view::npos) return true;
    std::string params(item.substr(semi + 1));
    params.erase(std::remove(params.begin(), params.end(), ' '), params.end());
    return !(params == "q=0" || params == "q=0.0" || params == "q=0.00" || params == "q=0.000");
  }
  return false;
}

// Plain HTTP: the web site, the downloads, the health endpoint, and the
// upgrade to a WebSocket at "/ws".
class HttpSession : public Closable, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(ClientSocket&& socket, asio::ip::address peer, std::shared_ptr<SharedState> shared,
              ConnectionCounter::Slot slot)
      : stream_(std::move(socket)), peer_(std::move(peer)), shared_(std::move(shared)), slot_(std::move(slot)) {}
  ~HttpSession() override { shared_->untrack(this); }

  void start() {
    // Tracking needs shared_from_this, so it cannot happen in the constructor; start must be
    // called on a session owned by a shared_ptr.
    shared_->track(this, std::static_pointer_cast<Closable>(shared_from_this()));
    read();
  }

  void shutdown() override {
    // Posts to the session's own executor so the close runs on the loop that owns the socket and
    // never alongside its handlers; the captured pointer keeps the session alive until then.
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.close();
    });
  }

 private:
  void read() {
    // A Beast parser handles one message, so each request gets a new one. body_limit(0) makes a
    // request with a body fail the read, and headers over 8 KiB fail it too.
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(0);
    stream_.expires_after(kHttpTimeout);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, std::size_t) {
    if (ec) {
      beast::error_code ignored;
      // On error or timeout only the send side is shut. No read follows, so the session is
      // released once its last handler returns.
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    auto request = parser_->release();
    const auto target = std::string_view(request.target().data(), request.target().size());
    // Query and fragment are cut off before the path is compared.
    const auto path = target.substr(0, target.find_first_of("?#"));

    if (websocket::is_upgrade(request) && path == "/ws") {
      upgrade(std::move(request));
      return;
    }
    respond(request);
  }

  asio::ip::address clientAddressFor(const http::request<http::empty_body>& request) {
    const auto forwarded = request["X-Forwarded-For"];
    return clientAddress(peer_, std::string_view(forwarded.data(), forwarded.size()), shared_->options.trustedProxies);
  }

  void upgrade(http::request<http::empty_body> request) {
    const auto origin = request[http::field::origin];
    const auto host = request[http::field::host];
    // A refused origin gets 403, and the connection closes after the write.
    if (!shared_->originAllowed(std::string_view(origin.data(), origin.size()),
                                std::string_view(host.data(), host.size()))) {
      auto res = std::make_shared<http::response<http::string_body>>(http::status::forbidden, request.version());
      res->set(http::field::server, kServerName);
      res->set(http::field::content_type, "text/plain; charset=utf-8");
      res->body() = "origin not allowed\n";
      res->keep_alive(false);
      res->prepare_payload();
      write(res, true);
      return;
    }
    const auto client = clientAddressFor(request);
    // No slot held means none was taken for this socket when it was accepted. One is now acquired
    // for the client address that clientAddressFor derives, and the answer is 429 when that
    // address has no slot left.
    if (!slot_.held()) {
      // Came through a trusted proxy: the socket counts for the client the
      // proxy names.
      auto slot = shared_->connections.acquire(networkKey(client));
      if (!slot) {
        auto res =
            std::make_shared<http::response<http::string_body>>(http::status::too_many_requests, request.version());
        res->set(http::field::server, kServerName);
        res->set(http::field::content_type, "text/plain; charset=utf-8");
        res->body() = "too many connections\n";
        ++shared_->counters.refusedPerAddress;
        res->keep_alive(false);
        res->prepare_payload();
        write(res, true);
        return;
      }
      slot_ = std::move(*slot);
    }
    // Incrementing first means two sessions can never both see room. When over the limit, the
    // count is put back at once and the flag passes to the WebSocket session.
    const bool overCapacity = ++shared_->sockets > shared_->options.maxSockets;
    if (overCapacity) --shared_->sockets;
    // The HTTP timeout is cleared before the raw socket leaves the stream. After release_socket
    // this session does no further I/O.
    stream_.expires_never();
    startWebSocketSession(stream_.release_socket(), shared_, client, overCapacity, std::move(slot_),
                          std::move(request));
  }

  template <class Response>
  void write(std::shared_ptr<Response> res, bool close) {
    stream_.expires_after(kHttpTimeout);
    // res is captured so the response lives until the write completes. On close or error the send
    // side is shut instead of reading again.
    http::async_write(stream_, *res, [self = shared_from_this(), res, close](beast::error_code ec, std::size_t) {
      if (ec || close) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read();
    });
  }

  template <class Body>
  void commonHeaders(http::response<Body>& res, const http::request<http::empty_body>& request) {
    res.set(http::field::server, kServerName);
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    res.keep_alive(request.keep_alive());
  }

  void plain(const http::request<http::empty_body>& request, http::status status, std::string body,
             std::string_view contentType = "text/plain; charset=utf-8") {
    auto res = std::make_shared<http::response<http::string_body>>(status, request.version());
    commonHeaders(*res, request);
    res->set(http::field::content_type, contentType);
    res->set(http::field::cache_control, "no-store");
    if (status == http::status::method_not_allowed) res->set(http::field::allow, "GET, HEAD");
    res->body() = std::move(body);
    res->prepare_payload();
    // prepare_payload has already set Content-Length from the body, so a HEAD reply keeps that
    // length but sends no body.
    if (request.method() == http::verb::head) res->body().clear();
    // commonHeaders copied keep_alive from the request, so a client that asked to close has the
    // connection closed after this write.
    write(res, !res->keep_alive());
  }

  void respond(const http::request<http::empty_body>& request) {
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      plain(request, http::status::method_not_allowed, "method not allowed\n");
      return;
    }
    const auto targetView = request.target();
    const std::string_view target(targetView.data(), targetView.size());
    const auto path = target.substr(0, target.find_first_of("?#"));

    if (path == "/healthz") {
      const Json body{{"status", shared_->stopping ? "stopping" : "ok"},
                      {"rooms", shared_->rooms->roomCount()},
                      {"waiting", shared_->rooms->waitingCount()},
                      {"sockets", shared_->sockets.load()}};
      // While stopping, the health check answers 503 with the same counts.
      plain(request, shared_->stopping ? http::status::service_unavailable : http::status::ok, body.dump() + "\n",
            "application/json");
      return;
    }
    if (path == "/metrics") {
      plain(request, http::status::ok, metricsText(*shared_), "text/plain; version=0.0.4; charset=utf-8");
      return;
    }
    if (path == "/ws") {
      plain(request, http::status::upgrade_required, "WebSocket only\n");
      return;
    }

    // Downloads are looked up by the full target. Other paths may be served precompressed when the
    // client accepts br.
    const bool isDownload = path.rfind("/downloads/", 0) == 0;
    std::optional<SiteFile> file;
    if (isDownload) {
      file = shared_->files.download(target);
    } else {
      const auto ae = request[http::field::accept_encoding];
      file = shared_->files.site(target, acceptsBrotli(std::string_view(ae.data(), ae.size())));
    }
    if (!file) {
      plain(request, http::status::not_found, "not found\n");
      return;
    }

    const auto host = request[http::field::host];
    auto decorate = [&](auto& res) {
      commonHeaders(res, request);
      res.set(http::field::content_type, file->contentType);
      if (isDownload) {
        res.set(http::field::cache_control, "no-cache");
      } else {
        res.set(http::field::cache_control, "no-cache");
        res.set(http::field::vary, "Accept-Encoding");
        res.set("Content-Security-Policy",
                sitePolicy(shared_->socketOriginsFor(std::string_view(host.data(), host.size()))));
        res.set("Cross-Origin-Opener-Policy", "same-origin");
        if (file->brotli) res.set(http::field::content_encoding, "br");
      }
    };

    // A file on disk is opened only now; if it cannot be opened, the answer is 404.
    if (file->file) {
      http::file_body::value_type body;
      beast::error_code ec;
      body.open(file->file->c_str(), beast::file_mode::scan, ec);
      if (ec) {
        plain(request, http::status::not_found, "not found\n");
        return;
      }
      const auto size = body.size();
      // HEAD reports the opened file's size without sending its contents.
      if (request.method() == http::verb::head) {
        auto res = std::make_shared<http::response<http::empty_body>>(http::status::ok, request.version());
        decorate(*res);
        res->content_length(size);
        write(res, !res->keep_alive());
        return;
      }
      auto res =
          std::make_shared<http::response<http::file_body>>(std::piecewise_construct, std::make_tuple(std::move(body)),
                                                            std::make_tuple(http::status::ok, request.version()));
      decorate(*res);
      res->content_length(size);
      write(res, !res->keep_alive());
      return;
    }

    auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, request.version());
    decorate(*res);
    const auto size = file->body.size();
    // For HEAD the body is not attached, but Content-Length still states its size.
    if (request.method() != http::verb::head) res->body() = std::move(file->body);
    res->content_length(size);
    write(res, !res->keep_alive());
  }

  beast::basic_stream<tcp, ClientExecutor> stream_;
  asio::ip::address peer_;  // as the connection was accepted
  std::shared_ptr<SharedState> shared_;
  ConnectionCounter::Slot slot_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
};

}  // namespace

void startHttpSession(ClientSocket&& socket, asio::ip::address peer, std::shared_ptr<SharedState> shared,
                      ConnectionCounter::Slot slot) {
  std::make_shared<HttpSession>(std::move(socket), std::move(peer), std::move(shared), std::move(slot))->start();
}

}  // namespace quillo::server
