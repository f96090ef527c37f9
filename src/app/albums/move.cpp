// The library move: switching the base folder, optionally copying every known phone's
// folder there first.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/albums/import.h"
#include "app/albums/management.h"
#include "base/files.h"
#include "base/paths.h"

namespace tolvo::app::albums {
namespace {

constexpr const char* kMoveBusyText = "folder move in progress";

// Collects, in lexical order, every entry under dir (relative to base) that is not a folder.
base::Status collectFiles(const std::string& base, const std::string& dir, std::vector<std::string>& out,
                          const std::function<base::Status(const std::string&)>& probe) {
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return base::Fail(base::PathError("open", dir, ec.value()));
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string path = base::JoinPath(dir, n);
    if (probe) {
      if (auto st = probe(path); !st) return st;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return base::Fail(base::PathError("lstat", path, errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto sub = collectFiles(base, path, out, probe); !sub) return sub;
    } else {
      out.push_back(path.substr(base.size() + 1));
    }
  }
  return {};
}

bool sameFolder(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

base::Result<std::string> AlbumManager::MoveDefaultFolderTo(const std::string& destination, bool copy) {
  const std::function<void()> release = host_.beginUpdateBusy(kMoveBusyText);
  struct Release {
    const std::function<void()>& fn;
    ~Release() { fn(); }
  } released{release};

  auto target = base::AbsPath(destination);
  if (!target) return base::FailWrap("invalid path: ", target.error());
  const std::string currentRaw = host_.GetBasePath();
  const std::string current = base::AbsPath(currentRaw).value_or(currentRaw);
  // The same folder under another name (a link, another spelling) is the current base too:
  // copying the library onto itself would only risk its files.
  if (*target == current || sameFolder(*target, current)) return std::string();

  if (copy) {
    // A copying move reads a quiet library: no job may be writing album files meanwhile.
    const struct {
      bool running;
      const char* what;
    } jobs[] = {{host_.resyncRunning(), "a re-sync"},
                {host_.faceIndexRunning(), "face indexing"},
                {host_.driveFolderSyncRunning(), "an album Drive sync"},
                {host_.albumScanRunning(), "a folder scan"},
                {host_.deleteRunning(), "an album deletion"}};
    for (const auto& j : jobs) {
      if (j.running) return base::Fail(fmt::format("cannot move the library while {} is running", j.what));
    }
  }

  if (auto st = base::MkdirAll(*target, base::kDirMode); !st) return base::FailWrap("cannot create directory: ", st.error());
  const std::vector<std::string> phones = host_.knownDeviceIds();

  if (!copy) {
    for (const auto& id : phones) {
      if (!base::IsSafePathComponent(id)) continue;
      if (auto st = base::MkdirAll(base::JoinPath(*target, id), base::kDirMode); !st) {
        return base::FailWrap("cannot create device dir: ", st.error());
      }
    }
    if (auto st = host_.SetBasePath(*target); !st) return base::Fail(st.error());
    host_.EmitUIRefresh();
    return std::string();
  }

  // Uploads wait from the listing to the switch; one waiting then fails on the closed old
  // database and the phone's retry lands in the new base.
  std::vector<std::shared_ptr<devicectx::Ctx>> held;
  std::vector<std::unique_lock<std::mutex>> uploadLocks;
  if (devicectx::Manager* mgr = host_.deviceManager()) {
    for (const auto& id : phones) {
      if (!base::IsSafePathComponent(id)) continue;
      const std::string phoneDir = base::JoinPath(current, id);
      if (!base::IsDir(phoneDir)) continue;
      if (auto ctx = mgr->Get(id); ctx && *ctx) {
        held.push_back(*ctx);
        uploadLocks.emplace_back(held.back()->UploadMu);
      }
    }
  }

  std::vector<std::string> files;
  for (const auto& id : phones) {
    if (!base::IsSafePathComponent(id)) continue;
    const std::string phoneDir = base::JoinPath(current, id);
    if (!base::IsDir(phoneDir)) continue;
    // An entry that cannot be read fails the move before anything is copied, instead of
    // switching to a library that silently lacks those files.
    if (auto st = collectFiles(current, phoneDir, files, options_.onMoveWalkEntry); !st) return base::Fail(st.error());
  }

  const int64_t total = static_cast<int64_t>(files.size());
  host_.beginMove(total);
  host_.emit("moveProgress", base::Json{{"done", 0}, {"total", total}});
  auto fail = [&](const base::Error& err) -> base::Result<std::string> {
    host_.endMove(err.message());
    host_.emitRecord("moveComplete", base::OrderedJson{{"error", err.message()}});
    host_.EmitUIRefresh();
    return base::Fail(err);
  };
  int64_t done = 0;
  for (const auto& rel : files) {
    const std::string from = base::JoinPath(current, rel);
    const std::string to = base::JoinPath(*target, rel);
    bool truncated = false;
    if (auto st = copyFileInto(from, to, 0666, truncated); !st) {
      if (truncated) ::unlink(to.c_str());
      return fail(st.error());
    }
    host_.setMoveDone(++done);
    if (done % 10 == 0) host_.emit("moveProgress", base::Json{{"done", done}, {"total", total}});
  }
  if (auto st = host_.SetBasePath(*target); !st) return fail(st.error());
  uploadLocks.clear();
  host_.endMove("");
  host_.emitRecord("moveComplete", base::OrderedJson::object());
  host_.EmitUIRefresh();
  return std::string();
}

}  // namespace tolvo::app::albums
