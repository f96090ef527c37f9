/*
 * Turns album names into folder names and keeps track of the outside folder an album takes its
 * media from. The name functions work on text alone, except the search for a free name, which
 * reads the phone's album list through the manager. The source checks build on one test of whether
 * a path can be used now: a path that fails it is either lost or was never a real source. Recovery
 * starts from the same test, then looks in the phone's folder registry and stores what it finds on
 * disk, in the album context and in the manager.
 */
#include "app/albums/names.h"

#include <fmt/format.h>

#include <set>

#include "app/albums/folder_stats.h"
#include "base/files.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"

namespace tolvo::app::albums {
namespace {

constexpr std::string_view kVirtualPrefix = "semantic://";

bool isVirtualSource(std::string_view trimmed) {
  return trimmed.size() >= kVirtualPrefix.size() && base::EqualFold(trimmed.substr(0, kVirtualPrefix.size()), kVirtualPrefix);
}

bool droppedFromFolderName(char32_t r) {
  if (r < 0x20 || r == 0x7F) return true;
  switch (r) {
    case '/': case '\\': case ':': case '*': case '?': case '<': case '>': case '|': case '"':
      return true;
    default:
      return false;
  }
}

// Two paths name the same folder: their absolute cleaned forms are equal. False when either
// cannot be made absolute.
bool sameFolder(std::string_view a, std::string_view b) {
  auto absA = base::AbsPath(a);
  auto absB = base::AbsPath(b);
  return absA && absB && *absA == *absB;
}

}  // namespace

std::string sanitizeFolderName(std::string_view name) {
  const std::string trimmed = base::TrimSpace(name);
  std::string out;
  out.reserve(trimmed.size());
  std::string_view rest = trimmed;
  // Trimming came first, so outer blanks vanish instead of turning into "_": " My Trip: 1 " gives
  // "My_Trip_1". Dropping characters can bring a dot to the front (":.x" gives ".x"), so
  // checkAlbumFolderName has to see the result, not the typed name.
  while (!rest.empty()) {
    const base::DecodedRune d = base::DecodeRune(rest);
    rest.remove_prefix(d.size);
    if (d.rune == ' ') {
      out += '_';
    } else if (!droppedFromFolderName(d.rune)) {
      base::AppendRune(out, d.rune);
    }
  }
  return out;
}

base::Status checkAlbumFolderName(std::string_view name) {
  // An empty name passes; the empty() test is there because front() on an empty view is undefined.
  if (name == "." || name == ".." || (!name.empty() && name.front() == '.')) {
    return base::Fail(fmt::format("invalid album name {}", base::Quote(name)));
  }
  return {};
}

HierarchyParts albumHierarchyParts(std::string_view name) {
  std::string n = base::TrimSpace(name);
  const size_t dot = n.rfind('.');
  // "a.b.c" splits into "a.b" and "c", while ".x" and "x." stay whole, so a split never yields an
  // empty half.
  if (dot == std::string::npos || dot == 0 || dot + 1 == n.size()) return {"", n};
  return {n.substr(0, dot), n.substr(dot + 1)};
}

std::string uniqueFolderName(devicectx::Manager* mgr, const std::string& deviceId, const std::string& wanted) {
  std::set<std::string> taken;
  if (mgr != nullptr) {
    if (auto names = mgr->ListSubfolders(deviceId)) taken.insert(names->begin(), names->end());
  }
  const std::string want = wanted.empty() ? "folder" : wanted;
  if (!taken.contains(want)) return want;
  // With "Trip" and "Trip_1" taken this returns "Trip_2". Nothing is reserved, so a second call
  // made before the folder exists can return the same name.
  for (int i = 1;; ++i) {
    std::string candidate = want + "_" + std::to_string(i);
    if (!taken.contains(candidate)) return candidate;
  }
}

std::string normalizePathKey(std::string_view path) { return base::CleanPath(base::TrimSpace(path)); }

bool usableAlbumSourcePath(std::string_view path) {
  const std::string p = base::TrimSpace(path);
  return !p.empty() && !isVirtualSource(p) && base::IsDir(p);
}

bool albumSourcePathMissing(std::string_view sourcePath, std::string_view albumDir) {
  const std::string source = base::TrimSpace(sourcePath);
  if (source.empty() || isVirtualSource(source) || usableAlbumSourcePath(source)) return false;
  // A `.source` naming the album's own folder is an album without a source, not a lost one.
  return !sameFolder(albumDir, source);
}

bool albumSourcePathMissing(const devicectx::SubfolderCtx* album) {
  if (album == nullptr) return false;
  return albumSourcePathMissing(album->SourcePath(), album->Path);
}

std::string recoverSubfolderSourcePath(devicectx::Manager* mgr, const std::string& deviceId,
                                       const std::string& albumName, devicectx::SubfolderCtx* album) {
  if (album == nullptr) return "";
  if (std::string own = base::TrimSpace(album->SourcePath()); usableAlbumSourcePath(own)) return own;
  const std::string id = base::TrimSpace(deviceId);
  const std::string name = base::TrimSpace(albumName);
  if (mgr == nullptr || id.empty() || name.empty()) return "";
  auto phone = mgr->Get(id);
  if (!phone || !*phone || !(*phone)->AlbumsDB) return "";
  auto rows = (*phone)->AlbumsDB->ListFolders();
  if (!rows) return "";
  for (const auto& row : *rows) {
    // Deleted rows are passed over so that a live row of the same name further on can still be
    // found.
    if (row.State == "deleted" || base::TrimSpace(row.Name) != name) continue;
    const std::string full = base::TrimSpace(row.FullPath);
    // The first live row decides: when its folder cannot be used, the search ends instead of
    // trying later rows.
    if (!usableAlbumSourcePath(full) || sameFolder(full, album->Path)) return "";
    const std::string source = base::AbsPath(full).value_or(full);
    // A failed write is only logged. The source is still set in memory and returned, so the caller
    // can go on with it although `.source` was not updated.
    if (auto st = writeSourceFile(album->Path, source); !st) {
      base::Logf("album source repair: write .source failed device={} folder={} source={}: {}", base::Quote(deviceId),
                 base::Quote(albumName), base::Quote(source), st.error().message());
    } else {
      base::Logf("album source repair: restored .source device={} folder={} source={}", base::Quote(deviceId),
                 base::Quote(albumName), base::Quote(source));
    }
    album->SetSourcePath(source);
    mgr->SetSubfolderSourcePath(id, name, source);
    return source;
  }
  return "";
}

bool memoryAlbumHasIndexedRows(const devicectx::SubfolderCtx* album) {
  if (album == nullptr || !album->DB) return false;
  // A count that cannot be read also gives false, so false does not prove the album is empty.
  auto counts = directIndexedMediaStats(album->DB);
  return counts && (counts->photos > 0 || counts->videos > 0);
}

base::Status writeSourceFile(const std::string& albumDir, std::string_view sourcePath) {
  return base::WriteFileAtomic(base::JoinPath(albumDir, devicectx::kSourceFileName), sourcePath, base::kFileMode);
}

}  // namespace tolvo::app::albums
