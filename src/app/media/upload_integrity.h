// Upload integrity: the contract between the upload route and the disk. A body is staged in
// the target folder while it is hashed, stored under its final name only when its SHA-256
// matches the declared one, never stored twice or over another file, and a damaged backup is
// replaced in place with a full rollback. Also the SHA-256 helpers of the re-sync.
//
// No function here keeps state or takes a lock; the media database serialises its own
// writes. Callers hold the phone's UploadMu around stage + commit, and RepairMu exclusively
// plus UploadMu around stage + repair. The hash functions may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"

namespace tolvo::app::media {

// Prefix of a staged upload in its target folder; never a media name.
inline constexpr std::string_view kUploadStagePrefix = ".tolvo-upload-";
// Prefix of a repaired file's predecessor while the repair is not yet committed.
inline constexpr std::string_view kRepairAsidePrefix = ".tolvo-repair-";

// "upload SHA-256 mismatch": the body's digest is not the declared one (route: 422).
extern const base::ErrorId errUploadSHA256Mismatch;
// "existing backup does not match upload; repair required" (route: 409).
extern const base::ErrorId errExistingBackupMismatch;
// "repair target must be a media filename in this device's Camera Roll" (route: 409).
extern const base::ErrorId errRepairTargetInvalid;
// What a stoppable hash returns when its stop function asks to stop ("context canceled").
inline const base::ErrorId& errCanceled = base::kErrCanceled;

// A stop function: true asks a long hash to give up. An empty function never stops.
using StopFn = std::function<bool()>;

// One read of a body: n bytes were placed in the buffer, then either more may follow, or
// the input ended (eof), or it failed (status). Bytes delivered with an error still count.
struct ReadChunk {
  size_t n = 0;
  bool eof = false;
  base::Status status;  // ok unless the read failed
};
// A body reader: fills at most buf.size() bytes. Used by one thread.
using Reader = std::function<ReadChunk(std::span<char> buf)>;

// A reader over an open descriptor (not owned); errors read "read <name>: <cause>".
Reader FdReader(int fd, std::string name);

// The outcome of staging: the staged path and the bytes written. On failure status holds
// the error, path is empty, bytes is what had been written, and no staged file remains.
struct StagedUpload {
  std::string path;
  int64_t bytes = 0;
  base::Status status;
};

// What commit and repair store: every field comes from the caller.
struct UploadRecord {
  std::string folder;        // the phone's device folder (its Camera Roll)
  std::string stagedPath;    // from stageVerifiedUpload
  std::string fileName;      // new stored name (commit) or repair target
  std::string originalName;  // the phone's name for the file
  int64_t size = 0;          // staged byte count
  int64_t mediaID = 0;       // 0 or less: the phone sent none
  int64_t dateAdded = 0;     // Unix seconds on the phone, 0 when not sent
  int64_t durationMs = 0;    // 0 for photos
  std::string sha256;        // normalised hash text
};

// The outcome of a commit: the row and stored name; duplicate when the media id was
// already backed up with these bytes (nothing was stored then).
struct CommitResult {
  int64_t id = 0;
  std::string fileName;
  bool duplicate = false;
};

// The declared hash lower-cased when it is exactly 64 hex digits, else the error
// "a 64-character sha256 checksum is required; update the mobile app if needed".
base::Result<std::string> normalizeUploadSHA256(std::string_view declared);

// Copies the body once into a new exclusive ".tolvo-upload-*" file in folder while hashing
// it; keeps it (flushed, closed, mode 0644) only when the digest equals expected.
StagedUpload stageVerifiedUpload(const std::string& folder, const Reader& body, const std::string& expected);

// Stores a staged upload: a known media id with the same bytes is a duplicate (the staged
// file stays for the caller); otherwise the staged file becomes folder/fileName (never over
// an existing entry) and gets its row. A failed insert removes the file again.
base::Result<CommitResult> commitVerifiedUpload(db::DB& database, const UploadRecord& rec);

// Replaces the Camera Roll file rec.fileName with the staged upload and rewrites (or makes)
// its row; any failure puts the old file back and leaves the row as it was. Returns the row id.
base::Result<int64_t> repairVerifiedUpload(db::DB& database, const UploadRecord& rec);

// Deletes the thumbnail, micro thumbnail and both proxies of fileName; failures are logged.
void removeRepairPreviews(const std::string& thumbDir, const std::string& fileName);

// The file's SHA-256 as 64 lower-case hex digits.
base::Result<std::string> fileSHA256(const std::string& path);
// fileSHA256 that polls stop before every 256 KiB block; errCanceled when it says stop.
base::Result<std::string> fileSHA256Until(const std::string& path, const StopFn& stop);
// The reader's SHA-256, polling stop before every 256 KiB read and once at the end.
base::Result<std::string> readerSHA256Until(const Reader& reader, const StopFn& stop);
// Hashes folder/fileName and records it when its row has no hash yet; a row that has one
// reads no file. errCanceled when stop says stop (nothing is written then).
base::Status backfillResyncSHA256Until(db::DB& database, const std::string& folder, const std::string& fileName,
                                       const StopFn& stop);

}  // namespace tolvo::app::media
