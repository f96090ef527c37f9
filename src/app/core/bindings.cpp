/*
 * Turns the page's JSON arguments into typed C++ calls and keeps the table of named operations
 * those calls are found in. CallJSON parses the text and hands it to Call, which copies the
 * operation out of the table and runs it; an operation made by Bind checks the argument count,
 * decodes the arguments with the decoders here and encodes the result. Failed checks travel back
 * as error values, and a std::exception thrown by an operation becomes one too. The registration
 * functions fill the table with small lambdas that forward to App, the seams or the device status
 * book.
 */
#include "app/core/bindings.h"

#include "app/core/device_status.h"
#include "base/timefmt.h"

#include <fmt/format.h>

#include <exception>

#include "app/core/app.h"
#include "app/seams/albums.h"
#include "app/seams/faces.h"
#include "app/seams/remote.h"
#include "app/seams/search.h"
#include "base/gofmt.h"
#include "crashlog/crashlog.h"

namespace tolvo::app::core {
namespace binding {
namespace {

// The value part is either a kind from KindOf or the word number with its digits, so 1.5 sent for
// an int reads: json: cannot unmarshal number 1.5 into Go value of type int.
base::Error typeError(std::string_view value, std::string_view typeName) {
  return base::Error(fmt::format("json: cannot unmarshal {} into Go value of type {}", value, typeName));
}

}  // namespace

// The kind is tested before get, since get throws on a mismatch and a wrong argument has to come
// back as an error value. Numbers are not turned into text: 5 is refused, not read as "5".
base::Result<std::string> decodeString(const base::OrderedJson& v) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return std::unexpected(typeError(base::KindOf(v), "string"));
  return v.get<std::string>();
}

base::Result<bool> decodeBool(const base::OrderedJson& v) {
  if (v.is_null()) return false;
  if (!v.is_boolean()) return std::unexpected(typeError(base::KindOf(v), "bool"));
  return v.get<bool>();
}

// The order of the checks matters: stored fractions, then large unsigned values, then the kind,
// then the range. max must not be negative, because it is cast to uint64_t for the unsigned
// comparison.
base::Result<int64_t> decodeInt(const base::OrderedJson& v, std::string_view typeName, int64_t min, int64_t max) {
  if (v.is_null()) return int64_t{0};
  // The test is on how the number is stored, not on its value, so 3.0 is refused although it is
  // whole. Integers too long for 64 bits are parsed as floating point and end here too.
  if (v.is_number_float()) {
    return std::unexpected(typeError("number " + base::FormatFloat(v.get<double>(), 'g'), typeName));
  }
  // Must come before the conversion to int64_t. 9223372036854775808 is one above the int64 maximum
  // and would wrap to the minimum there, which the range test for int64 lets through.
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(max)) {
    return std::unexpected(typeError(fmt::format("number {}", v.get<uint64_t>()), typeName));
  }
  if (!v.is_number_integer()) return std::unexpected(typeError(base::KindOf(v), typeName));
  int64_t n = v.get<int64_t>();
  // Catches values that fit int64_t but not the parameter type: for int, -2147483649 is one below
  // the minimum and fails.
  if (n < min || n > max) return std::unexpected(typeError(fmt::format("number {}", n), typeName));
  return n;
}

// Unlike decodeInt this accepts either number form, so a page may send 1 or 1.0. Integers beyond
// 2^53 can lose their last digits in the conversion.
base::Result<double> decodeFloat(const base::OrderedJson& v) {
  if (v.is_null()) return 0.0;
  if (!v.is_number()) return std::unexpected(typeError(base::KindOf(v), "float64"));
  return v.get<double>();
}

// Bind returns this before it decodes anything, so a call with a missing argument never reaches
// the operation. One argument for SetStatus gives: received 1 arguments to method 'SetStatus',
// expected 2.
base::Error arityError(std::string_view name, size_t got, size_t want) {
  return base::Error(fmt::format("received {} arguments to method '{}', expected {}", got, name, want));
}

}  // namespace binding

// The exclusive lock keeps readers out while the map changes. Replacing a name does not disturb a
// call already under way, since Call runs its own copy.
void Bindings::Register(std::string name, BoundCall call) {
  std::unique_lock lock(mu_);
  calls_.insert_or_assign(std::move(name), std::move(call));
}

bool Bindings::Has(std::string_view name) const {
  std::shared_lock lock(mu_);
  return calls_.find(name) != calls_.end();
}

std::vector<std::string> Bindings::Names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(calls_.size());
  for (const auto& [name, call] : calls_) names.push_back(name);
  return names;
}

base::Result<base::OrderedJson> Bindings::Call(std::string_view name, const base::OrderedJson& args) const {
  BoundCall call;
  {
    std::shared_lock lock(mu_);
    auto it = calls_.find(name);
    if (it == calls_.end()) return base::Fail(fmt::format("no bound operation named {}", base::Quote(name)));
    // Copying the function keeps it alive if the name is registered again meanwhile. Running it
    // under the lock instead would hold up Register for the whole call, and an operation that
    // itself registered one would deadlock.
    call = it->second;
  }
  if (!args.is_null() && !args.is_array()) return base::Fail("bound call arguments must be a JSON array");
  // Operations are promised an array, so null is swapped for this empty one. It is static and
  // never changed, so calls on several threads can share it without a copy.
  static const base::OrderedJson kNoArgs = base::OrderedJson::array();
  const base::OrderedJson& list = args.is_null() ? kNoArgs : args;
  try {
    // Decoding and arity errors come back as values here and are not recorded as panics. The catch
    // covers std::exception and what derives from it; anything else thrown passes through to the
    // caller.
    return call(list);
  } catch (const std::exception& e) {
    // A bug in an operation ends that call only; it is recorded like a task's panic.
    crashlog::ReportPanic(name, e.what());
    return base::Fail(e.what());
  }
}

base::Result<std::string> Bindings::CallJSON(std::string_view name, std::string_view argsJSON) const {
  base::OrderedJson args;
  // Empty text leaves args null, which Call treats as no arguments; the text null has the same
  // effect.
  if (!argsJSON.empty()) {
    auto parsed = base::ParseJSON(argsJSON);
    if (!parsed) return std::unexpected(parsed.error());
    args = std::move(*parsed);
  }
  auto result = Call(name, args);
  if (!result) return std::unexpected(result.error());
  return base::Marshal(*result);
}

namespace {

// The result starts as an array rather than a default value, so an empty list gives [] and not
// null.
base::OrderedJson devicesJSON(const std::vector<devices::Device>& list) {
  base::OrderedJson out = base::OrderedJson::array();
  for (const auto& d : list) {
    base::OrderedJson item = base::OrderedJson::object();
    item["id"] = d.ID;
    item["name"] = d.Name;
    item["firstSeen"] = d.FirstSeen;
    item["lastSeen"] = d.LastSeen;
    out.push_back(std::move(item));
  }
  return out;
}

// {"done","total","running","deviceId","folder"}.
base::OrderedJson resyncProgressJSON(const media::ResyncProgress& p) {
  // Ordered JSON writes keys in the order they are first assigned, so moving these lines changes
  // the text the page receives.
  base::OrderedJson j = base::OrderedJson::object();
  j["done"] = p.done;
  j["total"] = p.total;
  j["running"] = p.running;
  j["deviceId"] = p.deviceId;
  j["folder"] = p.folder;
  return j;
}

// The face-index run's progress as the page polls it, as the re-sync's is bound.
base::OrderedJson faceIndexProgressJSON(const FaceIndexState& s) {
  base::OrderedJson j = base::OrderedJson::object();
  j["done"] = s.done;
  j["total"] = s.total;
  j["running"] = s.running;
  j["deviceId"] = s.deviceId;
  j["folder"] = s.folder;
  return j;
}

// The folder scan's state as the page polls it (a map: keys in byte order).
base::Json albumScanProgressJSON(const AlbumScanState& s) {
  // A braced list of pairs that each start with a string becomes an object. Its keys are sorted,
  // so albumScanDeviceId comes out first whatever the order here; encode then turns it into
  // ordered JSON.
  return base::Json{{"albumScanRunning", s.running},   {"albumScanDeviceId", s.deviceId},
                    {"albumScanRootPath", s.rootPath}, {"albumScanDone", s.done},
                    {"albumScanTotal", s.total},       {"albumScanFoundCount", s.foundCount}};
}

// The re-sync run control. A page cannot hand over StartResync's run function: only null
// decodes (into no function, whose run then ends at once); anything else is a type error.
void registerResyncOperations(Bindings& b, App& app) {
  b.Bind<>("GetResyncProgress", [&app] { return resyncProgressJSON(app.GetResyncProgress()); });
  b.Bind<std::string, std::string>("ResyncFolder", [&app](const std::string& id, const std::string& album) {
    return app.ResyncFolder(id, album);
  });
  b.Bind<std::string, std::string>("ResyncFolderBlocking", [&app](const std::string& id, const std::string& album) {
    return app.ResyncFolderBlocking(id, album);
  });
  b.Bind<std::string, std::string>(
      "ResyncFolderCatalogBlocking",
      [&app](const std::string& id, const std::string& album) { return app.ResyncFolderCatalogBlocking(id, album); });
  // The third parameter is raw JSON because there is no decoder for a function. It still counts
  // toward the arity, so the page must send null in that place.
  b.Bind<std::string, std::string, base::OrderedJson>(
      "StartResync", [&app](const std::string& id, const std::string& album, const base::OrderedJson& run) {
        if (!run.is_null()) return base::Status(std::unexpected(binding::typeError(base::KindOf(run), "func")));
        app.StartResync(id, album, media::ResyncRunFn());
        return base::Status();
      });
  b.Bind<>("StopResync", [&app] { app.StopResync(); });

  // Face indexing: the jobs are face indexing's own (seams::faces()), the state App's.
  b.Bind<std::string, std::string>("StartFaceIndex", [](const std::string& id, const std::string& album) {
    // The seam is asked inside the lambda, so each call goes to whatever is in force then and
    // nothing from registration time is kept.
    return seams::faces()->StartFaceIndex(id, album);
  });
  b.Bind<std::string, std::string>("StartFaceIndexClear", [](const std::string& id, const std::string& album) {
    return seams::faces()->StartFaceIndexClear(id, album);
  });
  b.Bind<>("StopFaceIndex", [] { seams::faces()->StopFaceIndex(); });
  b.Bind<std::string, std::string>("IndexUploadedCameraRollFace", [](const std::string& id, const std::string& file) {
    seams::faces()->IndexUploadedCameraRollFace(id, file);
  });
  b.Bind<>("GetFaceIndexProgress", [&app] { return faceIndexProgressJSON(app.faceIndex().snapshot()); });
}

void registerOwnOperations(Bindings& b, App& app) {
  b.Bind<>("EmitUIRefresh", [&app] { app.EmitUIRefresh(); });
  b.Bind<std::string, std::string, int64_t>(
      "IndexUploadedCameraRollVector", [](const std::string& id, const std::string& name, int64_t rowId) {
        seams::search()->IndexUploadedCameraRollVector(id, name, rowId);
      });
  b.Bind<>("GetBasePath", [&app] { return app.GetBasePath(); });
  b.Bind<>("GetConfigFileInfo", [&app] { return app.GetConfigFileInfo(); });
  b.Bind<>("GetDevices", [&app] { return devicesJSON(app.GetDevices()); });
  b.Bind<>("GetGlobalFacesMinCount", [&app] { return app.GetGlobalFacesMinCount(); });
  b.Bind<>("GetGlobalFacesPageLimit", [&app] { return app.GetGlobalFacesPageLimit(); });
  b.Bind<>("GetLogFileInfo", [&app] { return app.GetLogFileInfo(); });
  b.Bind<>("GetRelayRegistrationStatus", [] { return seams::ToJSON(seams::remote()->GetRelayRegistrationStatus()); });
  b.Bind<>("GetRecommendedThumbnailParallelism", [&app] { return app.GetRecommendedThumbnailParallelism(); });
  b.Bind<std::string>("GetSavePath", [&app](const std::string& sub) { return app.GetSavePath(sub); });
  b.Bind<>("GetSearchMinScore", [&app] { return app.GetSearchMinScore(); });
  b.Bind<>("GetThumbnailParallelism", [&app] { return app.GetThumbnailParallelism(); });
  b.Bind<>("GetWarmModelsOnStartup", [&app] { return app.GetWarmModelsOnStartup(); });
  // The shell's second-instance data (arguments, working folder) is not looked at.
  b.Bind<base::OrderedJson>("OnSecondInstanceLaunch",
                            [&app](const base::OrderedJson&) { app.OnSecondInstanceLaunch(); });
  b.Bind<>("OpenConfigDir", [&app] { return app.OpenConfigDir(); });
  b.Bind<>("OpenLogsDir", [&app] { return app.OpenLogsDir(); });
  b.Bind<>("RecordServerStart", [&app] { app.RecordServerStart(); });
  b.Bind<std::string>("SetBasePath", [&app](const std::string& path) { return app.SetBasePath(path); });
  b.Bind<std::string, std::string>(
      "SetClientDevice", [&app](const std::string& id, const std::string& name) { app.SetClientDevice(id, name); });
  b.Bind<std::string, std::string>(
      "SetClientLinkKind", [&app](const std::string& id, const std::string& kind) { app.SetClientLinkKind(id, kind); });
  // The int decoder checks the range before the setter runs, so with a 32-bit int 3000000000 is a
  // type error; null arrives as 0.
  b.Bind<int>("SetGlobalFacesMinCount", [&app](int n) { return app.SetGlobalFacesMinCount(n); });
  b.Bind<int>("SetGlobalFacesPageLimit", [&app](int n) { return app.SetGlobalFacesPageLimit(n); });
  b.Bind<double>("SetSearchMinScore", [&app](double s) { return app.SetSearchMinScore(s); });
  b.Bind<int>("SetThumbnailParallelism", [&app](int n) { return app.SetThumbnailParallelism(n); });
  b.Bind<bool>("SetWarmModelsOnStartup", [&app](bool on) { return app.SetWarmModelsOnStartup(on); });
}

}  // namespace

// A later binding replaces an earlier one of the same name, so names must stay distinct across
// these groups and the other registration functions that share the registry.
void RegisterAppOperations(Bindings& b, App& app) {
  registerOwnOperations(b, app);
  b.Bind<std::string>("GetStatus", [&app](const std::string& id) { return app.GetStatus(id); });
  b.Bind<>("CaptureCPUProfile", [&app] { return app.CaptureCPUProfile(); });
  b.Bind<>("GetActivityStatus", [&app] { return app.GetActivityStatus(); });
  b.Bind<>("GetAlbumScanProgress", [&app] { return albumScanProgressJSON(app.albumScan().snapshot()); });
  registerResyncOperations(b, app);
}

// The lambdas capture nothing, so unlike the App operations they need no object kept alive for
// them. Where the parameters are all strings the decoder cannot notice swapped arguments; the
// order in each lambda is the contract with the page.
void RegisterAlbumOperations(Bindings& b) {
  using S = std::string;
  b.Bind<S>("GetFolders", [](const S& id) { return seams::albums()->GetFolders(id); });
  b.Bind<S>("GetAlbumsHierarchy", [](const S& id) { return seams::albums()->GetAlbumsHierarchy(id); });
  b.Bind<S>("OpenFolder", [](const S& sub) { return seams::albums()->OpenFolder(sub); });
  b.Bind<S>("OpenFolderPath", [](const S& path) { return seams::albums()->OpenFolderPath(path); });
  b.Bind<S, S, S>("RelocateFolderSource", [](const S& id, const S& album, const S& folder) {
    return seams::albums()->RelocateFolderSource(id, album, folder);
  });
  b.Bind<S, S, S>("AddFolder", [](const S& id, const S& name, const S& source) {
    return seams::albums()->AddFolder(id, name, source);
  });
  b.Bind<S, S, S>("PrepareAlbumImport", [](const S& id, const S& name, const S& folder) {
    return seams::albums()->PrepareAlbumImport(id, name, folder);
  });
  b.Bind<S>("StartAlbumImportExamination",
            [](const S& review) { return seams::albums()->StartAlbumImportExamination(review); });
  b.Bind<S>("GetAlbumImportProgress", [](const S& review) { return seams::albums()->GetAlbumImportProgress(review); });
  b.Bind<S>("CancelAlbumImportExamination",
            [](const S& review) { return seams::albums()->CancelAlbumImportExamination(review); });
  // A null add decodes to false, the same as an explicit false; leaving it out altogether is an
  // arity error instead.
  b.Bind<S, bool>("ResolveAlbumImport",
                  [](const S& review, bool add) { return seams::albums()->ResolveAlbumImport(review, add); });
  b.Bind<S, S>("StartAlbumScan", [](const S& id, const S& root) { return seams::albums()->StartAlbumScan(id, root); });
  b.Bind<>("StopAlbumScan", [] { seams::albums()->StopAlbumScan(); });
  b.Bind<S, S>("RemoveFolder", [](const S& id, const S& album) { return seams::albums()->RemoveFolder(id, album); });
  b.Bind<S, S>("DeleteFolderCascadeByDB",
               [](const S& id, const S& album) { return seams::albums()->DeleteFolderCascadeByDB(id, album); });
  b.Bind<>("OpenFolderPicker", [] { return seams::albums()->OpenFolderPicker(); });
  b.Bind<>("OpenFolderPickerForScan", [] { return seams::albums()->OpenFolderPickerForScan(); });
  b.Bind<>("OpenFolderPickerForMove", [] { return seams::albums()->OpenFolderPickerForMove(); });
  b.Bind<>("OpenFolderPickerForRelocate", [] { return seams::albums()->OpenFolderPickerForRelocate(); });
  b.Bind<>("OpenFolderPickerForImportAlbum", [] { return seams::albums()->OpenFolderPickerForImportAlbum(); });
  b.Bind<S, S>("ValidateImportTolvoAlbum",
               [](const S& id, const S& folder) { return seams::albums()->ValidateImportTolvoAlbum(id, folder); });
  b.Bind<>("MoveDefaultFolder", [] { return seams::albums()->MoveDefaultFolder(); });
  b.Bind<S, bool>("MoveDefaultFolderTo",
                  [](const S& dest, bool copy) { return seams::albums()->MoveDefaultFolderTo(dest, copy); });
  b.Bind<S, S>("ImportTolvoAlbum",
               [](const S& id, const S& folder) { return seams::albums()->ImportTolvoAlbum(id, folder); });
}

namespace {

// The page reads the last contact as RFC 3339 with nanoseconds; a phone never seen has the
// zero time, "0001-01-01T00:00:00Z".
std::string lastSeenText(std::chrono::system_clock::time_point t) {
  // A default time_point is the clock's epoch, 1970-01-01 UTC, and stands for never. Without this
  // test it would be printed as a real date.
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  return base::FormatRFC3339NanoLocal(t);
}

}  // namespace

void RegisterDeviceStatusOperations(Bindings& b, DeviceStatusBook& book) {
  using S = std::string;
  b.Bind<S, S, S, bool, S>("AddToMonitor", [&book](const S& id, const S& name, const S& file, bool onDrive,
                                                    const S& thumb) { book.AddToMonitor(id, name, file, onDrive, thumb); });
  b.Bind<S, S, S>("FileReceived",
                  [&book](const S& id, const S& file, const S& saved) { book.FileReceived(id, file, saved); });
  b.Bind<S, S, S>("FileReceivedForRequest", [&book](const S& id, const S& file, const S& saved) {
    book.FileReceivedForRequest(id, file, saved);
  });
  b.Bind<S>("GetLastClientSeen", [&book](const S& id) { return lastSeenText(book.GetLastClientSeen(id)); });
  b.Bind<S, S>("MonitorSetDriveUploaded",
               [&book](const S& id, const S& file) { book.MonitorSetDriveUploaded(id, file); });
  b.Bind<S>("ReportClientActivity", [&book](const S& id) { book.ReportClientActivity(id); });
  b.Bind<S, int64_t>("SetBackedUpCount", [&book](const S& id, int64_t n) { book.SetBackedUpCount(id, n); });
  b.Bind<S, S>("SetStatus", [&book](const S& id, const S& status) { book.SetStatus(id, status); });
  b.Bind<S, int64_t>("SetTotalCount", [&book](const S& id, int64_t n) { book.SetTotalCount(id, n); });
  // The five values are passed on together. A null among them becomes an empty string or 0, not a
  // request to keep the old value.
  b.Bind<S, S, S, S, int64_t>("UpdateStatus", [&book](const S& id, const S& status, const S& file, const S& saved,
                                                     int64_t count) { book.UpdateStatus(id, status, file, saved, count); });
}

}  // namespace tolvo::app::core
