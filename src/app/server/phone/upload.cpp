// "/upload": one media file from the phone, stored only when its SHA-256 matches.
//
// The body is read once. When the hash field comes before the file part (as the phone
// sends it), the checks and locks run as soon as the file part begins, and the part streams
// straight into the staged ".tolvo-upload-*" file in the phone's folder while it is hashed.
// A client that sends its fields after the file gets the same checks in the same order, from
// a spool file beside the staged one (the only case in which the bytes are copied twice).
// Nothing is committed before the whole body has been read and found well formed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "app/core/device_records.h"
#include "app/core/device_status.h"
#include "app/core/jobs.h"
#include "app/core/views.h"
#include "app/media/resync_control.h"
#include "app/media/resync_helpers.h"
#include "app/media/upload_integrity.h"
#include "app/seams/drive.h"
#include "app/seams/faces.h"
#include "app/seams/search.h"
#include "app/server/multipart.h"
#include "app/server/phone/protocol.h"
#include "app/server/phone/routes.h"
#include "app/server/phone/upload_name.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "devicectx/devicectx.h"
#include "devices/devices.h"
#include "diag/debuglog.h"
#include "thumbnail/thumbnail.h"

namespace tolvo::app::server::phone {

namespace {

constexpr std::string_view kRepairBusyResync =
    "Repair unavailable while Camera Roll re-sync is running. Wait and try again.";
constexpr std::string_view kRepairBusyUpload =
    "Repair unavailable while desktop syncing or another upload is running. Wait and try again.";

// A multipart part's data as the upload integrity's reader. Each read fills the whole
// buffer (or ends the part): the socket hands over the body in small reads, and the
// staged file is written in the buffer's large blocks, not in those small ones.
media::Reader partReader(MultipartReader& mr) {
  return [&mr](std::span<char> buf) -> media::ReadChunk {
    size_t got = 0;
    while (got < buf.size()) {
      auto n = mr.Read(buf.data() + got, buf.size() - got);
      if (!n) return media::ReadChunk{got, false, base::Fail(n.error())};
      if (*n == 0) return media::ReadChunk{got, true, {}};
      got += *n;
    }
    return media::ReadChunk{got, false, {}};
  };
}

// Copies what body gives into fd; a read error is returned as it is, a write error as
// "write <path>: <cause>".
base::Status copyToFile(const media::Reader& body, int fd, const std::string& path) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    media::ReadChunk c = body(std::span<char>(buf.data(), buf.size()));
    for (size_t off = 0; off < c.n;) {
      ssize_t k = ::write(fd, buf.data() + off, c.n - off);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return base::Fail("write " + path + ": " + base::ErrnoText(errno));
      off += static_cast<size_t>(k);
    }
    if (!c.status) return c.status;
    if (c.eof) return {};
  }
}

// Deletes path when it is there.
void removeQuietly(const std::string& path) {
  if (!path.empty()) ::unlink(path.c_str());
}

// The spool file of a form whose hash follows its file part.
constexpr std::string_view kSpoolPrefix = ".tolvo-upload-spool-";
static_assert(kSpoolPrefix.starts_with(media::kUploadStagePrefix));

std::chrono::system_clock::time_point modified(const struct stat& st) {
  auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

int64_t unixNanosNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// One upload request from the method test on. Its destructor is the request's clean-up, in
// this order: the staged file goes, the upload lock and then the repair lock are released,
// the spool file goes, the phone's folder size is marked dirty and the upload stops counting
// as in flight.
class PhoneRoutes::Upload {
 public:
  Upload(PhoneRoutes& routes, ResponseWriter& w, Request& r, std::string id, std::shared_ptr<devicectx::Ctx> ctx)
      : routes_(routes), deps_(routes.deps_), w_(w), r_(r), id_(std::move(id)), ctx_(std::move(ctx)) {
    deps_.uploads.begin();
  }
  ~Upload() {
    removeQuietly(staged_.path);
    if (uploadLock_.owns_lock()) uploadLock_.unlock();
    if (repairLock_.owns_lock()) repairLock_.unlock();
    removeQuietly(spoolPath_);
    deps_.sizes.invalidateStorageSize(id_);
    deps_.uploads.end();
  }
  Upload(const Upload&) = delete;
  Upload& operator=(const Upload&) = delete;

  void Run();

 private:
  // ---- Reading the form
  bool readForm();
  bool onFilePart(const MultipartPart& part, MultipartReader& reader);
  bool spool(MultipartReader& reader);
  bool bodyFailed(const base::Error& err);
  void failParse(const base::Error& err);
  std::string value(std::string_view name) const;

  // ---- Before the bytes are kept
  bool prepare();
  bool checkHash();
  bool takeLocks();
  bool stageFrom(const media::Reader& body);
  bool stageFromSpool();

  // ---- Keeping them
  void commit();
  bool findRepairTarget(std::string& target);
  bool makePreviews(const std::string& name);
  void afterStore(bool thumbMade);
  void answerDuplicate();
  void answerStored();

  PhoneRoutes& routes_;
  const PhoneRouteDeps& deps_;
  ResponseWriter& w_;
  Request& r_;
  const std::string id_;
  const std::shared_ptr<devicectx::Ctx> ctx_;

  MultipartForm form_;
  bool haveFile_ = false;
  bool prepared_ = false;  // the checks, locks and name were done when the file part began
  std::string phoneName_;  // the phone's file name as kept
  std::string spoolPath_;
  std::string hash_;
  bool repairMode_ = false;
  std::string storedName_;
  media::StagedUpload staged_;
  std::unique_lock<std::mutex> uploadLock_;
  std::unique_lock<std::shared_mutex> repairLock_;

  // What the commit gave.
  int64_t rowId_ = 0;
  std::string name_;
  bool repaired_ = false;  // the file replaced a stored one
};

void PhoneRoutes::handleUpload(ResponseWriter& w, Request& r) {
  const std::string id = getDeviceId(r);
  if (id.empty()) {
    base::Logf("[Tolvo upload ERROR] 400 {} from={} ct={}", kDeviceIdRequired, r.remoteAddr(),
               base::Quote(r.Header("Content-Type")));
    tolvo::diag::addDebugLog("upload: 400 {} (no device header or ?device=)", kDeviceIdRequired);
    tolvo::diag::addActionLog("POST /upload rejected: no X-Tolvo-Device-Id and no device query param");
    return Error(w, kDeviceIdRequired, 400);
  }
  if (respondIfDropped(w, deps_.devices, id)) return;
  const std::string name = r.Header(kDeviceNameHeader);
  deps_.devices.RegisterOrTouch(id, name);
  deps_.records.setClientDevice(id, name);
  deps_.status.ReportClientActivity(id);
  std::shared_ptr<devicectx::Ctx> ctx;
  if (deps_.deviceMgr) {
    if (auto got = deps_.deviceMgr->Get(id)) ctx = *got;
  }
  if (!ctx) return Error(w, "device not available", 500);

  tolvo::diag::addDebugLog("HTTP: POST /upload (from {}, device {})", r.remoteAddr(), id);
  tolvo::diag::addActionLog("Got HTTP POST /upload from {} (handleUpload) → Action: parsing multipart, saving file...",
                     r.remoteAddr());
  base::Logf("Upload request from {} (method={})", r.remoteAddr(), r.method());
  if (r.method() != "POST") return MethodNotAllowed(w);

  Upload upload(*this, w, r, id, std::move(ctx));
  upload.Run();
}

void PhoneRoutes::sweepStaleStaging(const devicectx::Ctx& ctx) {
  {
    std::lock_guard lock(sweptMu_);
    if (!swept_.insert(ctx.Path).second) return;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(ctx.Path, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!base::HasPrefix(name, media::kUploadStagePrefix)) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // With the upload lock held no staged file of this run exists, but spool files are
    // written outside the lock: only those clearly older than this run are taken.
    if (base::HasPrefix(name, kSpoolPrefix) && modified(st) >= startedAt_ - std::chrono::seconds(2)) continue;
    if (::unlink(it->path().c_str()) == 0) base::Logf("upload: removed stale staged upload {}", it->path().string());
  }
}

// ---- The steps

void PhoneRoutes::Upload::Run() {
  if (!readForm()) return;
  if (!haveFile_) {
    const std::string err = "http: no such file";
    base::Logf("[Tolvo upload ERROR] 400 FormFile(file) device={} from={} ct={} err={}", id_, r_.remoteAddr(),
               base::Quote(r_.Header("Content-Type")), err);
    tolvo::diag::addDebugLog("upload: 400 no multipart part \"file\": {} (ct={})", err, r_.Header("Content-Type"));
    tolvo::diag::addActionLog("POST /upload failed: no file part — {}", err);
    return Error(w_, "No file in request: " + err, 400);
  }
  if (!prepared_ && (!prepare() || !stageFromSpool())) return;
  // Repair fields that came only after the file part: the repair's locks are tried now.
  if (!repairMode_ && (!value("repair_filename").empty() || value("repair") == "true")) {
    repairMode_ = true;
    if (!takeLocks()) return;
  }
  if (r_.context().Done()) return;  // the client is gone: nothing is committed, no answer
  commit();
}

std::string PhoneRoutes::Upload::value(std::string_view name) const {
  if (r_.HasQuery(name)) return r_.Query(name);
  return form_.Value(name);
}

bool PhoneRoutes::Upload::readForm() {
  auto reader = MultipartReader::ForRequest(r_);
  if (!reader) {
    failParse(reader.error());
    return false;
  }
  for (;;) {
    auto part = reader->NextPart();
    if (!part) return bodyFailed(part.error());
    if (!*part) return true;
    const MultipartPart& p = **part;
    if (p.formName.empty()) continue;
    if (p.isFile()) {
      if (p.formName != "file" || haveFile_) continue;  // only the first "file" part counts
      if (!onFilePart(p, *reader)) return false;
      continue;
    }
    auto v = reader->ReadValue();
    if (!v) return bodyFailed(v.error());
    form_.Add(p.formName, std::move(*v));
  }
}

bool PhoneRoutes::Upload::onFilePart(const MultipartPart& part, MultipartReader& reader) {
  haveFile_ = true;
  phoneName_ = cleanPhoneFileName(part.fileName);
  if (!r_.HasQuery("sha256") && !form_.Has("sha256")) return spool(reader);
  prepared_ = true;
  if (!prepare()) return false;
  return stageFrom(partReader(reader));
}

// A body that failed while it was read: the client went away (no answer), or its form is
// broken (400).
bool PhoneRoutes::Upload::bodyFailed(const base::Error& err) {
  if (err.Is(errBodyRead) || r_.context().Done()) return false;
  failParse(err);
  return false;
}

void PhoneRoutes::Upload::failParse(const base::Error& err) {
  const std::string ct = r_.Header("Content-Type");
  base::Logf("[Tolvo upload ERROR] 400 ParseMultipartForm device={} from={} ct={} contentLength={} err={}", id_,
             r_.remoteAddr(), base::Quote(ct), r_.contentLength(), err);
  tolvo::diag::addDebugLog("upload: 400 ParseMultipartForm: {} (ct={} len={})", err, ct, r_.contentLength());
  tolvo::diag::addActionLog("POST /upload failed: multipart parse — {}", err);
  Error(w_, "Failed to parse form: " + err.message(), 400);
}

// The file part of a form whose hash comes later: kept in a spool file in the phone's
// folder (never a RAM-backed temporary folder) until the whole form is known. A spool file
// that cannot be written fails the form, as the form's own temporary files would.
bool PhoneRoutes::Upload::spool(MultipartReader& reader) {
  std::string tmpl = base::JoinPath(ctx_->Path, std::string(kSpoolPrefix) + "XXXXXX");
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    failParse(base::Error("open " + tmpl + ": " + base::ErrnoText(errno)));
    return false;
  }
  spoolPath_ = tmpl;
  base::Status written = copyToFile(partReader(reader), fd, spoolPath_);
  ::close(fd);
  if (!written) return bodyFailed(written.error());
  return true;
}

// Steps before any byte is kept: the hash, the repair mode, the locks and the stored name.
bool PhoneRoutes::Upload::prepare() {
  if (!checkHash()) return false;
  repairMode_ = !value("repair_filename").empty() || value("repair") == "true";
  if (!takeLocks()) return false;
  routes_.sweepStaleStaging(*ctx_);
  storedName_ = storedUploadName(phoneName_, unixNanosNow());
  return true;
}

bool PhoneRoutes::Upload::checkHash() {
  auto hash = media::normalizeUploadSHA256(value("sha256"));
  if (!hash) {
    tolvo::diag::addActionLog("POST /upload rejected: {}", hash.error());
    Error(w_, hash.error().message(), 400);
    return false;
  }
  hash_ = std::move(*hash);
  return true;
}

// A normal upload waits for the phone's upload lock; a repair never waits: it needs the
// write side of the repair lock (a re-sync of the Camera Roll holds its read side), no
// re-sync running, and the upload lock at once.
bool PhoneRoutes::Upload::takeLocks() {
  if (!repairMode_) {
    uploadLock_ = std::unique_lock(ctx_->UploadMu);
    return true;
  }
  repairLock_ = std::unique_lock(ctx_->RepairMu, std::try_to_lock);
  if (!repairLock_.owns_lock()) {
    Error(w_, kRepairBusyResync, 409);
    return false;
  }
  const bool resyncRunning = deps_.resync.running();
  if (!uploadLock_.owns_lock()) uploadLock_ = std::unique_lock(ctx_->UploadMu, std::try_to_lock);
  if (resyncRunning || !uploadLock_.owns_lock()) {
    Error(w_, kRepairBusyUpload, 409);
    return false;
  }
  return true;
}

bool PhoneRoutes::Upload::stageFrom(const media::Reader& body) {
  staged_ = media::stageVerifiedUpload(ctx_->Path, body, hash_);
  if (staged_.status) return true;
  const base::Error& err = staged_.status.error();
  if (err.Is(errBodyRead) || err.Is(errBadRequestBody) || r_.context().Done()) return bodyFailed(err);
  tolvo::diag::addDebugLog("upload: verification failed {}: {}", phoneName_, err);
  tolvo::diag::addActionLog("POST /upload failed verification: {} — {}", phoneName_, err);
  Error(w_, "Upload not committed: " + err.message(), err.Is(media::errUploadSHA256Mismatch) ? 422 : 500);
  return false;
}

bool PhoneRoutes::Upload::stageFromSpool() {
  int fd = ::open(spoolPath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error(w_, "Upload not committed: open " + spoolPath_ + ": " + base::ErrnoText(errno), 500);
    return false;
  }
  bool ok = stageFrom(media::FdReader(fd, spoolPath_));
  ::close(fd);
  return ok;
}

// ---- Commit, previews, status and answer

bool PhoneRoutes::Upload::findRepairTarget(std::string& target) {
  target = value("repair_filename");
  const int64_t mediaId = leadingIntOrZero(value("media_id"));
  if (!repairMode_ || !target.empty() || mediaId <= 0) return true;
  auto row = ctx_->DB->GetByMediaID(mediaId);
  if (!row) {
    Error(w_, "Could not find repair target", 500);
    return false;
  }
  if (*row) target = (*row)->Filename;
  return true;
}

void PhoneRoutes::Upload::commit() {
  std::string target;
  if (!findRepairTarget(target)) return;
  media::UploadRecord rec;
  rec.folder = ctx_->Path;
  rec.stagedPath = staged_.path;
  rec.originalName = phoneName_;
  rec.size = staged_.bytes;
  rec.mediaID = leadingIntOrZero(value("media_id"));
  rec.dateAdded = leadingIntOrZero(value("original_date_added"));
  rec.durationMs = leadingIntOrZero(value("duration_ms"));
  rec.sha256 = hash_;

  base::Status outcome;
  bool duplicate = false;
  if (!target.empty()) {
    rec.fileName = target;
    auto id = media::repairVerifiedUpload(*ctx_->DB, rec);
    if (id) {
      rowId_ = *id, name_ = target, repaired_ = true;
    } else {
      outcome = base::Fail(id.error());
    }
  } else {
    rec.fileName = storedName_;
    auto res = media::commitVerifiedUpload(*ctx_->DB, rec);
    if (res) {
      rowId_ = res->id, name_ = res->fileName, duplicate = res->duplicate;
    } else {
      outcome = base::Fail(res.error());
    }
  }
  if (!outcome) {
    const base::Error& err = outcome.error();
    tolvo::diag::addDebugLog("upload: commit failed {}: {}", phoneName_, err);
    tolvo::diag::addActionLog("POST /upload not committed: {} — {}", phoneName_, err);
    int code = err.Is(media::errExistingBackupMismatch) || err.Is(media::errRepairTargetInvalid) ? 409 : 500;
    Error(w_, "Upload not committed: " + err.message(), code);
    return;
  }
  if (duplicate) {
    answerDuplicate();
    return;
  }
  if (repaired_) {
    media::removeRepairPreviews(ctx_->ThumbDir, name_);
    media::cleanupRemovedDerivedIndexes(routes_.deps_.settings, id_, std::string(media::kDefaultAlbum), ctx_->Path,
                                        {name_});
  }
  afterStore(makePreviews(name_));
  answerStored();
}

// The previews of the stored file, made before the answer; true when its thumbnail was made.
bool PhoneRoutes::Upload::makePreviews(const std::string& name) {
  const std::string path = base::JoinPath(ctx_->Path, name);
  const std::string& thumbDir = ctx_->ThumbDir;
  const std::string tinyDir = thumbnail::TinyDirAdjacent(thumbDir);
  if (base::isVideo(base::Ext(name))) {
    const ffmpeg::Tools& tools = routes_.deps_.tools;
    auto thumb = thumbnail::GenerateVideo(tools, path, thumbDir);
    if (!thumb) {
      base::Logf("Video thumbnail failed for {}: {}", name, thumb.error());
      tolvo::diag::addDebugLog("upload: video thumbnail failed {}: {}", name, thumb.error());
    } else if (auto tiny = thumbnail::GenerateTinyFromExistingThumb(*thumb, tinyDir); !tiny) {
      base::Logf("upload: micro thumbnail failed {}: {}", name, tiny.error());
    }
    if (auto p = thumbnail::GenerateVideoProxy(tools, path, thumbnail::VideoProxyDirAdjacent(thumbDir)); !p) {
      base::Logf("upload: video proxy failed {}: {}", name, p.error());
      tolvo::diag::addDebugLog("upload: video proxy failed {}: {}", name, p.error());
    }
    if (auto p = thumbnail::GenerateVideoTinyProxy(tools, path, thumbnail::VideoTinyProxyDirAdjacent(thumbDir));
        !p) {
      base::Logf("upload: video tinyproxy failed {}: {}", name, p.error());
      tolvo::diag::addDebugLog("upload: video tinyproxy failed {}: {}", name, p.error());
    }
    return thumb.has_value();
  }
  auto thumb = thumbnail::Generate(path, thumbDir);
  if (!thumb) {
    base::Logf("Thumbnail failed for {}: {}", name, thumb.error());
    tolvo::diag::addDebugLog("upload: image thumbnail failed {}: {}", name, thumb.error());
    return false;
  }
  if (auto tiny = thumbnail::GenerateTinyFromExistingThumb(*thumb, tinyDir); !tiny) {
    base::Logf("upload: micro thumbnail failed {}: {}", name, tiny.error());
  }
  return true;
}

// Status, monitor, Drive and the indexes, all still under the upload lock.
void PhoneRoutes::Upload::afterStore(bool thumbMade) {
  if (int64_t total = parseTotalCount(r_); total >= 0) deps_.status.SetTotalCount(id_, total);
  if (repaired_) {
    deps_.status.SetStatus(id_, "File repaired!");
    deps_.ui.EmitUIRefresh();
    tolvo::diag::addActionLog("POST /upload repaired {} (SHA-256 verified)", name_);
  } else {
    deps_.status.FileReceived(id_, phoneName_, thumbMade ? name_ : std::string());
  }
  deps_.status.AddToMonitor(id_, r_.Header(kDeviceNameHeader), name_, false, "");
  if (repairMode_) seams::drive()->RemoveThumbnailFromDrive(id_, name_);
  if (thumbMade) {
    if (seams::drive()->AddThumbnailToDrive(id_, name_)) deps_.status.MonitorSetDriveUploaded(id_, name_);
    seams::search()->IndexUploadedCameraRollVector(id_, name_, rowId_);
    seams::faces()->IndexUploadedCameraRollFace(id_, name_);
  }
  base::Logf("Received: {}", phoneName_);
  tolvo::diag::addActionLog(
      "Got HTTP POST /upload from {} (handleUpload) → Action: saved file {}, inserted DB, notified UI, returned OK",
      r_.remoteAddr(), phoneName_);
}

void PhoneRoutes::Upload::answerDuplicate() {
  WriteJSON(w_, base::Json{{"duplicate", true}, {"filename", name_}, {"id", rowId_}, {"ok", true}, {"sha256", hash_}});
}

void PhoneRoutes::Upload::answerStored() {
  WriteJSON(w_, base::Json{
                    {"filename", name_}, {"id", rowId_}, {"ok", true}, {"repaired", repairMode_}, {"sha256", hash_}});
}

}  // namespace tolvo::app::server::phone
