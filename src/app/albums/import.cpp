// The folder pickers, the album import check and the import, and the file copies they use.
#include "app/albums/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "app/albums/folder_stats.h"
#include "app/albums/management.h"
#include "app/albums/names.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/paths.h"
#include "base/strings.h"
#include "db/db.h"

namespace tolvo::app::albums {
namespace {

// Checks a chosen folder as an album, copies it into the device's albums folder and registers it
// there. The check fills one result record step by step: a bad request or an unreadable database
// gives a failed Result, while a missing or unfit part of the album gives a successful one with a
// message and canImport unset. The import repeats that check under the busy mark, then copies,
// reopens the album through the device manager, renews its statistics and writes the sidecar
// databases, in that order. The copy helpers keep no state and work on open descriptors.
constexpr const char* kNoWindow = "window context not ready";
constexpr const char* kNoAppContext = "app context not ready";
constexpr const char* kImportBusyText = "album import in progress";
// 1 << 20 is 1,048,576 bytes (1 MiB): the most asked of one copy_file_range call, and the size of
// the read buffer in the fallback.
constexpr size_t kCopyChunk = 1 << 20;

// An empty list becomes JSON null, not [], so a check that stopped before sampling reports null
// for both lists.
base::OrderedJson listOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  base::OrderedJson a = base::OrderedJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// The sorted names in a folder.
base::Result<std::vector<std::string>> sortedNames(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  // The error_code overloads report a failed open or step in ec instead of throwing. Either one
  // ends the loop, and the names gathered so far are then dropped, so callers get a full listing
  // or an error.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return base::Fail(base::PathError("open", dir, ec.value()));
  std::sort(names.begin(), names.end());
  return names;
}

// True for whatever exists and is not a folder. Links are followed: a link to a file counts, a
// dangling one does not.
bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Whether dir holds a file whose name matches prefix*suffix.
bool holdsMatching(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  auto names = sortedNames(dir);
  // A folder that cannot be listed counts as holding no match; the error is dropped because the
  // answer only sets an informational flag.
  if (!names) return false;
  for (const auto& n : *names) {
    // The length test keeps prefix and suffix from sharing characters: without it "aba" would
    // match "ab" and "ba". For "vector-" and ".db" the shortest match has 7 + 3 = 10 characters.
    if (n.size() >= prefix.size() + suffix.size() && base::HasPrefix(n, prefix) && base::HasSuffix(n, suffix) &&
        isRegularFile(base::JoinPath(dir, n))) {
      return true;
    }
  }
  return false;
}

// A plain substring test, so "IMG..1.jpg" is refused as well as "../x". The backslash is refused
// on every platform.
bool unsafeStoredName(const std::string& name) {
  return name.find("..") != std::string::npos || name.find('/') != std::string::npos ||
         name.find('\\') != std::string::npos;
}

// Compares spelling only, ignoring letter case; links are not resolved. A file reached under two
// differently spelled paths is caught later, by the inode comparison in copyFileInto.
bool samePathFold(const std::string& a, const std::string& b) {
  return base::EqualFold(base::CleanPath(a), base::CleanPath(b));
}

// Copies from the current offsets to the end of in. The null offset arguments make the kernel
// advance the descriptors' own positions, so if the kernel copy gives up after some chunks, the
// read loop carries on exactly where it stopped.
base::Status copyBytes(int in, int out, const std::string& source, const std::string& target) {
  bool plain = false;
  for (;;) {
    if (!plain) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kCopyChunk, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      // These five mean the call cannot serve this pair of files. Anything else, such as a full
      // disk, is a real failure and ends the copy.
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM) {
        return base::Fail(base::PathError("copy_file_range", target, errno));
      }
      plain = true;  // this file system pair cannot copy in the kernel: read and write
    }
    // Reached at most once, since the inner loop leaves only by return; the buffer is allocated
    // only when the kernel copy is not possible.
    std::string buf(kCopyChunk, '\0');
    for (;;) {
      const ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::PathError("read", source, errno));
      if (n == 0) return {};
      // Only the first n bytes are valid: after a short read the rest of the buffer still holds
      // the previous chunk.
      if (auto st = base::WriteAll(out, target, std::string_view(buf.data(), static_cast<size_t>(n))); !st) return st;
    }
  }
}

}  // namespace

base::OrderedJson ToJSON(const ImportAlbumValidationResult& r) {
  base::OrderedJson j = base::OrderedJson::object();
  j["ok"] = r.ok;
  j["message"] = r.message;
  j["albumName"] = r.albumName;
  j["importPath"] = r.importPath;
  j["sourcePath"] = r.sourcePath;
  j["destination"] = r.destination;
  j["mediaCount"] = r.mediaCount;
  j["checkedFiles"] = listOrNull(r.checkedFiles);
  j["checkedThumbs"] = listOrNull(r.checkedThumbs);
  j["canImport"] = r.canImport;
  j["alreadyExists"] = r.alreadyExists;
  j["hasThumbnails"] = r.hasThumbnails;
  j["hasFaceIndex"] = r.hasFaceIndex;
  j["hasVectorIndex"] = r.hasVectorIndex;
  return j;
}

base::Status copyFilePreserve(const std::string& source, const std::string& target, mode_t perm) {
  bool truncated = false;
  return copyFileInto(source, target, perm, truncated);
}

// truncated tells the caller whether the target's old contents are gone. It stays true when the
// copy then fails; a failure with false means no existing bytes were lost.
base::Status copyFileInto(const std::string& source, const std::string& target, mode_t perm, bool& truncated) {
  truncated = false;
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(base::PathError("open", source, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } inCloser{in};
  if (auto st = base::MkdirAll(base::DirName(target), base::kDirMode); !st) return st;
  // Opened without O_TRUNC, which would empty the file before the inode comparison below could
  // find that it is the source. perm, reduced by the umask, applies only when the file is created;
  // an existing target keeps its mode.
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, perm & 07777);
  if (out < 0) return base::Fail(base::PathError("open", target, errno));
  struct stat si {}, so {};
  base::Status result;
  if (::fstat(in, &si) != 0 || ::fstat(out, &so) != 0) {
    result = base::Fail(base::PathError("stat", target, errno));
  } else if (si.st_dev == so.st_dev && si.st_ino == so.st_ino) {
    // The target is the source under another name: truncating it would empty the file.
  } else if (::ftruncate(out, 0) != 0) {
    result = base::Fail(base::PathError("truncate", target, errno));
  } else {
    // Set before the first byte is copied, so a failure halfway still reports the loss.
    truncated = true;
    result = copyBytes(in, out, source, target);
  }
  // The target is closed by hand, not by a Closer, because close can report a delayed write error.
  // It runs on each path from here, and an earlier error is kept as the real cause.
  if (::close(out) != 0 && result) result = base::Fail(base::PathError("close", target, errno));
  return result;
}

// Merges into an existing target: files of the same name are overwritten, others stay. The first
// failure stops the recursion, and what was copied by then is left in place.
base::Status copyDirectory(const std::string& sourceIn, const std::string& targetIn) {
  const std::string source = base::CleanPath(sourceIn);
  const std::string target = base::CleanPath(targetIn);
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", source, errno));
  // The mask drops the setuid, setgid and sticky bits: 04755 becomes 0755.
  if (!S_ISDIR(st.st_mode)) return copyFilePreserve(source, target, st.st_mode & 0777);
  if (auto made = base::MkdirAll(target, st.st_mode & 0777); !made) return made;
  auto names = sortedNames(source);
  if (!names) return base::Fail(names.error());
  for (const auto& n : *names) {
    if (auto c = copyDirectory(base::JoinPath(source, n), base::JoinPath(target, n)); !c) return c;
  }
  return {};
}

// ---- Pickers

base::Result<std::string> AlbumManager::pickFolderWith(const char* title, bool showHidden, bool canCreate,
                                                       const char* noWindowError) {
  auto chosen = host_.pickFolder(title, showHidden, canCreate);
  // An empty answer from the host becomes the caller's text, which lets the import picker report a
  // different error from the others.
  if (!chosen) return base::Fail(noWindowError);
  return *chosen;
}

base::Result<std::string> AlbumManager::OpenFolderPicker() {
  return pickFolderWith("Select folder for Read Only Memories", true, true, kNoWindow);
}
base::Result<std::string> AlbumManager::OpenFolderPickerForScan() {
  return pickFolderWith("Choose a directory to scan for memories", true, true, kNoWindow);
}
base::Result<std::string> AlbumManager::OpenFolderPickerForMove() {
  return pickFolderWith("Select new location for camera roll", true, true, kNoWindow);
}
base::Result<std::string> AlbumManager::OpenFolderPickerForRelocate() {
  // Folder creation is off because relocating points at a folder that already holds the album.
  return pickFolderWith("Select relocated album folder", true, false, kNoWindow);
}
base::Result<std::string> AlbumManager::OpenFolderPickerForImportAlbum() {
  return pickFolderWith("Choose Tolvo album folder to import", false, false, kNoAppContext);
}

// ---- The import check

base::Result<ImportAlbumValidationResult> AlbumManager::validateImportTolvoAlbum(const std::string& deviceIdIn,
                                                                                 const std::string& folderIn,
                                                                                 ImportAlbumValidationResult& r) {
  // r is filled in place and copied on return, so after a failed Result it still holds the fields
  // set so far. It must come in freshly constructed.
  const std::string deviceId = base::TrimSpace(deviceIdIn);
  const std::string folder = base::TrimSpace(folderIn);
  if (deviceId.empty()) return base::Fail("device id required");
  devicectx::Manager* mgr = host_.deviceManager();
  if (mgr == nullptr) return base::Fail("device manager not available");
  // The id becomes one component of the destination path below, so a separator in it has to be
  // refused before that path is built.
  if (!base::IsSafePathComponent(deviceId)) return base::Fail("device not available");
  if (auto phone = mgr->Get(deviceId); !phone || !*phone) return base::Fail("device not available");

  if (folder.empty()) return base::Fail("import folder required");
  auto abs = base::AbsPath(folder);
  if (!abs) return base::FailWrap("invalid import folder: ", abs.error());
  r.importPath = *abs;
  struct stat st {};
  if (::stat(r.importPath.c_str(), &st) != 0) {
    return base::FailWrap("import folder is not available: ", base::PathError("stat", r.importPath, errno));
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail("import path is not a folder");

  r.albumName = sanitizeFolderName(base::BaseName(r.importPath));
  // A name beginning with "." would be a hidden album, never listed nor removable.
  if (r.albumName.empty() || r.albumName == kDefaultAlbumName || !checkAlbumFolderName(r.albumName)) {
    return base::Fail("invalid album folder name");
  }

  r.destination = base::JoinPath(host_.GetBasePath(), deviceId, devicectx::kAlbumsDirName, r.albumName);
  auto exists = base::PathExists(r.destination);
  if (!exists) return base::FailWrap("check destination: ", exists.error());
  // An album that already lies at its destination may be imported in place: it passes here, and
  // importTolvoAlbum then skips the copy.
  if (*exists && !samePathFold(r.destination, r.importPath)) {
    r.alreadyExists = true;
    r.message = fmt::format("Album {} already exists for this device.", base::Quote(r.albumName));
    return r;
  }

  if (!base::FileExists(base::JoinPath(r.importPath, "tolvo.db"))) {
    r.message = "Missing tolvo.db in the selected album folder.";
    return r;
  }
  auto sourceText = base::ReadFile(base::JoinPath(r.importPath, ".source"));
  if (!sourceText) {
    r.message = "Missing .source file in the selected album folder.";
    return r;
  }
  const std::string sourceRaw = base::TrimSpace(*sourceText);
  if (sourceRaw.empty()) {
    r.message = ".source is empty.";
    return r;
  }
  auto sourceAbs = base::AbsPath(sourceRaw);
  if (!sourceAbs) {
    r.message = "The .source path is invalid.";
    return r;
  }
  // The import copies the album folder only. Media kept elsewhere stay where .source points, so
  // that folder has to exist on this machine.
  r.sourcePath = *sourceAbs;
  if (!base::IsDir(r.sourcePath)) {
    r.message = "The source folder in .source does not exist or is not a folder.";
    return r;
  }
  const std::string thumbs = base::JoinPath(r.importPath, ".thumbnails");
  if (!base::IsDir(thumbs)) {
    r.message = "Missing .thumbnails folder in the selected album folder.";
    return r;
  }
  r.hasThumbnails = true;

  auto database = db::DB::New(r.importPath);
  if (!database) return base::FailWrap("open import tolvo.db: ", database.error());
  // The rows are fetched and the database closed before the result is examined, so no path leaves
  // this handle open during the later copy.
  auto rows = (*database)->ListAll();
  (void)(*database)->Close();
  if (!rows) return base::FailWrap("read import tolvo.db: ", rows.error());
  // Counts all rows, unlike directIndexedMediaStats, which skips names with a separator or without
  // a media extension.
  r.mediaCount = static_cast<int64_t>(rows->size());
  if (rows->empty()) {
    r.message = "The selected album database has no media rows.";
    return r;
  }

  // Only the sampled names are looked up on disk; the pass over all rows below is a text test,
  // which stays cheap for a large album.
  r.checkedFiles = sampledRelocationFilenames(*rows, 9);
  // Later removals and previews join every stored name to folders, not only the sampled ones.
  for (const auto& row : *rows) {
    if (unsafeStoredName(row.Filename)) {
      r.message = "Album database contains an unsafe filename: " + row.Filename;
      return r;
    }
  }
  for (const auto& name : r.checkedFiles) {
    if (!isRegularFile(base::JoinPath(r.sourcePath, name))) {
      r.message = fmt::format("Source folder is missing sampled media file {}.", base::Quote(name));
      return r;
    }
    // "IMG_1.jpg" needs "IMG_1.jpg.thumb" in .thumbnails. If the third name fails, checkedThumbs
    // holds two entries while checkedFiles still holds the whole sample.
    const std::string thumb = name + ".thumb";
    if (!isRegularFile(base::JoinPath(thumbs, thumb))) {
      r.message = fmt::format("Import folder is missing sampled thumbnail {}.", base::Quote(thumb));
      return r;
    }
    r.checkedThumbs.push_back(thumb);
  }
  // Neither flag affects canImport. A file for any model is enough, but a plain "faces.db" does
  // not match "faces-".
  r.hasVectorIndex = holdsMatching(r.importPath, "vector-", ".db");
  r.hasFaceIndex = holdsMatching(r.importPath, "faces-", ".db");
  r.ok = r.canImport = true;
  r.message = fmt::format("Ready to import {} with {} media rows.", base::Quote(r.albumName), r.mediaCount);
  return r;
}

base::Result<ImportAlbumValidationResult> AlbumManager::validateImport(const std::string& deviceId,
                                                                       const std::string& folder) {
  ImportAlbumValidationResult r;
  return validateImportTolvoAlbum(deviceId, folder, r);
}

base::Result<base::OrderedJson> AlbumManager::ValidateImportTolvoAlbum(const std::string& deviceId,
                                                                       const std::string& folder) {
  auto r = validateImport(deviceId, folder);
  if (!r) return base::Fail(r.error());
  return ToJSON(*r);
}

base::Result<ImportAlbumValidationResult> AlbumManager::importTolvoAlbum(const std::string& deviceIdIn,
                                                                         const std::string& folder) {
  // Declared before end, which keeps references to it and to release; locals are destroyed in
  // reverse order, so both are still alive when ~End runs.
  const std::string deviceId = base::TrimSpace(deviceIdIn);
  const std::function<void()> release = host_.beginUpdateBusy(kImportBusyText);
  struct End {
    const std::function<void()>& release;
    AlbumHost& host;
    const std::string& deviceId;
    ~End() {
      // Runs on success and failure alike. The storage size is invalidated even after an error
      // because a partial copy may have used space.
      release();
      host.invalidateStorageSize(deviceId);
    }
  } end{release, host_, deviceId};

  // Checked again here, whatever an earlier ValidateImportTolvoAlbum call said, since the folder
  // may have changed in between.
  auto checked = validateImport(deviceId, folder);
  if (!checked) return base::Fail(checked.error());
  ImportAlbumValidationResult r = std::move(*checked);
  // A refusal that the check returns as a message becomes an error here.
  if (!r.ok || !r.canImport) return base::Fail(r.message);
  auto dest = base::AbsPath(r.destination);
  if (!dest) return base::FailWrap("resolve destination: ", dest.error());
  if (!samePathFold(r.importPath, *dest)) {
    if (auto st = copyDirectory(r.importPath, *dest); !st) return base::FailWrap("copy album into Tolvo: ", st.error());
  }
  // Not tested for null: the check above has already failed without a manager.
  devicectx::Manager* mgr = host_.deviceManager();
  // Removal comes first so that GetSubfolder does not hand back a context from before the copy.
  mgr->RemoveSubfolder(deviceId, r.albumName);
  auto opened = mgr->GetSubfolder(deviceId, r.albumName);
  if (!opened) return base::FailWrap("open imported album: ", opened.error());
  devicectx::SubfolderCtx& album = **opened;
  const std::string albumSource = base::TrimSpace(album.SourcePath());
  // The trailing () calls the returned function at once, since the change is already done. Without
  // a source path the album folder itself is the media folder.
  refreshMemoryAlbumStatsAfter(host_.settings(), album.DB, album.Path, albumSource.empty() ? album.Path : albumSource)();

  // A device that is gone by now only skips the sidecar update; the album is in place and the
  // import still succeeds.
  if (auto phone = mgr->Get(deviceId); phone && *phone) {
    const HierarchyParts parts = albumHierarchyParts(r.albumName);
    auto [size, summary] = computeFolderStats(deviceId, r.albumName, r.sourcePath);
    syncFolderToSidecarDBs(phone->get(), r.albumName, r.sourcePath, parts.leaf, parts.parent, size, summary);
  }
  // Sent last, so that a reader reacting to it finds the copied album, its statistics and the
  // sidecar rows in place.
  host_.EmitUIRefresh();
  return r;
}

base::Result<base::OrderedJson> AlbumManager::ImportTolvoAlbum(const std::string& deviceId, const std::string& folder) {
  auto r = importTolvoAlbum(deviceId, folder);
  if (!r) return base::Fail(r.error());
  return ToJSON(*r);
}

}  // namespace tolvo::app::albums
