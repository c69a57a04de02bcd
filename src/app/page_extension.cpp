// The program's web-process extension: a module WebKit loads into the page's
// process, which gives the top frame of the program's own page one function
// (handed to the bridge script through a global it deletes at once) that
// carries command calls to the program as user messages and hands raw-bytes
// answers to the page as ArrayBuffers over the received message's memory:
// no base64, no request to the page's scheme. See extension_protocol.h.
//
// It acts only for the main frame of a page showing the program's own origin
// (given by the program at start-up), only in the main script world, and
// only for the document it was installed in: sub-frames and other worlds get
// nothing, and calls from an earlier document are refused. The program checks
// every call again (caller token, window, origin, access list).
#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

#include "app/addresses.h"
#include "app/extension_protocol.h"

namespace {

namespace ext = quillo::shell::extension;

WebKitWebExtension* gExtension = nullptr;
std::string gOrigin;  // the program's own origin; nothing is installed while empty
// Per page: a number bumped with each new document of its main frame.
std::unordered_map<guint64, std::uint64_t> gDocuments;

// What the installed function is bound to.
struct Binding {
  guint64 page;
  std::uint64_t document;
};

// A call on its way to the program.
struct Pending {
  guint64 page;
  std::uint64_t document;
  JSCValue* done;
  ~Pending() { g_object_unref(done); }
};

bool currentDocument(guint64 pageId, std::uint64_t document, WebKitWebPage** pageOut = nullptr) {
  auto it = gDocuments.find(pageId);
  if (it == gDocuments.end() || it->second != document) return false;
  WebKitWebPage* page = webkit_web_extension_get_page(gExtension, pageId);
  if (!page) return false;
  const char* uri = webkit_web_page_get_uri(page);
  if (!uri || quillo::shell::originOf(uri) != gOrigin) return false;
  if (pageOut) *pageOut = page;
  return true;
}

// done(kind, value) in the page; what it throws is dropped.
void answer(JSCValue* done, const char* kind, JSCValue* value) {
  JSCContext* context = jsc_value_get_context(done);
  JSCValue* result = jsc_value_function_call(done, G_TYPE_STRING, kind, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (result) g_object_unref(result);
  jsc_context_clear_exception(context);
}

void answerText(JSCValue* done, const char* kind, const char* text) {
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(done), text);
  answer(done, kind, value);
  g_object_unref(value);
}

// A JS string as UTF-8 without NUL characters; false otherwise.
bool stringArgument(JSCValue* value, std::string& out) {
  if (!jsc_value_is_string(value)) return false;
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  out.assign(data ? data : "", size);
  g_bytes_unref(bytes);
  return out.find('\0') == std::string::npos && g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr);
}

// A new ArrayBuffer of `size` bytes in the page's own heap, and where its
// bytes are; null when it cannot be had. (The page's heap only: an
// ArrayBuffer over memory from elsewhere would need WebKit's separate heap
// for such buffers switched off, which the web process refuses and dies of.)
JSCValue* newBuffer(JSCContext* context, std::size_t size, void** bytes) {
  JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
  if (!array || !jsc_value_is_typed_array(array)) {
    if (array) g_object_unref(array);
    jsc_context_clear_exception(context);
    return nullptr;
  }
  *bytes = jsc_value_typed_array_get_data(array, nullptr);
  JSCValue* buffer = jsc_value_typed_array_get_buffer(array);
  g_object_unref(array);
  return buffer;
}

// A raw-bytes answer in a sealed memory file, read into a new ArrayBuffer
// (the kernel copies the file's pages straight into it); null when the file
// is not as the reply says.
JSCValue* fileAnswer(WebKitUserMessage* reply, GVariant* parameters, JSCContext* context) {
  guint64 size = 0;
  gint32 index = -1;
  g_variant_get(parameters, "(th)", &size, &index);
  GUnixFDList* files = webkit_user_message_get_fd_list(reply);
  if (!files || index < 0 || index >= g_unix_fd_list_get_length(files) || size > G_MAXSIZE / 2) return nullptr;
  const int fd = g_unix_fd_list_get(files, index, nullptr);
  if (fd < 0) return nullptr;
  struct stat info {};
  JSCValue* buffer = nullptr;
  void* bytes = nullptr;
  if (fstat(fd, &info) == 0 && static_cast<guint64>(info.st_size) == size) {
    buffer = newBuffer(context, size, &bytes);
  }
  std::size_t done = 0;
  while (buffer && done < size) {
    const ssize_t n = pread(fd, static_cast<char*>(bytes) + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      g_object_unref(buffer);
      buffer = nullptr;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  return buffer;
}

void onReply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (!currentDocument(pending->page, pending->document)) {
    // The document that asked is gone: nobody to answer.
  } else if (!reply) {
    // Unhandled: the program took no notice of the call, so the bridge may
    // make it again by the other path.
    const bool unhandled =
        error && error->domain == WEBKIT_USER_MESSAGE_ERROR && error->code == WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE;
    answerText(pending->done, unhandled ? "unhandled" : "err",
               unhandled ? "unhandled" : (error && error->message ? error->message : "no reply"));
  } else {
    const std::string name = webkit_user_message_get_name(reply);
    GVariant* parameters = webkit_user_message_get_parameters(reply);
    if (name == ext::kReplyBytes && parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_BYTESTRING)) {
      gsize size = 0;
      const void* data = g_variant_get_fixed_array(parameters, &size, 1);
      void* bytes = nullptr;
      JSCValue* buffer = newBuffer(jsc_value_get_context(pending->done), size, &bytes);
      if (buffer) {
        if (size) std::memcpy(bytes, data, size);
        answer(pending->done, "bytes", buffer);
        g_object_unref(buffer);
      } else {
        answerText(pending->done, "err", "out of memory");
      }
    } else if (name == ext::kReplyBytesFile && parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(th)"))) {
      JSCValue* buffer = fileAnswer(reply, parameters, jsc_value_get_context(pending->done));
      if (buffer) {
        answer(pending->done, "bytes", buffer);
        g_object_unref(buffer);
      } else {
        answerText(pending->done, "err", "unreadable answer");
      }
    } else if ((name == ext::kReplyOk || name == ext::kReplyError) && parameters &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) {
      const char* text = nullptr;
      g_variant_get(parameters, "(&s)", &text);
      answerText(pending->done, name.c_str(), text);
    } else {
      answerText(pending->done, "err", "malformed reply");
    }
  }
  if (reply) g_object_unref(reply);
  if (error) g_error_free(error);
  delete pending;
}

// The installed function: (token, command, raw, text, body, done). `body` is
// an ArrayBuffer or a typed array for raw calls, anything for JSON calls.
void call(GPtrArray* args, gpointer data) {
  const auto* binding = static_cast<const Binding*>(data);
  if (args->len != 6 || !jsc_value_is_function(static_cast<JSCValue*>(g_ptr_array_index(args, 5)))) {
    // Nothing to answer through: the caller sees an exception.
    jsc_context_throw(jsc_context_get_current(), "malformed call");
    return;
  }
  auto* done = static_cast<JSCValue*>(g_ptr_array_index(args, 5));
  WebKitWebPage* page = nullptr;
  if (!currentDocument(binding->page, binding->document, &page)) {
    answerText(done, "err", "not allowed: not the program's own page");
    return;
  }
  std::string token, command, text;
  auto* rawValue = static_cast<JSCValue*>(g_ptr_array_index(args, 2));
  auto* body = static_cast<JSCValue*>(g_ptr_array_index(args, 4));
  if (!stringArgument(static_cast<JSCValue*>(g_ptr_array_index(args, 0)), token) ||
      !stringArgument(static_cast<JSCValue*>(g_ptr_array_index(args, 1)), command) ||
      !stringArgument(static_cast<JSCValue*>(g_ptr_array_index(args, 3)), text) || !jsc_value_is_boolean(rawValue)) {
    answerText(done, "err", "malformed call");
    return;
  }
  const bool raw = jsc_value_to_boolean(rawValue);
  const void* bytes = nullptr;
  gsize size = 0;
  if (raw) {
    if (jsc_value_is_array_buffer(body)) {
      bytes = jsc_value_array_buffer_get_data(body, &size);
    } else if (jsc_value_is_typed_array(body)) {
      bytes = jsc_value_typed_array_get_data(body, nullptr);
      size = jsc_value_typed_array_get_size(body);
    } else {
      answerText(done, "err", "malformed call");
      return;
    }
  }
  // The body is copied now, before the page runs again: into a memory file
  // when large (one write, no page faults here), else into the message.
  WebKitUserMessage* message = nullptr;
  if (size >= ext::kBodyFileFrom) {
    const int fd = ext::sealedMemoryFile(bytes, size);
    if (fd >= 0) {
      GUnixFDList* files = g_unix_fd_list_new_from_array(&fd, 1);
      message = webkit_user_message_new_with_fd_list(
          std::string(ext::kCallMessage).c_str(), ext::callParameters(token, command, raw, text, nullptr, 0, 0), files);
      g_object_unref(files);
    }
  }
  if (!message) {
    message = webkit_user_message_new(std::string(ext::kCallMessage).c_str(),
                                      ext::callParameters(token, command, raw, text, bytes, size));
  }
  auto* pending = new Pending{binding->page, binding->document, JSC_VALUE(g_object_ref(done))};
  webkit_web_page_send_message_to_view(page, message, nullptr, &onReply, pending);
}

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (world != webkit_script_world_get_default() || !webkit_frame_is_main_frame(frame)) return;
  const guint64 pageId = webkit_web_page_get_id(page);
  const std::uint64_t document = ++gDocuments[pageId];
  const char* uri = webkit_frame_get_uri(frame);
  if (gOrigin.empty() || !uri || quillo::shell::originOf(uri) != gOrigin) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* function = jsc_value_new_function_variadic(
      context, nullptr, G_CALLBACK(&call), new Binding{pageId, document},
      [](gpointer p) { delete static_cast<Binding*>(p); }, G_TYPE_NONE);
  JSCValue* global = jsc_context_get_global_object(context);
  // Configurable, so that the bridge script can delete it; neither enumerable nor writable.
  jsc_value_object_define_property_data(global, std::string(ext::kPageGlobal).c_str(), JSC_VALUE_PROPERTY_CONFIGURABLE,
                                        function);
  g_object_unref(global);
  g_object_unref(function);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  gExtension = extension;
  auto* parameters = const_cast<GVariant*>(data);
  if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(s)"))) return;
  const char* origin = nullptr;
  g_variant_get(parameters, "(&s)", &origin);
  gOrigin = origin ? origin : "";
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(&onWindowObjectCleared),
                   nullptr);
}
