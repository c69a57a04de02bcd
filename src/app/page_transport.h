// The page's ways to call commands: user messages from the program's
// web-process extension (every call, with raw-bytes answers as bytes), and,
// where the extension is missing, the "quillo" script message handler (JSON
// calls) and POST requests under the command endpoint of the page's own
// scheme (raw bodies and raw-bytes answers); with the access checks, event
// channels back to the page, and raw answers waiting to be fetched.
#pragma once

#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <gio/gunixfdlist.h>

#include "app/extension_protocol.h"
#include "app/shell_internal.h"

namespace quillo::shell {

// A random 128-bit token in hexadecimal.
std::string randomToken();
// A JSON value as compact text (invalid UTF-8 replaced).
std::string jsonText(const Json& value);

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
  // Larger raw-bytes answers are fetched instead of sent inside the reply: the
  // reply holds the bytes several times over (base64 text, WebKit's string
  // and its copy for the page) until the page has taken it.
  static constexpr std::size_t kInlineBytesLimit = 16u << 20;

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

  // A header the page sent with a raw call, as commands read it: its name in
  // lower case. The transport's own (the body's kind, the caller token) are
  // not passed on.
  static void addHeader(Call& call, std::string_view name, std::string value) {
    std::string key = lowerAscii(name);
    if (key == kBodyKindHeader || key == kCallerHeader) return;
    call.headers[std::move(key)] = std::move(value);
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
    // A page that can decode base64 natively takes a raw-bytes answer inside
    // the reply itself: one message instead of a second request for the bytes,
    // which the scheme would hand over 8 KiB at a time.
    const bool inlineBytes = message.contains("b") && message["b"] == 1;

    webkit_script_message_reply_ref(reply);
    g_object_ref(context);
    auto queue = shell.mainQueue_;
    Responder responder(
        [this, queue, reply, context, generation, inlineBytes](std::variant<Reply, std::string> outcome) {
          MainQueue::post(
              queue, [this, queue, reply, context, generation, inlineBytes, outcome = std::move(outcome)]() mutable {
                auto finish = [&](JSCValue* v) {
                  webkit_script_message_reply_return_value(reply, v);
                  g_object_unref(v);
                  webkit_script_message_reply_unref(reply);
                  g_object_unref(context);
                };
                if (auto* result = std::get_if<Reply>(&outcome); result && inlineBytes && queue->shell) {
                  if (auto* bytes = std::get_if<Bytes>(result)) {
                    if (bytes->size() <= kInlineBytesLimit) {
                      finish(bytesReplyValue(context, *bytes));
                      return;
                    }
                  }
                }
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
                finish(jsc_value_new_string(context, text.c_str()));
              });
        });
    shell.dispatcher_.dispatch(std::move(call), std::move(responder));
  }

  // A raw-bytes answer as the reply {b64: "<base64>"}.
  static JSCValue* bytesReplyValue(JSCContext* context, const Bytes& bytes) {
    gchar* encoded = g_base64_encode(bytes.data(), bytes.size());
    JSCValue* text = jsc_value_new_string(context, encoded);
    g_free(encoded);
    JSCValue* object = jsc_value_new_object(context, nullptr, nullptr);
    jsc_value_object_set_property(object, "b64", text);
    g_object_unref(text);
    return object;
  }

  // ---- every call through the web-process extension ----
  // The web process is trusted no more than the page: the same caller token,
  // window, origin and access checks as the message handler's.
  static gboolean onUserMessage(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
    return static_cast<Transport*>(data)->handleUserMessage(view, message);
  }

  gboolean handleUserMessage(WebKitWebView* view, WebKitUserMessage* message) {
    const char* name = webkit_user_message_get_name(message);
    if (!name || std::string_view(name) != extension::kCallMessage) return FALSE;
    auto reply = [message](std::string_view kind, GVariant* parameters) {
      webkit_user_message_send_reply(message, webkit_user_message_new(std::string(kind).c_str(), parameters));
    };
    auto fail = [&](std::string_view text) { reply(extension::kReplyError, extension::textReply(text)); };
    auto parsed =
        extension::readCall(webkit_user_message_get_parameters(message), webkit_user_message_get_fd_list(message));
    if (!parsed || parsed->command.empty()) {
      fail("malformed call");
      return TRUE;
    }
    if (parsed->token != callerToken) {
      fail(kNotTopLevel);
      return TRUE;
    }
    if (auto refused = refusal(view, parsed->command)) {
      fail(*refused);
      return TRUE;
    }
    const std::uint64_t generation = shell.generation_.load();
    Call call = makeCall(parsed->command, generation);
    Json parsedText = Json::parse(parsed->text, nullptr, false);
    if (parsed->raw) {
      // The headers as the scheme path reads them.
      if (!parsedText.is_object()) {
        fail("invalid headers: not an object");
        return TRUE;
      }
      for (auto& [key, value] : parsedText.items()) {
        if (!value.is_string()) {
          fail("invalid headers: not text");
          return TRUE;
        }
        addHeader(call, key, value.get<std::string>());
      }
      call.body = std::move(parsed->body);
    } else {
      if (parsedText.is_discarded()) {
        fail("invalid args: not JSON");
        return TRUE;
      }
      call.args = std::move(parsedText);
    }
    g_object_ref(message);
    auto queue = shell.mainQueue_;
    Responder responder([queue, message](std::variant<Reply, std::string> outcome) {
      MainQueue::post(queue, [message, outcome = std::move(outcome)]() mutable {
        std::string_view kind;
        GVariant* parameters;
        if (auto* error = std::get_if<std::string>(&outcome)) {
          kind = extension::kReplyError;
          parameters = extension::textReply(*error);
        } else if (auto* json = std::get_if<Json>(&std::get<Reply>(outcome))) {
          kind = extension::kReplyOk;
          parameters = extension::textReply(jsonText(*json));
        } else {
          auto& bytes = std::get<Bytes>(std::get<Reply>(outcome));
          if (bytes.size() >= extension::kBytesFileFrom) {
            const int fd = extension::sealedMemoryFile(bytes.data(), bytes.size());
            if (fd >= 0) {
              GUnixFDList* files = g_unix_fd_list_new_from_array(&fd, 1);
              webkit_user_message_send_reply(message,
                                             webkit_user_message_new_with_fd_list(
                                                 std::string(extension::kReplyBytesFile).c_str(),
                                                 g_variant_new("(th)", static_cast<guint64>(bytes.size()), 0), files));
              g_object_unref(files);
              g_object_unref(message);
              return;
            }
          }
          kind = extension::kReplyBytes;
          parameters = extension::bytesReply(takeBytes(std::move(bytes)));
        }
        webkit_user_message_send_reply(message, webkit_user_message_new(std::string(kind).c_str(), parameters));
        g_object_unref(message);
      });
    });
    shell.dispatcher_.dispatch(std::move(call), std::move(responder));
    return TRUE;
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
        if (lowerAscii(key) == kBodyKindHeader) jsonBody = std::string_view(value) == "json";
        addHeader(call, key, value);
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

}  // namespace quillo::shell
