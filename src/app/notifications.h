// Desktop notifications over the session bus (org.freedesktop.Notifications):
// the program's own notices and the page's notifications from the web view.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _WebKitWebView WebKitWebView;

namespace quillo::app {

// One notification as it is sent to the desktop.
struct Notice {
  std::string title;
  std::string body;
  // Non-empty: a later notice with the same tag replaces this one.
  std::string tag;
};

// Everything runs on the main thread; bus replies and signals arrive there.
class Notifier {
 public:
  // appName: the sender's name shown by the desktop; desktopEntry: the
  // application id used as the "desktop-entry" hint.
  Notifier(std::string appName, std::string desktopEntry);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Shows a notice. onClick runs when the user activates it; onDismissed when
  // the desktop closes it without a click. Failures (no bus, no notification
  // service) are ignored. Returns a handle for close().
  std::uint64_t show(const Notice& notice, std::function<void()> onClick = {}, std::function<void()> onDismissed = {});
  // Withdraws a notice shown by show(); unknown handles are ignored.
  void close(std::uint64_t handle);
  // Withdraws it once the current main-loop turn is over, unless a notice
  // with the same tag takes its place first (which then replaces it on the
  // desktop instead of closing one and opening another).
  void closeSoon(std::uint64_t handle);

  // Shows the page's notifications of `view` through the bus (the shell
  // answers the page's permission requests). `bringForward` runs when one of
  // them is clicked, after the page has heard of the click.
  void attach(WebKitWebView* view, std::function<void()> bringForward);

  // Gives pages of `origin` the notification permission in every web process
  // started from now on, so the program's own page finds it granted at every
  // start (its stored alert choice then holds) without asking each time.
  // Call before the first web view loads.
  static void grantOrigin(const std::string& origin);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillo::app
