/*
 * Gives AlbumManagement its default behaviour, in force while no other implementation is
 * installed: operations fail with a fixed error, queries answer empty and maintenance hooks do
 * nothing. Failing calls that take a review id report it as expired, the others report album
 * management as unavailable. A real implementation overrides the virtual methods and is handed to
 * Install; callers get the one in force from albums(). MoveDefaultFolder alone has logic of its
 * own, built from two other virtual calls.
 */
#include "app/seams/albums.h"

#include "app/seams/internal.h"

namespace tolvo::app::seams {
namespace {

// Returning std::unexpected rather than a finished result lets one helper serve base::Status and
// base::Result of different value types.
std::unexpected<base::Error> Unavailable() { return base::Fail(std::string(kAlbumManagementUnavailable)); }
std::unexpected<base::Error> Expired() { return base::Fail(std::string(kAlbumReviewExpired)); }

// Both arrays are present though empty, so a reader can walk them without testing for missing
// keys.
base::OrderedJson EmptyGraph() {
  base::OrderedJson g = base::OrderedJson::object();
  g["folders"] = base::OrderedJson::array();
  g["members"] = base::OrderedJson::array();
  return g;
}

}  // namespace

std::string AlbumManagement::recoverSubfolderSourcePath(const std::string&, const std::string&,
                                                        const std::string&) {
  return "";
}
bool AlbumManagement::albumSourcePathMissing(const std::string&, const std::string&) { return false; }
bool AlbumManagement::memoryAlbumHasIndexedRows(const std::string&) { return false; }
void AlbumManagement::repairAlbumHierarchyForDevice(const std::string&) {}
void AlbumManagement::loadDeleteTombstones() {}
void AlbumManagement::retryDeleteTombstones() {}

base::Status AlbumManagement::OpenFolder(const std::string&) { return Unavailable(); }
base::Status AlbumManagement::OpenFolderPath(const std::string&) { return Unavailable(); }
base::Result<std::string> AlbumManagement::OpenFolderPickerForMove() { return Unavailable(); }
base::Result<std::string> AlbumManagement::OpenFolderPicker() { return Unavailable(); }
base::Result<std::string> AlbumManagement::OpenFolderPickerForScan() { return Unavailable(); }
base::Result<std::string> AlbumManagement::OpenFolderPickerForRelocate() { return Unavailable(); }
base::Result<std::string> AlbumManagement::OpenFolderPickerForImportAlbum() { return Unavailable(); }

// Made explicitly as an array, since a default-constructed JSON value would be null.
base::OrderedJson AlbumManagement::GetFolders(const std::string&) { return base::OrderedJson::array(); }

// Keeps the full shape: "folders" and "semantic" each hold {"folders":[],"members":[]}, and both
// path fields are empty strings.
base::OrderedJson AlbumManagement::GetAlbumsHierarchy(const std::string&) {
  base::OrderedJson h = base::OrderedJson::object();
  h["folders"] = EmptyGraph();
  h["semantic"] = EmptyGraph();
  h["foldersDbPath"] = "";
  h["semanticDbPath"] = "";
  return h;
}

base::Status AlbumManagement::AddFolder(const std::string&, const std::string&, const std::string&) {
  return Unavailable();
}
base::Result<base::OrderedJson> AlbumManagement::PrepareAlbumImport(const std::string&, const std::string&,
                                                                    const std::string&) {
  return Unavailable();
}
// The default PrepareAlbumImport always fails and so hands out no review id; whatever id arrives
// here is therefore answered as expired.
base::Result<std::string> AlbumManagement::ResolveAlbumImport(const std::string&, bool) { return Expired(); }
base::Status AlbumManagement::StartAlbumImportExamination(const std::string&) { return Expired(); }
base::Result<base::OrderedJson> AlbumManagement::GetAlbumImportProgress(const std::string&) { return Expired(); }
base::Status AlbumManagement::CancelAlbumImportExamination(const std::string&) { return Expired(); }

base::Status AlbumManagement::StartAlbumScan(const std::string&, const std::string&) { return Unavailable(); }
// The default StartAlbumScan starts nothing, so there is no scan to stop.
void AlbumManagement::StopAlbumScan() {}

base::Result<base::OrderedJson> AlbumManagement::RelocateFolderSource(const std::string&, const std::string&,
                                                                      const std::string&) {
  return Unavailable();
}
base::Result<base::OrderedJson> AlbumManagement::ValidateImportTolvoAlbum(const std::string&, const std::string&) {
  return Unavailable();
}
base::Result<base::OrderedJson> AlbumManagement::ImportTolvoAlbum(const std::string&, const std::string&) {
  return Unavailable();
}
base::Status AlbumManagement::RemoveFolder(const std::string&, const std::string&) { return Unavailable(); }
base::Result<int64_t> AlbumManagement::DeleteFolderCascadeByDB(const std::string&, const std::string&) {
  return Unavailable();
}
base::Result<std::string> AlbumManagement::MoveDefaultFolderTo(const std::string&, bool) { return Unavailable(); }
base::Result<std::string> AlbumManagement::MoveDefaultFolder() {
  // Both this call and MoveDefaultFolderTo are virtual, so an implementation that overrides them
  // gets this sequence with its own picker and move.
  auto chosen = OpenFolderPickerForMove();
  if (!chosen) return chosen;
  // Cancelling counts as success and ends here; going on would pass an empty destination to the
  // move.
  if (chosen->empty()) return std::string();
  return MoveDefaultFolderTo(*chosen, true);
}

// Each call may return a different object once Install has run, so hold on to one returned pointer
// when several calls must reach the same implementation.
std::shared_ptr<AlbumManagement> albums() { return internal::SlotOf<AlbumManagement>().Get(); }

void Install(std::shared_ptr<AlbumManagement> impl) { internal::SlotOf<AlbumManagement>().Set(std::move(impl)); }

}  // namespace tolvo::app::seams
