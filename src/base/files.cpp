// Whole-file reads and crash-safe writes. Error texts are "<op> <path>: <cause>" ("open
// <path>: no such file or directory"), because callers wrap them into logs and answers.
#include "base/files.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/log.h"
#include "base/paths.h"

namespace tolvo::base {

const ErrorId kErrNotExist{"file does not exist"};

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text = fmt::format("{} {}: {}", op, path, ErrnoText(err));
  return Error(std::move(text), err == ENOENT ? &kErrNotExist : nullptr);
}

namespace {

int OpenNoIntr(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Six random letters and digits for a temporary name.
std::string RandomSuffix() {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // no entropy source: the clash loop below still keeps names unique
    got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += kAlphabet[b % kAlphabet.size()];
  return out;
}

struct TempFile {
  int fd = -1;
  std::string path;
};

// Creates ".<base>.tmp-XXXXXX" next to target, never following or reusing an entry.
Result<TempFile> CreateTempNear(const std::string& target) {
  const std::string prefix = JoinPath(DirName(target), "." + BaseName(target) + ".tmp-");
  constexpr int kAttempts = 100;
  for (int i = 0;; ++i) {
    std::string name = prefix + RandomSuffix();
    int fd = OpenNoIntr(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd, std::move(name)};
    if (errno != EEXIST || i + 1 == kAttempts) return std::unexpected(PathError("open", name, errno));
  }
}

}  // namespace

Status WriteAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(PathError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// Fills the temporary file and closes it; the mode is set explicitly so the umask neither
// weakens nor strengthens it.
Status FillAndClose(TempFile& tmp, std::string_view data, mode_t mode) {
  UniqueFd fd(std::exchange(tmp.fd, -1));
  if (auto st = WriteAll(fd.get(), tmp.path, data); !st) return st;
  if (::fchmod(fd.get(), mode & 07777) != 0) return std::unexpected(PathError("chmod", tmp.path, errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(PathError("sync", tmp.path, errno));
  if (int err = fd.close(); err != 0) return std::unexpected(PathError("close", tmp.path, err));
  return {};
}

Status Mkdir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return std::unexpected(PathError("mkdir", path, errno));
  return {};
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(OpenNoIntr(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(PathError("open", path, errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(PathError("read", path, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  Result<TempFile> tmp = CreateTempNear(path);
  if (!tmp) return std::unexpected(tmp.error());
  Status st = FillAndClose(*tmp, data, mode);
  if (st && ::rename(tmp->path.c_str(), path.c_str()) != 0) {
    const int err = errno;
    st = Fail(fmt::format("rename {} {}: {}", tmp->path, path, ErrnoText(err)));
  }
  if (!st) {
    ::unlink(tmp->path.c_str());
    return st;
  }
  return SyncDir(DirName(path));
}

Status SetAsideDamaged(const std::string& path) {
  // Only a regular file holds anything to keep; whatever else stands there makes the write
  // that follows fail on its own.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const std::string bad = path + std::string(kDamagedSuffix);
  if (::rename(path.c_str(), bad.c_str()) != 0) {
    const int err = errno;
    if (err == ENOENT) return {};
    return Fail(fmt::format("rename {} {}: {}", path, bad, ErrnoText(err)));
  }
  Logf("{}: could not be read, kept as {}", path, bad);
  return SyncDir(DirName(path));
}

// Makes the parents first, then this folder; a folder already there is fine.
Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(PathError("mkdir", path, ENOTDIR));
  }
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') --start;
  if (start > 1) {
    // The parent without its trailing "/", but "/" itself stays "/".
    if (auto parent = MkdirAll(path.substr(0, start - 1), mode); !parent) return parent;
  }
  if (Status made = Mkdir(path, mode); !made) {
    // "a/." and similar name a folder that exists only once the parent does.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return made;
  }
  return {};
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Result<bool> PathExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(PathError("stat", path, errno));
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status SyncDir(const std::string& dir) {
  UniqueFd fd(OpenNoIntr(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(PathError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(PathError("sync", dir, errno));
  return {};
}

}  // namespace tolvo::base
