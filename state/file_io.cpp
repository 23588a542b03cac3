/*
 * Reads whole files under a byte limit and replaces files by writing a uniquely named temporary
 * beside the target and renaming it over the target. Every failing system call is turned into the
 * matching exception by raise_os_error, with a message in the form "[Errno N] text: 'path'".
 * write_file_replacing can resolve symbolic links first, then creates the temporary, copies the
 * old file's permission bits, writes the pieces with writev, can fsync, closes and renames, in
 * that order. A scope guard removes the temporary on any exception thrown before the rename
 * succeeds. directory_part and join_path are small helpers that work on path strings.
 */
#include "state/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/errors.hpp"

namespace orvellan::state {

namespace {

// Python's repr of a path inside OSError messages: single quotes unless the
// path holds one.
std::string quoted(const std::string& path) {
  // A path with a single quote and no double quote, such as it's, comes out as "it's"; every other
  // path, including one that holds both kinds of quote, gets single quotes.
  if (path.find('\'') != std::string::npos && path.find('"') == std::string::npos) {
    return "\"" + path + "\"";
  }
  return "'" + path + "'";
}

// Closes a descriptor on every path out of a scope.
struct FdCloser {
  // The value -1 means there is nothing to close, so code that closes the descriptor itself resets
  // fd to -1 first and the destructor does not close it a second time.
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Follows symbolic links at path so that a link's target is what gets
// replaced (as opening the link for writing would do).
std::string resolve_links(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path current(path);
  // At most 40 links are followed; a longer chain, including a loop, ends in ELOOP, reported
  // against the path the caller gave.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    // An error from symlink_status, such as a missing path, yields a status that is not a symlink,
    // so the path reached so far is returned as it is.
    if (!fs::is_symlink(fs::symlink_status(current, ec))) return current.string();
    fs::path target = fs::read_symlink(current, ec);
    if (ec) return current.string();
    // A relative target is resolved against the link's own directory: link a/b pointing to c
    // continues at a/c.
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  raise_os_error(ELOOP, path);
}

// Shared by every thread in the process; together with the pid it gives each temporary name its
// own suffix, and fetch_add keeps two concurrent writers from drawing the same number.
std::atomic<unsigned> temp_counter{0};

}  // namespace

// EACCES and EPERM both become PermissionError; any errno not listed in the switch becomes a plain
// OSError carrying the same message form.
void raise_os_error(int errno_value, const std::string& path) {
  const std::string message = "[Errno " + std::to_string(errno_value) + "] " +
                              std::strerror(errno_value) + ": " + quoted(path);
  switch (errno_value) {
    case ENOENT:
      throw core::FileNotFoundError(message);
    case EACCES:
    case EPERM:
      throw core::PermissionError(message);
    case EEXIST:
      throw core::FileExistsError(message);
    case EISDIR:
      throw core::PyError("IsADirectoryError", message);
    case ENOTDIR:
      throw core::PyError("NotADirectoryError", message);
    default:
      throw core::OSError(message);
  }
}

std::string read_file_bounded(const std::string& path, std::size_t max_bytes) {
  // O_CLOEXEC keeps the descriptor from being inherited by child processes started while the read
  // is in progress.
  FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) raise_os_error(errno, path);
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) raise_os_error(errno, path);
  // A directory can be opened read-only, so it is refused here with EISDIR rather than through a
  // failing read.
  if (S_ISDIR(info.st_mode)) raise_os_error(EISDIR, path);
  std::string content;
  // Only a regular file's st_size is used: an oversized one is refused before any read, and its
  // size reserves the string. Pipes and devices are limited only inside the loop.
  if (S_ISREG(info.st_mode)) {
    if (static_cast<std::size_t>(info.st_size) > max_bytes) {
      throw core::ValueError(quoted(path) + " is larger than the " + std::to_string(max_bytes) +
                             " bytes this reader accepts");
    }
    content.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
    if (got < 0) {
      // A read interrupted by a signal is retried instead of being reported as an error.
      if (errno == EINTR) continue;
      raise_os_error(errno, path);
    }
    if (got == 0) break;
    // The limit is checked again while reading, because a file can grow after fstat: with
    // max_bytes 100, reads of 64 and then 40 bytes reach 104 and throw.
    if (content.size() + static_cast<std::size_t>(got) > max_bytes) {
      throw core::ValueError(quoted(path) + " is larger than the " + std::to_string(max_bytes) +
                             " bytes this reader accepts");
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

void write_file_replacing(const std::string& path, std::string_view content, AtLink at_link,
                          Durability durability) {
  write_file_replacing(path, std::span<const std::string_view>(&content, 1), at_link, durability);
}

void write_file_replacing(const std::string& path, std::span<const std::string_view> pieces,
                          AtLink at_link, Durability durability) {
  // With Follow, the final target of the links is replaced. With Replace, the rename lands on the
  // link itself and turns it into a regular file.
  const std::string target = at_link == AtLink::Follow ? resolve_links(path) : path;
  std::string temp;
  FdCloser file;
  // O_EXCL makes the open fail rather than reuse an existing file. Only EEXIST, meaning a leftover
  // file with that name, leads to another counter value, for up to 100 tries; any other error
  // stops the loop at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = target + ".tmp-" + std::to_string(::getpid()) + "-" +
           std::to_string(temp_counter.fetch_add(1));
    file.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file.fd >= 0 || errno != EEXIST) break;
  }
  // Report the error against the file the caller named, as opening it would.
  if (file.fd < 0) raise_os_error(errno, path);

  // written stays false until the rename succeeds, so any exception thrown in between unlinks the
  // temporary through remover.
  bool written = false;
  struct TempRemover {
    const std::string& name;
    bool& keep;
    ~TempRemover() {
      if (!keep) ::unlink(name.c_str());
    }
  } remover{temp, written};

  struct stat existing {};
  // Copies an existing regular target's mode bits, including setuid, setgid and sticky through the
  // 07777 mask. A new file keeps 0666 less the umask.
  if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    ::fchmod(file.fd, existing.st_mode & 07777);
  }
  // The pieces go out IOV_MAX at a time; a short write resumes inside the
  // piece it stopped in.
  std::vector<iovec> batch;
  std::size_t next = 0;
  std::size_t skip = 0;  // bytes of pieces[next] already written
  while (next < pieces.size()) {
    batch.clear();
    // Each batch holds at most IOV_MAX entries and starts at the unwritten tail of pieces[next].
    // Empty remainders are left out, so a batch is empty only when every remaining piece is empty.
    for (std::size_t k = next; k < pieces.size() && batch.size() < IOV_MAX; ++k) {
      const std::size_t from = k == next ? skip : 0;
      if (pieces[k].size() > from)
        batch.push_back({const_cast<char*>(pieces[k].data() + from), pieces[k].size() - from});
    }
    if (batch.empty()) break;
    const ssize_t put = ::writev(file.fd, batch.data(), static_cast<int>(batch.size()));
    if (put < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, path);
    }
    auto done = static_cast<std::size_t>(put);
    // Steps past each piece the write finished and leaves the leftover count in skip. For pieces
    // of 5 and 10 bytes with 8 written, the first piece is passed and skip becomes 3 in the
    // second.
    while (next < pieces.size() && done >= pieces[next].size() - skip) {
      done -= pieces[next].size() - skip;
      skip = 0;
      ++next;
    }
    skip += done;
  }
  // The flush happens before the rename, so with Synced the file that appears under target already
  // holds its content on disk.
  if (durability == Durability::Synced && ::fsync(file.fd) != 0) raise_os_error(errno, path);
  // fd is taken out of the closer before close, so the destructor never closes it again whether
  // close succeeds or fails. A close failure is reported because it can be the first sign of a
  // failed write.
  const int fd = file.fd;
  file.fd = -1;
  if (::close(fd) != 0) raise_os_error(errno, path);
  // The temporary sits in the target's directory, so the rename replaces target in a single step
  // and readers never see a partly written file.
  if (::rename(temp.c_str(), target.c_str()) != 0) raise_os_error(errno, path);
  written = true;
}

// The path is cut at the last slash: a/b/c gives a/b, a/ gives a, and //x gives / because end
// drops to 0.
std::string directory_part(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  // "a//b" keeps "a", as os.path.dirname strips the separators it splits at.
  std::size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  return end == 0 ? "/" : path.substr(0, end);
}

// No second slash is added when dir already ends in one: / and x give /x, while a and x give a/x.
std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace orvellan::state
