#include "app/startup.h"

#include <quillo/build-config.h>

#include <atomic>
#include <stdexcept>

#include "app/facilities.h"
#include "app/shell.h"
#include "rtc/bridge/bridge.h"
#include "updates/updates.h"

namespace quillo::app {

int run(const std::vector<std::string>& args) {
  shell::ShellOptions options;
  options.appId = build::kAppId;
  options.serverOrigin = build::kServerOrigin;
  options.version = build::kVersion;
  options.args = args;
  for (const auto& a : args) {
    if (a == "--automation") options.automation = true;
  }

  // Outlives the shell: the window's last signals may still reach it.
  DesktopFacilities desktop;
  // The self-updater; an installed update restarts the program once the loop ends.
  updates::Updater updater(updates::builtInConfig());
  std::atomic<bool> restart{false};

  // 1. The shell, with the embedded configuration and assets.
  shell::Shell shell(options);

  // 2. Shell facilities, in order.
  //    Single instance first: a second start hands its arguments to the
  //    running copy (which brings its window forward) and ends here.
  GError* error = nullptr;
  if (!shell.registerInstance(&error)) {
    std::string text = error ? error->message : "cannot register the application";
    g_clear_error(&error);
    throw std::runtime_error(text);
  }
  if (shell.isRemote()) return shell.run(nullptr);
  //    URL-scheme links, desktop notifications, opening links with the
  //    system's handler (the navigation rules of the window), the self-updater,
  //    start at login: wired here by their components.
  //    Window geometry: the shell keeps ".window-state.json" itself.
  desktop.enable(shell);

  // 3. Command handlers.
  shell.registerShellCommands();
  rtc::registerBridgeCommands(shell.dispatcher());

  desktop.registerCommands();
  updater.registerCommands(shell.dispatcher(), [&shell, &restart] {
    restart = true;
    shell.runOnMain([&shell] { shell.quit(0); });
  });

  // 4. Set-up (in the primary instance, once the application has started), then 5. the event loop.
  const int status = shell.run([&shell, &args, &desktop, &updater] {
    // 4.1 register the "quillo" link scheme; 4.2 the start link and InviteState;
    // 4.3 the new-link notification; 4.4 settings (shell.closeToTray, shell.showTrayNotice).
    desktop.setUpLinks(args);
    desktop.loadSettings();
    // 4.5 start mode: hidden only for an exact "--autostart".
    const bool visible = !shell::startsHidden(args);
    // 4.6 the main window.
    shell.createMainWindow(visible);
    desktop.windowCreated();
    // 4.7 tray and UnreadState; 4.8 settings acting on the system; 4.9 update checker.
    desktop.buildTray();
    desktop.applySettings();
    updater.start([&shell](const shell::Json& info) { shell.callHook("quilloUpdateAvailable", info); });
  });
  updater.stop();
  if (restart) updater.execInstalled(args);
  return status;
}

}  // namespace quillo::app
