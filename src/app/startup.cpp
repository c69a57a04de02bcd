#include "app/startup.h"

#include <quillo/build-config.h>

#include <stdexcept>

#include "app/facilities.h"
#include "app/shell.h"
#include "rtc/bridge/bridge.h"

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

  // Set-up in the primary instance, once the application has started; then
  // the event loop runs until the program quits.
  return shell.run([&shell, &args, &desktop] {
    // The "quillo" link scheme, the invite the program was started with and
    // the hand-over of later links; then settings, which give the close
    // handling its close-to-tray decision and tray notice.
    desktop.setUpLinks(args);
    desktop.loadSettings();
    // The window starts hidden only for an exact "--autostart".
    const bool visible = !shell::startsHidden(args);
    shell.createMainWindow(visible);
    desktop.windowCreated();
    // The tray with the unread count, then the settings that act on the system.
    desktop.buildTray();
    desktop.applySettings();
  });
}

}  // namespace quillo::app
