// The updater against a local HTTP server (libsoup) serving a feed, packages
// and signatures made at test time.
#include "updates/fetch.h"
#include "updates/install.h"
#include "updates/updates.h"

#include <libsoup/soup.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "fixtures.h"

namespace {

using namespace quillo::updates;
using namespace quillo::updates::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Serves files from a map on 127.0.0.1 on a thread of its own.
class FileServer {
 public:
  // Starts a libsoup server on its own thread with its own main context. The constructor blocks
  // until the thread has set up the port and the loop, so origin() and the destructor can rely on
  // both.
  FileServer() {
    std::mutex m;
    std::condition_variable cv;
    bool up = false;
    thread_ = std::thread([&] {
      context_ = g_main_context_new();
      g_main_context_push_thread_default(context_);
      server_ = soup_server_new("server-header", "test", nullptr);
      soup_server_add_handler(server_, nullptr, &FileServer::handle, this, nullptr);
      GError* error = nullptr;
      soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error);
      GSList* uris = soup_server_get_uris(server_);
      // Reads the chosen port back from the first URI the server reports.
      port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
      // The loop is created before up is set, so loop_ is never null once the constructor has
      // returned.
      loop_ = g_main_loop_new(context_, FALSE);
      {
        std::lock_guard lock(m);
        up = true;
      }
      cv.notify_all();
      // Runs until the destructor's idle callback quits it. The server, loop and context are then
      // released on this same thread.
      g_main_loop_run(loop_);
      soup_server_disconnect(server_);
      g_object_unref(server_);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return up; });
  }
  // Asks the loop to quit by attaching an idle source to the server's context, so the quit runs on
  // the server thread. join then waits for that thread's teardown.
  ~FileServer() {
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        +[](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(idle, context_);
    // After g_source_attach the context holds its own reference to the source, so ours can be
    // dropped here.
    g_source_unref(idle);
    thread_.join();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void put(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(body);
  }
  void remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    files_.erase(path);
  }
  // Returns a copy of the request times for the path. A path never requested gives an empty
  // vector.
  std::vector<Clock::time_point> requests(const std::string& path) {
    std::lock_guard lock(mutex_);
    return hits_[path];
  }

 private:
  // Runs on the server thread for every request. It records the time before looking the path up,
  // so requests for missing files are counted too and get a 404.
  static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* self = static_cast<FileServer*>(data);
    std::lock_guard lock(self->mutex_);
    self->hits_[path].push_back(Clock::now());
    auto it = self->files_.find(path);
    if (it == self->files_.end()) {
      soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
      return;
    }
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    // SOUP_MEMORY_COPY makes libsoup keep its own copy of the body, so put may replace the map
    // entry once the lock is released.
    soup_server_message_set_response(msg, "application/octet-stream", SOUP_MEMORY_COPY, it->second.data(),
                                     it->second.size());
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  SoupServer* server_ = nullptr;
  int port_ = 0;
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::vector<Clock::time_point>> hits_;
};

// Builds a feed with a single download entry keyed by the running system, naming the package and
// signature relatively. size is only the announced size and need not match the bytes served.
std::string feedFor(const std::string& version, std::uint64_t size, const std::string& notes = "Better.") {
  return nlohmann::json{
      {"version", version},
      {"notes", notes},
      {"downloads",
       {{std::string(runningSystem()), {{"url", "pkg.tar.gz"}, {"size", size}, {"signature", "pkg.tar.gz.minisig"}}}}}}
      .dump();
}

// server starts for every test before root is set. SetUp then serves a signed 1.1.0 package to a
// 1.0.0 installation.
class UpdaterTest : public ::testing::Test {
 protected:
  TempDir dir;
  KeyPair key{dir.path, "release"};
  FileServer server;
  fs::path root = dir.path / "lib" / "quillo";
  std::string package, signature;

  void SetUp() override {
    makeInstallation(root, "1.0.0");
    const auto archive = makePackage(dir.path, "1.1.0");
    // The trusted comment names both the version and the file. A test below shows that a comment
    // with a different version is refused.
    signature = key.sign(archive, "quillo 1.1.0 quillo-1.1.0-linux.tar.gz");
    package = readFile(archive);
    serve("1.1.0", package.size(), package, signature);
  }

  // announced goes into the feed separately from bytes, so a test can make the size claim and the
  // actual download disagree.
  void serve(const std::string& version, std::uint64_t announced, const std::string& bytes, const std::string& sig) {
    server.put("/downloads/update.json", feedFor(version, announced));
    server.put("/downloads/pkg.tar.gz", bytes);
    server.put("/downloads/pkg.tar.gz.minisig", sig);
  }

  Config config(bool perUser = true) {
    Config c;
    c.serviceOrigin = server.origin();
    c.feedUrl = c.serviceOrigin + "/downloads/update.json";
    c.publicKey = key.encoded;
    c.version = "1.0.0";
    // With perUser false, installRoot is left unset; the package-manager test relies on this.
    if (perUser) c.installRoot = root;
    return c;
  }

  // Checks that 1.0.0 is still current and runnable, that no 1.1.0 directory was created, and that
  // no entry starting with ".staging" is left in root.
  void expectUntouched() {
    EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions") / "1.0.0");
    EXPECT_EQ(readFile(currentProgram(root)), "#!/bin/sh\necho 1.0.0\n");
    EXPECT_FALSE(fs::exists(root / "versions" / "1.1.0"));
    for (const auto& e : fs::directory_iterator(root))
      EXPECT_FALSE(e.path().filename().string().starts_with(".staging")) << e.path();
  }
};

// Dispatches a command and waits up to wait for its responder. The mutex, condition and result are
// shared_ptrs copied into the responder, so a reply that comes after a timeout still writes to
// live objects.
std::variant<quillo::shell::Reply, std::string> call(quillo::shell::Dispatcher& d, const std::string& name,
                                                     std::chrono::milliseconds wait = 10s) {
  auto m = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto out = std::make_shared<std::optional<std::variant<quillo::shell::Reply, std::string>>>();
  quillo::shell::Call c;
  c.command = name;
  d.dispatch(c, quillo::shell::Responder([=](auto o) {
               std::lock_guard lock(*m);
               *out = std::move(o);
               cv->notify_all();
             }));
  std::unique_lock lock(*m);
  cv->wait_for(lock, wait, [&] { return out->has_value(); });
  // A timeout comes back as the string "no answer", in the same alternative as an error message.
  if (!*out) return std::string("no answer");
  return **out;
}

TEST_F(UpdaterTest, CheckFindsANewerVersionAndTellsThePage) {
  auto c = config();
  // This keeps the scheduled check from firing during the test, so the only fetch is checkOnce and
  // told holds just its one offer.
  c.firstCheck = std::chrono::hours(1);  // checks by hand here
  Updater updater(c);
  EXPECT_EQ(updater.unavailable(), "");
  std::vector<quillo::shell::Json> told;
  updater.start([&](const quillo::shell::Json& info) { told.push_back(info); });
  // told is read right after checkOnce returns without waiting, so the callback must already have
  // run.
  const auto found = updater.checkOnce();
  ASSERT_TRUE(found);
  // The feed's relative "pkg.tar.gz" is expected back resolved against the feed's directory.
  EXPECT_EQ(found->url, server.origin() + "/downloads/pkg.tar.gz");
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0], (quillo::shell::Json{{"version", "1.1.0"}, {"notes", "Better."}}));
  EXPECT_EQ(getUpdate(updater.pending()), told[0]);
}

TEST_F(UpdaterTest, FeedsWithoutANewerVersionOfferNothingAndKeepTheEarlierFind) {
  // Each case pairs a name with a feed body. nullopt removes the feed, so the server answers 404.
  const std::vector<std::pair<std::string, std::optional<std::string>>> feeds = {
      {"not JSON", "this is not JSON"},
      {"equal version", feedFor("1.0.0", 10)},
      {"older version", feedFor("0.9.9", 10)},
      {"no feed", std::nullopt},
  };
  for (const auto& [name, feed] : feeds) {
    auto c = config();
    c.firstCheck = std::chrono::hours(1);
    // A new Updater for each case, so pending starts empty.
    Updater updater(c);
    if (feed)
      server.put("/downloads/update.json", *feed);
    else
      server.remove("/downloads/update.json");
    int told = 0;
    updater.start([&](const quillo::shell::Json&) { ++told; });
    EXPECT_FALSE(updater.checkOnce()) << name;
    EXPECT_EQ(told, 0) << name;
    EXPECT_TRUE(getUpdate(updater.pending()).is_null()) << name;
    // An update found earlier stays pending.
    updater.pending().set(Update{"1.0.5", std::nullopt, "u", 1, "s"});
    EXPECT_FALSE(updater.checkOnce()) << name;
    EXPECT_EQ(getUpdate(updater.pending())["version"], "1.0.5") << name;
  }
}

// start is never called, so checkOnce and install both run on the test thread.
TEST_F(UpdaterTest, InstallsAVerifiedPackage) {
  Updater updater(config());
  const auto found = updater.checkOnce();
  ASSERT_TRUE(found);
  updater.install(*found);
  EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions") / "1.1.0");
  EXPECT_EQ(readFile(currentProgram(root)), "#!/bin/sh\necho 1.1.0\n");
  // After "current" switches to 1.1.0, the old version's directory is gone.
  EXPECT_FALSE(fs::exists(root / "versions" / "1.0.0"));
}

TEST_F(UpdaterTest, BadDownloadsAreNeverInstalled) {
  KeyPair other(dir.path, "other");
  const auto otherSig = other.sign(makePackage(dir.path / "o", "1.1.0"), "quillo 1.1.0 x");
  std::string altered = package;
  // Flipping one bit keeps the size right, so only the signature check can catch the change.
  altered[altered.size() / 2] ^= 0x01;
  // The same package signed as another version (a replayed release).
  writeFile(dir.path / "same.tar.gz", package);
  const auto wrongVersionSig = key.sign(dir.path / "same.tar.gz", "quillo 1.0.9 quillo-1.0.9-linux.tar.gz");
  std::string alteredSig = signature;
  // The offset 21 lands on the fourth character of the comment text, which turns "quillo 1.1.0
  // ..." into "quiXlo 1.1.0 ...".
  alteredSig[alteredSig.find("\ntrusted comment: ") + 21] = 'X';

  struct Case {
    std::string name;
    std::uint64_t announced;
    std::string bytes, sig, error;
  };
  // truncated announces 100 bytes more than are served, and larger than announced announces 100
  // fewer.
  const std::vector<Case> cases = {
      {"altered package", package.size(), altered, signature, "the update's signature does not verify"},
      {"truncated", package.size() + 100, package, signature, "the download is incomplete"},
      {"larger than announced", package.size() - 100, package, signature, "the download is larger than announced"},
      {"signed with another key", package.size(), package, otherSig, "the update is signed with another key"},
      {"signed as another version", package.size(), package, wrongVersionSig,
       "the update's signature is for another version"},
      {"altered trusted comment", package.size(), package, alteredSig, "the update's signature does not verify"},
      {"signature not a signature", package.size(), package, "<html>", "the update's signature is not valid"},
  };
  for (const auto& c : cases) {
    // Each case replaces all three served files and uses a new Updater, so nothing from the
    // previous case carries over.
    serve("1.1.0", c.announced, c.bytes, c.sig);
    Updater updater(config());
    const auto found = updater.checkOnce();
    ASSERT_TRUE(found) << c.name;
    try {
      updater.install(*found);
      ADD_FAILURE() << c.name << ": installed";
    } catch (const UpdateError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
    expectUntouched();
  }
  // With no signature served at all, install still throws; only the exception type is checked
  // here.
  server.remove("/downloads/pkg.tar.gz.minisig");
  Updater updater(config());
  EXPECT_THROW(updater.install(*updater.checkOnce()), UpdateError);
  expectUntouched();
}

TEST_F(UpdaterTest, CommandsReportFailuresKeepThePendingUpdateAndRestartOnSuccess) {
  Updater updater(config());
  quillo::shell::Dispatcher d(2);
  std::atomic<int> restarts = 0;
  // The restart callback only counts calls, so a successful install can be observed without
  // restarting.
  updater.registerCommands(d, [&] { ++restarts; });
  EXPECT_EQ(std::get<std::string>(call(d, "install_update")), "There's no update to install");
  EXPECT_TRUE(std::get<quillo::shell::Json>(std::get<quillo::shell::Reply>(call(d, "get_update"))).is_null());

  // One extra byte beyond the announced size.
  serve("1.1.0", package.size(), package + "x", signature);
  ASSERT_TRUE(updater.checkOnce());
  EXPECT_EQ(std::get<std::string>(call(d, "install_update")), "the download is larger than announced");
  // A failed install leaves the found update pending, so get_update still reports 1.1.0.
  EXPECT_EQ(std::get<quillo::shell::Json>(std::get<quillo::shell::Reply>(call(d, "get_update")))["version"], "1.1.0");
  expectUntouched();

  serve("1.1.0", package.size(), package, signature);
  // Success never answers: the program restarts.
  EXPECT_EQ(std::get<std::string>(call(d, "install_update", 3s)), "no answer");
  EXPECT_EQ(restarts.load(), 1);
  EXPECT_EQ(fs::read_symlink(root / "current"), fs::path("versions") / "1.1.0");
}

// With installRoot unset and 10 ms delays, 300 ms would allow many checks if any were scheduled;
// the server log must stay empty.
TEST_F(UpdaterTest, ACopyThePackageManagerOwnsNeverChecksNorInstalls) {
  auto c = config(false);
  c.firstCheck = 10ms;
  c.interval = 10ms;
  Updater updater(c);
  EXPECT_EQ(updater.unavailable(), "this copy of Quillo is updated by the system's package manager");
  quillo::shell::Dispatcher d(1);
  updater.registerCommands(d, [] { ADD_FAILURE() << "restarted"; });
  updater.start([](const quillo::shell::Json&) { ADD_FAILURE() << "offered"; });
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(server.requests("/downloads/update.json").empty());
  // A pending update with real URLs gives install_update something to fetch, yet it is refused
  // with the unavailable message and the package is never requested.
  updater.pending().set(Update{"1.1.0", std::nullopt, server.origin() + "/downloads/pkg.tar.gz", package.size(),
                               server.origin() + "/downloads/pkg.tar.gz.minisig"});
  EXPECT_EQ(std::get<std::string>(call(d, "install_update")), updater.unavailable());
  EXPECT_TRUE(server.requests("/downloads/pkg.tar.gz").empty());

  // Without a built-in key nothing checks either.
  auto noKey = config();
  noKey.publicKey = "";
  EXPECT_NE(Updater(noKey).unavailable(), "");
}

// The first check is due at 400 ms and later ones every 150 ms. Nothing may arrive in the first
// 200 ms, and then the loop polls up to 100 times 50 ms for three requests.
TEST_F(UpdaterTest, ChecksAfterTheFirstDelayThenAtEveryInterval) {
  auto c = config();
  c.firstCheck = 400ms;
  c.interval = 150ms;
  // A newer version: every check offers it again.
  Updater updater(c);
  std::atomic<int> told = 0;
  const auto started = Clock::now();
  updater.start([&](const quillo::shell::Json&) { ++told; });
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(server.requests("/downloads/update.json").empty());
  for (int i = 0; i < 100 && server.requests("/downloads/update.json").size() < 3; ++i)
    std::this_thread::sleep_for(50ms);
  updater.stop();
  const auto hits = server.requests("/downloads/update.json");
  ASSERT_GE(hits.size(), 3u);
  // The lower bounds sit 10 ms under the configured delays to allow for timer slack.
  EXPECT_GE(hits[0] - started, 390ms);
  EXPECT_GE(hits[1] - hits[0], 140ms);
  // Each check finds 1.1.0 again and offers it, though only two offers are required out of the
  // three or more checks.
  EXPECT_GE(told.load(), 2);
  // Stopped: no more checks.
  const auto after = hits.size();
  // 400 ms is more than two intervals, so a check that was still scheduled would show up in the
  // count.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(server.requests("/downloads/update.json").size(), after);
}

}  // namespace
