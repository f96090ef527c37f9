/*
 * Warms the AI-search and face engines, turns their state into JSON-ready records, and lets the
 * user pick, test, switch and download model packs. The usual path for a pack is folder, smoke
 * test, then switch: a test leaves a record tied to the folder it ran on, fillPackOption joins
 * that record with the folder check into CanUse, and the family switches refuse a pack without it.
 * The two packs share one set of functions driven by a PackKind table, and the downloads share
 * downloadPack in the same way. Folders and families live in the settings; this class itself keeps
 * only the warm-up status and the two smoke records.
 */
#include "app/models/models.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "aisearch/descriptor.h"
#include "app/core/app.h"
#include "app/seams/faces.h"
#include "app/seams/search.h"
#include "base/files.h"
#include "config/config.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "base/strings.h"
#include "diag/activity.h"
#include "facerec/descriptor.h"
#include "imaging/codec.h"
#include "imaging/image.h"
#include "platform/platform.h"

namespace tolvo::app::models {

namespace fs = std::filesystem;

namespace {

// The colour and size of the picture the face engine is tried on during the warm-up.
constexpr int kWarmupWidth = 320;
constexpr int kWarmupHeight = 240;
constexpr uint8_t kWarmupR = 176, kWarmupG = 146, kWarmupB = 124;
constexpr int kWarmupQuality = 85;

// The separator goes in only once there is text, so "Vector: a" and "Face: b" give "Vector: a;
// Face: b". No notes give an empty string, which the warm-up stores as "no error".
std::string joinNotes(const std::vector<std::string>& notes) {
  std::string out;
  for (const auto& n : notes) {
    if (!out.empty()) out += "; ";
    out += n;
  }
  return out;
}

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
bool regularFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Writes the warm-up picture under a name of its own, created exclusively with mode 0600, so
// nothing planted in the shared temporary folder can redirect the write. The caller deletes it.
base::Result<std::string> writeWarmupImage(const std::string& tempDir) {
  imaging::Image img(kWarmupWidth, kWarmupHeight);
  // Steps through four-byte pixels (red, green, blue, alpha); the i + 3 bound keeps the last write
  // inside the buffer. Alpha 255 makes the picture opaque.
  for (size_t i = 0; i + 3 < img.pix.size(); i += 4) {
    img.pix[i] = kWarmupR;
    img.pix[i + 1] = kWarmupG;
    img.pix[i + 2] = kWarmupB;
    img.pix[i + 3] = 255;
  }
  auto jpeg = imaging::EncodeJPEG(img, kWarmupQuality);
  if (!jpeg) return std::unexpected(jpeg.error());
  // A name that already exists is retried with a fresh random one while attempt is 0 to 7, so the
  // ninth clash in a row is returned as an error. Any other open error ends the loop at once.
  for (int attempt = 0;; ++attempt) {
    const std::string path =
        (fs::path(tempDir) / ("tolvo-face-warmup-" + platform::RandomAlnum(12) + ".jpg")).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 8) continue;
      return base::Fail(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
    }
    const char* p = jpeg->data();
    size_t left = jpeg->size();
    int err = 0;
    // write may take fewer bytes than asked, so the pointer and the remainder move on by what was
    // accepted. An interrupted call (EINTR) wrote nothing and is simply repeated.
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    // close can report a write error that came late, so its result counts too, but an earlier
    // write error is kept because it is the first cause. Either way the half-written file is
    // removed before the error is returned.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
      ::unlink(path.c_str());
      return base::Fail(fmt::format("write {}: {}", path, base::ErrnoText(err)));
    }
    return path;
  }
}

}  // namespace

// ---- JSON

base::OrderedJson ToJSON(const ModelWarmupStatus& s) {
  base::OrderedJson j = base::OrderedJson::object();
  j["running"] = s.Running;
  j["done"] = s.Done;
  j["total"] = s.Total;
  j["phase"] = s.Phase;
  j["vectorReady"] = s.VectorReady;
  j["faceReady"] = s.FaceReady;
  j["vectorModelName"] = s.VectorModelName;
  j["faceModelName"] = s.FaceModelName;
  j["message"] = s.Message;
  j["error"] = s.Error;
  return j;
}

base::OrderedJson ToJSON(const ComponentStatus& s) {
  base::OrderedJson j = base::OrderedJson::object();
  j["ffmpegAvailable"] = s.FFmpegAvailable;
  j["ffmpegPath"] = s.FFmpegPath;
  j["clipModel"] = s.ClipModel;
  j["clipModelPath"] = s.ClipModelPath;
  j["aiSearchAvailable"] = s.AISearchAvailable;
  j["aiSearchReason"] = s.AISearchReason;
  j["aiModelsEmbedded"] = s.AIModelsEmbedded;
  return j;
}

base::OrderedJson ToJSON(const ModelIndexStatus& s) {
  base::OrderedJson j = base::OrderedJson::object();
  j["embedded"] = s.Embedded;
  j["total"] = s.Total;
  j["complete"] = s.Complete;
  return j;
}

base::OrderedJson ToJSON(const CLIPModelOption& o) {
  base::OrderedJson j = base::OrderedJson::object();
  j["modelId"] = o.ModelID;
  j["displayName"] = o.DisplayName;
  j["builtIn"] = o.BuiltIn;
  j["active"] = o.Active;
  j["embedded"] = o.Embedded;
  j["defaultReady"] = o.DefaultReady;
  j["canUse"] = o.CanUse;
  j["index"] = ToJSON(o.Index);
  return j;
}

// Unlike the face option below, this record writes its flags and texts even when they are false or
// empty, so the page finds the same keys each time.
base::OrderedJson ToJSON(const SigLIP2ModelOption& o) {
  base::OrderedJson j = base::OrderedJson::object();
  j["modelId"] = o.ModelID;
  j["displayName"] = o.DisplayName;
  j["active"] = o.Active;
  j["packDir"] = o.PackDir;
  j["pack"] = seams::ToJSON(o.Pack);
  j["smokeTestPassed"] = o.SmokeTestPassed;
  j["smokeTestError"] = o.SmokeTestError;
  j["canUse"] = o.CanUse;
  j["index"] = ToJSON(o.Index);
  return j;
}

base::OrderedJson ToJSON(const AISearchModelStatus& s) {
  base::OrderedJson j = base::OrderedJson::object();
  j["activeFamily"] = s.ActiveFamily;
  j["activeModelId"] = s.ActiveModelID;
  j["activeDisplayName"] = s.ActiveDisplayName;
  j["clip"] = ToJSON(s.CLIP);
  j["siglip2"] = ToJSON(s.SigLIP2);
  j["manifestHint"] = s.ManifestHint;
  return j;
}

base::OrderedJson ToJSON(const FaceModelOption& o) {
  base::OrderedJson j = base::OrderedJson::object();
  j["modelId"] = o.ModelID;
  j["displayName"] = o.DisplayName;
  j["builtIn"] = o.BuiltIn;
  j["active"] = o.Active;
  if (!o.PackDir.empty()) j["packDir"] = o.PackDir;
  // Written only when true, so a reader must take a missing key as false; the same goes for canUse
  // and defaultReady.
  if (o.SmokeTestPassed) j["smokeTestPassed"] = true;
  if (!o.SmokeTestError.empty()) j["smokeTestError"] = o.SmokeTestError;
  if (o.CanUse) j["canUse"] = true;
  if (o.DefaultReady) j["defaultReady"] = true;
  j["pack"] = seams::ToJSON(o.Pack);
  return j;
}

base::OrderedJson ToJSON(const FaceModelStatus& s) {
  base::OrderedJson j = base::OrderedJson::object();
  j["activeFamily"] = s.ActiveFamily;
  j["activeModelId"] = s.ActiveModelID;
  j["activeDisplayName"] = s.ActiveDisplayName;
  j["onnxBuildEnabled"] = s.ONNXBuildEnabled;
  j["mobileFaceNet"] = ToJSON(s.MobileFaceNet);
  j["buffaloL"] = ToJSON(s.BuffaloL);
  j["manifestHint"] = s.ManifestHint;
  return j;
}

base::OrderedJson ToJSON(const seams::SmokeTestResult& r) {
  base::OrderedJson j = base::OrderedJson::array();
  j.push_back(r.passed);
  j.push_back(r.message);
  return j;
}

// ---- ModelManager

ModelManager::ModelManager(core::App& app, ModelManagerOptions options) : app_(app), options_([&] {
  // The gaps are filled inside the initialiser because options_ is const and can't be changed
  // afterwards. From here on openFolder can be called and downloads holds a value, which is why
  // later code uses both without checking.
  if (!options.openFolder) options.openFolder = [](const std::string& path) { return platform::OpenFolder(path); };
  if (options.tempDir.empty()) options.tempDir = platform::TempDir();
  if (!options.downloads) options.downloads = DefaultDownloadConfig();
  return std::move(options);
}()) {}

ModelWarmupStatus NormaliseWarmupStatus(ModelWarmupStatus s, const std::string& vectorModelName,
                                        const std::string& faceModelName) {
  if (s.VectorModelName.empty()) s.VectorModelName = vectorModelName;
  if (s.FaceModelName.empty()) s.FaceModelName = faceModelName;
  // The total is settled before done is clamped against it: total 0 with done 5 becomes total 2,
  // then done 2. In the other order done would be cut to 0.
  if (s.Total < 1) s.Total = 2;
  if (s.Done < 0) s.Done = 0;
  if (s.Done > s.Total) s.Done = s.Total;
  if (s.Phase.empty()) s.Phase = "idle";
  // Running wins over readiness, so a warm-up with one engine loaded still reads as loading. A
  // message that is already set is kept, so a caller who wants it rebuilt must clear it first.
  if (s.Message.empty()) {
    if (s.Running) {
      s.Message = "Loading models into memory";
    } else if (s.VectorReady || s.FaceReady) {
      s.Message = "Models warmed in memory";
    } else {
      s.Message = "Models are not warmed yet";
    }
  }
  return s;
}

// The active descriptors are looked up at each call, so a name left empty follows the family
// selected at that moment.
ModelWarmupStatus ModelManager::normalise(ModelWarmupStatus s) const {
  return NormaliseWarmupStatus(std::move(s), aisearch::ActiveDescriptor(app_.settings()).DisplayName,
                               facerec::ActiveDescriptor(app_.settings()).DisplayName);
}

// The event is built from the local copy after the lock is released, so it carries what this call
// stored even if another store follows at once. Without a window only the stored copy changes, and
// GetModelWarmupStatus serves it later.
void ModelManager::storeWarmupStatus(ModelWarmupStatus s) {
  s = normalise(std::move(s));
  {
    std::lock_guard lock(modelWarmupMu);
    modelWarmupStatus = s;
  }
  if (app_.hasWindow()) app_.events().Send(core::UIEvent::modelWarmupProgress, ToJSON(s));
}

// One status object is carried through both stages and stored three times, with Done at 0, 1 and
// 2. A failed stage adds a note instead of returning, so the face model is still tried when the
// vector model fails.
void ModelManager::warmModelsOnStartup() {
  diag::ActivityScope activity("Loading AI models");
  const auto started = std::chrono::steady_clock::now();
  base::Logf("model warmup: starting");

  // The names are read once, so the stored statuses of one warm-up agree even if the family is
  // switched meanwhile.
  const std::string vectorName = aisearch::ActiveDescriptor(app_.settings()).DisplayName;
  const std::string faceName = facerec::ActiveDescriptor(app_.settings()).DisplayName;
  ModelWarmupStatus st;
  st.Running = true;
  st.Done = 0;
  st.Total = 2;
  st.Phase = "vector";
  st.Message = "Loading vector search model";
  st.VectorModelName = vectorName;
  st.FaceModelName = faceName;
  storeWarmupStatus(st);

  std::vector<std::string> notes;
  bool vectorReady = false;
  {
    // The vector itself is thrown away; the query is there to put the engine to work, and only a
    // non-empty answer counts as ready.
    auto vec = seams::search()->EmbedQuery("photo");
    base::Status ok;
    if (!vec) {
      ok = std::unexpected(vec.error());
    } else if (vec->empty()) {
      // A call that succeeds but yields no values is treated as a failure, so it takes the same
      // logging and note path as a real error.
      ok = base::Fail("empty vector");
    }
    if (!ok) {
      base::Logf("model warmup: vector skipped/failed: {}", ok.error());
      notes.push_back("Vector: " + ok.error().message());
    } else {
      vectorReady = true;
      base::Logf("model warmup: vector ready ({})", aisearch::ActiveModelID(app_.settings()));
    }
  }

  // Done counts finished stages, not successes: it becomes 1 even when the vector model failed,
  // and VectorReady and Error tell how it went.
  st.Done = 1;
  st.Phase = "face";
  st.Message = "Loading face recognition model";
  st.VectorReady = vectorReady;
  st.Error = joinNotes(notes);
  storeWarmupStatus(st);

  bool faceReady = false;
  {
    base::Status ok;
    std::string modelID;
    auto engine = seams::faces()->ActiveEngine();
    if (!engine) {
      ok = std::unexpected(engine.error());
    } else {
      modelID = (*engine)->ModelID();
      // The picture is written only once there is an engine to try it on. It is deleted after the
      // smoke test whether that passed or failed, and a failed delete doesn't affect the result.
      auto image = writeWarmupImage(options_.tempDir);
      if (!image) {
        ok = std::unexpected(image.error());
      } else {
        ok = seams::faces()->SmokeTest(*engine, *image);
        ::unlink(image->c_str());
      }
    }
    if (!ok) {
      base::Logf("model warmup: face skipped/failed: {}", ok.error());
      notes.push_back("Face: " + ok.error().message());
    } else {
      faceReady = true;
      base::Logf("model warmup: face ready ({})", modelID);
    }
  }

  st.Running = false;
  st.Done = 2;
  st.Phase = "done";
  st.FaceReady = faceReady;
  st.Error = joinNotes(notes);
  // Each failed stage leaves exactly one note, so no notes means both engines are ready. One note
  // with one ready engine gives the "skipped models" text, and two notes mean neither engine was
  // warmed.
  if (notes.empty()) {
    st.Message = "Models warmed in memory";
  } else if (vectorReady || faceReady) {
    st.Message = "Warmup finished with skipped models";
  } else {
    st.Message = "Models are not warmed yet";
  }
  storeWarmupStatus(st);

  const auto elapsed = std::chrono::steady_clock::now() - started;
  base::Logf("model warmup: finished in {}",
             base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(elapsed)));
}

// Only the copy is made under the lock. The readiness flags and names are then overwritten with
// live values, because an engine may have been loaded, or the family switched, since the warm-up
// stored its status.
ModelWarmupStatus ModelManager::GetModelWarmupStatus() {
  ModelWarmupStatus s;
  {
    std::lock_guard lock(modelWarmupMu);
    s = modelWarmupStatus;
  }
  s = normalise(std::move(s));
  s.VectorReady = seams::search()->ActiveEngineLoaded();
  s.FaceReady = seams::faces()->ActiveEngineLoaded();
  s.VectorModelName = aisearch::ActiveDescriptor(app_.settings()).DisplayName;
  s.FaceModelName = facerec::ActiveDescriptor(app_.settings()).DisplayName;
  // While the warm-up runs, its own Done, Message and Error stand. Otherwise Done is raised to the
  // number of loaded engines but not lowered: stored 0 with both loaded gives 2, and stored 2 with
  // none loaded stays 2.
  if (!s.Running) {
    const int ready = (s.VectorReady ? 1 : 0) + (s.FaceReady ? 1 : 0);
    s.Done = std::max(s.Done, ready);
    if (s.VectorReady || s.FaceReady) s.Error.clear();
    // normalise fills only empty messages, so the stored text has to go before the second call can
    // make one that fits the live flags.
    s.Message.clear();
    s = normalise(std::move(s));
  }
  return s;
}

ComponentStatus ModelManager::GetComponentStatus() {
  auto search = seams::search();
  ComponentStatus c;
  c.ClipModel = aisearch::ActiveDescriptor(app_.settings()).ModelID;
  c.ClipModelPath = search->ModelPath();
  c.AIModelsEmbedded = search->DefaultModelsEmbedded();

  // Both a resolved path and a regular file behind it are needed; otherwise FFmpegAvailable stays
  // false and FFmpegPath stays empty.
  if (auto ff = app_.tools().FFmpegPath(); ff && regularFile(*ff)) {
    c.FFmpegAvailable = true;
    c.FFmpegPath = *ff;
  }

  if (aisearch::ActiveFamily(app_.settings()) == "siglip2") {
    // CanUse already demands a ready pack and a passed smoke test for the current folder. Only
    // then is the engine asked for, so its error is reported apart from a pack that isn't ready.
    if (GetAISearchModelStatus().SigLIP2.CanUse) {
      if (auto st = search->ActiveEngine(); !st) {
        c.AISearchReason = "SigLIP2 engine failed: " + st.error().message();
      } else {
        c.AISearchAvailable = true;
        c.AISearchReason = "Active: " + aisearch::ActiveDescriptor(app_.settings()).DisplayName;
      }
    } else {
      c.AISearchReason = "SigLIP2 pack not ready";
    }
  } else if (!c.AIModelsEmbedded) {
    // The built-in models are checked from the broadest lack to the narrowest, and the first one
    // found becomes the reason. With embedded models and a usable image model but no text model,
    // the answer is "Text model missing".
    c.AISearchReason = "No AI model connected yet";
  } else if (!search->Available()) {
    c.AISearchReason = "Image model missing";
  } else if (search->TextAvailable()) {
    c.AISearchAvailable = true;
    c.AISearchReason = "Active: " + aisearch::ActiveDescriptor(app_.settings()).DisplayName;
  } else {
    c.AISearchReason = "Text model missing";
  }
  return c;
}

// An unknown name, or a component that can't be located, leaves path empty and so leads to the bin
// folder instead of an error.
base::Status ModelManager::RevealComponent(const std::string& name) {
  std::string path;
  if (name == "clip") {
    path = seams::search()->ModelPath();
  } else if (name == "ffmpeg") {
    if (auto ff = app_.tools().FFmpegPath()) path = *ff;
  }
  if (!path.empty()) {
    std::error_code ec;
    const fs::path abs = fs::absolute(path, ec);
    // The folder holding the file is opened, not the file: /opt/tools/ffmpeg opens /opt/tools. A
    // path that can't be made absolute or doesn't exist falls through to the bin folder.
    if (!ec && fs::exists(abs, ec) && !ec) return options_.openFolder(abs.parent_path().string());
  }
  auto bin = app_.tools().BinDir();
  if (!bin) return base::Fail("component location unavailable");
  return options_.openFolder(*bin);
}

// ---- Model packs

// What differs between the SigLIP2 and the Buffalo_L pack.
struct ModelManager::PackKind {
  // Pointers to Settings members let the shared pack functions read and save whichever pack they
  // are given, without a branch for each.
  std::string (config::Settings::*getDir)() const;
  base::Status (config::Settings::*setDir)(const std::string&);
  std::string (config::Settings::*getFamily)() const;
  const char* title;
  const char* openError;
  // Compared as plain text with the family in the settings, so it must match that spelling exactly
  // or the pack would not show as active.
  const char* family;
  // The family clearPackDir switches to when this pack is the active one.
  const char* fallback;
  bool search;  // the family switch, check and smoke test are AI search's, else face indexing's
  // mu must be the lock that guards record. A table that mixed the two packs here would let one
  // pack's result be read while it is being written.
  std::mutex ModelManager::*mu;
  SmokeRecord ModelManager::*record;
};

const ModelManager::PackKind ModelManager::kSigLIP2Pack{
    .getDir = &config::Settings::GetSigLIP2PackDir,
    .setDir = &config::Settings::SetSigLIP2PackDir,
    .getFamily = &config::Settings::GetActiveAISearchFamily,
    .title = "Select SigLIP2 model pack folder",
    .openError = "no SigLIP2 model folder chosen yet",
    .family = "siglip2",
    .fallback = "clip",
    .search = true,
    .mu = &ModelManager::siglip2SmokeMu,
    .record = &ModelManager::siglip2Smoke,
};

const ModelManager::PackKind ModelManager::kBuffaloLPack{
    .getDir = &config::Settings::GetFacePackDir,
    .setDir = &config::Settings::SetFacePackDir,
    .getFamily = &config::Settings::GetActiveFaceFamily,
    .title = "Select Buffalo_L face model pack folder",
    .openError = "no Buffalo_L model folder chosen yet",
    .family = "buffalo_l",
    .fallback = "mobilefacenet",
    .search = false,
    .mu = &ModelManager::faceBuffaloLSmokeMu,
    .record = &ModelManager::faceBuffaloLSmoke,
};

namespace {

seams::PackStatus validatePack(bool search, const std::string& dir) {
  return search ? seams::search()->ValidateSigLIP2(dir) : seams::faces()->ValidateBuffaloL(dir);
}

base::Status switchFamily(bool search, const std::string& family) {
  return search ? seams::search()->SwitchFamily(family) : seams::faces()->SwitchFamily(family);
}

// Picking and downloading both need the shell context for their folder dialog, and return this
// before any setting, folder or busy state is touched.
base::Error missingContext() { return base::Error("window shell context is missing"); }

}  // namespace

// The pack option's folder, check and smoke test fields: the smoke test counts only for the
// folder that is still the setting.
template <typename Option>
void ModelManager::fillPackOption(const PackKind& k, const std::string& activeFamily, Option& o) {
  // Read once, so the folder check, the shown folder and the smoke comparison all speak of the
  // same folder even if the setting changes meanwhile.
  const std::string dir = (app_.settings().*k.getDir)();
  o.Pack = validatePack(k.search, dir);
  o.PackDir = dir;
  SmokeRecord smoke;
  {
    std::lock_guard lock(this->*k.mu);
    smoke = this->*k.record;
  }
  // A test passed on /a stops counting once the setting is /b: passed, message and CanUse then
  // fall back to false and empty. With no folder set and no test run both dirs are empty and
  // match, but passed is still false.
  const bool smokeCounts = smoke.passed && smoke.dir == dir;
  o.Active = activeFamily == k.family;
  o.SmokeTestPassed = smokeCounts;
  o.SmokeTestError = smoke.dir == dir ? smoke.message : "";
  o.CanUse = o.Pack.ready && smokeCounts;
}

// Any step that fails, from no known device to an index query error, gives the zero status (0 of
// 0, not complete) instead of an error, so the status pages can still be built.
ModelIndexStatus ModelManager::sampleIndexStatus(const std::string& modelID) {
  // The smallest device id, so the figures stay with one phone from call to call.
  const auto ids = app_.deviceRecords().deviceIds();
  if (ids.empty() || !app_.deviceMgr()) return {};
  auto ctx = app_.deviceMgr()->Get(ids.front());
  if (!ctx) return {};
  // The number of file references in the device's database is the total that the index is measured
  // against.
  auto refs = (*ctx)->DB->ListAllFileRefs();
  if (!refs) return {};
  auto st = seams::search()->IndexStatusFor((*ctx)->Path, modelID, static_cast<int64_t>(refs->size()));
  if (!st) return {};
  return ModelIndexStatus{.Embedded = st->embedded, .Total = st->total, .Complete = st->complete};
}

AISearchModelStatus ModelManager::GetAISearchModelStatus() {
  auto search = seams::search();
  const auto active = aisearch::ActiveDescriptor(app_.settings());
  AISearchModelStatus s;
  s.ActiveFamily = aisearch::ActiveFamily(app_.settings());
  s.ActiveModelID = active.ModelID;
  s.ActiveDisplayName = active.DisplayName;
  const auto& clip = aisearch::CLIPDescriptor();
  const auto& sig = aisearch::SigLIP2Descriptor();
  s.CLIP.ModelID = clip.ModelID;
  s.CLIP.DisplayName = clip.DisplayName;
  s.SigLIP2.ModelID = sig.ModelID;
  s.SigLIP2.DisplayName = sig.DisplayName;

  // Fills the pack, smoke test and active fields; the ids and the index are set separately,
  // because the face option shares this template and has no index.
  fillPackOption(kSigLIP2Pack, s.ActiveFamily, s.SigLIP2);

  s.CLIP.Active = s.ActiveFamily == "clip";
  s.CLIP.Embedded = search->DefaultModelsEmbedded();
  // These are the same three conditions GetComponentStatus walks through to explain why the
  // built-in model can't be used, so the two should change together.
  s.CLIP.DefaultReady = s.CLIP.Embedded && search->Available() && search->TextAvailable();
  s.CLIP.CanUse = s.CLIP.DefaultReady;
  s.CLIP.Index = sampleIndexStatus(clip.ModelID);

  s.SigLIP2.Index = sampleIndexStatus(sig.ModelID);

  s.ManifestHint = search->SampleManifestJSON();
  return s;
}

// The file is looked for before EnsureModel is called, so an absent model is simply "not ready"
// without a load being tried. Every failure becomes false; SwitchFaceFamily repeats the first
// steps itself to give each a message.
bool ModelManager::defaultFaceModelReady() {
  auto faces = seams::faces();
  auto bin = app_.tools().BinDir();
  if (!bin) return false;
  if (!faces->ModelFileExists(*bin)) return false;
  if (!faces->EnsureModel(*bin)) return false;
  return faces->IsModelReady();
}

FaceModelStatus ModelManager::GetFaceModelStatus() {
  auto faces = seams::faces();
  const auto active = facerec::ActiveDescriptor(app_.settings());
  FaceModelStatus s;
  s.ActiveFamily = facerec::ActiveFamily(app_.settings());
  s.ActiveModelID = active.ModelID;
  s.ActiveDisplayName = active.DisplayName;
  const auto& mfn = facerec::MobileFaceNetDescriptor();
  const auto& bl = facerec::BuffaloLDescriptor();
  s.MobileFaceNet.ModelID = mfn.ModelID;
  s.MobileFaceNet.DisplayName = mfn.DisplayName;
  s.BuffaloL.ModelID = bl.ModelID;
  s.BuffaloL.DisplayName = bl.DisplayName;

  // DefaultReady isn't set for a pack, so it stays false and its key is left out of the JSON.
  fillPackOption(kBuffaloLPack, s.ActiveFamily, s.BuffaloL);

  s.MobileFaceNet.BuiltIn = true;
  s.MobileFaceNet.Active = s.ActiveFamily == "mobilefacenet";
  s.MobileFaceNet.DefaultReady = defaultFaceModelReady();
  s.MobileFaceNet.CanUse = s.MobileFaceNet.DefaultReady;

  s.BuffaloL.BuiltIn = false;

  s.ManifestHint = faces->SampleManifestJSON();
  return s;
}

// An empty record doesn't count as passed, so the pack can't be used until the smoke test runs
// again, even when the same folder is picked a second time.
void ModelManager::resetSmoke(const PackKind& k) {
  std::lock_guard lock(this->*k.mu);
  this->*k.record = SmokeRecord{};
}

base::Result<seams::PackStatus> ModelManager::pickPackDir(const PackKind& k) {
  auto ctx = app_.shellContext();
  if (!ctx) return std::unexpected(missingContext());
  auto chosen = ctx->PickFolder(core::FolderDialogOptions{.title = k.title});
  if (!chosen) return std::unexpected(chosen.error());
  // An empty choice is a cancelled dialog: nothing is saved or reset, and the status of the folder
  // already set is returned.
  if (chosen->empty()) return validatePack(k.search, (app_.settings().*k.getDir)());
  // Saving comes before the reset, so a failed save leaves the old folder together with its smoke
  // result.
  if (auto saved = (app_.settings().*k.setDir)(*chosen); !saved) return std::unexpected(saved.error());
  resetSmoke(k);
  return validatePack(k.search, *chosen);
}

base::Status ModelManager::openPackDir(const PackKind& k) {
  const std::string dir = (app_.settings().*k.getDir)();
  if (dir.empty()) return base::Fail(k.openError);
  // A folder that was deleted since it was picked is created again, so the file manager has
  // something to open.
  if (auto made = base::MkdirAll(dir, base::kDirMode); !made) return made;
  std::error_code ec;
  const fs::path abs = fs::absolute(dir, ec);
  return options_.openFolder(ec ? dir : abs.string());
}

// The switch comes first so that the active family isn't left pointing at a pack without a folder.
// The smoke record is dropped before the setting is saved, so if that save fails the folder stays
// but has to be tested again.
base::Status ModelManager::clearPackDir(const PackKind& k) {
  if ((app_.settings().*k.getFamily)() == k.family) {
    if (auto switched = switchFamily(k.search, k.fallback); !switched) return switched;
  }
  resetSmoke(k);
  return (app_.settings().*k.setDir)("");
}

seams::SmokeTestResult ModelManager::runSmokeTest(const PackKind& k) {
  // The folder is read before the test, so the result names the folder that was tested.
  const std::string dir = (app_.settings().*k.getDir)();
  seams::SmokeTestResult r = k.search ? seams::search()->RunSigLIP2SmokeTest() : seams::faces()->RunBuffaloLSmokeTest();
  // The lock is taken only after the test, so a slow test doesn't hold up status calls. If another
  // folder was picked meanwhile, this late record still names the old one and fillPackOption
  // ignores it.
  std::lock_guard lock(this->*k.mu);
  this->*k.record = SmokeRecord{.passed = r.passed, .message = r.message, .dir = dir};
  return r;
}

base::Result<seams::PackStatus> ModelManager::PickSigLIP2PackDir() { return pickPackDir(kSigLIP2Pack); }
base::Status ModelManager::OpenSigLIP2PackDir() { return openPackDir(kSigLIP2Pack); }
base::Status ModelManager::ClearSigLIP2PackDir() { return clearPackDir(kSigLIP2Pack); }
seams::SmokeTestResult ModelManager::RunSigLIP2SmokeTest() { return runSmokeTest(kSigLIP2Pack); }
// Only checks the folder. A pack that is ready here may still be refused by SwitchAISearchModel,
// which also wants a passed smoke test.
seams::PackStatus ModelManager::GetCustomModelStatus() {
  return seams::search()->ValidateSigLIP2(app_.settings().GetSigLIP2PackDir());
}
base::Result<seams::PackStatus> ModelManager::PickFacePackDir() { return pickPackDir(kBuffaloLPack); }
base::Status ModelManager::OpenFacePackDir() { return openPackDir(kBuffaloLPack); }
base::Status ModelManager::ClearFacePackDir() { return clearPackDir(kBuffaloLPack); }
seams::SmokeTestResult ModelManager::RunBuffaloLSmokeTest() { return runSmokeTest(kBuffaloLPack); }

// The check works on a full status built at this moment, not on what the page last saw. Other
// family names skip it and are left to SwitchFamily.
base::Status ModelManager::SwitchAISearchModel(const std::string& family) {
  if (family == "siglip2") {
    if (!GetAISearchModelStatus().SigLIP2.CanUse) return base::Fail("aisearch: SigLIP2 pack not validated");
  } else if (family == "clip") {
    if (!GetAISearchModelStatus().CLIP.CanUse) return base::Fail("default CLIP model is not embedded in this build");
  }
  return seams::search()->SwitchFamily(family);
}

base::Status ModelManager::SwitchFaceFamily(const std::string& family) {
  if (family == "buffalo_l") {
    // Building the face status also runs defaultFaceModelReady, so this check may load the default
    // model as well.
    if (!GetFaceModelStatus().BuffaloL.CanUse) return base::Fail("facerec: Buffalo_L pack not validated");
  } else if (family == "mobilefacenet") {
    auto faces = seams::faces();
    auto bin = app_.tools().BinDir();
    if (!bin) return base::FailWrap("facerec: default MobileFaceNet not ready: ", bin.error());
    if (!faces->ModelFileExists(*bin)) return base::Fail("facerec: default MobileFaceNet model is not installed");
    if (auto loaded = faces->EnsureModel(*bin); !loaded) {
      return base::FailWrap("facerec: default MobileFaceNet not ready: ", loaded.error());
    }
  }
  return seams::faces()->SwitchFamily(family);
}

// ---- Downloads

struct ModelManager::DownloadKind {
  // Goes into the busy text and the error messages, as in "unknown SigLIP2 file: x".
  const char* label;
  const char* title;
  core::UIEvent progress;
  core::UIEvent complete;
};

base::Result<DownloadModelFilesResult> ModelManager::downloadPack(const DownloadKind& k,
                                                                  const std::vector<DownloadEntry>& table,
                                                                  const std::string& fileName) {
  auto ctx = app_.shellContext();
  if (!ctx) return std::unexpected(missingContext());
  auto chosen = ctx->PickFolder(core::FolderDialogOptions{.title = k.title});
  if (!chosen) return std::unexpected(chosen.error());
  if (chosen->empty()) return DownloadModelFilesResult{};

  // Taken after the dialog, so a dialog left open or cancelled doesn't register as busy.
  auto release = app_.beginUpdateBusy(std::string(k.label) + " model download in progress");
  // The destructor ends the busy state on every way out, including the early error returns below.
  // The function is tested first because calling an empty one would throw from a destructor and
  // end the process.
  struct Release {
    std::function<void()>& fn;
    ~Release() {
      if (fn) fn();
    }
  } releaseOnReturn{release};

  std::vector<DownloadEntry> selected;
  // Trimming only decides whether a name was given; the match uses the name as passed, so " a"
  // doesn't find the entry "a".
  if (base::TrimSpace(fileName).empty()) {
    selected = table;
  } else {
    for (const auto& e : table) {
      if (e.name == fileName) selected.push_back(e);
    }
    if (selected.empty()) return base::Fail(fmt::format("unknown {} file: {}", k.label, fileName));
  }
  const std::string dir = *chosen;
  if (auto made = base::MkdirAll(dir, base::kDirMode); !made) return std::unexpected(made.error());

  DownloadModelFilesResult result{.Directory = dir, .filesSet = true};
  const int n = static_cast<int>(selected.size());
  // Files go one after another, each with an event before and after it: three files send done 0,
  // 1, 1, 2, 2, 3 of 3. The first failure ends the call without the complete event, and files
  // fetched before it are not removed here.
  for (int i = 0; i < n; ++i) {
    const auto& e = selected[static_cast<size_t>(i)];
    app_.events().Send(k.progress, base::Json{{"file", e.name}, {"done", i}, {"total", n}});
    if (auto got = downloadFile(*options_.downloads, e, dir); !got) {
      return base::FailWrap("download " + e.name + ": ", got.error());
    }
    result.Files.push_back(e.name);
    app_.events().Send(k.progress, base::Json{{"file", e.name}, {"done", i + 1}, {"total", n}});
  }
  app_.events().Send(k.complete, base::Json{{"directory", dir}, {"files", result.Files}});
  return result;
}

base::Result<DownloadModelFilesResult> ModelManager::DownloadSigLIP2ModelFiles(const std::string& fileName) {
  static const DownloadKind k{"SigLIP2", "Select folder to download SigLIP2 files", core::UIEvent::siglip2DownloadProgress,
                              core::UIEvent::siglip2DownloadComplete};
  return downloadPack(k, options_.downloads->siglip2, fileName);
}

base::Result<DownloadModelFilesResult> ModelManager::DownloadBuffaloModelFiles(const std::string& fileName) {
  static const DownloadKind k{"Buffalo_L", "Select folder to download Buffalo_L files",
                              core::UIEvent::buffaloDownloadProgress, core::UIEvent::buffaloDownloadComplete};
  // Names are looked up in this pack's table alone, so a file listed only for SigLIP2 is refused
  // as unknown.
  return downloadPack(k, options_.downloads->buffalo, fileName);
}

}  // namespace tolvo::app::models

