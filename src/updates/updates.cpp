/*
 * Runs the self-update. builtInConfig builds the settings from the build's constants and the
 * running executable's path, and the Updater constructor records why this copy cannot update, if
 * it cannot. A background thread started by start sleeps on a condition variable, then checks the
 * feed. Any newer version goes into PendingUpdate, which the checker and the page's commands share
 * under its mutex. "install_update" downloads the signature and then the package into a staging
 * folder, hashing while writing, and installs only after minisign verification. The restart is
 * left to the caller's callback and execInstalled. stop, which the destructor also calls, must run
 * before the object goes away, so the thread never outlives it.
 */
#include "updates/updates.h"

#include <quillo/build-config.h>
#include <quillo/update-key.h>

#include "updates/fetch.h"
#include "updates/install.h"
#include "updates/minisign.h"

#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace quillo::updates {

namespace {

// These are the upper bounds handed to fetchText: 64 KiB for the feed and 4 KiB for a signature
// file.
constexpr std::size_t kMaxFeedSize = 64 * 1024;
constexpr std::size_t kMaxSignatureSize = 4 * 1024;

void trace(const std::string& line) {
  // Tracing happens only when QUILLO_TRACE is set to any value, and it goes to stderr.
  if (g_getenv("QUILLO_TRACE")) std::fprintf(stderr, "update %s\n", line.c_str());
}

// The trusted comment the release signs with: "quillo <version> <file name>".
bool signedForVersion(const std::string& comment, const std::string& version) {
  // For example, "quillo 1.4.0 quillo-1.4.0.tar.gz" passes for version "1.4.0", but "quillo 1.4"
  // does not. The file name is never read, and an empty comment leaves both words empty and fails.
  std::istringstream in(comment);
  std::string product, signedVersion;
  in >> product >> signedVersion;
  return product == "quillo" && signedVersion == version;
}

}  // namespace

std::optional<Update> PendingUpdate::get() const {
  std::lock_guard lock(mutex_);
  return update_;
}

void PendingUpdate::set(std::optional<Update> update) {
  std::lock_guard lock(mutex_);
  update_ = std::move(update);
}

shell::Json updateInfo(const Update& update) {
  shell::Json out = {{"version", update.version}};
  out["notes"] = update.notes ? shell::Json(*update.notes) : shell::Json(nullptr);
  return out;
}

shell::Json getUpdate(const PendingUpdate& pending) {
  auto update = pending.get();
  if (!update) return nullptr;
  return updateInfo(*update);
}

Config builtInConfig() {
  Config c;
  c.serviceOrigin = build::kServerOrigin;
  c.feedUrl = c.serviceOrigin + "/downloads/update.json";
  c.publicKey = build::kUpdatePublicKey;
  c.version = build::kVersion;
  std::error_code ec;
  // /proc/self/exe links to the running executable's resolved path. If it cannot be read,
  // installRoot stays empty and the Updater turns itself off.
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) c.installRoot = perUserRoot(exe);
  return c;
}

Updater::Updater(Config config) : config_(std::move(config)), cancel_(g_cancellable_new()) {
  // The checks run in this order, and the first one that fails decides the reason given.
  if (config_.publicKey.empty() || !minisign::parseEncodedPublicKey(config_.publicKey))
    unavailable_ = "this copy of Quillo has no key to check updates with";
  else if (!config_.installRoot)
    unavailable_ = "this copy of Quillo is updated by the system's package manager";
  else if (!parseVersion(config_.version))
    unavailable_ = "this copy of Quillo has no version";
}

Updater::~Updater() {
  stop();
  g_object_unref(cancel_);
}

void Updater::stop() {
  {
    // stopping_ is set under wakeMutex_, so run cannot test the flag and then start waiting just
    // after the notify and miss it.
    std::lock_guard lock(wakeMutex_);
    stopping_ = true;
  }
  // Cancelling aborts any fetch in progress, so the join does not wait out a download.
  g_cancellable_cancel(cancel_);
  wake_.notify_all();
  // A second call finds the thread already joined, which keeps stop idempotent.
  if (thread_.joinable()) thread_.join();
}

void Updater::registerCommands(shell::Dispatcher& dispatcher, std::function<void()> restart) {
  dispatcher.addSync("get_update", [this](const shell::Call&) -> shell::Reply { return getUpdate(pending_); });
  dispatcher.addAsync("install_update", [this, restart = std::move(restart)](shell::Call, shell::Responder responder) {
    // A copy: a check may replace the pending update meanwhile.
    const auto update = pending_.get();
    if (!update) {
      responder.reject("There's no update to install");
      return;
    }
    // try_to_lock makes a second install request fail at once instead of queueing behind the one
    // running.
    std::unique_lock busy(installing_, std::try_to_lock);
    if (!busy) {
      responder.reject("an update is already being installed");
      return;
    }
    try {
      install(*update);
    } catch (const UpdateError& e) {
      trace(std::string("install failed: ") + e.what());
      // Free for another try before the page hears of the failure.
      busy.unlock();
      responder.reject(e.what());
      return;
    }
    trace("installed " + update->version);
    {
      // The program restarts instead of answering.
      std::lock_guard lock(responders_);
      // These responders stay unanswered while restart runs; the page hears nothing, because the
      // process is replaced.
      restarting_.push_back(std::move(responder));
    }
    restart();
  });
}

void Updater::start(std::function<void(const shell::Json&)> announce) {
  if (!unavailable_.empty()) {
    trace("checks off: " + unavailable_);
    return;
  }
  // announce_ is assigned before the thread exists, so the checker never sees it change.
  announce_ = std::move(announce);
  thread_ = std::thread([this] { run(); });
}

void Updater::run() {
  std::unique_lock lock(wakeMutex_);
  auto next = std::chrono::steady_clock::now() + config_.firstCheck;
  for (;;) {
    // wait_until returns true only when stopping_ is set, so a stop during the wait ends the
    // thread. A timeout runs a check.
    if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
    // The lock is released during the check, so stop can take it and set the flag meanwhile.
    lock.unlock();
    checkOnce();
    lock.lock();
    // The interval counts from the end of a check, so a slow fetch pushes the next one back.
    next = std::chrono::steady_clock::now() + config_.interval;
  }
}

std::optional<Update> Updater::checkOnce() {
  trace("checking " + config_.feedUrl);
  std::optional<Update> found;
  try {
    if (!allowedAddress(config_.feedUrl, config_.serviceOrigin)) throw UpdateError("the feed's address is not allowed");
    const auto text = fetchText(config_.feedUrl, kMaxFeedSize, cancel_);
    found = parseFeed(text, config_.system, config_.feedUrl);
    if (!found) throw UpdateError("the feed is not valid");
  } catch (const UpdateError& e) {
    trace(std::string("check failed: ") + e.what());
    return std::nullopt;
  }
  const auto running = parseVersion(config_.version);
  const auto offered = parseVersion(found->version);
  // Only a strictly newer version is offered; an equal version or one that cannot be parsed yields
  // nothing.
  if (!running || !offered || *offered <= *running) {
    trace("no newer version (feed has " + found->version + ")");
    return std::nullopt;
  }
  // The download and signature addresses come from the feed, so they are checked before the update
  // becomes pending.
  if (!allowedAddress(found->url, config_.serviceOrigin) ||
      !allowedAddress(found->signatureUrl, config_.serviceOrigin)) {
    trace("check failed: the download's address is not allowed");
    return std::nullopt;
  }
  trace("found " + found->version);
  pending_.set(found);
  if (announce_) announce_(updateInfo(*found));
  return found;
}

void Updater::install(const Update& update) {
  if (!unavailable_.empty()) throw UpdateError(unavailable_);
  const auto key = minisign::parseEncodedPublicKey(config_.publicKey);
  if (!key) throw UpdateError("this copy of Quillo has no key to check updates with");
  // The addresses are checked again here, because the update passed in need not have come through
  // checkOnce.
  if (!allowedAddress(update.url, config_.serviceOrigin) || !allowedAddress(update.signatureUrl, config_.serviceOrigin))
    throw UpdateError("the update's address is not allowed");

  // The signature is fetched and parsed before any staging folder exists, so a bad signature
  // leaves nothing on disk.
  const auto signature = minisign::parseSignature(fetchText(update.signatureUrl, kMaxSignatureSize, cancel_));
  if (!signature) throw UpdateError("the update's signature is not valid");

  const fs::path root = *config_.installRoot;
  const fs::path staging = makeStaging(root);
  try {
    const fs::path archive = staging / "package.tar.gz";
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    if (!out) throw UpdateError("the update cannot be saved");
    minisign::FileHash hash;
    // The same bytes go to the hash and to the file, so the hash verified below is the hash of the
    // saved archive.
    fetchExactly(update.url, update.size, cancel_, [&](const char* data, std::size_t size) {
      hash.update(data, size);
      if (!out.write(data, static_cast<std::streamsize>(size))) throw UpdateError("the update cannot be saved");
    });
    // Closing flushes the stream, so a write error that only shows up on flush is caught by the
    // check that follows.
    out.close();
    if (!out) throw UpdateError("the update cannot be saved");

    if (auto why = minisign::verify(*key, *signature, hash.finish()); !why.empty()) throw UpdateError(why);
    // Only now is the trusted comment known to be the release's own.
    if (!signedForVersion(signature->trustedComment, update.version))
      throw UpdateError("the update's signature is for another version");
    installPackage(root, archive, update.version);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(staging, ec);
    throw;
  }
}

void Updater::execInstalled(const std::vector<std::string>& args) const {
  const fs::path program = currentProgram(*config_.installRoot);
  // The argument vector starts with "quillo" as argv[0]. The strings in kept own the buffers that
  // argv points to, so they must outlive execv.
  std::vector<std::string> kept{"quillo"};
  for (const auto& a : args)
    if (a != "--autostart") kept.push_back(a);
  std::vector<char*> argv;
  for (auto& a : kept) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  // execv returns only on failure; _Exit then ends the process without running destructors or
  // atexit handlers.
  std::fprintf(stderr, "error while running Quillo: cannot start the updated program: %s\n", g_strerror(errno));
  std::_Exit(1);
}

}  // namespace quillo::updates
