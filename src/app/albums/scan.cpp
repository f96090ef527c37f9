// The folder scan: the tree walk, the naming helpers, and the scan task of AlbumManager that
// proposes folders, reviews them, adds the accepted ones and re-syncs them in two passes.
#include "app/albums/scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <unordered_map>

#include "app/albums/album_content.h"
#include "app/albums/management.h"
#include "app/albums/names.h"
#include "base/context.h"
#include "base/files.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"

namespace tolvo::app::albums {

// Finds the folders below a root that hold media and turns them into albums of one phone. A walk
// collects each folder with its figures, the scan task sorts them with parents first, and each
// proposal is matched to an existing album, reviewed, added or skipped. Names of sub-folder albums
// build on the nearest parent album, so the order of proposals matters. The scan runs as a host
// task, checks for a stop request between steps, and re-syncs the added albums only after all
// proposals are handled.
base::Result<std::vector<scanDirNode>> collectAlbumScanSources(const std::string& rootIn, const ScanStopFn& stop) {
  const std::string root = base::CleanPath(rootIn);
  std::vector<scanDirNode> nodes;  // in walk order
  // Maps a folder's path to its index in nodes. Indexes stay valid when the vector grows, pointers
  // would not.
  std::unordered_map<std::string, size_t> byPath;
  // The folder whose entries are being visited, looked up once per run of its entries.
  std::string lastDir;
  scanDirNode* lastNode = nullptr;
  const WalkCheck check = [&stop]() -> base::Status {
    if (stop && stop()) return base::Fail(base::kErrCanceled);
    return {};
  };
  const WalkVisitor visit = [&](const WalkEntry& e) -> base::Result<WalkStep> {
    if (e.isRoot() && !e.isDir()) return base::Fail(fmt::format("album scan source must be a directory: {}", root));
    if (e.isDir()) {
      // Skips a hidden folder with everything below it. The root is exempt, so a scan may be
      // started on a hidden folder.
      if (!e.isRoot() && base::TrimSpace(e.name()).starts_with('.')) return WalkStep::SkipDir;
      byPath[e.path()] = nodes.size();
      nodes.push_back(scanDirNode{{}, e.path(), 0});
      lastNode = nullptr;  // the vector may have moved
      return WalkStep::Continue;
    }
    if (!isAlbumMediaFile(e.name())) return WalkStep::Continue;
    auto info = e.info();
    // One media file whose details cannot be read ends the whole enumeration with its error.
    if (!info) return base::Fail(info.error());
    if (!S_ISREG(info->st_mode)) return WalkStep::Continue;
    if (lastNode == nullptr || e.dir() != lastDir) {
      auto it = byPath.find(e.dir());
      if (it == byPath.end()) return WalkStep::Continue;
      lastDir = e.dir();
      lastNode = &nodes[it->second];
    }
    // Counts only files directly in this folder, while importStats also receives the figures of
    // the sub-folders in the loop below.
    lastNode->mediaCount += 1;
    lastNode->importStats.Count += 1;
    lastNode->importStats.Bytes += static_cast<int64_t>(info->st_size);
    return WalkStep::Continue;
  };
  if (auto st = walkAlbumTree(root, check, visit); !st) return base::Fail(st.error());

  // Every folder after all of its sub-folders, so each adds a finished figure to its parent.
  std::vector<scanDirNode> proposals;
  // The walk lists a folder before its contents, so going backwards meets sub-folders first. With
  // 1 file in the root, 2 in A and 3 in A/B, the import counts become 3 for A/B, 5 for A and 6 for
  // the root, while the media counts stay 3, 2 and 1.
  for (size_t i = nodes.size(); i-- > 0;) {
    if (stop && stop()) return base::Fail(base::kErrCanceled);
    const scanDirNode& n = nodes[i];
    // A folder without media anywhere below it is not proposed; one with media only in sub-folders
    // is, with a mediaCount of 0.
    if (n.importStats.Count == 0) continue;
    proposals.push_back(n);
    if (i == 0) continue;  // the root
    if (auto it = byPath.find(base::DirName(n.absPath)); it != byPath.end()) {
      nodes[it->second].importStats.Count += n.importStats.Count;
      nodes[it->second].importStats.Bytes += n.importStats.Bytes;
    }
  }
  return proposals;
}

// Parent "Italy" and folder "Rome" give "Italy.Rome"; without a parent the result is "Rome". A
// folder name that cleaning leaves empty becomes "folder".
std::string buildDesiredAlbumName(const std::string& parent, const std::string& folderName) {
  std::string name = sanitizeFolderName(folderName);
  if (name.empty()) name = "folder";
  if (base::TrimSpace(parent).empty()) return name;
  return parent + "." + name;
}

// Judges by the relative path, not by a text prefix: /a/b lies within /a, but /ab gives "../ab"
// and does not. The root counts as within itself, and a blank path on either side is never within.
bool isPathWithinRoot(const std::string& rootIn, const std::string& pathIn) {
  const std::string root = base::TrimSpace(rootIn);
  const std::string path = base::TrimSpace(pathIn);
  if (root.empty() || path.empty()) return false;
  auto rel = base::RelPath(root, path);
  if (!rel) return false;
  if (*rel == ".") return true;
  // Tests for "../" with its slash, so a folder whose name merely begins with two dots still
  // counts as inside.
  return !(*rel == ".." || rel->starts_with("../"));
}

// Climbs from the folder's parent and returns the first album found. For /p/A/B/C with an album
// "A" on /p/A, it misses at /p/A/B and returns "A". The keys of `sources` must come from
// normalizePathKey.
std::string nearestExistingParentAlbumName(const std::string& scanRoot, const std::string& folder,
                                           const std::map<std::string, std::string>& sources) {
  std::string dir = base::DirName(folder);
  for (;;) {
    if (dir.empty() || dir == "." || dir == folder) return "";
    if (auto it = sources.find(normalizePathKey(dir)); it != sources.end() && !base::TrimSpace(it->second).empty()) {
      return it->second;
    }
    std::string parent = base::DirName(dir);
    // Ends at the top of the file system or before the climb would leave the scan root.
    if (parent == dir || !isPathWithinRoot(scanRoot, parent)) return "";
    dir = std::move(parent);
  }
}

// ---- The scan task

namespace {

size_t separators(const std::string& p) { return static_cast<size_t>(std::count(p.begin(), p.end(), '/')); }

}  // namespace

// What one scan carries from proposal to proposal.
struct AlbumManager::ScanRun {
  std::string deviceId;
  std::string root;  // absolute
  std::vector<scanDirNode> proposals;
  // Normalized source folder to album name. It grows with each added album, so that later
  // sub-folders find their new parent.
  std::map<std::string, std::string> sources;
  // Empty when the phone could not be opened; the scan then goes on without the sidecar updates.
  std::shared_ptr<devicectx::Ctx> phone;
  // Folders declined in this scan; proposals at or below them are passed over.
  std::vector<std::string> skipped;
  std::vector<std::string> added;
  // Newly added albums only; folders that already were albums do not count.
  int64_t found = 0;
};

base::Status AlbumManager::StartAlbumScan(const std::string& deviceId, const std::string& rootPath) {
  if (deviceId.empty()) return base::Fail("device required");
  if (rootPath.empty()) return base::Fail("root path required");
  // A scan already in progress is no error for the caller: the call succeeds and starts nothing.
  if (!host_.beginAlbumScan(deviceId, rootPath)) return {};  // the running scan keeps its phone and root
  host_.emit("albumScanStart", base::Json{{"deviceId", deviceId}, {"rootPath", rootPath}});
  try {
    host_.startTask("albumScan", [this, deviceId, rootPath] { runAlbumScan(deviceId, rootPath); });
  } catch (...) {
    host_.endAlbumScan();  // no task runs, so nothing else would clear the state
    throw;
  }
  return {};
}

void AlbumManager::StopAlbumScan() { host_.requestAlbumScanStop(); }

// A best-effort map: albums that cannot be opened or have no source are left out. If two albums
// share a source, the one listed later wins.
std::map<std::string, std::string> AlbumManager::getExistingSourcePaths(const std::string& deviceId) {
  std::map<std::string, std::string> sources;
  devicectx::Manager* mgr = host_.deviceManager();
  if (mgr == nullptr) return sources;
  auto listed = mgr->ListSubfolders(deviceId);
  if (!listed) return sources;
  for (const std::string& name : *listed) {
    auto album = mgr->GetSubfolder(deviceId, name);
    if (!album) continue;
    const std::string source = (*album)->SourcePath();
    if (source.empty()) continue;
    if (auto abs = base::AbsPath(source)) sources[normalizePathKey(*abs)] = name;
  }
  return sources;
}

void AlbumManager::setAlbumScanProgress(const std::string& deviceId, int64_t done, int64_t total, int64_t found) {
  host_.setAlbumScanCounts(done, total, found);
  host_.emit("albumScanProgress",
             base::Json{{"done", done}, {"total", total}, {"foundCount", found}, {"deviceId", deviceId}});
}

void AlbumManager::emitAlbumScanFound(const std::string& deviceId, const std::string& album, const std::string& folder,
                                      int64_t mediaCount) {
  host_.emit("albumScanFound",
             base::Json{{"deviceId", deviceId}, {"folderName", album}, {"path", folder}, {"mediaCount", mediaCount}});
}

void AlbumManager::emitAlbumScanComplete(const std::string& deviceId, int64_t found) {
  // The state is cleared before the event goes out, so a page that starts a new scan on hearing of
  // the end is not turned away.
  host_.endAlbumScan();
  host_.emit("albumScanComplete", base::Json{{"deviceId", deviceId}, {"foundCount", found}});
  host_.EmitUIRefresh();
}

void AlbumManager::runAlbumScan(const std::string& deviceId, const std::string& rootPath) {
  ScanRun run;
  run.deviceId = deviceId;
  // The end step runs on every way out, a crash included, so that the state is cleared (a
  // later scan can start and a self-update is not held back) and the page hears of the end
  // before the task's starter reports the crash.
  struct EndStep {
    AlbumManager& m;
    ScanRun& run;
    ~EndStep() {
      // Nothing may escape a destructor: during the unwinding of a crash, a second exception would
      // end the program.
      try {
        m.emitAlbumScanComplete(run.deviceId, run.found);
      } catch (const std::exception& e) {
        base::Logf("albumScan: end step: {}", e.what());
      } catch (...) {
      }
    }
  } end{*this, run};

  auto abs = base::AbsPath(rootPath);
  if (!abs) {
    base::Logf("albumScan: invalid root: {}", abs.error());
    return;
  }
  run.root = *abs;
  auto proposals = collectAlbumScanSources(run.root, [this] { return host_.albumScanStopRequested(); });
  if (!proposals) {
    base::Logf("albumScan: source enumeration {}: {}", run.root, proposals.error());
    // A stop by the user is not reported to the page as a failed check.
    if (!proposals.error().Is(base::kErrCanceled)) {
      host_.emit("albumScanCheckFailed",
                 base::Json{{"deviceId", deviceId}, {"path", run.root}, {"error", proposals.error().message()}});
    }
    return;
  }
  run.proposals = std::move(*proposals);
  // Parents before their sub-folders.
  std::stable_sort(run.proposals.begin(), run.proposals.end(), [](const scanDirNode& a, const scanDirNode& b) {
    // Fewer slashes means higher in the tree: /p/B (2) comes before /p/A/C (3). A parent is thus
    // added or skipped before its sub-folders need its name or its decision.
    const size_t sa = separators(a.absPath), sb = separators(b.absPath);
    return sa != sb ? sa < sb : a.absPath < b.absPath;
  });
  const auto total = static_cast<int64_t>(run.proposals.size());
  host_.setAlbumScanCounts(0, total, 0);
  run.sources = getExistingSourcePaths(deviceId);
  if (devicectx::Manager* mgr = host_.deviceManager()) {
    if (auto phone = mgr->Get(deviceId)) run.phone = *phone;
  }

  int64_t done = 0;
  for (size_t i = 0; i < run.proposals.size(); ++i) {
    if (host_.albumScanStopRequested()) break;
    handleScanProposal(run, i);
    // Every handled proposal counts as done, also a skipped or failed one, so the progress reaches
    // the total unless the scan is stopped.
    setAlbumScanProgress(deviceId, ++done, total, run.found);
  }
  // The commits above ran without a re-sync, so it happens here: first all added albums with
  // catalogOnly set, then all again without it. A stop leaves the inner loop, and the second pass
  // checks the request again before its first album.
  for (const bool catalogOnly : {true, false}) {
    for (const std::string& album : run.added) {
      if (host_.albumScanStopRequested()) break;
      host_.resyncFolderBlockingWithOptions(deviceId, album, catalogOnly);
    }
  }
}

void AlbumManager::handleScanProposal(ScanRun& run, size_t index) {
  const scanDirNode& proposal = run.proposals[index];
  if (options_.onScanProposal) options_.onScanProposal(proposal.absPath);
  for (const std::string& skipped : run.skipped) {
    // Declining a folder declines its whole tree, so the user is not asked again for each
    // sub-folder.
    if (isPathWithinRoot(skipped, proposal.absPath)) return;
  }
  // The folder may have gone since the walk, for example while the scan waited for a decision.
  if (!base::IsDir(proposal.absPath)) return;
  const std::string absPath = base::AbsPath(proposal.absPath).value_or(proposal.absPath);
  const std::string key = normalizePathKey(absPath);
  const std::string parent = nearestExistingParentAlbumName(run.root, absPath, run.sources);
  const std::string wanted = buildDesiredAlbumName(parent, base::BaseName(proposal.absPath));

  std::string album;
  // The folder is already the source of an album: no review and no commit, but the sidecar update
  // and the found event below still happen.
  if (auto it = run.sources.find(key); it != run.sources.end() && !base::TrimSpace(it->second).empty()) {
    album = it->second;
    host_.emit("albumImportExact", base::Json{{"name", album}, {"path", proposal.absPath}});
  } else {
    // Marked as a scan review, so the purge leaves it alone while the user decides and a
    // resolution hands its answer back to this thread.
    auto review = prepareAlbumImportWithStats(run.deviceId, wanted, proposal.absPath, true, proposal.importStats);
    if (!review) {
      base::Logf("albumScan: duplicate check {}: {}", proposal.absPath, review.error());
      host_.emit("albumScanCheckFailed", base::Json{{"deviceId", run.deviceId},
                                                    {"path", proposal.absPath},
                                                    {"error", review.error().message()}});
      return;
    }
    // No session was stored for an exact match, so there is none to forget.
    if (!review->Exact.empty()) {
      host_.emit("albumImportExact", base::Json{{"name", review->Exact}, {"path", proposal.absPath}});
      return;
    }
    bool add = true;
    if (!review->Candidates.empty()) {
      // Possible duplicates are added only on an explicit yes; without a window nobody can answer,
      // and the folder is skipped.
      add = false;
      if (host_.hasWindow()) {
        host_.emitRecord("albumImportReview", ToJSON(*review));
        if (auto session = albumImport(review->ID)) add = waitForScanDecision(*session);
      }
    }
    if (!add) {
      forgetAlbumImport(review->ID);
      run.skipped.push_back(proposal.absPath);
      return;
    }
    base::Result<std::string> committed = base::Fail(kErrAlbumReviewExpired);
    // Passes no re-sync, because runAlbumScan does that for all added albums at the end.
    if (auto session = albumImport(review->ID)) committed = commitAlbumImport(*session, false);
    forgetAlbumImport(review->ID);
    if (!committed) {
      base::Logf("albumScan: add {}: {}", proposal.absPath, committed.error());
      // Unlike a declined folder, a failed one is not put in the skipped list, so its sub-folders
      // still get their own try.
      return;
    }
    album = *committed;
    // Must happen before the next proposal, whose name may build on this album.
    run.sources[key] = album;
    run.added.push_back(album);
    run.found += 1;
  }

  if (run.phone) {
    std::string displayName = base::TrimSpace(base::BaseName(proposal.absPath));
    if (displayName.empty()) displayName = album;
    auto [size, summary] = computeFolderStats(run.deviceId, album, proposal.absPath);
    syncFolderToSidecarDBs(run.phone.get(), album, proposal.absPath, displayName, parent, size, summary);
  }
  emitAlbumScanFound(run.deviceId, album, proposal.absPath, proposal.mediaCount);
}

// Blocks the scan until ResolveAlbumImport stores a decision or a stop is requested, which counts
// as a no. The caller forgets the review afterwards in both cases.
bool AlbumManager::waitForScanDecision(const std::shared_ptr<albumImportSession>& session) {
  std::string id;
  {
    std::lock_guard lock(session->mu);
    id = session->review.ID;
  }
  for (;;) {
    {
      std::unique_lock lock(session->mu);
      // The wait gives up the session lock, so the resolution can store its answer. Testing the
      // decision itself also catches an answer given before the wait began, and the time limit
      // lets the loop look for a stop request.
      if (session->decided.wait_for(lock, options_.decisionPoll, [&] { return session->decision.has_value(); })) {
        return *session->decision;
      }
    }
    // Reached with the session lock released, which is needed because the cancel takes the table
    // lock and then this session's lock.
    if (host_.albumScanStopRequested()) {
      (void)CancelAlbumImportExamination(id);
      return false;
    }
  }
}

}  // namespace tolvo::app::albums
