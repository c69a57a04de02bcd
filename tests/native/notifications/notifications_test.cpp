// The notifier against a recording notification service that this test puts
// on a session bus of its own.
#include "app/notifications.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The server side of the freedesktop notification interface. FakeServer registers its first
// interface, so the bus checks incoming calls against these signatures. Notify's eight input
// arguments must match the format string in the handler.
const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// One Notify call as the fake received it. `replaces` is the id the caller asked to replace, with
// 0 meaning a new notice.
struct Received {
  std::string app;
  guint32 replaces;
  std::string summary, body;
  std::vector<std::string> actions;
  guint32 id;  // the id answered
};

// A stand-alone notification service. start connects to the session bus, exports the object and
// takes the well-known name. The vtable handler then appends every Notify and CloseNotification to
// the two vectors that the tests inspect. emit sends signals from the name owner.
struct FakeServer {
  GDBusConnection* bus = nullptr;
  guint owner = 0, object = 0;
  bool owned = false;
  // Fresh ids start at 100, so they never collide with 0, which callers use to mean "not a
  // replacement".
  guint32 nextId = 100;
  std::vector<Received> notifies;
  std::vector<guint32> closes;

  bool start() {
    // The session bus is whatever DBUS_SESSION_BUS_ADDRESS names, which PrivateBus points at its
    // own daemon.
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // A unary + turns the captureless lambda into the plain function pointer that GLib's C vtable
    // needs. `data` is the `this` passed at registration.
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
            GDBusMethodInvocation* inv, gpointer data) {
          auto* self = static_cast<FakeServer*>(data);
          std::string m = method;
          if (m == "Notify") {
            const gchar *app, *icon, *summary, *body;
            guint32 replaces;
            GVariantIter* actions;
            GVariant* hints;
            gint32 timeout;
            // "&s" borrows strings from params, so they are copied into Received before params
            // goes away. "as" gives a new iterator and "@a{sv}" a new reference; these are freed
            // just below.
            g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                          &timeout);
            Received r{app, replaces, summary, body, {}, 0};
            const gchar* a;
            while (g_variant_iter_loop(actions, "&s", &a)) r.actions.push_back(a);
            g_variant_iter_free(actions);
            g_variant_unref(hints);
            // A replacement is answered with the id it asked for, and a new notice gets the next
            // id. For example, the first Notify is answered 100, and a Notify with replaces=100 is
            // answered 100 again.
            r.id = replaces ? replaces : self->nextId++;
            self->notifies.push_back(r);
            g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", r.id));
          } else if (m == "CloseNotification") {
            guint32 id;
            g_variant_get(params, "(u)", &id);
            self->closes.push_back(id);
            g_dbus_method_invocation_return_value(inv, nullptr);
          } else if (m == "GetCapabilities") {
            // Advertises "actions", so a client can attach a clickable default action.
            const gchar* caps[] = {"body", "actions", nullptr};
            g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
          } else {
            // Only GetServerInformation is left in the introspection, so this branch answers it
            // with four strings.
            g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "fake", "quillo", "1", "1.2"));
          }
        },
        nullptr,
        nullptr,
        {}};
    object = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                               this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    // The name-acquired callback sets `owned`. start waits for that flag, so the notifier's first
    // call is routed to this object and not lost.
    owner = g_bus_own_name_on_connection(
        bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_REPLACE,
        +[](GDBusConnection*, const gchar*, gpointer d) { static_cast<FakeServer*>(d)->owned = true; }, nullptr, this,
        nullptr);
    return spinUntil([&] { return owned; });
  }

  void emit(const char* signal, GVariant* params) {
    // A null destination broadcasts the signal. Its sender is this connection, which owns the
    // service name, and the click test depends on that.
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  signal, params, nullptr);
  }

  // Releases in reverse order of start: the name first, then the object, then the connection.
  ~FakeServer() {
    if (owner) g_bus_unown_name(owner);
    if (object) g_dbus_connection_unregister_object(bus, object);
    if (bus) g_object_unref(bus);
  }

  template <typename F>
  static bool spinUntil(F done, int ms = 3000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      g_main_context_iteration(nullptr, FALSE);
      g_usleep(1000);
    }
    return true;
  }
  // Lets pending traffic settle.
  static void spinFor(int ms) {
    // The predicate is never true, so this always runs for the full `ms` and then gives up.
    spinUntil([] { return false; }, ms);
  }
};

// A session bus of this process's own, so test processes running side by
// side never compete for the notification service's name.
class PrivateBus : public ::testing::Environment {
 public:
  void SetUp() override {
    // --fork detaches the daemon, and --print-address and --print-pid write two lines that are
    // read back through the pipe.
    FILE* out = ::popen("dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1 2>/dev/null", "r");
    // If the daemon cannot be started, pid_ stays 0 and every test below is skipped.
    if (!out) return;
    char address[512] = {0}, pid[32] = {0};
    if (std::fgets(address, sizeof address, out) && std::fgets(pid, sizeof pid, out)) {
      std::string a = address;
      while (!a.empty() && (a.back() == '\n' || a.back() == ' ')) a.pop_back();
      ::setenv("DBUS_SESSION_BUS_ADDRESS", a.c_str(), 1);
      pid_ = std::atoi(pid);
    }
    ::pclose(out);
  }
  void TearDown() override {
    // Stops the forked daemon; nothing else ends it, because it was detached.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  static bool available() { return pid_ > 0; }

 private:
  static inline int pid_ = 0;
};
// Registered during static initialisation; gtest takes ownership and runs SetUp once before any
// test.
const auto* const kPrivateBus = ::testing::AddGlobalTestEnvironment(new PrivateBus);

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateBus::available()) GTEST_SKIP() << "no dbus-daemon";
    ASSERT_TRUE(server.start());
  }
  // A fresh fake per test. The notifier is a local of the test body, so it is destroyed before the
  // fake gives up the name.
  FakeServer server;
};

}  // namespace

TEST_F(NotifierTest, ShowsTitleBodyAndAnOpenAction) {
  // The shown struct reads as summary, body and tag: notices that share a non-empty tag replace
  // one another, and an empty tag always starts a new notice.
  quillo::app::Notifier notifier("Quillo", "chat.quillo.Quillo");
  notifier.show(
      {"Quillo is still running", "It's in the tray, so your chat stays open. Quit from the tray icon's menu.", ""});
  ASSERT_TRUE(FakeServer::spinUntil([&] { return server.notifies.size() == 1; }));
  const auto& n = server.notifies[0];
  EXPECT_EQ(n.app, "Quillo");
  EXPECT_EQ(n.replaces, 0u);
  EXPECT_EQ(n.summary, "Quillo is still running");
  EXPECT_EQ(n.body, "It's in the tray, so your chat stays open. Quit from the tray icon's menu.");
  // Actions travel as key and label pairs, so one action needs two entries; "default" is the key
  // for a click on the notice itself.
  ASSERT_GE(n.actions.size(), 2u);
  EXPECT_EQ(n.actions[0], "default");
}

TEST_F(NotifierTest, SameTagReplacesDifferentTagsStack) {
  quillo::app::Notifier notifier("Quillo", "app");
  notifier.show({"Quillo", "New message", "quillo"});
  ASSERT_TRUE(FakeServer::spinUntil([&] { return server.notifies.size() == 1; }));
  // Lets the first Notify reply arrive, so the notifier knows id 100 and can name it in
  // `replaces`.
  FakeServer::spinFor(50);  // the id reaches the notifier
  notifier.show({"Quillo", "Incoming call", "quillo"});
  ASSERT_TRUE(FakeServer::spinUntil([&] { return server.notifies.size() == 2; }));
  EXPECT_EQ(server.notifies[1].replaces, server.notifies[0].id);
  EXPECT_EQ(server.notifies[1].body, "Incoming call");

  // A different tag and an empty tag each start a new notice, so both carry replaces 0.
  notifier.show({"Quillo", "other", "else"});
  notifier.show({"Quillo", "untagged", ""});
  ASSERT_TRUE(FakeServer::spinUntil([&] { return server.notifies.size() == 4; }));
  EXPECT_EQ(server.notifies[2].replaces, 0u);
  EXPECT_EQ(server.notifies[3].replaces, 0u);
}

TEST_F(NotifierTest, TagReplacedBeforeTheFirstAnswerStillReplaces) {
  quillo::app::Notifier notifier("Quillo", "app");
  // Both shown in the same turn: the second must wait for the first's id.
  notifier.show({"Quillo", "one", "quillo"});
  notifier.show({"Quillo", "two", "quillo"});
  notifier.show({"Quillo", "three", "quillo"});
  ASSERT_TRUE(FakeServer::spinUntil([&] { return server.notifies.size() >= 2; }));
  FakeServer::spinFor(100);
  // Only two Notify calls: "one", then "three" replacing it. "two" is superseded while waiting and
  // never sent.
  ASSERT_EQ(server.notifies.size(), 2u) << "the middle one is skipped, the newest shown";
  EXPECT_EQ(server.notifies[1].body, "three");
  EXPECT_EQ(server.notifies[1].replaces, server.notifies[0].id);
}

TEST_F(NotifierTest, ClickRunsTheCallbackOnceAndWithdraws) {
  quillo::app::Notifier notifier("Quillo", "app");
  int clicks = 0, dismissals = 0;
  notifier.show(
      {"Quillo", "New message", "quillo"}, [&] { ++clicks; }, [&] { ++dismissals; });
  ASSERT_TRUE(FakeServer::spinUntil([&] { return server.notifies.size() == 1; }));
  FakeServer::spinFor(50);
  const guint32 id = server.notifies[0].id;
  // A click on an id the notifier never received, which it must ignore.
  server.emit("ActionInvoked", g_variant_new("(us)", id + 1000, "default"));  // someone else's
  // The same signal from a connection that is not the notification service.
  GDBusConnection* stranger =
      g_dbus_connection_new_for_address_sync(std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, nullptr);
  ASSERT_NE(stranger, nullptr);
  g_dbus_connection_emit_signal(stranger, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                "ActionInvoked", g_variant_new("(us)", id, "default"), nullptr);
  // Pushes the signal onto the bus before spinning, so the 200 ms window really covers its
  // delivery.
  g_dbus_connection_flush_sync(stranger, nullptr, nullptr);
  FakeServer::spinFor(200);
  EXPECT_EQ(clicks, 0) << "only the notification service reports clicks";
  g_object_unref(stranger);
  server.emit("ActionInvoked", g_variant_new("(us)", id, "default"));
  ASSERT_TRUE(FakeServer::spinUntil([&] { return clicks == 1; }));
  // After a click the notifier withdraws the notice itself by calling CloseNotification with its
  // id.
  ASSERT_TRUE(FakeServer::spinUntil([&] { return !server.closes.empty(); }));
  EXPECT_EQ(server.closes[0], id);
  // A second click, and the closed signal that DismissalAndClose treats as a dismissal, arriving
  // after the click: neither may fire a callback again.
  server.emit("ActionInvoked", g_variant_new("(us)", id, "default"));
  server.emit("NotificationClosed", g_variant_new("(uu)", id, 2));
  FakeServer::spinFor(100);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(dismissals, 0);
}

TEST_F(NotifierTest, DismissalAndClose) {
  quillo::app::Notifier notifier("Quillo", "app");
  int dismissals = 0;
  // The second argument is the click callback (null allowed) and the third is the dismissal
  // callback. show returns a handle that close accepts.
  notifier.show({"Quillo", "a", ""}, nullptr, [&] { ++dismissals; });
  auto second = notifier.show({"Quillo", "b", ""});
  ASSERT_TRUE(FakeServer::spinUntil([&] { return server.notifies.size() == 2; }));
  FakeServer::spinFor(50);
  // A closed signal for the first notice only; the second notice has no callbacks.
  server.emit("NotificationClosed", g_variant_new("(uu)", server.notifies[0].id, 2));
  ASSERT_TRUE(FakeServer::spinUntil([&] { return dismissals == 1; }));
  // Closing by handle sends CloseNotification with the id the service gave "b".
  notifier.close(second);
  ASSERT_TRUE(FakeServer::spinUntil([&] { return server.closes.size() == 1; }));
  EXPECT_EQ(server.closes[0], server.notifies[1].id);
}

// No one owns the service name on the private bus. Showing and closing must not crash, the click
// callback (which fails the test) must never run, and closing a handle that was never returned is
// also harmless.
TEST(NotifierWithoutService, ShowingIsHarmless) {
  if (!PrivateBus::available()) GTEST_SKIP() << "no dbus-daemon";
  quillo::app::Notifier notifier("Quillo", "app");
  auto h = notifier.show({"Quillo", "nobody listens", "quillo"}, [] { FAIL(); });
  FakeServer::spinFor(200);
  notifier.close(h);
  notifier.close(12345);
}

TEST_F(NotifierTest, CloseSoonIsUndoneByANewerNoticeWithTheSameTag) {
  quillo::app::Notifier notifier("Quillo", "app");
  auto first = notifier.show({"Quillo", "New message", "quillo"});
  ASSERT_TRUE(FakeServer::spinUntil([&] { return server.notifies.size() == 1; }));
  FakeServer::spinFor(50);
  // Within one turn: the old one is let go, a newer one with its tag comes.
  notifier.closeSoon(first);
  notifier.show({"Quillo", "Incoming call", "quillo"});
  ASSERT_TRUE(FakeServer::spinUntil([&] { return server.notifies.size() == 2; }));
  FakeServer::spinFor(100);
  EXPECT_EQ(server.notifies[1].replaces, server.notifies[0].id);
  EXPECT_TRUE(server.closes.empty()) << "replaced in place, never closed";

  // Without a successor it is withdrawn.
  auto other = notifier.show({"Quillo", "alone", "other"});
  ASSERT_TRUE(FakeServer::spinUntil([&] { return server.notifies.size() == 3; }));
  FakeServer::spinFor(50);
  // With no successor in the same turn, the deferred close goes out as one CloseNotification.
  notifier.closeSoon(other);
  ASSERT_TRUE(FakeServer::spinUntil([&] { return server.closes.size() == 1; }));
  EXPECT_EQ(server.closes[0], server.notifies[2].id);
}
