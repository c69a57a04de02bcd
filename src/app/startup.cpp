#include "app/startup.h"

#include <quillo/build-config.h>

#include <atomic>
#include <stdexcept>

#include "app/facilities.h"
#include "app/graphics.h"
#include "app/shell.h"
#include "app/startup_trace.h"
#include "rtc/bridge/bridge.h"
#include "updates/updates.h"

namespace quillo::app {

namespace {

// Asks the session bus for the accessibility bus without waiting for the
// answer. The web view asks the same (and waits) when it launches its web
// process; where the session has not started that bus yet, it starts now,
// while the display is opened and the application registers.
void wakeAccessibilityBus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  g_dbus_connection_call(bus, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace

int run(const std::vector<std::string>& args) {
  shell::ShellOptions options;
  options.appId = build::kAppId;
  options.serverOrigin = build::kServerOrigin;
  options.version = build::kVersion;
  options.args = args;
  for (const auto& a : args) {
    if (a == "--automation") options.automation = true;
  }
  // Without a GPU the web view draws without compositing (QUILLO_COMPOSITING=1
  // leaves that to WebKit all the same, to compare).
  options.softwareGraphics =
      g_getenv("QUILLO_COMPOSITING") == nullptr && softwareGraphicsOnly(g_getenv("LIBGL_ALWAYS_SOFTWARE"));
  if (options.softwareGraphics) keepEglOutOfThisProcess();

  // Outlives the shell: the window's last signals may still reach it.
  DesktopFacilities desktop;
  // The self-updater; an installed update restarts the program once the loop ends.
  updates::Updater updater(updates::builtInConfig());
  std::atomic<bool> restart{false};

  wakeAccessibilityBus();
  // The shell, with the embedded configuration and assets.
  shell::Shell shell(options);

  // The shell's facilities, in order. Single instance first: a second start
  // hands its arguments to the running copy (which brings its window
  // forward) and ends here.
  GError* error = nullptr;
  if (!shell.registerInstance(&error)) {
    std::string text = error ? error->message : "cannot register the application";
    g_clear_error(&error);
    throw std::runtime_error(text);
  }
  if (shell.isRemote()) return shell.run(nullptr);
  startupMark("registered");
  // Desktop notifications and start at login are wired by their components;
  // links, opening web addresses and the updater come with the set-up below.
  // The shell keeps the window geometry (".window-state.json") itself.
  desktop.enable(shell);

  // The commands.
  shell.registerShellCommands();
  rtc::registerBridgeCommands(shell.dispatcher());

  desktop.registerCommands();
  updater.registerCommands(shell.dispatcher(), [&shell, &restart] {
    restart = true;
    shell.runOnMain([&shell] { shell.quit(0); });
  });

  // Set-up in the primary instance, once the application has started; then
  // the event loop runs until the program quits.
  const int status = shell.run([&shell, &args, &desktop, &updater] {
    // The window first: it requests the start page, so the web process (the
    // longest step of a start) launches while the rest is set up. All of this
    // runs in one turn of the event loop, before the page can reach the
    // shell or report its load, so the hooks and commands below are in
    // place in time. The window starts hidden only for an exact "--autostart".
    const bool visible = !shell::startsHidden(args);
    shell.createMainWindow(visible);
    desktop.windowCreated();
    startupMark(visible ? "window shown" : "window realized");
    // The "quillo" link scheme, the invite the program was started with and
    // the hand-over of later links; then settings, which give the close
    // handling its close-to-tray decision and tray notice.
    desktop.setUpLinks(args);
    desktop.loadSettings();
    // The tray with the unread count, the settings that act on the system,
    // and the update checker.
    desktop.buildTray();
    desktop.applySettings();
    updater.start([&shell](const shell::Json& info) { shell.callHook("quilloUpdateAvailable", info); });
    startupMark("set-up done");
  });
  updater.stop();
  if (restart) updater.execInstalled(args);
  return status;
}

}  // namespace quillo::app
