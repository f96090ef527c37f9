// The tree walk, album contents with their fingerprints, and the canonical folder form.
#include "app/albums/album_content.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

#include "app/albums/names.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/media.h"
#include "base/paths.h"
#include "base/strings.h"

namespace tolvo::app::albums {

// Returned by hashFile when a file no longer matches its listing or changes while it is read.
const base::ErrorId errFolderChangedDuringExamination{"folder changed during examination; please examine it again"};

namespace {

constexpr size_t kHashBufferSize = 262144;

// closedir also closes the descriptor beneath, so once fdopendir has succeeded the descriptor must
// not be closed separately.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

struct Child {
  std::string name;
  bool isDir = false;
};

// The entries of an open folder sorted by name, so the walk order does not depend on the
// file system's own order.
base::Result<std::vector<Child>> readChildren(DIR* dir, const std::string& path) {
  std::vector<Child> out;
  for (;;) {
    // readdir returns null both at the end and on failure; errno, cleared before each call, is
    // what tells them apart.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return base::Fail(base::PathError("readdirent", path, errno));
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    // Some file systems do not report the type, so it is looked up without following links. If
    // that fails too, the entry counts as not a folder.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    out.push_back(Child{std::string(name), type == DT_DIR});
  }
  std::sort(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  return out;
}

// Walks depth first: a folder is visited, then all that is below it, then its next sibling. It
// keeps references to the check and the visitor, so both must outlive it.
class TreeWalk {
 public:
  TreeWalk(const WalkCheck& check, const WalkVisitor& visit) : check_(check), visit_(visit) {}

  // Reads and visits the folder's entries; dir is the open folder at path (cleaned).
  base::Status walkDir(DirPtr dir, const std::string& path) {
    // The whole listing is read before the first visit, so entries added to the folder after that
    // are not seen.
    auto children = readChildren(dir.get(), path);
    if (!children) return base::Fail(children.error());
    // The entries' paths as a lexical join would give them, without cleaning each one: the
    // folder's path is clean and an entry name holds no separator.
    const std::string prefix = path == "." ? std::string() : path == "/" ? path : path + "/";
    for (const Child& c : *children) {
      if (check_) {
        if (auto st = check_(); !st) return st;
      }
      std::string childPath = prefix + c.name;
      // The entry's info() goes through this folder's descriptor, so it must be called while the
      // folder is still open, as it is during the visit.
      WalkEntry entry(childPath, c.name, path, c.isDir, false, ::dirfd(dir.get()), nullptr);
      auto step = visit_(entry);
      if (!step) return base::Fail(step.error());
      // SkipDir on a file has no effect; its siblings are still visited.
      if (!c.isDir || *step == WalkStep::SkipDir) continue;
      // Opened by name below its parent and never through a link, so a folder swapped for
      // a link meanwhile is not followed out of the tree.
      const int fd = ::openat(::dirfd(dir.get()), c.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return base::Fail(base::PathError("open", childPath, errno));
      DirPtr child(::fdopendir(fd));
      if (!child) {
        // fdopendir takes over the descriptor on success alone, so it is closed by hand here;
        // errno is saved first because close may overwrite it.
        const int err = errno;
        ::close(fd);
        return base::Fail(base::PathError("open", childPath, err));
      }
      if (auto st = walkDir(std::move(child), childPath); !st) return st;
    }
    return {};
  }

 private:
  const WalkCheck& check_;
  const WalkVisitor& visit_;
};

// A failing step drops the context, which turns later updates into no-ops and makes hex() report
// the error. Callers therefore check hex() alone, and call it once, since it finishes the digest.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ctx_.reset();
  }
  void update(const void* data, size_t n) {
    if (ctx_ && n > 0 && EVP_DigestUpdate(ctx_.get(), data, n) != 1) ctx_.reset();
  }
  base::Result<std::string> hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), md.data(), &len) != 1 || len != 32) {
      return base::Fail("sha256: digest failed");
    }
    return base::HexLower(std::span<const unsigned char>(md.data(), len));
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

bool sameTime(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The hex SHA-256 of one listed file, read through buf.
base::Result<std::string> hashFile(const albumContentFile& f, const base::Context& ctx, const ByteCountFn& onBytes,
                                   std::vector<char>& buf) {
  if (auto st = ctx.Err(); !st) return base::Fail(st.error());
  // Read and both fstat calls share this descriptor, so they concern the same file even if the
  // path is given to another one meanwhile.
  base::UniqueFd fd(::open(f.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::PathError("open", f.path, errno));
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) return base::Fail(base::PathError("stat", f.path, errno));

  Sha256 digest;
  int64_t read = 0;
  std::optional<base::Error> readErr;
  for (;;) {
    // Asked before each block, so a cancelled context also ends the reading of a large file early.
    if (auto st = ctx.Err(); !st) {
      readErr = st.error();
      break;
    }
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      readErr = base::PathError("read", f.path, errno);
      break;
    }
    if (n == 0) break;
    digest.update(buf.data(), static_cast<size_t>(n));
    // Reports the size of this block, not the running total; the receiver has to add up.
    if (onBytes) onBytes(n);
    read += n;
  }
  struct stat after {};
  std::optional<base::Error> statErr;
  if (::fstat(fd.get(), &after) != 0) statErr = base::PathError("stat", f.path, errno);
  // Closed before any error is returned, and a read error takes precedence over a stat error, and
  // that over a close error.
  const int closeErr = fd.close();
  if (readErr) return base::Fail(*readErr);
  if (statErr) return base::Fail(*statErr);
  if (closeErr != 0) return base::Fail(base::PathError("close", f.path, closeErr));
  // Catches changes since the listing as well as during the read. A file listed with 1000 bytes
  // that has grown to 1200 before the open fails on the count; one rewritten at the same size
  // while being read fails on its modification time.
  if (read != f.size || before.st_size != after.st_size || !sameTime(before.st_mtim, after.st_mtim)) {
    return base::Fail(errFolderChangedDuringExamination);
  }
  return digest.hex();
}

}  // namespace

bool isAlbumMediaFile(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  // The folder part is cut off first, so a dot in it is not taken for an extension:
  // "trip.jpg/notes" has none. The last dot counts, so "a.tar.jpg" is tested as ".jpg".
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  return base::isMediaExt(name.substr(dot));
}

WalkEntry::WalkEntry(std::string path, const std::string& name, const std::string& dir, bool isDir, bool isRoot,
                     int dirFd, const struct stat* rootInfo)
    : path_(std::move(path)), name_(name), dir_(dir), isDir_(isDir), isRoot_(isRoot), dirFd_(dirFd) {
  if (rootInfo != nullptr) rootInfo_ = *rootInfo;
}

base::Result<struct stat> WalkEntry::info() const {
  // The root has no parent descriptor (it is created with -1), so it answers with the data
  // walkAlbumTree read before the visit.
  if (isRoot_) return rootInfo_;
  struct stat st {};
  if (::fstatat(dirFd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::PathError("lstat", path_, errno));
  }
  return st;
}

base::Status walkAlbumTree(const std::string& root, const WalkCheck& check, const WalkVisitor& visit) {
  if (check) {
    if (auto st = check(); !st) return st;
  }
  struct stat info {};
  if (::lstat(root.c_str(), &info) != 0) return base::Fail(base::PathError("lstat", root, errno));
  // A folder picked through a link is the folder it names; links below it are not followed.
  if (S_ISLNK(info.st_mode)) {
    struct stat target {};
    // A link whose target cannot be read keeps its own data; it is then visited as something other
    // than a folder, and the walk ends there without an error.
    if (::stat(root.c_str(), &target) == 0) info = target;
  }
  const bool isDir = S_ISDIR(info.st_mode);
  const std::string rootName = base::BaseName(root);
  const std::string noDir;
  WalkEntry entry(root, rootName, noDir, isDir, true, -1, &info);
  auto step = visit(entry);
  if (!step) return base::Fail(step.error());
  if (!isDir || *step == WalkStep::SkipDir) return {};
  // Opened without O_NOFOLLOW, unlike the folders below, because the root may be a link.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", root, errno));
  DirPtr dir(::fdopendir(fd));
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return base::Fail(base::PathError("open", root, err));
  }
  // The paths below the root are built from its cleaned form, while the root's own entry carries
  // the path as it was given.
  return TreeWalk(check, visit).walkDir(std::move(dir), base::CleanPath(root));
}

int64_t albumContent::bytes() const {
  int64_t total = 0;
  for (const auto& f : files) total += f.size;
  return total;
}

// Hashes each file, sorts the hex digests and hashes them joined by line breaks: digests "b2..."
// and "a1..." are hashed as "a1...\nb2...". Names and folders do not enter into it, so renaming or
// moving files within the album keeps the fingerprint, while a second copy of a file changes it.
// An album without files gives the SHA-256 of empty input.
base::Result<std::string> albumContent::fingerprint(const base::Context& ctx, const ByteCountFn& onBytes) const {
  // One buffer serves all files, so memory use does not grow with their number or size.
  std::vector<char> buf(kHashBufferSize);
  std::vector<std::string> digests;
  digests.reserve(files.size());
  for (const auto& f : files) {
    auto d = hashFile(f, ctx, onBytes, buf);
    if (!d) return base::Fail(d.error());
    digests.push_back(std::move(*d));
  }
  std::sort(digests.begin(), digests.end());
  Sha256 all;
  for (size_t i = 0; i < digests.size(); ++i) {
    if (i > 0) all.update("\n", 1);
    all.update(digests[i].data(), digests[i].size());
  }
  return all.hex();
}

base::Result<albumContent> readAlbumContentContext(const base::Context& ctx, const std::string& folder) {
  albumContent content;
  const WalkCheck check = [&ctx] { return ctx.Err(); };
  const WalkVisitor visit = [&content](const WalkEntry& e) -> base::Result<WalkStep> {
    // Folders whose name starts with a dot are left out with all they hold, but a root with such a
    // name is read, since it was asked for by path.
    if (e.isDir()) return !e.isRoot() && e.name().starts_with('.') ? WalkStep::SkipDir : WalkStep::Continue;
    // The name is tested first, so files that are not media cost no stat call.
    if (!isAlbumMediaFile(e.name())) return WalkStep::Continue;
    auto info = e.info();
    if (!info) return base::Fail(info.error());
    // The data describes a link itself, so a link to a picture below the root is not regular and
    // is left out. A root that is itself a media file gives a list of one.
    if (S_ISREG(info->st_mode)) content.files.push_back({e.path(), static_cast<int64_t>(info->st_size)});
    return WalkStep::Continue;
  };
  if (auto st = walkAlbumTree(folder, check, visit); !st) return base::Fail(st.error());
  return content;
}

base::Result<albumContent> readAlbumContent(const std::string& folder) {
  return readAlbumContentContext(base::Context::Background(), folder);
}

std::string canonicalAlbumSource(const std::string& path) {
  auto abs = base::AbsPath(path);
  if (!abs) return normalizePathKey(path);
  std::string resolved = *abs;
  if (char* real = ::realpath(abs->c_str(), nullptr); real != nullptr) {
    // realpath resolves links, so a folder and a link to it give the same result. It fails for a
    // path that does not exist; the absolute path is then used.
    resolved = real;
    // With a null buffer realpath allocates its result with malloc, so it is released with free.
    std::free(real);
  }
  return normalizePathKey(resolved);
}

}  // namespace tolvo::app::albums
