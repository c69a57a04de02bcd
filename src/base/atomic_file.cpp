/*
 * Writes a file through a sibling ".tmp" file, which is filled, synced, closed and then renamed
 * over the target. The temporary file is removed on each failure after it was opened.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quillo::files {
namespace {

std::string errnoText(int err) { return std::generic_category().message(err); }

}  // namespace

std::optional<std::string> writeAtomically(const std::filesystem::path& path, std::string_view contents) {
  std::error_code ec;
  const auto folder = path.parent_path();
  if (!folder.empty()) {
    std::filesystem::create_directories(folder, ec);
    if (ec) return ec.message();
  }
  auto temp = path;
  // The temporary file sits beside the target, so rename() stays on one file system, where POSIX
  // makes the replacement atomic. A leftover from an earlier run is truncated by O_TRUNC.
  temp += ".tmp";

  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errnoText(errno);
  std::size_t done = 0;
  // write() may write less than asked; the loop carries on from done and retries on EINTR.
  while (done < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return errnoText(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data reaches the disk before the rename makes it the file.
  const int syncErr = ::fsync(fd) == 0 ? 0 : errno;
  // Both fsync and close are attempted; when both fail, the sync error is the one reported.
  const int closeErr = ::close(fd) == 0 ? 0 : errno;
  if (syncErr || closeErr) {
    ::unlink(temp.c_str());
    return errnoText(syncErr ? syncErr : closeErr);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return errnoText(err);
  }
  return std::nullopt;
}

}  // namespace quillo::files
