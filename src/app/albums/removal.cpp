// The recursive folder removal with retries, the lock-error test and the tombstone file form.
#include "app/albums/removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <thread>

#include "base/paths.h"
#include "base/strings.h"
#include "base/files.h"

namespace tolvo::app::albums {
namespace {

// Removal carries on past a failure, and the earliest error is the one reported; later ones are
// often just its consequence.
void keepFirst(std::optional<base::Error>& first, std::string_view op, const std::string& path, int err) {
  if (!first) first = base::PathError(op, path, err);
}

// Removes the entry `name` of the folder parentFd (shown as path) with all it holds.
void removeEntry(int parentFd, const std::string& name, const std::string& path, std::optional<base::Error>& first) {
  // Unlinking comes first because it removes a symbolic link itself, never what it points to. A
  // folder is refused with EISDIR on Linux or EPERM under POSIX, and only those two lead on to the
  // folder steps.
  if (::unlinkat(parentFd, name.c_str(), 0) == 0) return;
  const int unlinkErr = errno;
  if (unlinkErr == ENOENT) return;
  if (unlinkErr != EISDIR && unlinkErr != EPERM) {
    keepFirst(first, "unlinkat", path, unlinkErr);
    return;
  }
  // O_NOFOLLOW keeps the walk from entering a link that took the folder's place after the unlink.
  const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int openErr = errno;
    if (openErr == ENOENT) return;
    if (openErr == ENOTDIR || openErr == ELOOP) {
      keepFirst(first, "unlinkat", path, unlinkErr);  // not a folder: the unlink's own refusal
      return;
    }
    keepFirst(first, "open", path, openErr);
  } else {
    // On success the stream owns fd and closedir closes it; only the failure branch closes fd
    // itself.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      keepFirst(first, "fdopendir", path, errno);
      ::close(fd);
    } else {
      // All names are read before any is removed, since POSIX does not specify what readdir
      // returns for entries that change during the scan.
      std::vector<std::string> names;
      // readdir returns null both at the end and on failure, so errno must be zero before each
      // call to tell them apart.
      errno = 0;
      while (const dirent* e = ::readdir(dir)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
        errno = 0;
      }
      if (errno != 0) keepFirst(first, "readdirent", path, errno);
      // Children are removed relative to this open folder; the joined path serves error messages
      // only. The stream stays open during the recursion, so each level of depth holds one
      // descriptor.
      for (const std::string& n : names) removeEntry(::dirfd(dir), n, path + "/" + n, first);
      ::closedir(dir);
    }
  }
  // If a child could not be removed this fails as well, but the child's error is already kept.
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    keepFirst(first, "unlinkat", path, errno);
  }
}

}  // namespace

std::string tombstoneKey(const std::string& deviceId, const std::string& albumName, const std::string& path) {
  // Only outer white space is evened out; the path is not cleaned, so two spellings of one folder
  // give two keys.
  return base::TrimSpace(deviceId) + "|" + base::TrimSpace(albumName) + "|" + base::TrimSpace(path);
}

base::OrderedJson ToJSON(const deleteTombstone& t) {
  base::OrderedJson j = base::OrderedJson::object();
  j["deviceId"] = t.DeviceID;
  j["folderName"] = t.FolderName;
  j["path"] = t.Path;
  j["lastError"] = t.LastError;
  j["updatedAt"] = t.UpdatedAt;
  return j;
}

base::Result<std::vector<deleteTombstone>> parseDeleteTombstones(const std::string& text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(doc.error());
  if (doc->is_null()) return std::vector<deleteTombstone>{};
  if (!doc->is_array()) {
    return base::Fail("json: cannot unmarshal " + base::KindOf(*doc) + " into Go value of type []app.deleteTombstone");
  }
  std::vector<deleteTombstone> out;
  for (const auto& item : *doc) {
    deleteTombstone t;
    base::ObjectDecoder d(item, "app.deleteTombstone");
    d.Field("deviceId", t.DeviceID);
    d.Field("folderName", t.FolderName);
    d.Field("path", t.Path);
    d.Field("lastError", t.LastError);
    d.Field("updatedAt", t.UpdatedAt);
    // One item that does not decode refuses the whole text, so no partial list is returned.
    if (auto st = d.status(); !st) return base::Fail(st.error());
    out.push_back(std::move(t));
  }
  return out;
}

bool tombstoneIsSafe(const deleteTombstone& t) {
  const std::string device = base::TrimSpace(t.DeviceID);
  const std::string album = base::TrimSpace(t.FolderName);
  const std::string path = base::TrimSpace(t.Path);
  if (!base::IsSafePathComponent(device) || !base::IsSafePathComponent(album) || path.empty()) return false;
  // The leading "/" ties the match to a whole component: for device d1 and album Trip,
  // /lib/d1/Albums/Trip passes and /lib/xd1/Albums/Trip does not. Cleaning first resolves any ".."
  // before the ending is compared.
  return base::HasSuffix(base::CleanPath(path), "/" + device + "/Albums/" + album);
}

bool isLikelyWindowsLockError(const base::Error& err) {
  static constexpr std::array<std::string_view, 6> kPhrases = {
      "used by another process", "being used by another process", "cannot access the file", "sharing violation",
      "device or resource busy", "text file busy"};
  // The phrases are lower case, so the message must be too. The last two are Linux's texts for
  // EBUSY and ETXTBSY.
  const std::string text = base::ToLowerASCII(err.message());
  for (std::string_view p : kPhrases) {
    if (text.find(p) != std::string::npos) return true;
  }
  return false;
}

base::Status removeAll(const std::string& pathIn) {
  const std::string path = base::CleanPath(pathIn);
  const std::string parent = base::DirName(path);
  const std::string name = base::BaseName(path);
  // These names do not denote an entry that can be removed from its parent, so the root and bare
  // dot paths are refused before anything is opened.
  if (name.empty() || name == "/" || name == "." || name == "..") {
    return base::Fail(base::PathError("unlinkat", path, EINVAL));
  }
  const int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parentFd < 0) {
    // Without a parent folder there is nothing to remove, which counts as success.
    if (errno == ENOENT) return {};
    return base::Fail(base::PathError("open", parent, errno));
  }
  std::optional<base::Error> first;
  removeEntry(parentFd, name, path, first);
  ::close(parentFd);
  if (first) return base::Fail(*first);
  return {};
}

base::Status removeAllWithRetry(const std::string& pathIn, int tries, std::chrono::milliseconds baseWait,
                                const RemoveTryHook& onFailedTry) {
  const std::string path = base::TrimSpace(pathIn);
  if (path.empty()) return {};
  base::Status last;
  // With tries at 0 or below nothing is attempted and the default status is returned.
  for (int i = 0; i < tries; ++i) {
    last = removeAll(path);
    if (last) return last;
    // The hook sees every failed try, counted from 0, including one that is not a lock error and
    // ends the loop.
    if (onFailedTry) onFailedTry(path, i, last.error());
    if (!isLikelyWindowsLockError(last.error())) return last;
    // The wait grows by two thirds of baseWait per try: 300 ms gives 300, 500, then 700.
    std::this_thread::sleep_for(baseWait + baseWait * 2 * i / 3);
  }
  return last;
}

}  // namespace tolvo::app::albums
