/*
 * Sends desktop notices over the session D-Bus and routes the web view's page notifications
 * through them. Notifier::Impl keeps one Slot per place on the desktop: show fills a slot or
 * reuses one with the same tag, send issues an asynchronous Notify, and replied stores the
 * desktop's id and then carries out any close or resend asked for while the call was out. The
 * ActionInvoked and NotificationClosed signals are mapped back to slots by that id. A shared
 * `alive` pointer lets late replies find out that the Impl is gone. On the page side, each
 * WebKitNotification is wrapped in a PageNotification and withdrawn with closeSoon, so a newer
 * notice with the same tag replaces it instead of closing it. grantOrigin installs a one-time hook
 * that grants the program's origin the notification permission.
 */
#include "app/notifications.h"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <vector>

namespace quillo::app {

namespace {

constexpr const char* kBusName = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// Applies to Notify and CloseNotification alike; a timed-out Notify yields id 0 in the reply
// handler, and its slot is dropped.
constexpr int kCallTimeoutMs = 5000;

}  // namespace

struct Notifier::Impl {
  std::string appName;
  std::string desktopEntry;
  GDBusConnection* bus = nullptr;
  // Zero means no subscription was made, which happens when there is no session bus.
  guint actionSub = 0;
  guint closedSub = 0;

  // One place on the desktop: a notice, or the latest of a tag's notices.
  struct Slot {
    std::uint64_t handle = 0;  // the handle of the notice it shows now
    Notice notice;
    std::function<void()> onClick;
    std::function<void()> onDismissed;
    std::uint32_t busId = 0;   // 0 until the desktop answered
    bool sending = false;      // a Notify call is on its way
    bool resend = false;       // replaced while sending: send again on reply
    bool closeWanted = false;  // withdrawn while sending: close on reply
    bool closeSoon = false;    // to be withdrawn at the end of this turn
  };
  guint closeSoonSource = 0;
  // Handles and slot ids come from this one counter, so an untagged first show gets handle 1 and
  // slot id 2.
  std::uint64_t nextId = 1;
  // Ordered by slot id, so lookups by handle or bus id scan every slot.
  std::map<std::uint64_t, Slot> slots;  // by slot id
  // Ties bus replies to a live Impl (replies may arrive after destruction).
  std::shared_ptr<Impl*> alive = std::make_shared<Impl*>(this);

  // The pointer is cleared first, so a Notify reply still in flight finds null and returns; the
  // idle source is removed because it holds a raw `this`.
  ~Impl() {
    *alive = nullptr;
    if (closeSoonSource) g_source_remove(closeSoonSource);
    if (bus) {
      if (actionSub) g_dbus_connection_signal_unsubscribe(bus, actionSub);
      if (closedSub) g_dbus_connection_signal_unsubscribe(bus, closedSub);
      g_object_unref(bus);
    }
  }

  void connect() {
    GError* error = nullptr;
    // Blocks until the session bus answers; with no bus every later send drops its slot at once.
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
      g_clear_error(&error);
      return;
    }
    // Only the notification service itself may report clicks and closes.
    actionSub = g_dbus_connection_signal_subscribe(
        bus, kBusName, kInterface, "ActionInvoked", kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
          // Signals whose arguments do not match the expected shape are ignored.
          if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
          guint32 id = 0;
          const gchar* action = nullptr;
          g_variant_get(params, "(u&s)", &id, &action);
          // The action name is not looked at: any action counts as a click.
          static_cast<Impl*>(data)->activated(id);
        },
        this, nullptr);
    closedSub = g_dbus_connection_signal_subscribe(
        bus, kBusName, kInterface, "NotificationClosed", kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
          if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) return;
          guint32 id = 0, reason = 0;
          g_variant_get(params, "(uu)", &id, &reason);
          static_cast<Impl*>(data)->closedByDesktop(id);
        },
        this, nullptr);
  }

  Slot* slotForBusId(std::uint32_t busId, std::uint64_t* slotId) {
    // Zero means the desktop has not answered yet, so signals can never match a slot that is still
    // waiting; slots being withdrawn are skipped too.
    if (busId == 0) return nullptr;
    for (auto& [id, slot] : slots)
      if (slot.busId == busId && !slot.closeWanted) {
        *slotId = id;
        return &slot;
      }
    return nullptr;
  }

  // Any click on the notice (its body or its one action) opens the program.
  void activated(std::uint32_t busId) {
    std::uint64_t id = 0;
    Slot* slot = slotForBusId(busId, &id);
    if (!slot) return;
    // The callback is taken out before the slot is erased, and runs last, so it may call show or
    // close without meeting this slot.
    auto callback = std::move(slot->onClick);
    closeOnBus(busId);  // most desktops close it on a click; make sure
    slots.erase(id);
    if (callback) callback();
  }

  void closedByDesktop(std::uint32_t busId) {
    std::uint64_t id = 0;
    Slot* slot = slotForBusId(busId, &id);
    if (!slot) return;
    // A slot still sending a replacement keeps its place: the reply reopens it.
    if (slot->sending) {
      // Clearing the id makes later signals miss this slot until the Notify reply sets the new
      // one.
      slot->busId = 0;
      return;
    }
    // Moved out before erase for the same reason as in activated.
    auto callback = std::move(slot->onDismissed);
    slots.erase(id);
    if (callback) callback();
  }

  void closeOnBus(std::uint32_t busId) {
    // Sent without a reply handler; nothing waits for the result.
    if (!bus || busId == 0) return;
    g_dbus_connection_call(bus, kBusName, kObjectPath, kInterface, "CloseNotification", g_variant_new("(u)", busId),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr, nullptr);
  }

  void send(std::uint64_t slotId) {
    auto it = slots.find(slotId);
    if (it == slots.end()) return;
    Slot& slot = it->second;
    if (!bus) {
      // Without a bus the slot is erased at once, so the handle from show matches nothing
      // afterwards.
      slots.erase(it);
      return;
    }
    slot.sending = true;
    // Cleared here, so only a replacement that arrives while this call is out sets it again.
    slot.resend = false;

    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // Under the notification standard, "default" is the action a click on the body invokes; "Open"
    // is its label.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Open");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(desktopEntry.c_str()));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));

    // Freed by the unique_ptr in the reply handler whatever the outcome; it holds a weak
    // reference, so a pending call keeps nothing alive.
    struct Pending {
      std::weak_ptr<Impl*> alive;
      std::uint64_t slotId;
    };
    g_dbus_connection_call(
        bus, kBusName, kObjectPath, kInterface, "Notify",
        g_variant_new("(susssasa{sv}i)", appName.c_str(), slot.busId, "", slot.notice.title.c_str(),
                      slot.notice.body.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Pending> p(static_cast<Pending*>(data));
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          std::uint32_t id = 0;
          if (reply) {
            g_variant_get(reply, "(u)", &id);
            g_variant_unref(reply);
          }
          g_clear_error(&error);
          auto alive = p->alive.lock();
          // Null when the shared pointer is gone or the destructor has cleared it.
          if (!alive || !*alive) return;
          (*alive)->replied(p->slotId, id);
        },
        new Pending{alive, slotId});
  }

  void replied(std::uint64_t slotId, std::uint32_t busId) {
    auto it = slots.find(slotId);
    if (it == slots.end()) {
      // The slot is gone, so the notice that just appeared is closed again rather than left
      // without an owner.
      closeOnBus(busId);
      return;
    }
    Slot& slot = it->second;
    slot.sending = false;
    if (busId == 0) {  // no notification service: nothing is showing
      slots.erase(it);
      return;
    }
    slot.busId = busId;
    if (slot.closeWanted) {
      closeOnBus(busId);
      slots.erase(it);
    } else if (slot.resend) {
      // Example: tag "t" shows A, and B with tag "t" arrives before the reply. The reply's id 7 is
      // stored, then Notify goes out again with replaces id 7, and B takes A's place on the
      // desktop.
      send(slotId);
    }
  }

  std::uint64_t show(const Notice& notice, std::function<void()> onClick, std::function<void()> onDismissed) {
    const std::uint64_t handle = nextId++;
    // An empty tag never matches, so every untagged notice gets its own slot.
    if (!notice.tag.empty()) {
      for (auto& [id, slot] : slots) {
        if (slot.notice.tag != notice.tag || slot.closeWanted) continue;
        // A newer notice with the same tag takes the older one's place.
        slot.closeSoon = false;
        // The old handle now matches nothing, so a later close or closeSoon with it is ignored.
        slot.handle = handle;
        slot.notice = notice;
        slot.onClick = std::move(onClick);
        slot.onDismissed = std::move(onDismissed);
        if (slot.sending)
          slot.resend = true;
        else
          send(id);
        return handle;
      }
    }
    const std::uint64_t slotId = nextId++;
    slots.emplace(slotId, Slot{handle, notice, std::move(onClick), std::move(onDismissed)});
    send(slotId);
    return handle;
  }

  void closeSoon(std::uint64_t handle) {
    for (auto& [id, slot] : slots) {
      if (slot.handle != handle) continue;
      slot.closeSoon = true;
      // One idle callback serves every slot marked in this turn; its id is kept so the destructor
      // can remove it.
      if (!closeSoonSource)
        closeSoonSource = g_idle_add(
            +[](gpointer data) -> gboolean {
              auto* self = static_cast<Impl*>(data);
              self->closeSoonSource = 0;
              // Handles are collected before closing because close erases slots from the map being
              // walked.
              std::vector<std::uint64_t> due;
              for (auto& [sid, s] : self->slots)
                if (s.closeSoon) due.push_back(s.handle);
              // Each slot is closed by its current handle; a slot whose flag show cleared in the
              // meantime is not among them.
              for (auto h : due) self->close(h);
              return G_SOURCE_REMOVE;
            },
            this);
      return;
    }
  }

  void close(std::uint64_t handle) {
    for (auto it = slots.begin(); it != slots.end(); ++it) {
      if (it->second.handle != handle) continue;
      if (it->second.sending) {
        // The callbacks are dropped so neither fires, and replied closes the notice once the
        // desktop's id is known.
        it->second.closeWanted = true;
        it->second.onClick = nullptr;
        it->second.onDismissed = nullptr;
        return;
      }
      closeOnBus(it->second.busId);
      slots.erase(it);
      return;
    }
  }
};

Notifier::Notifier(std::string appName, std::string desktopEntry) : impl_(std::make_unique<Impl>()) {
  impl_->appName = std::move(appName);
  impl_->desktopEntry = std::move(desktopEntry);
  // Connects synchronously during construction.
  impl_->connect();
}

Notifier::~Notifier() = default;

std::uint64_t Notifier::show(const Notice& notice, std::function<void()> onClick, std::function<void()> onDismissed) {
  return impl_->show(notice, std::move(onClick), std::move(onDismissed));
}

void Notifier::close(std::uint64_t handle) { impl_->close(handle); }

void Notifier::closeSoon(std::uint64_t handle) { impl_->closeSoon(handle); }

}  // namespace quillo::app

namespace quillo::app {

namespace {

// A page notification on its way to the desktop, kept until WebKit reports
// it closed.
struct PageNotification {
  Notifier* notifier;
  WebKitNotification* notification;
  // Filled in after show returns; closeSoon in the closed handler uses it.
  std::uint64_t handle;
};

// WebKit returns null for a missing field; it becomes an empty string, and an empty tag means no
// replacement.
std::string textOrEmpty(const gchar* s) { return s ? s : ""; }

// Runs from an idle callback, so the notification is unreferenced outside its own "closed"
// emission.
gboolean releasePageNotification(gpointer data) {
  auto* page = static_cast<PageNotification*>(data);
  g_object_unref(page->notification);
  delete page;
  return G_SOURCE_REMOVE;
}

// The page closed it, or WebKit did just before showing a newer one with the
// same tag: withdraw it, unless that newer one takes its place.
void onPageNotificationClosed(WebKitNotification*, gpointer data) {
  auto* page = static_cast<PageNotification*>(data);
  // Disconnected first so a second "closed" emission cannot reach this record once it is freed.
  g_signal_handlers_disconnect_by_data(page->notification, page);
  // closeSoon rather than close, so a newer same-tag notice shown in the same turn can take the
  // slot over.
  page->notifier->closeSoon(page->handle);
  g_idle_add(releasePageNotification, page);
}

gboolean onShowNotification(WebKitWebView* view, WebKitNotification* n, gpointer) {
  auto* notifier = static_cast<Notifier*>(g_object_get_data(G_OBJECT(view), "quillo-notifier"));
  auto* forward = static_cast<std::function<void()>*>(g_object_get_data(G_OBJECT(view), "quillo-notifier-forward"));
  // FALSE leaves the notification to WebKit's own handling when attach was never called for this
  // view.
  if (!notifier) return FALSE;
  // The extra reference keeps the notification alive for the callbacks below until
  // releasePageNotification drops it.
  auto* page = new PageNotification{notifier, WEBKIT_NOTIFICATION(g_object_ref(n)), 0};
  WebKitNotification* raw = page->notification;
  Notice notice{textOrEmpty(webkit_notification_get_title(n)), textOrEmpty(webkit_notification_get_body(n)),
                textOrEmpty(webkit_notification_get_tag(n))};
  page->handle = notifier->show(
      notice,
      [raw, forward] {
        // The page hears of the click first, then the window comes forward
        // and the page's notification counts as closed.
        webkit_notification_clicked(raw);
        if (forward && *forward) (*forward)();
        webkit_notification_close(raw);
      },
      [raw] { webkit_notification_close(raw); });
  g_signal_connect(n, "closed", G_CALLBACK(onPageNotificationClosed), page);
  // TRUE tells WebKit the notification has been shown.
  return TRUE;
}

}  // namespace

void Notifier::grantOrigin(const std::string& origin) {
  // Later calls only replace this origin; the hook is installed once and reads it at each
  // emission, so the latest origin is granted.
  static std::string granted;
  if (!granted.empty()) {
    granted = origin;
    return;
  }
  granted = origin;
  // Every context announces each new web process with this signal; the hook
  // sees all of them, including contexts made after this call.
  gpointer klass = g_type_class_ref(WEBKIT_TYPE_WEB_CONTEXT);
  guint signal = g_signal_lookup("initialize-notification-permissions", WEBKIT_TYPE_WEB_CONTEXT);
  if (signal != 0) {
    g_signal_add_emission_hook(
        signal, 0,
        +[](GSignalInvocationHint*, guint count, const GValue* params, gpointer) -> gboolean {
          // The first parameter is the emitting context; without it there is nothing to grant.
          if (count < 1) return TRUE;
          auto* context = WEBKIT_WEB_CONTEXT(g_value_get_object(&params[0]));
          if (WebKitSecurityOrigin* o = webkit_security_origin_new_for_uri(granted.c_str())) {
            GList* allowed = g_list_append(nullptr, o);
            webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
            g_list_free(allowed);
            webkit_security_origin_unref(o);
          }
          return TRUE;  // stay installed
        },
        nullptr, nullptr);
  }
  g_type_class_unref(klass);
}

void Notifier::attach(WebKitWebView* view, std::function<void()> bringForward) {
  // The view owns the bring-forward function and frees it when the view goes or the data is
  // replaced.
  g_object_set_data_full(
      G_OBJECT(view), "quillo-notifier-forward", new std::function<void()>(std::move(bringForward)),
      +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  // Stored as a raw pointer, so this Notifier must outlive the view's notifications.
  g_object_set_data(G_OBJECT(view), "quillo-notifier", this);
  g_signal_connect(view, "show-notification", G_CALLBACK(onShowNotification), nullptr);
}

}  // namespace quillo::app
