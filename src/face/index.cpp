/*
 * Builds an album's face index in three phases: worker tasks index the media files, then all
 * stored faces are re-clustered, then the folder of unique crops is rebuilt. For a file, a worker
 * finds a still image, decodes it once, detects faces, and per face saves a crop, computes an
 * embedding and inserts a row. The workers share one FaceDB, the engine, a Run with the crop name
 * claims and progress count, and a Slots that bounds them. Clustering waits until the last worker
 * has finished. Files marked as indexed are passed over by the next run; those without a usable
 * image or a stored face stay unmarked.
 */
#include "face/index.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/media.h"
#include "base/paths.h"
#include "base/strings.h"
#include "crashlog/crashlog.h"
#include "face/cluster.h"
#include "face/crop.h"
#include "face/facedb.h"
#include "face/paths.h"
#include "imaging/codec.h"

namespace tolvo::face {
namespace {

namespace fs = std::filesystem;

// The last element of a name, with "/" and "\" both separating.
std::string lastElement(std::string_view name) {
  const size_t slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Walks folder depth first, each folder's entries in lexical order, and calls visit with the
// relative path and the last element of every regular file until visit answers true.
// Unreadable entries and subfolders whose names begin with "." are skipped; links to folders
// are not entered.
bool walkFiles(const fs::path& root, const fs::path& rel,
               const std::function<bool(const std::string& rel, const std::string& name)>& visit) {
  std::error_code ec;
  fs::directory_iterator it(root / rel, ec);
  if (ec) return false;
  std::vector<fs::directory_entry> entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // A directory iterator gives no fixed order, so sorting is what makes the listing, and the first
  // match of a search, repeatable.
  std::sort(entries.begin(), entries.end(), [](const fs::directory_entry& a, const fs::directory_entry& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  for (const fs::directory_entry& e : entries) {
    const std::string name = e.path().filename().native();
    const fs::path childRel = rel.empty() ? fs::path(name) : rel / name;
    std::error_code sec;
    // symlink_status does not follow links, so a link to a folder is no directory here and fails
    // the regular file test below, which does follow links. A link to a regular file is therefore
    // visited.
    const fs::file_status st = e.symlink_status(sec);
    if (sec) continue;
    if (fs::is_directory(st)) {
      if (name.starts_with(".")) continue;  // crop folders, previews and other hidden folders
      // A true from visit passes up through every level of the recursion, which ends the whole
      // walk.
      if (walkFiles(root, childRel, visit)) return true;
      continue;
    }
    if (!e.is_regular_file(sec) || sec) continue;
    if (visit(childRel.native(), name)) return true;
  }
  return false;
}

// Turns the corner pair of Rect into origin and size: {10, 20, 110, 170} is stored as X 10, Y 20,
// W 100, H 150. The image size goes along because the box is in pixels of that image. A score of 0
// is left out.
std::string boxJSON(const FaceDetection& det, const imaging::Image& img) {
  base::OrderedJson box;
  box["X"] = det.Rect[0];
  box["Y"] = det.Rect[1];
  box["W"] = det.Rect[2] - det.Rect[0];
  box["H"] = det.Rect[3] - det.Rect[1];
  box["ImgW"] = img.width;
  box["ImgH"] = img.height;
  if (det.Score != 0) box["detScore"] = static_cast<double>(det.Score);
  return base::Marshal(box);
}

// What the workers of one run share.
class Run {
 public:
  Run(FaceDB& db, IndexEngine& engine, std::string sourceDir, std::string thumbDir, std::string allDir, bool maySearch,
      int64_t total, const std::function<void(int64_t, int64_t)>& progress)
      : db_(db),
        engine_(engine),
        sourceDir_(std::move(sourceDir)),
        thumbDir_(std::move(thumbDir)),
        allDir_(std::move(allDir)),
        maySearch_(maySearch),
        total_(total),
        progress_(progress) {}

  // The per-file steps for one name; returns when the file is finished.
  void indexFile(const std::string& name);
  // Counts the file as finished and reports progress.
  void finished() {
    // The callback runs under the lock, so calls come one at a time with a count that rises by
    // one; a slow callback holds up the other workers as they finish.
    std::lock_guard lock(progressMu_);
    ++finished_;
    if (progress_) progress_(finished_, total_);
  }

  std::atomic<int64_t> videoNoThumb{0};
  std::atomic<int64_t> noImage{0};
  std::atomic<int64_t> noFaces{0};

 private:
  // The source name whose crop names the file's faces get: the file's own name, or, when its
  // plain crop names belong to another source (stored, or claimed by another worker of this
  // run), the name with its extension carried into the crop names ("IMG_1_mp4_face_0.jpg").
  std::string cropSourceName(const std::string& name, size_t faces);
  // Claims the crop stem of cropName for name unless another source has it.
  bool claimLocked(const std::string& cropName, const std::string& name, size_t faces);

  FaceDB& db_;
  IndexEngine& engine_;
  const std::string sourceDir_;
  const std::string thumbDir_;
  const std::string allDir_;
  const bool maySearch_;
  const int64_t total_;
  // A reference to the caller's function, which must outlive the run; the same holds for db_ and
  // engine_.
  const std::function<void(int64_t, int64_t)>& progress_;

  std::mutex progressMu_;  // finished_ and the progress calls
  int64_t finished_ = 0;

  std::mutex claimMu_;                         // claims_
  // Entries stay for the whole run, so a stem keeps its first owner even before a face row of that
  // owner is stored.
  std::map<std::string, std::string> claims_;  // crop stem -> the source that uses it in this run
};

std::string cropStem(const std::string& cropName) {
  const std::string n = lastElement(cropName);
  const size_t dot = n.rfind('.');
  return dot == std::string::npos ? n : n.substr(0, dot);
}

// The caller holds claimMu_, which makes lookup and claim one step. A stem claimed in this run is
// answered from the map; otherwise the database is asked for the owner of each crop name the file
// would need. A failed lookup does not block the claim, as indexFile asks again before each write.
bool Run::claimLocked(const std::string& cropName, const std::string& name, size_t faces) {
  const std::string stem = cropStem(cropName);
  if (auto it = claims_.find(stem); it != claims_.end()) return it->second == name;
  for (size_t i = 0; i < faces; ++i) {
    auto owner = db_.SourceOfThumb("all/" + FaceThumbName(cropName, static_cast<int>(i)));
    if (owner && !owner->empty() && *owner != name) return false;
  }
  claims_.emplace(stem, name);
  return true;
}

// With IMG_1.jpg and IMG_1.mp4 in one run, both have the stem "IMG_1" and the first worker here
// gets it. If that is the photo, the video gets "IMG_1_mp4.mp4", whose stem is "IMG_1_mp4". The
// name needs an extension, since substr(1) throws on an empty string.
std::string Run::cropSourceName(const std::string& name, size_t faces) {
  std::lock_guard lock(claimMu_);
  if (claimLocked(name, name, faces)) return name;
  const std::string ext = mediaExt(name);
  const std::string carried = cropStem(name) + "_" + ext.substr(1) + ext;
  claimLocked(carried, name, faces);  // a clash here too is met by the check before each write
  return carried;
}

void Run::indexFile(const std::string& name) {
  // Every way out counts the file as finished, except an exception, which leaves it uncounted.
  struct Finish {
    Run* run;
    // Compared again in the destructor: a higher count there means the scope is being left by an
    // exception.
    int exceptions = std::uncaught_exceptions();
    ~Finish() {
      if (std::uncaught_exceptions() == exceptions) run->finished();
    }
  };
  Finish finish{this};

  auto has = db_.HasIndexedSourceFilename(name);
  // A failed lookup skips the file too; it stays unmarked, so a later run can take it up.
  if (!has || *has) return;

  const std::string ext = base::ToLowerASCII(mediaExt(name));
  auto image = resolveIndexImagePath(sourceDir_, thumbDir_, name, maySearch_);
  if (!image) {
    if (isVideoExt(ext)) {
      ++videoNoThumb;
      base::Logf("face index: skip video {}: {} ({})", name, image.error(), base::JoinPath(thumbDir_, name + ".thumb"));
    } else {
      ++noImage;
      base::Logf("face index: skip {}: {}", name, image.error());
    }
    // No mark is set, so the file is tried again once its image or thumbnail exists.
    return;
  }

  // One decode serves detection, the crops and the embeddings. A file that cannot be read or
  // decoded fails its detection, as the engine's own decode would, and is marked the same way.
  auto decoded = imaging::DecodeFile(*image);
  base::Result<std::vector<FaceDetection>> dets =
      decoded ? engine_.DetectFacesInImage(*image, decoded->image)
              : base::Result<std::vector<FaceDetection>>(base::Fail(decoded.error()));
  if (!dets) base::Logf("face index: detect {} ({}): {}", name, *image, dets.error());
  if (!dets || dets->empty()) {
    ++noFaces;
    // The mark keeps later runs from decoding and searching this file again.
    if (auto st = db_.MarkSourceIndexed(name); !st)
      base::Logf("face index: mark no-face source {}: {}", name, st.error());
    return;
  }
  const imaging::Image& img = decoded->image;

  const std::string cropName = cropSourceName(name, dets->size());
  const std::string facesDir = base::DirName(allDir_);
  int stored = 0;
  for (size_t idx = 0; idx < dets->size(); ++idx) {
    const FaceDetection& det = (*dets)[idx];
    const int i = static_cast<int>(idx);
    const std::string rel = "all/" + FaceThumbName(cropName, i);
    // This must come before SaveFaceThumb: the uniqueness error of Insert would come only after
    // another source's crop file had been overwritten. A failed lookup also skips the face.
    if (auto owner = db_.SourceOfThumb(rel); !owner || (!owner->empty() && *owner != name)) {
      base::Logf("face index: save thumb {} face {}: {}", name, i,
                 owner ? "crop name " + rel + " belongs to " + *owner : owner.error().message());
      continue;
    }
    auto thumb =
        SaveFaceThumb(img, Point{det.Rect[0], det.Rect[1]}, Point{det.Rect[2], det.Rect[3]}, allDir_, i, cropName);
    if (!thumb) {
      base::Logf("face index: save thumb {} face {}: {}", name, i, thumb.error());
      continue;
    }
    const std::string thumbRel = "all/" + *thumb;
    auto removeCrop = [&] {
      if (std::string p = ResolveThumbPath(facesDir, thumbRel); !p.empty()) std::remove(p.c_str());
    };
    auto emb = engine_.EmbedFace(img, det);
    if (!emb) {
      base::Logf("face index: embed {} face {}: {}", name, i, emb.error());
      removeCrop();
      continue;
    }
    auto id = db_.Insert(name, thumbRel, *emb, i, boxJSON(det, img));
    if (!id) {
      base::Logf("face index: insert {}: {}", thumbRel, id.error());
      // The crop is kept here: when the insert fails because this source already stored that name,
      // the existing row still refers to the file.
      continue;
    }
    if (*id == 0) {  // a zero embedding: nothing was stored, so the crop has no face row
      removeCrop();
      continue;
    }
    ++stored;
  }

  if (stored == 0) {
    ++noFaces;
    // Faces were detected but none was stored, so the file stays unmarked.
    return;
  }
  if (isVideoExt(ext)) base::Logf("face index: video {} → {} face(s) from {}", name, stored, *image);
  if (auto st = db_.MarkSourceIndexed(name); !st)
    base::Logf("face index: mark indexed source {}: {}", name, st.error());
}

// The worker slots of a run: as many as workers, each taken before its task starts and given
// back as the task's last step, also when it throws.
class Slots {
 public:
  // free_ + started_ stays equal to n, as take and give move one unit between them under the lock.
  explicit Slots(int n) : free_(n) {}
  void take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
    ++started_;
  }
  void give() {
    std::lock_guard lock(mu_);
    ++free_;
    --started_;
    // Notifying under the lock matters: otherwise waitAll could see zero and return, and the Slots
    // could be destroyed before this call reached cv_. Both waits share cv_, hence notify_all.
    cv_.notify_all();
  }
  // Waits until every started task has given its slot back.
  void waitAll() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
  int started_ = 0;
};

}  // namespace

// The extension with its dot and in its own case: "a.b.MP4" gives ".MP4". A dot in a folder name
// does not count, so "dir.x/file" gives "".
std::string mediaExt(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  if (name.find_first_of("/\\", dot) != std::string_view::npos) return "";
  return std::string(name.substr(dot));
}

// Expects a lower-case extension with its dot; ".MP4" is not matched.
bool isVideoExt(std::string_view ext) {
  return ext == ".mp4" || ext == ".mov" || ext == ".avi" || ext == ".mkv" || ext == ".webm";
}

std::vector<std::string> collectMediaFilesFromSource(const std::string& folder) {
  std::vector<std::string> out;
  walkFiles(folder, {}, [&](const std::string& rel, const std::string& name) {
    if (base::isMediaExt(base::ToLowerASCII(mediaExt(name)))) out.push_back(rel);
    return false;
  });
  return out;
}

// An empty names list stands for the whole source folder. Both branches return last elements only,
// so "2024/x.jpg" becomes "x.jpg", and repeated names are kept.
std::vector<std::string> normalizeMediaFilenames(const std::string& sourceDir, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  if (names.empty()) {
    for (const std::string& rel : collectMediaFilesFromSource(sourceDir)) out.push_back(lastElement(rel));
    return out;
  }
  for (const std::string& raw : names) {
    const std::string n = base::TrimSpace(raw);
    if (!base::isMediaExt(base::ToLowerASCII(mediaExt(n)))) continue;
    std::string last = lastElement(n);
    if (last.empty()) continue;
    out.push_back(std::move(last));
  }
  return out;
}

// A video is indexed from its thumbnail alone: "clip.mp4" needs "clip.mp4.thumb" in thumbDir. A
// photo is looked for directly in sourceDir first. With maySearch, the first file in the tree
// whose name matches in any letter case comes next, then the thumbnail. The search finds photos in
// subfolders, whose folder part normalizeMediaFilenames has dropped.
base::Result<std::string> resolveIndexImagePath(const std::string& sourceDir, const std::string& thumbDir,
                                                const std::string& name, bool maySearch) {
  const std::string rawExt = mediaExt(name);
  const std::string ext = base::ToLowerASCII(rawExt);
  const std::string thumb = base::JoinPath(thumbDir, name + ".thumb");
  if (isVideoExt(ext)) {
    if (isRegularFile(thumb)) return thumb;
    return base::Fail("video thumbnail missing (run resync first)");
  }
  if (base::isPhotoExt(ext)) {
    const std::string direct = base::JoinPath(sourceDir, name);
    if (isRegularFile(direct)) return direct;
    if (maySearch) {
      std::string found;
      walkFiles(sourceDir, {}, [&](const std::string& rel, const std::string& last) {
        if (!base::EqualFold(last, name)) return false;
        found = base::JoinPath(sourceDir, rel);
        return true;
      });
      if (!found.empty()) return found;
      if (isRegularFile(thumb)) return thumb;
    }
    return base::Fail("source image not found");
  }
  return base::Fail("unsupported media extension " + base::Quote(rawExt));
}

base::Status ClearFaceIndex(const std::string& albumDir, const std::string& modelID) {
  std::error_code ec;
  fs::remove_all(FacesDirPath(albumDir, modelID), ec);  // a crop folder left behind is rebuilt by the next run
  const std::string db = DBPath(albumDir, modelID);
  // A database that does not exist counts as cleared.
  if (::unlink(db.c_str()) != 0 && errno != ENOENT) return base::Fail(base::PathError("remove", db, errno));
  return {};
}

base::Status IndexAlbum(const std::string& sourceDir, const std::string& albumDir, std::string thumbDir,
                        const std::vector<std::string>& names, const std::shared_ptr<IndexEngine>& engine,
                        const IndexCallbacks& callbacks, int workers) {
  if (!engine) return base::Fail("face index: engine is nil");
  if (thumbDir.empty()) thumbDir = base::JoinPath(albumDir, ".thumbnails");
  const auto stop = [&] { return callbacks.stop && callbacks.stop(); };
  const auto phase = [&](const std::string& p) {
    if (callbacks.phase) callbacks.phase(p);
  };
  // Zero or less gives 2 workers and more than 4 gives 4, so 0 becomes 2 and 8 becomes 4.
  if (workers <= 0) workers = 2;
  if (workers > 4) workers = 4;

  const std::string modelID = engine->ModelID();
  const std::string allDir = AllFacesDirPath(albumDir, modelID);
  for (const std::string& dir : {allDir, UniqueFacesDirPath(albumDir, modelID)}) {
    if (auto st = base::MkdirAll(dir, 0755); !st) return st;
  }

  auto opened = NewFaceDB(albumDir, modelID, engine->ClusterMetric(), engine->ClusterThreshold(),
                          engine->ClusterCentroidThreshold());
  if (!opened) return base::Fail(opened.error());
  std::unique_ptr<FaceDB> db = std::move(*opened);
  // Declared after db, so it is destroyed first and closes the database while the object still
  // exists.
  struct Closer {
    FaceDB& db;
    ~Closer() { (void)db.Close(); }
  } closer{*db};

  const std::vector<std::string> list = normalizeMediaFilenames(sourceDir, names);
  int64_t photos = 0, videos = 0;
  for (const std::string& n : list) {
    const std::string ext = base::ToLowerASCII(mediaExt(n));
    if (isVideoExt(ext)) {
      ++videos;
    } else if (base::isPhotoExt(ext)) {
      ++photos;
    }
  }
  base::Logf("face index: {} media files ({} photos, {} videos) source={} thumbs={}", list.size(), photos, videos,
             sourceDir, thumbDir);

  phase("indexing");
  // names.empty() serves as maySearch: only a run over the whole folder searches subfolders for a
  // photo.
  Run run(*db, *engine, sourceDir, thumbDir, allDir, names.empty(), static_cast<int64_t>(list.size()),
          callbacks.progress);
  Slots slots(workers);
  for (const std::string& name : list) {
    // A stop only prevents new starts; files already under way are finished.
    if (stop()) break;
    // Taken on this thread before the start, so the loop waits here while all workers are busy.
    slots.take();
    try {
      // The name is copied, while run and slots are captured by reference and stay valid because
      // waitAll runs before they leave scope.
      crashlog::StartTask("face.index.worker", [&run, &slots, name] {
        struct Release {
          Slots& s;
          ~Release() { s.give(); }
        } release{slots};
        run.indexFile(name);
      });
    } catch (const std::system_error& e) {
      // The task never started, so its Release cannot give the slot back; without this, waitAll
      // would wait forever.
      slots.give();
      base::Logf("face index: start worker for {}: {}", name, e.what());
    }
  }
  // Clustering reads the stored faces, so every worker must have finished its inserts first.
  slots.waitAll();
  if (stop()) return base::Fail(kErrFaceClusteringCanceled);

  phase("clustering");
  const auto& progress = callbacks.progress;
  auto st = db->ReclusterAllWithProgress(
      [&](const ReclusterProgress& p) {
        if (!progress) return;
        // Progress changes scale: faces processed while grouping, then done of total while
        // writing. With no faces the second pair is used as well.
        if (p.writing || p.totalFaces == 0) {
          progress(p.done, p.total);
        } else {
          progress(p.processed, p.totalFaces);
        }
      },
      stop);
  if (!st) {
    base::Logf("face re-cluster: {}", st.error());
    // The faces and marks stored so far remain, so a new run need not index those files again.
    return st;
  }

  if (auto stats = db->ClusterStats(); stats) {
    base::Logf(
        "face index: {} faces → {} clusters (metric={}); skipped video-no-thumb={} skipped-no-image={} no-faces={}",
        stats->faces, stats->clusters, db->clusterMetric(), run.videoNoThumb.load(), run.noImage.load(),
        run.noFaces.load());
  }
  // The new clusters are already committed here; a stop only skips the rebuild of the unique
  // folder.
  if (stop()) return base::Fail(kErrFaceClusteringCanceled);

  phase("syncing_unique");
  auto copied = db->SyncUniqueThumbnails();
  // A failed copy is only logged and the run still succeeds, since the index and clusters are
  // already stored.
  if (!copied) {
    base::Logf("face unique sync: {}", copied.error());
  } else if (*copied > 0) {
    base::Logf("face index: wrote {} representative crops to unique/", *copied);
  }
  return {};
}

}  // namespace tolvo::face
