// Fakes shared by the re-sync tests: a recording ResyncHost, a progress recorder, seams for
// AI search, face indexing and Drive that record what the run asked of them, and small JPEGs.
// Every fake is safe to call from several threads (the run's workers call some of them).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/media/resync_engine.h"
#include "app/media/upload_integrity.h"
#include "app/seams/albums.h"
#include "app/seams/drive.h"
#include "app/seams/faces.h"
#include "app/seams/persons.h"
#include "app/seams/search.h"
#include "config/config.h"
#include "ffmpeg/ffmpeg.h"
#include "imaging/codec.h"
#include "imaging/image.h"

namespace tolvo::app::media {

// Prints the counters by name in test failures.
inline void PrintTo(const ResyncResult& r, std::ostream* os) { *os << ToJSON(r).dump(); }

namespace testing {

struct Event {
  std::string name;
  base::Json payload;  // null for "refreshUI"
};

// App as the run sees it, with the face-index state as plain fields.
class FakeHost : public ResyncHost {
 public:
  explicit FakeHost(devicectx::Manager* mgr = nullptr) : mgr_(mgr) {}

  devicectx::Manager* deviceManager() override { return mgr_; }
  const config::Settings& settings() const override { return *settingsStore; }
  const ffmpeg::Tools& tools() const override { return tools_; }
  bool driveConnected(const std::string&) override {
    if (throwOnDrive) throw std::runtime_error("drive status exploded");
    return drive;
  }
  void emit(std::string_view event, const base::Json& payload) override { Record(Event{std::string(event), payload}); }
  void emitRefreshUI() override { Record(Event{"refreshUI", nullptr}); }
  void invalidateStorageSize(const std::string& deviceId) override {
    std::lock_guard lock(mu_);
    invalidated.push_back(deviceId);
  }

  bool claimFaceIndex(const std::string& deviceId, const std::string& albumName) override {
    std::lock_guard lock(mu_);
    claims += 1;
    if (face.running) return false;
    face = FaceFields{true, false, 0, 0, deviceId, albumName, "indexing"};
    return true;
  }
  void releaseFaceIndex() override {
    std::lock_guard lock(mu_);
    face.running = false;
    face.stopRequested = false;
    face.phase.clear();
  }
  std::string setFaceIndexCounts(int64_t done, int64_t total) override {
    std::lock_guard lock(mu_);
    face.done = done;
    face.total = total;
    return face.phase;
  }
  std::pair<int64_t, int64_t> setFaceIndexPhase(const std::string& phase) override {
    std::lock_guard lock(mu_);
    face.phase = phase;
    return {face.done, face.total};
  }
  bool faceIndexStopRequested() override {
    std::lock_guard lock(mu_);
    return face.stopRequested;
  }

  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> EventNames() {
    std::vector<std::string> names;
    for (const auto& e : Events()) names.push_back(e.name);
    return names;
  }
  // Waits (at most a minute, so a fault cannot hang the suite) until `count` events of that name arrived.
  bool WaitFor(const std::string& name, int count = 1) {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, std::chrono::minutes(1), [&] {
      int n = 0;
      for (const auto& e : events_) n += e.name == name;
      return n >= count;
    });
  }

  struct FaceFields {
    bool running = false;
    bool stopRequested = false;
    int64_t done = 0;
    int64_t total = 0;
    std::string deviceId;
    std::string folder;
    std::string phase;
  };

  // Set by the test before the run; read under mu_ only where the run changes them.
  std::unique_ptr<config::Settings> settingsStore = std::make_unique<config::Settings>();  // no file: defaults
  bool drive = false;
  bool throwOnDrive = false;
  FaceFields face;
  int claims = 0;
  std::vector<std::string> invalidated;

 private:
  void Record(Event e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    arrived_.notify_all();
  }

  devicectx::Manager* mgr_;
  const ffmpeg::Tools tools_;  // the real sources, as the desktop has them
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<Event> events_;
};

struct ProgressCall {
  int64_t done;
  int64_t total;
  std::string phase;
  bool operator==(const ProgressCall&) const = default;
};

// Records every progress call; Fn() is the function handed to the run.
class ProgressLog {
 public:
  ResyncProgressFn Fn() {
    return [this](int64_t done, int64_t total, std::string_view phase) {
      std::lock_guard lock(mu_);
      calls_.push_back(ProgressCall{done, total, std::string(phase)});
    };
  }
  std::vector<ProgressCall> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool Saw(const ProgressCall& c) {
    for (const auto& x : Calls()) {
      if (x == c) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<ProgressCall> calls_;
};

// Installs a seam implementation for one test and brings back the inert one afterwards.
template <typename T>
class Installed {
 public:
  explicit Installed(std::shared_ptr<T> impl) : impl_(std::move(impl)) { seams::Install(impl_); }
  ~Installed() { seams::Install(std::shared_ptr<T>()); }
  T* operator->() const { return impl_.get(); }
  T& operator*() const { return *impl_; }

 private:
  std::shared_ptr<T> impl_;
};

// AI search with one store per album: embeds any thumbnail, or throws for named ones.
class FakeSearch : public seams::AISearch {
 public:
  struct Store : seams::VectorStore {
    explicit Store(FakeSearch& s) : search(s) {}
    base::Result<int64_t> Count() override { return static_cast<int64_t>(search.stored.size()); }
    base::Status SetEmbedding(const std::string& fileName, int64_t, const std::vector<float>&) override {
      std::lock_guard lock(search.mu);
      if (search.throwOnSet) throw std::runtime_error("store exploded");
      search.stored[fileName] = 1;
      return {};
    }
    base::Status Close() override {
      std::lock_guard lock(search.mu);
      search.closes += 1;
      return {};
    }
    FakeSearch& search;
  };

  base::Status ActiveEngine() override {
    std::lock_guard lock(mu);
    engineAsks += 1;
    return {};
  }
  base::Result<std::vector<float>> EncodeImage(const std::string& imagePath, const std::string&) override {
    std::lock_guard lock(mu);
    encoded.push_back(imagePath);
    if (imagePath.find("explode") != std::string::npos) throw std::runtime_error("encoder exploded");
    return std::vector<float>{1.0f};
  }
  base::Result<std::unique_ptr<seams::VectorStore>> OpenOrCreate(const std::string&, const std::string&) override {
    std::lock_guard lock(mu);
    opens += 1;
    return std::unique_ptr<seams::VectorStore>(std::make_unique<Store>(*this));
  }
  base::Result<std::vector<seams::FileRef>> ListMissingRefs(const std::string&, const std::string&,
                                                            const std::vector<seams::FileRef>& refs) override {
    std::lock_guard lock(mu);
    listings += 1;
    std::vector<seams::FileRef> out;
    for (const auto& r : refs) {
      if (!stored.contains(r.fileName)) out.push_back(r);
    }
    return out;
  }
  void RemoveEmptyFile(const std::string&, const std::string&) override {
    std::lock_guard lock(mu);
    emptyRemovals += 1;
  }

  std::mutex mu;
  std::map<std::string, int> stored;
  std::vector<std::string> encoded;
  bool throwOnSet = false;
  int engineAsks = 0, opens = 0, listings = 0, closes = 0, emptyRemovals = 0;
};

// Face indexing whose IndexAlbum plays a script through the callbacks it is given.
class FakeFaces : public seams::FaceIndexing {
 public:
  struct Engine : seams::FaceEngine {
    std::string ModelID() const override { return "fake-faces-v1"; }
  };
  using Script = std::function<base::Status(const std::function<void(int64_t, int64_t)>& progress,
                                            const std::function<void(const std::string&)>& phase,
                                            const std::function<bool()>& stop)>;

  base::Result<std::shared_ptr<seams::FaceEngine>> ActiveEngine() override {
    engineAsks += 1;
    return std::shared_ptr<seams::FaceEngine>(std::make_shared<Engine>());
  }
  base::Status IndexAlbum(const std::string&, const std::string&, const std::string&,
                          const std::vector<std::string>& fileNames, const std::shared_ptr<seams::FaceEngine>&,
                          int workers, const std::function<void(int64_t, int64_t)>& progress,
                          const std::function<void(const std::string&)>& phase,
                          const std::function<bool()>& stop) override {
    indexed = fileNames;
    workersAsked = workers;
    return script ? script(progress, phase, stop) : base::Status{};
  }

  Script script;
  int engineAsks = 0;
  int workersAsked = 0;
  std::vector<std::string> indexed;
};

// Drive sync that says every thumbnail reached Drive and records removals and album syncs.
class FakeDrive : public seams::DriveSync {
 public:
  bool AddThumbnailToDrive(const std::string&, const std::string& fileName) override {
    std::lock_guard lock(mu);
    added.push_back(fileName);
    return true;
  }
  void removeThumbnailFromDriveInFolder(const std::string&, const std::string& albumName,
                                        const std::string& fileName) override {
    std::lock_guard lock(mu);
    removed.push_back(albumName + "/" + fileName);
  }
  base::Status StartDriveSyncForFolder(const std::string& deviceId, const std::string& albumName) override {
    std::lock_guard lock(mu);
    folderSyncs.push_back(deviceId + "/" + albumName);
    return {};
  }
  std::vector<std::string> Removed() {
    std::lock_guard lock(mu);
    return removed;
  }

  std::mutex mu;
  std::vector<std::string> added, removed, folderSyncs;
};

// A reader over bytes held by the caller.
inline Reader BytesReader(const std::string& bytes) {
  auto pos = std::make_shared<size_t>(0);
  return [&bytes, pos](std::span<char> buf) {
    const size_t n = std::min(buf.size(), bytes.size() - *pos);
    std::copy_n(bytes.data() + *pos, n, buf.data());
    *pos += n;
    return ReadChunk{n, *pos == bytes.size(), {}};
  };
}

// The SHA-256 text of bytes.
inline std::string SHA256Of(const std::string& bytes) { return readerSHA256Until(BytesReader(bytes), {}).value(); }

// A small JPEG of one colour; different shades give different bytes.
inline std::string Jpeg(uint8_t shade, int w = 64, int h = 48) {
  imaging::Image img(w, h);
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = shade, img.pix[i + 1] = static_cast<uint8_t>(255 - shade), img.pix[i + 2] = 90, img.pix[i + 3] = 255;
  }
  auto data = imaging::EncodeJPEG(img, 85);
  EXPECT_TRUE(data.has_value());
  return data.value_or("");
}

}  // namespace testing
}  // namespace tolvo::app::media
