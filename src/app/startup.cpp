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
    // The "quillo" link scheme, the invite the program was started with and
    // the hand-over of later links; then settings, which give the close
    // handling its close-to-tray decision and tray notice.
    desktop.setUpLinks(args);
    desktop.loadSettings();
    // The window starts hidden only for an exact "--autostart".
    const bool visible = !shell::startsHidden(args);
    shell.createMainWindow(visible);
    desktop.windowCreated();
    // The tray with the unread count, the settings that act on the system,
    // and the update checker.
    desktop.buildTray();
    desktop.applySettings();
    updater.start([&shell](const shell::Json& info) { shell.callHook("quilloUpdateAvailable", info); });
  });
  updater.stop();
  if (restart) updater.execInstalled(args);
  return status;
}

}  // namespace quillo::app
