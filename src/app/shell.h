// The desktop shell: the GTK application, the one window "main" with its web
// view, the embedded front end under the "quillo-app" scheme, the command
// transport with its access checks, event channels and page hooks.
//
// Components (settings, tray, links, notifications, bridge) reach the shell
// through this class; start-up (startup.cpp) wires them in one place.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell_core.h"
#include "base/commands.h"

namespace quillo::shell {

struct ShellOptions {
  std::string appId;
  std::string serverOrigin;
  std::string version;
  std::vector<std::string> args;       // the command line, without the program name
  bool automation = false;             // driven by WebKitWebDriver
  const AccessList* access = nullptr;  // another access list (benchmarks); the built-in one when null
  bool softwareGraphics = false;       // no GPU (app/graphics.h): the web view draws without compositing
};

class Shell {
 public:
  explicit Shell(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  const ShellOptions& options() const { return options_; }
  Dispatcher& dispatcher() { return dispatcher_; }
  const AccessList& accessList() const { return access_; }
  std::filesystem::path configDir() const { return configDirectory(options_.appId); }

  // Registers the application with the session bus (single instance). Returns
  // false when another instance already runs: run() then hands it our
  // arguments and returns.
  bool registerInstance(GError** error);
  bool isRemote() const;

  // Runs the event loop; `setup` is called once in the primary instance, when
  // the application starts, to build the window and the rest.
  int run(std::function<void()> setup);
  // Asks the event loop to end; run() then returns `status`.
  void quit(int status = 0);

  // ---- the window ----
  // Creates window "main" (hidden when `visible` is false) and loads the start page.
  void createMainWindow(bool visible);
  GtkWindow* mainWindow() const { return window_; }
  WebKitWebView* mainView() const { return view_; }
  // Un-minimizes, shows and focuses window "main"; nothing when it is gone.
  void bringForward();
  // Requests the window to close, through the close handling.
  void requestClose();
  // The close handling's close-to-tray decision and the one-time tray notice;
  // the settings component replaces these (defaults: off, nothing).
  std::function<bool()> closeToTray = [] { return false; };
  std::function<void()> showTrayNotice = [] {};

  // ---- threads ----
  // Runs `task` on the main thread, after the tasks posted before it. Safe from any thread.
  void runOnMain(std::function<void()> task);

  // ---- calls into the page ----
  // Runs a one-line script in window "main" only; never waits. Safe from any thread.
  void evalInMain(std::string script);
  // window.<hook>?.(<arg>) in window "main".
  void callHook(std::string_view hook, std::optional<Json> arg = std::nullopt);
  // The quit request (the page's quit hook, else "quit_app").
  void requestQuit();

  // ---- page lifecycle ----
  bool pageReady() const { return pageReady_; }
  // Called on the main thread whenever the main window's page starts / finishes loading.
  void onPageLoadStarted(std::function<void()> f) { loadStarted_.push_back(std::move(f)); }
  void onPageLoaded(std::function<void()> f) { loaded_.push_back(std::move(f)); }
  // Called on the main thread in the primary instance when another start hands
  // over its arguments (without the program name), after the window is brought forward.
  void onSecondInstance(std::function<void(const std::vector<std::string>&)> f) {
    secondInstance_.push_back(std::move(f));
  }

  // Registers the shell's own commands ("quit_app", "window_action" and the
  // window facility's drag and maximize operations).
  void registerShellCommands();

  // The 32 x 32 window icon built into the program; the caller owns the reference.
  static GdkPixbuf* windowIcon();

  // Internal: a request under the command endpoint of the custom scheme.
  void transportIpc(WebKitURISchemeRequest* request, std::string_view path);

  // Statistics for tests and benchmarks.
  std::uint64_t documentGeneration() const { return generation_.load(); }

 private:
  struct Transport;
  friend struct Transport;

  static void onStartup(GApplication*, gpointer self);
  static int onCommandLine(GApplication*, GApplicationCommandLine*, gpointer self);
  static void onActivate(GApplication*, gpointer self);

  void buildView();
  void restoreGeometry();
  void scheduleGeometrySave();
  void saveGeometry();
  void handleResize();
  void closeRequested();

  ShellOptions options_;
  Dispatcher dispatcher_;
  const AccessList& access_;
  GtkApplication* app_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<Transport> transport_;
  std::function<void()> setup_;
  bool setupDone_ = false;
  int exitStatus_ = 0;
  bool pageReady_ = false;
  std::atomic<std::uint64_t> generation_{0};

  // geometry
  WindowState geometry_;
  guint geometryTimer_ = 0;
  std::optional<bool> lastMaximized_;
  bool lastMinimized_ = false;

  // last button press on the page, for window drags
  guint lastButton_ = 0;
  gint lastRootX_ = 0, lastRootY_ = 0;
  guint32 lastPressTime_ = 0;

  std::vector<std::function<void()>> loadStarted_, loaded_;
  std::vector<std::function<void(const std::vector<std::string>&)>> secondInstance_;

  struct MainQueue;
  std::shared_ptr<MainQueue> mainQueue_;
};

}  // namespace quillo::shell
