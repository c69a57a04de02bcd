/*
 * Checks how the update commands answer when there is nothing to offer, and how a pending update
 * is turned into JSON for the page. An Updater built from a default Config answers get_update with
 * null and install_update with an error string. PendingUpdate reports only the version and the
 * notes.
 */
#include "updates/updates.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

// The responder captures the locals by reference, so call waits up to five seconds and returns "no
// answer" if no reply came in that time.
std::variant<quillo::shell::Reply, std::string> call(quillo::shell::Dispatcher& d, const std::string& name) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::variant<quillo::shell::Reply, std::string>> out;
  quillo::shell::Call c;
  c.command = name;
  d.dispatch(c, quillo::shell::Responder([&](auto o) {
               std::lock_guard lock(m);
               out = std::move(o);
               cv.notify_all();
             }));
  std::unique_lock lock(m);
  cv.wait_for(lock, std::chrono::seconds(5), [&] { return out.has_value(); });
  if (!out) return std::string("no answer");
  return *out;
}

}  // namespace

TEST(Updates, NothingPending) {
  // A copy that cannot update itself (no key) still answers both commands.
  quillo::updates::Updater updater(quillo::updates::Config{});
  quillo::shell::Dispatcher d(1);
  updater.registerCommands(d, [] {});
  auto got = call(d, "get_update");
  ASSERT_TRUE(std::holds_alternative<quillo::shell::Reply>(got));
  EXPECT_TRUE(std::get<nlohmann::json>(std::get<quillo::shell::Reply>(got)).is_null());
  auto install = call(d, "install_update");
  ASSERT_TRUE(std::holds_alternative<std::string>(install));
  EXPECT_EQ(std::get<std::string>(install), "There's no update to install");
}

TEST(Updates, PendingIsReported) {
  quillo::updates::PendingUpdate pending;
  pending.set(quillo::updates::Update{"4.3.1", std::nullopt, "", 0, ""});
  // Missing notes become JSON null rather than an absent key. The url, size and signature are not
  // reported.
  EXPECT_EQ(quillo::updates::getUpdate(pending), nlohmann::json({{"version", "4.3.1"}, {"notes", nullptr}}));
  pending.set(quillo::updates::Update{"4.3.2", "Fixes", "", 0, ""});
  EXPECT_EQ(quillo::updates::getUpdate(pending), nlohmann::json({{"version", "4.3.2"}, {"notes", "Fixes"}}));
}
