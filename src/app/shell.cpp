#include "shell.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <unordered_map>

#include "app/web_view_media.h"
#include "base/args.h"
#include "base/assets.h"
#include "base/icons.h"

namespace quillo::shell {

// ---------------------------------------------------------------------------
// Main-thread queue: tasks from any thread run on the main loop in the order
// they were posted.

struct Shell::MainQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
  bool scheduled = false;
  Shell* shell = nullptr;  // cleared when the shell goes away

  static gboolean drain(gpointer data) {
    auto self = *static_cast<std::shared_ptr<MainQueue>*>(data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(self->mutex);
      batch.swap(self->tasks);
      self->scheduled = false;
    }
    for (auto& task : batch) task();
    return G_SOURCE_REMOVE;
  }

  static void post(const std::shared_ptr<MainQueue>& queue, std::function<void()> task) {
    std::lock_guard lock(queue->mutex);
    queue->tasks.push_back(std::move(task));
    if (!queue->scheduled) {
      queue->scheduled = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, new std::shared_ptr<MainQueue>(queue),
                      [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
    }
  }
};

namespace {

std::string randomToken() {
  static std::mutex mutex;
  static std::random_device device;
  std::lock_guard lock(mutex);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t v = device();
    for (int j = 0; j < 8; ++j) {
      out += hex[v & 15];
      v >>= 4;
    }
  }
  return out;
}

// The body's bytes, handed to GLib without a copy.
template <class Container>
GBytes* takeBytes(Container body) {
  auto* holder = new Container(std::move(body));
  return g_bytes_new_with_free_func(holder->data(), holder->size(),
                                    [](gpointer p) { delete static_cast<Container*>(p); }, holder);
}

void respondBytes(WebKitURISchemeRequest* request, int status, const char* reason, std::string_view contentType,
                  GBytes* bytes, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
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
             std::string body, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  respondBytes(request, status, reason, contentType, takeBytes(std::move(body)), extra);
}

// Reads a request body straight into a byte vector.
Bytes readAll(GInputStream* stream) {
  Bytes out;
  if (!stream) return out;
  std::size_t used = 0;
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

// A plain function (or capture-less lambda) as a GLib signal handler.
template <class F>
GCallback callback(F* f) {
  return reinterpret_cast<GCallback>(f);
}

std::string jsonText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// ---------------------------------------------------------------------------
// The command transport.

struct Shell::Transport {
  Shell& shell;
  std::mutex mutex;
  struct PendingBytes {
    std::uint64_t generation;
    Bytes bytes;
  };
  std::unordered_map<std::string, PendingBytes> pendingBytes;  // guarded by mutex
  // Held by the bridge script in the top frame alone; a call without it comes
  // from another frame (or from page code going around the bridge) and is refused.
  const std::string callerToken = randomToken();

  explicit Transport(Shell& s) : shell(s) {}

  // Event channel to the page: ordered, numbered from 0, dropped once the
  // document it was made for is gone.
  class Channel final : public EventChannel {
   public:
    Channel(std::shared_ptr<MainQueue> queue, std::uint64_t id, std::uint64_t generation)
        : queue_(std::move(queue)), id_(id), generation_(generation) {}
    ~Channel() override { post(channelDeliveryScript(id_, -1, nullptr)); }
    void send(Json message) override {
      std::lock_guard lock(mutex_);
      post(channelDeliveryScript(id_, static_cast<std::int64_t>(next_++), &message));
    }

   private:
    void post(std::string script) {
      // MainQueue::post keeps the order of posts; under mutex_ for sends from several threads.
      MainQueue::post(queue_, [queue = queue_, generation = generation_, script = std::move(script)] {
        Shell* shell = queue->shell;
        if (!shell || shell->generation_.load() != generation || !shell->view_) return;
        webkit_web_view_evaluate_javascript(shell->view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
      });
    }
    std::shared_ptr<MainQueue> queue_;
    std::uint64_t id_;
    std::uint64_t generation_;
    std::mutex mutex_;
    std::uint64_t next_ = 0;
  };

  static constexpr std::string_view kNotTopLevel = "not allowed: not the top-level document";

  // The document-level check shared by both paths: the call comes from the
  // main view, showing one of our own pages, and the command is granted.
  std::optional<std::string> refusal(WebKitWebView* from, const std::string& command) {
    if (!from || from != shell.view_) return std::string("not allowed: not the main window");
    const char* uri = webkit_web_view_get_uri(from);
    const std::string origin = uri ? originOf(uri) : std::string();
    if (!shell.access_.permits(kMainWindow, origin, command)) {
      if (origin != kOrigin) return std::string("not allowed: not the program's own page");
      return "command " + command + " not allowed";
    }
    return std::nullopt;
  }

  Call makeCall(std::string command, std::uint64_t generation) {
    Call call;
    call.command = std::move(command);
    call.openChannel = [queue = shell.mainQueue_, generation](const Json& reference) -> std::shared_ptr<EventChannel> {
      auto id = parseChannelReference(reference);
      if (!id) return nullptr;
      return std::make_shared<Channel>(queue, *id, generation);
    };
    return call;
  }

  // ---- JSON calls through the script message handler ----
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
    static_cast<Transport*>(data)->handleMessage(value, reply);
    return TRUE;
  }

  void handleMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
    JSCContext* context = jsc_value_get_context(value);
    auto answer = [context, reply](const std::string& text) {
      JSCValue* v = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    };
    if (!jsc_value_is_string(value)) {
      answer(R"({"err":"malformed call"})");
      return;
    }
    gchar* raw = jsc_value_to_string(value);
    Json message = Json::parse(raw, raw + std::strlen(raw), nullptr, false);
    g_free(raw);
    if (!message.is_object() || !message.contains("c") || !message["c"].is_string()) {
      answer(R"({"err":"malformed call"})");
      return;
    }
    const std::string command = message["c"].get<std::string>();
    if (!message.contains("t") || message["t"] != callerToken) {
      answer(jsonText(Json{{"err", std::string(kNotTopLevel)}}));
      return;
    }
    if (auto refused = refusal(shell.view_, command)) {
      answer(jsonText(Json{{"err", *refused}}));
      return;
    }
    const std::uint64_t generation = shell.generation_.load();
    Call call = makeCall(command, generation);
    call.args = message.contains("a") ? std::move(message["a"]) : Json::object();

    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    auto queue = shell.mainQueue_;
    Responder responder([this, queue, reply, context, generation](std::variant<Reply, std::string> outcome) {
      MainQueue::post(queue, [this, queue, reply, context, generation, outcome = std::move(outcome)]() mutable {
        std::string text;
        if (auto* error = std::get_if<std::string>(&outcome)) {
          text = jsonText(Json{{"err", *error}});
        } else {
          auto& result = std::get<Reply>(outcome);
          if (auto* json = std::get_if<Json>(&result)) {
            text = jsonText(Json{{"ok", std::move(*json)}});
          } else if (queue->shell) {
            const std::string token = randomToken();
            {
              std::lock_guard lock(mutex);
              pendingBytes[token] = {generation, std::move(std::get<Bytes>(result))};
            }
            text = jsonText(Json{{"bytes", token}});
          } else {
            text = R"({"err":"shell stopped"})";
          }
        }
        JSCValue* v = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
    });
    shell.dispatcher_.dispatch(std::move(call), std::move(responder));
  }

  // ---- raw calls (and byte answers) through the page's own scheme ----
  void handleIpc(WebKitURISchemeRequest* request, std::string_view path) {
    const char* methodRaw = webkit_uri_scheme_request_get_http_method(request);
    const std::string method = methodRaw ? methodRaw : "GET";
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* originHeader = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    const std::string origin = originHeader ? originHeader : "";
    auto refuse = [&](const std::string& text) {
      respond(request, 403, "Forbidden", "text/plain; charset=utf-8", text);
    };
    if (method != "POST") {
      respond(request, 405, "Method Not Allowed", "text/plain; charset=utf-8", "method not allowed");
      return;
    }
    // Same-origin requests under a custom scheme carry no Origin; a request
    // from any other origin names its own and is refused. Beyond that the
    // document check below decides (main view, showing our own page).
    if (originHeader && origin != kOrigin) {
      refuse("not allowed: not the program's own page");
      return;
    }
    const char* caller = headers ? soup_message_headers_get_one(headers, std::string(kCallerHeader).c_str()) : nullptr;
    if (!caller || caller != callerToken) {
      refuse(std::string(kNotTopLevel));
      return;
    }
    WebKitWebView* from = webkit_uri_scheme_request_get_web_view(request);
    std::string name(path.substr(kIpcPrefix.size()));
    if (name.starts_with(".reply/")) {
      if (auto refused = refusal(from, std::string())) {
        if (refused->starts_with("not allowed: not")) {
          refuse(*refused);
          return;
        }
      }
      PendingBytes pending;
      bool found = false;
      {
        std::lock_guard lock(mutex);
        auto it = pendingBytes.find(name.substr(7));
        if (it != pendingBytes.end()) {
          pending = std::move(it->second);
          pendingBytes.erase(it);
          found = true;
        }
      }
      if (!found || pending.generation != shell.generation_.load()) {
        respond(request, 404, "Not Found", "text/plain; charset=utf-8", "no such reply");
        return;
      }
      respondBytes(request, 200, "OK", "application/octet-stream", takeBytes(std::move(pending.bytes)));
      return;
    }
    gchar* decoded = g_uri_unescape_string(name.c_str(), nullptr);
    if (!decoded) {
      refuse("malformed call");
      return;
    }
    const std::string command = decoded;
    g_free(decoded);
    if (auto refused = refusal(from, command)) {
      refuse(*refused);
      return;
    }
    const std::uint64_t generation = shell.generation_.load();
    Call call = makeCall(command, generation);
    Bytes body = readAll(webkit_uri_scheme_request_get_http_body(request));
    bool jsonBody = false;
    if (headers) {
      SoupMessageHeadersIter iter;
      const char* key;
      const char* value;
      soup_message_headers_iter_init(&iter, headers);
      while (soup_message_headers_iter_next(&iter, &key, &value)) {
        std::string lowerKey(key);
        std::transform(lowerKey.begin(), lowerKey.end(), lowerKey.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lowerKey == "x-quillo-body") {
          jsonBody = std::string_view(value) == "json";
          continue;
        }
        if (lowerKey == kCallerHeader) continue;
        call.headers[lowerKey] = value;
      }
    }
    if (jsonBody) {
      call.args = Json::parse(body.begin(), body.end(), nullptr, false);
      if (call.args.is_discarded()) {
        respond(request, 400, "Bad Request", "text/plain; charset=utf-8", "invalid args: not JSON");
        return;
      }
    } else {
      call.body = std::move(body);
    }
    g_object_ref(request);
    auto queue = shell.mainQueue_;
    Responder responder([queue, request](std::variant<Reply, std::string> outcome) {
      MainQueue::post(queue, [request, outcome = std::move(outcome)]() mutable {
        if (auto* error = std::get_if<std::string>(&outcome)) {
          respond(request, 500, "Command Failed", "text/plain; charset=utf-8", *error);
        } else if (auto* json = std::get_if<Json>(&std::get<Reply>(outcome))) {
          respond(request, 200, "OK", "application/json", jsonText(*json));
        } else {
          respondBytes(request, 200, "OK", "application/octet-stream",
                       takeBytes(std::move(std::get<Bytes>(std::get<Reply>(outcome)))));
        }
        g_object_unref(request);
      });
    });
    shell.dispatcher_.dispatch(std::move(call), std::move(responder));
  }

  void documentChanged() {
    std::lock_guard lock(mutex);
    pendingBytes.clear();
  }
};

// ---------------------------------------------------------------------------

namespace {

void serveScheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* rawPath = webkit_uri_scheme_request_get_path(request);
  std::string path = rawPath && *rawPath ? rawPath : "/";
  if (originOf(uri ? uri : "") != kOrigin) {
    respond(request, 404, "Not Found", "text/plain; charset=utf-8", "not found");
    return;
  }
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
    body = assets::decompress(*asset);
  } catch (const std::exception&) {
    respond(request, 500, "Internal Error", "text/plain; charset=utf-8", "corrupt file");
    return;
  }
  std::vector<std::pair<std::string, std::string>> extra;
  if (asset->contentType.starts_with("text/html")) {
    extra.emplace_back("Content-Security-Policy", contentSecurityPolicy(shell->options().serverOrigin));
  }
  respond(request, 200, "OK", asset->contentType, std::move(body), extra);
}

}  // namespace

void Shell::transportIpc(WebKitURISchemeRequest* request, std::string_view path) {
  transport_->handleIpc(request, path);
}

Shell::Shell(ShellOptions options)
    : options_(std::move(options)),
      dispatcher_(4),
      access_(options_.access ? *options_.access : AccessList::builtIn()),
      transport_(std::make_unique<Transport>(*this)),
      mainQueue_(std::make_shared<MainQueue>()) {
  mainQueue_->shell = this;
  // Without a display there is no window to show: fail now, before taking the
  // single-instance name.
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open display");
  app_ = gtk_application_new(options_.appId.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app_, "startup", G_CALLBACK(&Shell::onStartup), this);
  g_signal_connect(app_, "command-line", G_CALLBACK(&Shell::onCommandLine), this);
  g_signal_connect(app_, "activate", G_CALLBACK(&Shell::onActivate), this);
}

Shell::~Shell() {
  {
    std::lock_guard lock(mainQueue_->mutex);
    mainQueue_->shell = nullptr;
  }
  if (geometryTimer_) g_source_remove(geometryTimer_);
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  if (context_) g_object_unref(context_);
  g_object_unref(app_);
}

bool Shell::registerInstance(GError** error) {
  return g_application_register(G_APPLICATION(app_), nullptr, error);
}

bool Shell::isRemote() const { return g_application_get_is_remote(G_APPLICATION(app_)); }

int Shell::run(std::function<void()> setup) {
  setup_ = std::move(setup);
  std::vector<std::string> argvStore;
  argvStore.push_back("quillo");
  for (const auto& a : options_.args) argvStore.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int status = g_application_run(G_APPLICATION(app_), static_cast<int>(argvStore.size()), argv.data());
  return status != 0 ? status : exitStatus_;
}

void Shell::quit(int status) {
  exitStatus_ = status;
  if (window_) saveGeometry();
  g_application_quit(G_APPLICATION(app_));
}

void Shell::onStartup(GApplication*, gpointer) {}

void Shell::onActivate(GApplication*, gpointer data) { static_cast<Shell*>(data)->bringForward(); }

int Shell::onCommandLine(GApplication* app, GApplicationCommandLine* cmdline, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  if (!g_application_command_line_get_is_remote(cmdline)) {
    if (!self->setupDone_) {
      self->setupDone_ = true;
      // Keeps the application alive while the window is hidden in the tray.
      g_application_hold(app);
      if (self->setup_) self->setup_();
    }
    return 0;
  }
  // Another start handed over its arguments: bring the window forward, then
  // let the components look at the arguments.
  gint argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args;
  for (gint i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  g_strfreev(argv);
  self->bringForward();
  for (auto& f : self->secondInstance_) f(args);
  return 0;
}

void Shell::runOnMain(std::function<void()> task) { MainQueue::post(mainQueue_, std::move(task)); }

void Shell::evalInMain(std::string script) {
  MainQueue::post(mainQueue_, [queue = mainQueue_, script = std::move(script)] {
    Shell* shell = queue->shell;
    if (!shell || !shell->view_) return;
    webkit_web_view_evaluate_javascript(shell->view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

void Shell::callHook(std::string_view hook, std::optional<Json> arg) {
  try {
    evalInMain(hookScript(hook, arg));
  } catch (const std::exception&) {
    // An invalid hook name is a programming error; nothing is sent.
  }
}

void Shell::requestQuit() { evalInMain(quitRequestScript()); }

void Shell::bringForward() {
  if (!window_) return;
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void Shell::requestClose() {
  if (window_) closeRequested();
}

void Shell::closeRequested() {
  if (!closeToTray()) {
    bringForward();
    requestQuit();
    return;
  }
  gtk_widget_hide(GTK_WIDGET(window_));
  callHook("quilloWindowFocused", false);
  showTrayNotice();
}

// ---- window ----

void Shell::createMainWindow(bool visible) {
  buildView();
  window_ = GTK_WINDOW(gtk_application_window_new(app_));
  gtk_window_set_title(window_, "Quillo");
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_role(window_, std::string(kMainWindow).c_str());
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = windowIcon()) {
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  restoreGeometry();

  g_signal_connect(window_, "delete-event", callback(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<Shell*>(data)->closeRequested();
                     return TRUE;  // the close is always prevented; the page or the tray decides
                   }),
                   this);
  g_signal_connect(window_, "configure-event", callback(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<Shell*>(data);
                     self->handleResize();
                     self->scheduleGeometrySave();
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "window-state-event",
                   callback(+[](GtkWidget*, GdkEventWindowState*, gpointer data) -> gboolean {
                     auto* self = static_cast<Shell*>(data);
                     self->handleResize();
                     self->scheduleGeometrySave();
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "focus-in-event", callback(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<Shell*>(data)->callHook("quilloWindowFocused", true);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "focus-out-event", callback(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<Shell*>(data)->callHook("quilloWindowFocused", false);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "destroy", callback(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<Shell*>(data);
                     self->window_ = nullptr;
                     self->view_ = nullptr;
                   }),
                   this);

  webkit_web_view_load_uri(view_, std::string(kStartUrl).c_str());
  gtk_widget_show_all(GTK_WIDGET(view_));
  if (visible) {
    gtk_widget_show(GTK_WIDGET(window_));
    gtk_window_present(window_);
  } else {
    // Realized but not shown: the page loads and runs while hidden.
    gtk_widget_realize(GTK_WIDGET(window_));
  }
}

GdkPixbuf* Shell::windowIcon() {
  const std::string png = icons::find("/32x32.png");
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

void Shell::buildView() {
  const auto dataDir = std::filesystem::path(g_get_user_data_dir()) / options_.appId / "webview";
  const auto cacheDir = std::filesystem::path(g_get_user_cache_dir()) / options_.appId / "webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", dataDir.c_str(), "base-cache-directory", cacheDir.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  webkit_web_context_register_uri_scheme(context_, std::string(kScheme).c_str(), &serveScheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());

  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started",
                     callback(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       auto* self = static_cast<Shell*>(data);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "Quillo");
                       guint64 major = 0, minor = 0, micro = 0;
                       std::sscanf(self->options_.version.c_str(), "%lu.%lu.%lu", &major, &minor, &micro);
                       webkit_application_info_set_version(info, major, minor, micro);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        callback(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                          return static_cast<Shell*>(d)->view_;
                                        }),
                                        self);
                     }),
                     this);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string injected = globalsScript(options_.serverOrigin, "linux", options_.version) + "\n" +
                               bridgeScript(transport_->callerToken);
  WebKitUserScript* script =
      webkit_user_script_new(injected.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "quillo", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::quillo", G_CALLBACK(&Transport::onMessage),
                   transport_.get());

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // A chat keeps running while the window is hidden in the tray: its timers
  // (the bridge's send and receive loops) must not be slowed to a crawl.
  {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
      WebKitFeature* feature = webkit_feature_list_get(features, i);
      if (std::string_view(webkit_feature_get_identifier(feature)) == "HiddenPageDOMTimerThrottling") {
        webkit_settings_set_feature_enabled(settings, feature, FALSE);
      }
    }
    webkit_feature_list_unref(features);
  }
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, g_getenv("QUILLO_CONSOLE") != nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                                       "settings", settings, "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  // Downloads and the microphone; first, so it answers media requests itself.
  quillo::app::enableFilesAndVoice(context_, view_);

  g_signal_connect(view_, "decide-policy",
                   callback(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                     auto* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     const std::string target = uri ? uri : "";
                     const Navigation verdict = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION
                                                    ? decideNewWindow(target)
                                                    : decideNavigation(target);
                     if (verdict == Navigation::Allow) {
                       webkit_policy_decision_use(decision);
                       return TRUE;
                     }
                     webkit_policy_decision_ignore(decision);
                     if (verdict == Navigation::OpenExternally) {
                       g_app_info_launch_default_for_uri_async(target.c_str(), nullptr, nullptr, nullptr, nullptr);
                     }
                     return TRUE;
                   }),
                   this);
  // window.open and links with a target: never a new view.
  g_signal_connect(view_, "create",
                   callback(+[](WebKitWebView*, WebKitNavigationAction* action, gpointer) -> GtkWidget* {
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     if (uri && decideNewWindow(uri) == Navigation::OpenExternally) {
                       g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
                     }
                     return nullptr;
                   }),
                   this);
  g_signal_connect(view_, "load-changed", callback(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* self = static_cast<Shell*>(data);
                     if (event == WEBKIT_LOAD_STARTED) {
                       self->pageReady_ = false;
                       self->generation_.fetch_add(1);
                       self->transport_->documentChanged();
                       self->lastMaximized_.reset();
                       for (auto& f : self->loadStarted_) f();
                     } else if (event == WEBKIT_LOAD_FINISHED) {
                       self->pageReady_ = true;
                       self->handleResize();
                       for (auto& f : self->loaded_) f();
                     }
                   }),
                   this);
  g_signal_connect(view_, "permission-request",
                   callback(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer data) -> gboolean {
                     auto* self = static_cast<Shell*>(data);
                     if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) &&
                         self->access_.grants("notification:request-permission")) {
                       webkit_permission_request_allow(request);
                     } else {
                       webkit_permission_request_deny(request);
                     }
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view_, "button-press-event", callback(+[](GtkWidget*, GdkEventButton* event, gpointer data) {
                     auto* self = static_cast<Shell*>(data);
                     self->lastButton_ = event->button;
                     self->lastRootX_ = static_cast<gint>(event->x_root);
                     self->lastRootY_ = static_cast<gint>(event->y_root);
                     self->lastPressTime_ = event->time;
                     return FALSE;
                   }),
                   this);
  g_signal_connect(view_, "close", callback(+[](WebKitWebView*, gpointer data) {
                     // Only an automation session closes the view.
                     static_cast<Shell*>(data)->quit(0);
                   }),
                   this);
}

void Shell::handleResize() {
  if (!window_) return;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  const bool maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  if (lastMaximized_ != maximized) {
    lastMaximized_ = maximized;
    evalInMain(maximizedClassScript(maximized));
  }
  const bool minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  if (minimized && !lastMinimized_) callHook("quilloWindowFocused", false);
  lastMinimized_ = minimized;
}

void Shell::restoreGeometry() {
  geometry_ = loadWindowState(configDir() / std::string(kWindowStateFile));
  gtk_window_set_default_size(window_, geometry_.width, geometry_.height);
  if (geometry_.x && geometry_.y) gtk_window_move(window_, *geometry_.x, *geometry_.y);
  if (geometry_.maximized) gtk_window_maximize(window_);
}

void Shell::scheduleGeometrySave() {
  if (geometryTimer_) return;
  geometryTimer_ = g_timeout_add(500, +[](gpointer data) -> gboolean {
    auto* self = static_cast<Shell*>(data);
    self->geometryTimer_ = 0;
    self->saveGeometry();
    return G_SOURCE_REMOVE;
  }, this);
}

void Shell::saveGeometry() {
  if (!window_ || !gtk_widget_get_realized(GTK_WIDGET(window_))) return;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
  WindowState next = geometry_;
  next.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  // Size and position are those of the restored window: kept from before a maximize.
  if (!next.maximized && !(state & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_FULLSCREEN)) &&
      gtk_widget_get_visible(GTK_WIDGET(window_))) {
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(window_, &w, &h);
    gtk_window_get_position(window_, &x, &y);
    next.width = std::max(w, kMinWidth);
    next.height = std::max(h, kMinHeight);
    next.x = x;
    next.y = y;
  }
  if (next == geometry_) return;
  geometry_ = next;
  saveWindowState(configDir() / std::string(kWindowStateFile), geometry_);
}

// ---- the shell's own commands ----

void Shell::registerShellCommands() {
  dispatcher_.addSync("quit_app", [this](const Call& call) -> Reply {
    Args{call.args};
    // The answer goes out first; the loop ends right after.
    runOnMain([this] { runOnMain([this] { quit(0); }); });
    return Json(nullptr);
  });
  dispatcher_.addSync("window_action", [this](const Call& call) -> Reply {
    const std::string action = Args(call.args).text("action");
    if (action == "minimize") {
      if (window_) gtk_window_iconify(window_);
    } else if (action == "toggle-maximize") {
      if (window_) {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
        const bool maximized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED);
        if (maximized) gtk_window_unmaximize(window_);
        else gtk_window_maximize(window_);
      }
    } else if (action == "close") {
      requestClose();
    } else {
      throw CommandError("unknown window action " + action);
    }
    return Json(nullptr);
  });
  dispatcher_.addSync("window:start-dragging", [this](const Call& call) -> Reply {
    Args{call.args};
    if (window_ && lastButton_ != 0) {
      gtk_window_begin_move_drag(window_, static_cast<gint>(lastButton_), lastRootX_, lastRootY_, lastPressTime_);
    }
    return Json(nullptr);
  });
  dispatcher_.addSync("window:toggle-maximize", [this](const Call& call) -> Reply {
    Args{call.args};
    if (window_) {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
      const bool maximized = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_MAXIMIZED);
      if (maximized) gtk_window_unmaximize(window_);
      else gtk_window_maximize(window_);
    }
    return Json(nullptr);
  });
}

}  // namespace quillo::shell
