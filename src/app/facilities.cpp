/*
 * Wires the desktop services around the shell: notifications, start at login, invite links, stored
 * settings, and the tray with its unread badge, all kept in one State reached through `state_`.
 * Each public step fills in part of State and hands the shell lambdas that capture the raw State
 * pointer, so they stay valid only while this object lives. enable must run first, because every
 * later step reaches the shell through the pointer it sets. Invites come from the start arguments
 * or a second instance, go into InviteState, and reach the page either at once or when a page load
 * finishes.
 */
#include "app/facilities.h"

#include <quillo/build-config.h>

#include <cstdio>
#include <system_error>

#include "app/notifications.h"
#include "app/shell.h"
#include "links/invite.h"
#include "links/scheme.h"
#include "settings/autostart.h"
#include "settings/clipboard.h"
#include "settings/state.h"
#include "tray/tray.h"
#include "tray/unread.h"

namespace quillo::app {

namespace {

// Sent with an empty tag, so this notice never takes the place of another one.
constexpr const char* kTrayNoticeTitle = "Quillo is still running";
constexpr const char* kTrayNoticeBody = "It's in the tray, so your chat stays open. Quit from the tray icon's menu.";

// Only presence is checked, so the variable set to any value turns tracing on; it is read again on
// every call.
bool tracing() { return g_getenv("QUILLO_TRACE") != nullptr; }

// What a trace may say about an invite: its room id, never the room secret.
std::string traceName(const std::string& fragment) { return fragment.substr(0, fragment.find('.')); }

}  // namespace

// The error_code overload keeps a missing or unreadable /proc link from throwing; the build's
// executable name is used instead.
std::filesystem::path executablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return build::kExecutableName;
  return path;
}

struct DesktopFacilities::State {
  shell::Shell* shell = nullptr;
  std::unique_ptr<Notifier> notifier;
  std::unique_ptr<settings::Autostart> autostart;
  std::unique_ptr<links::InviteState> invites;
  std::unique_ptr<settings::SettingsState> settings;
  // Members are destroyed in reverse order, so `unread`, which was handed `unreadHost.get()`, goes
  // before the host it points at, and `tray` goes first.
  std::unique_ptr<tray::WindowUnreadHost> unreadHost;
  std::unique_ptr<tray::UnreadState> unread;
  std::unique_ptr<tray::Tray> tray;

  // Brings the window forward, then hands the invite to the page.
  void deliver(const std::string& fragment) {
    if (tracing()) g_printerr("invite delivered %s\n", traceName(fragment).c_str());
    // The window comes forward before the hook runs, so the page opens the invite in a visible
    // window.
    shell->bringForward();
    shell->callHook("quilloOpenInvite", shell::Json(fragment));
  }

  void offer(std::string fragment) {
    // An empty result means InviteState kept the fragment; the page-loaded handler in setUpLinks
    // delivers it later through loadFinished.
    auto now = invites->offer(fragment);
    if (now) {
      deliver(*now);
    } else if (tracing()) {
      g_printerr("invite pending %s\n", traceName(fragment).c_str());
    }
  }

  // `autostart` stays null when enable found no default entry path, and the first flag never
  // reaches the system here.
  void apply(bool /*blockScreenshots*/, bool launchAtStartup) {
    // Content protection: this system offers no way to keep a window out of
    // screenshots, so the flag is only stored.
    settings::applyLaunchAtStartup(autostart.get(), launchAtStartup);
  }

  void showTrayNotice() {
    // Nothing is shown when markTrayNoticeShown returns false; `notifier` is null if enable has
    // not run.
    if (!settings->markTrayNoticeShown()) return;
    if (notifier) notifier->show({kTrayNoticeTitle, kTrayNoticeBody, ""}, [this] { shell->bringForward(); });
  }
};

// The destructor is defaulted here rather than in the header because State is incomplete there.
DesktopFacilities::DesktopFacilities() : state_(std::make_unique<State>()) {}
DesktopFacilities::~DesktopFacilities() = default;

void DesktopFacilities::enable(shell::Shell& shell) {
  state_->shell = &shell;
  state_->notifier = std::make_unique<Notifier>(build::kProductName, shell.options().appId);
  // Must happen before the first web view loads, since the grant only reaches web processes
  // started after it.
  Notifier::grantOrigin(std::string(shell::kOrigin));
  if (auto entry = settings::Autostart::defaultEntryPath(build::kProductName))
    state_->autostart = std::make_unique<settings::Autostart>(*entry, build::kProductName, executablePath());
}

// Needs enable first: `state_->shell` is null until then.
void DesktopFacilities::registerCommands() {
  auto& dispatcher = state_->shell->dispatcher();
  settings::registerClipboardCommand(dispatcher);
}

void DesktopFacilities::setUpLinks(const std::vector<std::string>& args) {
  State* s = state_.get();
  // A failed scheme registration is ignored and set-up continues without it.
  if (auto folder = links::userApplicationsFolder())
    (void)links::registerScheme(*folder, s->shell->options().appId, build::kProductName, executablePath());

  auto start = links::inviteFragment(args);
  // Created before the callbacks below are installed, since each of them dereferences `invites`.
  s->invites = std::make_unique<links::InviteState>(start);
  if (start && tracing()) g_printerr("invite pending %s\n", traceName(*start).c_str());

  s->shell->onSecondInstance([s](const std::vector<std::string>& handed) {
    // Arguments handed over by a later launch go through offer, so the page gets them at once or
    // after its load finishes.
    if (auto fragment = links::inviteFragment(handed)) s->offer(*fragment);
  });
  s->shell->onPageLoadStarted([s] { s->invites->loadStarted(); });
  s->shell->onPageLoaded([s] {
    if (tracing()) g_printerr("page loaded\n");
    // A fragment held since start or during a load is handed over only once the page has finished
    // loading.
    if (auto fragment = s->invites->loadFinished()) s->deliver(*fragment);
  });
}

void DesktopFacilities::loadSettings() {
  State* s = state_.get();
  s->settings = settings::SettingsState::loadFrom(settings::defaultPath(s->shell->options().appId));
  settings::registerCommands(s->shell->dispatcher(), *s->settings,
                             [s](bool protect, bool launch) { s->apply(protect, launch); });
  // Read fresh on each close, so a settings change takes effect without reinstalling the hook.
  s->shell->closeToTray = [s] { return s->settings->current().closeToTray; };
  s->shell->showTrayNotice = [s] { s->showTrayNotice(); };
}

void DesktopFacilities::windowCreated() {
  State* s = state_.get();
  // Requires enable to have made `notifier`; with no view yet, page notifications are not
  // attached.
  if (WebKitWebView* view = s->shell->mainView()) s->notifier->attach(view, [s] { s->shell->bringForward(); });
  if (GtkWindow* window = s->shell->mainWindow()) {
    // The attention request ends once the user comes to the window.
    g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                       gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
                       // Returning FALSE lets the window's other focus handlers run as well.
                       return FALSE;
                     }),
                     nullptr);
  }
}

void DesktopFacilities::buildTray() {
  State* s = state_.get();
  // The host looks the window up each time it is needed rather than holding a pointer from now.
  s->unreadHost = std::make_unique<tray::WindowUnreadHost>([s] { return s->shell->mainWindow(); }, nullptr);
  s->unread = std::make_unique<tray::UnreadState>(tray::defaultIcon(), s->unreadHost.get());
  s->tray = tray::Tray::create(s->unread->plainIcon(), s->unread->badgedIcon(),
                               tray::TrayActions{
                                   [s] { s->shell->bringForward(); },
                                   [s] {
                                     s->shell->bringForward();
                                     s->shell->callHook("quilloOpenSettings");
                                   },
                                   [s] {
                                     s->shell->bringForward();
                                     s->shell->requestQuit();
                                   },
                               });
  // The host is built before the tray, which needs the host's icons, so it learns of the tray only
  // afterwards.
  s->unreadHost->setTray(s->tray.get());
  tray::registerCommands(s->shell->dispatcher(), *s->unread);
}

void DesktopFacilities::applySettings() {
  // Needs loadSettings first; the settings are copied, then applied.
  const auto current = state_->settings->current();
  state_->apply(current.blockScreenshots, current.launchAtStartup);
}

}  // namespace quillo::app
