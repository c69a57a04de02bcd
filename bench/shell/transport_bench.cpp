// Measures the shell's command transport in a real WebKit view with the
// program's own embedded start page, by whichever path the page's bridge
// takes: the web-process extension where it loaded (bench/shell.bench.js also
// runs a copy of this program that has none), else the script message
// handler (JSON calls) and POST requests to the page's own scheme (raw
// bodies). Answers as JSON, raw bytes (to a JSON call or to a raw call), or
// base64 text decoded by page script. Prints one line per figure.
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "app/shell.h"
#include "base/args.h"

using namespace quillo::shell;

namespace {

// Puts the five commands registered in main under one permission, which the capability below
// grants.
const char* kPermissions = R"({"permissions": {
  "allow-bench": {"allow": ["bench_echo", "bench_sink", "bench_bytes", "bench_bytes_raw", "bench_base64"]}
}})";
// Applies that permission only to the window named main and to pages from the app's own origin.
const char* kCapability =
    R"({"identifier":"bench","windows":["main"],"origins":["quillo-app://localhost"],"permissions":["allow-bench"]})";

// GLib returns a newly allocated NUL-terminated string; copying it into std::string first lets it
// be freed at once.
std::string base64(const Bytes& bytes) {
  gchar* text = g_base64_encode(bytes.data(), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

// Runs in the page; resolves with a JSON text of figures.
const char* kPageBench = R"JS(
const shell = window.__QUILLO_SHELL__;
const now = () => performance.now();
const out = { transport: shell.transport };
const rounds = async (n, f) => { const t = now(); for (let i = 0; i < n; i++) await f(i); return (now() - t) / 1000; };
// A raw body goes through the page's own scheme; so does a raw answer to it.
const sizeBody = (size) => new Uint32Array([size]);
const N = 2000;
await rounds(200, (i) => shell.invoke('bench_echo', { i }));
out.smallHandler = N / await rounds(N, (i) => shell.invoke('bench_echo', { i }));
await rounds(200, (i) => shell.invoke('bench_sink', sizeBody(i)));
out.smallScheme = N / await rounds(N, (i) => shell.invoke('bench_sink', sizeBody(i)));
for (const mib of [1, 2, 4]) {
  const size = mib * 1024 * 1024;
  const reps = Math.max(4, 16 / mib);
  const body = new Uint8Array(size);
  for (let i = 0; i < size; i += 4096) body[i] = i & 255;
  let s = await rounds(reps, async () => { const n = await shell.invoke('bench_sink', body); if (n !== size) throw 'bad size up ' + n; });
  out['up' + mib] = reps * mib * 1.048576 / s;
  s = await rounds(reps, async () => { const b = await shell.invoke('bench_bytes', { size }); if (b.byteLength !== size) throw 'bad size down ' + b.byteLength; });
  out['downHandler' + mib] = reps * mib * 1.048576 / s;
  s = await rounds(reps, async () => { const b = await shell.invoke('bench_bytes_raw', sizeBody(size)); if (b.byteLength !== size) throw 'bad size down ' + b.byteLength; });
  out['downScheme' + mib] = reps * mib * 1.048576 / s;
  s = await rounds(reps, async () => {
    const text = await shell.invoke('bench_base64', { size });
    const bin = atob(text); const b = new Uint8Array(bin.length); for (let i = 0; i < bin.length; i++) b[i] = bin.charCodeAt(i);
    if (b.byteLength !== size) throw 'bad size';
  });
  out['downHandlerBase64' + mib] = reps * mib * 1.048576 / s;
}
return JSON.stringify(out);
)JS";

}  // namespace

int main() {
  // Static so the list outlives the Shell, which keeps only its address through options.access.
  static AccessList access = AccessList::load({kPermissions}, kCapability);
  ShellOptions options;
  options.appId = "chat.quillo.TransportBench";
  options.serverOrigin = "http://localhost:3000";
  options.version = "0.0.0";
  options.access = &access;
  Shell shell(options);
  auto& d = shell.dispatcher();
  // Returns the JSON arguments unchanged, so a small call measures one round trip that does no
  // work.
  d.addSync("bench_echo", [](const Call& call) -> Reply { return call.args; });
  // Answers with the raw body's byte count, which the page compares with the size it sent.
  d.addSync("bench_sink", [](const Call& call) -> Reply { return Json(call.body.size()); });
  // Answers with `size` bytes, each 7, as raw bytes to a JSON call.
  d.addSync("bench_bytes", [](const Call& call) -> Reply { return Bytes(Args(call.args).u32("size"), 7); });
  d.addSync("bench_bytes_raw", [](const Call& call) -> Reply {
    std::uint32_t size = 0;
    // The page sends the size as one Uint32Array element, whose four bytes are read here as
    // little-endian; e.g. 1 MiB arrives as 00 00 10 00 and gives 1048576. A body of any other
    // length gives an empty answer.
    if (call.body.size() == 4) size = call.body[0] | call.body[1] << 8 | call.body[2] << 16 | call.body[3] << 24;
    return Bytes(size, 7);
  });
  // The same bytes as bench_bytes, but base64-encoded into a JSON string that page script decodes
  // with atob, to time the text path.
  d.addSync("bench_base64",
            [](const Call& call) -> Reply { return Json(base64(Bytes(Args(call.args).u32("size"), 7))); });

  int status = 0;
  bool started = false;
  shell.onPageLoaded([&] {
    // Only the first page load starts the bench; a later load does not run it again.
    if (started) return;
    started = true;
    // Runs kPageBench as the body of an async function in the main view, with -1 meaning the
    // script is NUL-terminated. The page warms each small path with 200 calls, times 2000, and
    // then sends 16, 8 and 4 rounds of 1, 2 and 4 MiB, so 16 MiB per figure.
    webkit_web_view_call_async_javascript_function(
        shell.mainView(), kPageBench, -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          // The lambda captures nothing, so the unary + turns it into a plain function pointer;
          // the shell and status reach it through this heap pair.
          auto* self = static_cast<std::pair<Shell*, int*>*>(data);
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          // A null value means the script threw, for instance on a failed size check, or could not
          // run; the status then becomes 1.
          if (!value) {
            std::fprintf(stderr, "bench failed: %s\n", error->message);
            g_error_free(error);
            *self->second = 1;
          } else {
            gchar* text = jsc_value_to_string(value);
            const Json r = Json::parse(text);
            g_free(text);
            g_object_unref(value);
            std::printf("calls go through the %s\n", r["transport"].get<std::string>().c_str());
            std::printf("small calls, one at a time: JSON %.0f/s, raw body %.0f/s\n", r["smallHandler"].get<double>(),
                        r["smallScheme"].get<double>());
            // Page figures are calls per second and MB/s, the latter computed as rounds × MiB ×
            // 1.048576 over seconds; e.g. 16 MiB in 0.5 s prints about 34 MB/s.
            for (int mib : {1, 2, 4}) {
              const auto k = std::to_string(mib);
              std::printf(
                  "%d MiB: page->native raw body %.0f MB/s; native->page raw bytes: to a raw call %.0f MB/s, "
                  "to a JSON call %.0f MB/s, as base64 JSON text %.0f MB/s\n",
                  mib, r["up" + k].get<double>(), r["downScheme" + k].get<double>(), r["downHandler" + k].get<double>(),
                  r["downHandlerBase64" + k].get<double>());
            }
          }
          // Stops the shell with the status in both outcomes.
          self->first->quit(*self->second);
        },
        new std::pair<Shell*, int*>(&shell, &status));
  });
  GError* error = nullptr;
  // Registration must succeed before run; if it fails without an error, "?" is printed in its
  // place.
  if (!shell.registerInstance(&error)) {
    std::fprintf(stderr, "cannot register: %s\n", error ? error->message : "?");
    return 1;
  }
  const int rc = shell.run([&] { shell.createMainWindow(true); });
  // A nonzero code from run wins; otherwise the bench's own status is returned.
  return rc != 0 ? rc : status;
}
