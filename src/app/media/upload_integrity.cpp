// Verified uploads. The body is read once, each chunk going to the staged file and the
// hasher; the staged file lives in the target folder, so the commit is a same-volume rename
// that never replaces anything (Linux's rename would, hence RENAME_NOREPLACE). The folder is
// fsynced after every rename, so after a power loss a row never outlives its file.
#include "app/media/upload_integrity.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/media/resync_helpers.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "thumbnail/thumbnail.h"

namespace tolvo::app::media {

const base::ErrorId errUploadSHA256Mismatch{"upload SHA-256 mismatch"};
const base::ErrorId errExistingBackupMismatch{"existing backup does not match upload; repair required"};
const base::ErrorId errRepairTargetInvalid{"repair target must be a media filename in this device's Camera Roll"};

namespace {

constexpr size_t kCopyBufferSize = 1 << 20;      // staging and fileSHA256
constexpr size_t kStoppableBufferSize = 262144;  // a stop is honoured within one block
constexpr int kNameAttempts = 64;                // fresh random names tried before giving up
constexpr mode_t kStagingMode = 0600;            // no one else reads a body before it is verified

using base::PathError;
using base::UniqueFd;

// "rename <from> <to>: <cause>".
base::Error RenameError(const std::string& from, const std::string& to, int err) {
  return base::Error(fmt::format("rename {} {}: {}", from, to, base::ErrnoText(err)));
}

// n random letters and digits (a name part that needs no quoting anywhere).
base::Result<std::string> RandomAlnum(size_t n) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::vector<unsigned char> bytes(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail("getrandom: " + base::ErrnoText(errno));
    }
    got += static_cast<size_t>(r);
  }
  std::string out(n, '0');
  for (size_t i = 0; i < n; ++i) out[i] = kAlphabet[bytes[i] % kAlphabet.size()];
  return out;
}

// A fresh path folder/<prefix><12 random letters and digits>.
base::Result<std::string> FreshName(const std::string& folder, std::string_view prefix) {
  auto part = RandomAlnum(12);
  if (!part) return base::Fail(part.error());
  return base::JoinPath(folder, std::string(prefix) + *part);
}

struct CreatedFile {
  UniqueFd fd;
  std::string path;
};

// Creates a new file exclusively (never an existing entry, never through a link).
base::Result<CreatedFile> CreateExclusive(const std::string& folder, std::string_view prefix) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto path = FreshName(folder, prefix);
    if (!path) return base::Fail(path.error());
    int fd;
    do {
      fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kStagingMode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return CreatedFile{UniqueFd(fd), std::move(*path)};
    if (errno != EEXIST) return base::Fail(PathError("open", *path, errno));
  }
  return base::Fail(PathError("open", base::JoinPath(folder, std::string(prefix) + "*"), EEXIST));
}

// Moves from to to unless to exists: 0 or the errno (EEXIST for a taken name). Where the
// file system lacks RENAME_NOREPLACE, a hard link (which never replaces) and an unlink.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

// 0 when path exists (st filled, links not followed), else the errno.
int Lstat(const std::string& path, struct stat* st) { return ::lstat(path.c_str(), st) == 0 ? 0 : errno; }

// Deletes path; a missing file is no failure.
base::Status RemoveIfExists(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return base::Fail(PathError("remove", path, errno));
}

// Deletes path, reporting a missing file too.
base::Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  return base::Fail(PathError("remove", path, errno));
}

// A SHA-256 over OpenSSL's EVP interface.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) ctx_.reset();
  }
  bool ok() const { return ctx_ != nullptr; }
  void Update(const char* data, size_t n) {
    if (ctx_ && n > 0 && EVP_DigestUpdate(ctx_.get(), data, n) != 1) ctx_.reset();
  }
  // 64 lower-case hex digits, or an error when the digest could not be made.
  base::Result<std::string> Hex() {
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

// Streams reader into the hasher in blocks of bufSize, asking stop before each block.
base::Result<std::string> HashReader(const Reader& reader, const StopFn& stop, size_t bufSize) {
  Sha256 h;
  if (!h.ok()) return base::Fail("sha256: digest unavailable");
  std::vector<char> buf(bufSize);
  for (;;) {
    if (stop && stop()) return base::Fail(errCanceled);
    ReadChunk c = reader(std::span<char>(buf.data(), buf.size()));
    h.Update(buf.data(), c.n);
    if (!c.status) return base::Fail(c.status.error());
    if (c.eof) break;
  }
  if (stop && stop()) return base::Fail(errCanceled);
  return h.Hex();
}

base::Result<std::string> HashFile(const std::string& path, const StopFn& stop, size_t bufSize) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return base::Fail(PathError("open", path, errno));
  UniqueFd fd(raw);
  return HashReader(FdReader(fd.get(), path), stop, bufSize);
}

// Closes and deletes a staged file that will not be committed.
StagedUpload DiscardStaged(CreatedFile& f, int64_t bytes, base::Error err) {
  f.fd.close();
  ::unlink(f.path.c_str());
  return StagedUpload{"", bytes, base::Fail(std::move(err))};
}

// Copies the whole body into f and the hasher; the byte count so far, or the error.
base::Status CopyBody(const Reader& body, CreatedFile& f, Sha256& h, int64_t& bytes) {
  std::vector<char> buf(kCopyBufferSize);
  for (;;) {
    ReadChunk c = body(std::span<char>(buf.data(), buf.size()));
    if (c.n > 0) {
      if (auto st = base::WriteAll(f.fd.get(), f.path, std::string_view(buf.data(), c.n)); !st) return st;
      h.Update(buf.data(), c.n);
      bytes += static_cast<int64_t>(c.n);
    }
    if (!c.status) return c.status;
    if (c.eof) return {};
  }
}

// "upload destination already exists or cannot be checked: <name>".
base::Error DestinationTaken(const std::string& name) {
  return base::Error(fmt::format("upload destination already exists or cannot be checked: {}", name));
}

// The duplicate check of a media id that is already backed up.
base::Result<CommitResult> ConfirmDuplicate(db::DB& database, const UploadRecord& rec, const db::BackedUpFile& row) {
  if (!isSafeEntryName(row.Filename)) return base::Fail(errExistingBackupMismatch);
  auto disk = fileSHA256(base::JoinPath(rec.folder, row.Filename));
  if (!disk || *disk != rec.sha256 || rec.size != row.SizeBytes) return base::Fail(errExistingBackupMismatch);
  auto stored = database.SHA256(row.Filename);
  if (!stored) return base::Fail(stored.error());
  if (!stored->empty() && *stored != *disk) return base::Fail(errExistingBackupMismatch);
  if (auto st = database.SetMissingSHA256(row.Filename, *disk); !st) return base::Fail(st.error());
  return CommitResult{row.ID, row.Filename, true};
}

// Puts the staged file under its new name; EEXIST reads as a taken destination.
base::Status PlaceNewFile(const UploadRecord& rec, const std::string& dest) {
  struct stat st{};
  if (Lstat(dest, &st) != ENOENT) return base::Fail(DestinationTaken(rec.fileName));
  if (int err = RenameNoReplace(rec.stagedPath, dest); err != 0) {
    if (err == EEXIST) return base::Fail(DestinationTaken(rec.fileName));
    return base::Fail(RenameError(rec.stagedPath, dest, err));
  }
  if (auto synced = base::SyncDir(rec.folder); !synced) {
    ::unlink(dest.c_str());
    return synced;
  }
  return {};
}

// True when target names a media file directly in the Camera Roll.
bool ValidRepairTarget(const std::string& name) {
  if (name != base::BaseName(name) || !isSafeEntryName(name)) return false;
  if (name.find_first_of("/\\:*?\"<>|") != std::string::npos) return false;
  if (name.ends_with('.')) return false;
  return isResyncMediaFile(name);
}

// Moves the old file to a fresh ".tolvo-repair-*" name; returns that name.
base::Result<std::string> SetAside(const std::string& folder, const std::string& target) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto aside = FreshName(folder, kRepairAsidePrefix);
    if (!aside) return base::Fail(aside.error());
    int err = RenameNoReplace(target, *aside);
    if (err == 0) return *aside;
    if (err != EEXIST) return base::Fail(RenameError(target, *aside, err));
  }
  return base::Fail(RenameError(target, base::JoinPath(folder, std::string(kRepairAsidePrefix) + "*"), EEXIST));
}

// Undoes a placed repair: the new copy goes, the old file (when there was one) comes back.
std::vector<base::Error> UndoRepair(const std::string& folder, const std::string& target,
                                    const std::optional<std::string>& aside) {
  std::vector<base::Error> errs;
  if (auto st = Remove(target); !st) errs.push_back(st.error());
  if (aside) {
    if (int err = RenameNoReplace(*aside, target); err != 0) errs.push_back(RenameError(*aside, target, err));
  }
  (void)base::SyncDir(folder);
  return errs;
}

// The repair's row: the existing one rewritten, or a new one.
base::Result<int64_t> WriteRepairRow(db::DB& database, const UploadRecord& rec,
                                     const std::optional<db::BackedUpFile>& row) {
  if (row) {
    auto st = database.UpdateRepairedFile(row->ID, rec.fileName, rec.originalName, rec.size, rec.mediaID,
                                          rec.dateAdded, rec.durationMs, rec.sha256);
    if (!st) return base::Fail(st.error());
    return row->ID;
  }
  return database.InsertWithSHA256(rec.fileName, rec.originalName, rec.size, rec.mediaID, rec.dateAdded,
                                   rec.durationMs, rec.sha256);
}

// Examines the repair target: nullopt when absent, true for a regular file.
base::Result<bool> TargetIsRegularFile(const std::string& target) {
  struct stat st{};
  int err = Lstat(target, &st);
  if (err == ENOENT) return false;
  if (err != 0) return base::Fail(PathError("lstat", target, err));
  if (!S_ISREG(st.st_mode)) return base::Fail(errRepairTargetInvalid);
  return true;
}

}  // namespace

Reader FdReader(int fd, std::string name) {
  return [fd, name = std::move(name)](std::span<char> buf) -> ReadChunk {
    for (;;) {
      ssize_t r = ::read(fd, buf.data(), buf.size());
      if (r > 0) return ReadChunk{static_cast<size_t>(r), false, {}};
      if (r == 0) return ReadChunk{0, true, {}};
      if (errno != EINTR) return ReadChunk{0, false, base::Fail(PathError("read", name, errno))};
    }
  };
}

base::Result<std::string> normalizeUploadSHA256(std::string_view declared) {
  bool valid = declared.size() == 64;
  std::string out(declared);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) valid = false;
  }
  if (!valid) return base::Fail("a 64-character sha256 checksum is required; update the mobile app if needed");
  return out;
}

StagedUpload stageVerifiedUpload(const std::string& folder, const Reader& body, const std::string& expected) {
  auto created = CreateExclusive(folder, kUploadStagePrefix);
  if (!created) return StagedUpload{"", 0, base::Fail(created.error())};
  CreatedFile& f = *created;
  Sha256 h;
  if (!h.ok()) return DiscardStaged(f, 0, base::Error("sha256: digest unavailable"));
  int64_t bytes = 0;
  if (auto st = CopyBody(body, f, h, bytes); !st) return DiscardStaged(f, bytes, st.error());
  auto digest = h.Hex();
  if (!digest) return DiscardStaged(f, bytes, digest.error());
  if (*digest != expected) return DiscardStaged(f, bytes, errUploadSHA256Mismatch);
  if (::fchmod(f.fd.get(), base::kFileMode) != 0) return DiscardStaged(f, bytes, PathError("chmod", f.path, errno));
  if (::fsync(f.fd.get()) != 0) return DiscardStaged(f, bytes, PathError("sync", f.path, errno));
  if (int err = f.fd.close(); err != 0) {
    ::unlink(f.path.c_str());
    return StagedUpload{"", bytes, base::Fail(PathError("close", f.path, err))};
  }
  return StagedUpload{std::move(f.path), bytes, {}};
}

base::Result<CommitResult> commitVerifiedUpload(db::DB& database, const UploadRecord& rec) {
  if (rec.mediaID > 0) {
    auto row = database.GetByMediaID(rec.mediaID);
    if (!row) return base::Fail(row.error());
    if (*row) return ConfirmDuplicate(database, rec, **row);
  }
  if (!isSafeEntryName(rec.fileName)) return base::Fail(DestinationTaken(rec.fileName));
  const std::string dest = base::JoinPath(rec.folder, rec.fileName);
  if (auto placed = PlaceNewFile(rec, dest); !placed) return base::Fail(placed.error());
  auto id = database.InsertWithSHA256(rec.fileName, rec.originalName, rec.size, rec.mediaID, rec.dateAdded,
                                      rec.durationMs, rec.sha256);
  if (id) return CommitResult{*id, rec.fileName, false};
  auto removed = Remove(dest);
  (void)base::SyncDir(rec.folder);
  if (removed) return base::Fail(id.error());
  return base::Fail(base::Error(fmt::format("insert: {}; rollback file: {}", id.error(), removed.error()),
                                id.error().id()));
}

base::Result<int64_t> repairVerifiedUpload(db::DB& database, const UploadRecord& rec) {
  if (!ValidRepairTarget(rec.fileName) || rec.mediaID <= 0) return base::Fail(errRepairTargetInvalid);
  auto row = database.GetByFilename(rec.fileName);
  if (!row) return base::Fail(row.error());
  const std::string target = base::JoinPath(rec.folder, rec.fileName);
  auto hasOld = TargetIsRegularFile(target);
  if (!hasOld) return base::Fail(hasOld.error());

  std::optional<std::string> aside;
  if (*hasOld) {
    auto moved = SetAside(rec.folder, target);
    if (!moved) return base::Fail(moved.error());
    aside = std::move(*moved);
  }
  if (int err = RenameNoReplace(rec.stagedPath, target); err != 0) {
    std::vector<base::Error> errs{RenameError(rec.stagedPath, target, err)};
    if (aside) {
      if (int rerr = RenameNoReplace(*aside, target); rerr != 0) errs.push_back(RenameError(*aside, target, rerr));
    }
    (void)base::SyncDir(rec.folder);
    return base::Fail(base::Join(errs));
  }

  auto synced = base::SyncDir(rec.folder);
  base::Result<int64_t> id = synced ? WriteRepairRow(database, rec, *row) : base::Fail(synced.error());
  if (!id) {
    std::vector<base::Error> errs{id.error()};
    for (auto& e : UndoRepair(rec.folder, target, aside)) errs.push_back(std::move(e));
    return base::Fail(base::Join(errs));
  }
  if (aside) {
    if (auto st = Remove(*aside); !st) {
      base::Logf("repair: replacement committed, could not remove previous temporary copy: {}", st.error());
    }
    (void)base::SyncDir(rec.folder);
  }
  return id;
}

void removeRepairPreviews(const std::string& thumbDir, const std::string& fileName) {
  if (!isSafeEntryName(fileName)) return;
  const std::array<std::string, 4> paths = {
      base::JoinPath(thumbDir, fileName + ".thumb"),
      base::JoinPath(thumbnail::TinyDirAdjacent(thumbDir), fileName + ".thumb"),
      base::JoinPath(thumbnail::VideoProxyDirAdjacent(thumbDir), fileName),
      base::JoinPath(thumbnail::VideoTinyProxyDirAdjacent(thumbDir), fileName),
  };
  for (const auto& p : paths) {
    if (auto st = RemoveIfExists(p); !st) base::Logf("repair: remove stale preview {}: {}", p, st.error());
  }
}

base::Result<std::string> fileSHA256(const std::string& path) { return HashFile(path, {}, kCopyBufferSize); }

base::Result<std::string> fileSHA256Until(const std::string& path, const StopFn& stop) {
  return HashFile(path, stop, kStoppableBufferSize);
}

base::Result<std::string> readerSHA256Until(const Reader& reader, const StopFn& stop) {
  return HashReader(reader, stop, kStoppableBufferSize);
}

base::Status backfillResyncSHA256Until(db::DB& database, const std::string& folder, const std::string& fileName,
                                       const StopFn& stop) {
  auto stored = database.SHA256(fileName);
  if (!stored) return base::Fail(stored.error());
  if (!stored->empty()) return {};
  const std::string path = base::JoinPath(folder, fileName);
  auto hash = stop ? fileSHA256Until(path, stop) : fileSHA256(path);
  if (!hash) return base::Fail(hash.error());
  if (stop && stop()) return base::Fail(errCanceled);
  return database.SetMissingSHA256(fileName, *hash);
}

}  // namespace tolvo::app::media
