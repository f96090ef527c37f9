#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/seams/albums.h"
#include "app/seams/drive.h"
#include "app/seams/facediag.h"
#include "app/seams/faces.h"
#include "app/seams/persons.h"
#include "app/seams/remote.h"
#include "app/seams/search.h"
#include "base/context.h"

namespace tolvo::app::seams {
namespace {

// The error text of a failed call, or "<ok>".
template <typename R>
std::string ErrText(const R& r) {
  return r ? std::string("<ok>") : r.error().message();
}

TEST(SeamsInert, RemoteLinkAnswersNoLink) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  remote()->runSignalingClient(ctx);  // returns although ctx is never cancelled
  auto s = remote()->GetRelayRegistrationStatus();
  EXPECT_FALSE(s.registered);
  EXPECT_FALSE(s.wsConnected);
  EXPECT_EQ(s.deviceId, "");
  EXPECT_EQ(s.statusUrl, "");
  EXPECT_EQ(base::Marshal(ToJSON(s)), R"({"deviceId":"","statusUrl":"","registered":false,"wsConnected":false})");
}

TEST(SeamsInert, AlbumManagementKnowsNoAlbum) {
  auto a = albums();
  EXPECT_EQ(a->recoverSubfolderSourcePath("d", "trip", "/tmp"), "");
  EXPECT_FALSE(a->albumSourcePathMissing("/gone", "/lib/d/Albums/trip"));
  EXPECT_FALSE(a->memoryAlbumHasIndexedRows("/lib/d/Albums/trip"));
  a->repairAlbumHierarchyForDevice("d");
  a->loadDeleteTombstones();
  a->retryDeleteTombstones();
  a->StopAlbumScan();
  EXPECT_EQ(base::Marshal(a->GetFolders("d")), "[]");
  EXPECT_EQ(base::Marshal(a->GetAlbumsHierarchy("d")),
            R"({"folders":{"folders":[],"members":[]},"semantic":{"folders":[],"members":[]},)"
            R"("foldersDbPath":"","semanticDbPath":""})");

  const std::string unavailable(kAlbumManagementUnavailable);
  EXPECT_EQ(ErrText(a->OpenFolder("d")), unavailable);
  EXPECT_EQ(ErrText(a->OpenFolderPath("/tmp")), unavailable);
  EXPECT_EQ(ErrText(a->OpenFolderPickerForMove()), unavailable);
  EXPECT_EQ(ErrText(a->OpenFolderPicker()), unavailable);
  EXPECT_EQ(ErrText(a->OpenFolderPickerForScan()), unavailable);
  EXPECT_EQ(ErrText(a->OpenFolderPickerForRelocate()), unavailable);
  EXPECT_EQ(ErrText(a->OpenFolderPickerForImportAlbum()), unavailable);
  EXPECT_EQ(ErrText(a->PrepareAlbumImport("d", "trip", "/tmp")), unavailable);
  EXPECT_EQ(ErrText(a->StartAlbumScan("d", "/tmp")), unavailable);
  EXPECT_EQ(ErrText(a->RelocateFolderSource("d", "trip", "/tmp")), unavailable);
  EXPECT_EQ(ErrText(a->ValidateImportTolvoAlbum("d", "/tmp")), unavailable);
  EXPECT_EQ(ErrText(a->ImportTolvoAlbum("d", "/tmp")), unavailable);
  EXPECT_EQ(ErrText(a->DeleteFolderCascadeByDB("d", "trip")), unavailable);
  EXPECT_EQ(ErrText(a->MoveDefaultFolderTo("/tmp", true)), unavailable);

  const std::string expired = "album review expired; select the folder again";
  EXPECT_EQ(ErrText(a->ResolveAlbumImport("id", true)), expired);
  EXPECT_EQ(ErrText(a->StartAlbumImportExamination("id")), expired);
  EXPECT_EQ(ErrText(a->GetAlbumImportProgress("id")), expired);
  EXPECT_EQ(ErrText(a->CancelAlbumImportExamination("id")), expired);
}

TEST(SeamsInert, FaceIndexingHasNoEngine) {
  auto f = faces();
  EXPECT_EQ(ErrText(f->ActiveEngine()), "facerec: engine unavailable");
  EXPECT_FALSE(f->ActiveEngineLoaded());
  EXPECT_EQ(ErrText(f->SmokeTest(nullptr, "")), "facerec: engine unavailable");
  auto smoke = f->RunBuffaloLSmokeTest();
  EXPECT_FALSE(smoke.passed);
  EXPECT_EQ(smoke.message, "facerec: engine unavailable");
  EXPECT_FALSE(f->ModelFileExists("/tmp"));
  EXPECT_FALSE(f->IsModelReady());
  EXPECT_EQ(f->SampleManifestJSON(), "");
  EXPECT_EQ(ErrText(f->EnsureRuntimeExtracted()), "clipmodel: embedded onnxruntime.dll unavailable on this platform");
  EXPECT_EQ(f->uploadFaceQueueActivityStatus(), "");
  EXPECT_EQ(ErrText(f->StartFaceIndex("d", "default")), "face recognition unavailable: facerec: engine unavailable");
  EXPECT_EQ(ErrText(f->StartFaceIndexClear("d", "trip")), "face recognition unavailable: facerec: engine unavailable");
  f->StopFaceIndex();
  f->IndexUploadedCameraRollFace("d", "a.jpg");

  const std::string unavailable(kFaceIndexingUnavailable);
  bool called = false;
  EXPECT_EQ(ErrText(f->IndexAlbum("/src", "/album", "", {"a.jpg"}, nullptr, 3, [&](int64_t, int64_t) { called = true; },
                                  [&](const std::string&) { called = true; }, [&] { return called = true; })),
            unavailable);
  EXPECT_FALSE(called);
  EXPECT_EQ(ErrText(f->SwitchFamily("buffalo_l")), unavailable);
  EXPECT_EQ(ErrText(f->EnsureModel("/tmp")), unavailable);
  EXPECT_EQ(ErrText(f->binDir()), unavailable);
  EXPECT_EQ(ErrText(f->OpenFaceDB("/album", "insightface-buffalo-l-v1", "cosine", 0.5, 0.6)), unavailable);

  auto pack = f->ValidateBuffaloL("/packs/buffalo");
  EXPECT_TRUE(pack.dirSet);
  EXPECT_EQ(pack.dir, "/packs/buffalo");
  EXPECT_FALSE(pack.ready);
  EXPECT_EQ(pack.issues, std::vector<std::string>{unavailable});
  EXPECT_FALSE(f->ValidateBuffaloL("").dirSet);
}

TEST(SeamsInert, GlobalPersonsHasNoStore) {
  auto p = persons();
  EXPECT_TRUE(p->resolveGlobalFacesForAlbum("d", "trip"));
  auto progress = p->GetGlobalFacesRebuildProgress();
  EXPECT_FALSE(progress.running);
  EXPECT_EQ(progress.etaSeconds, -1);
  EXPECT_EQ(base::Marshal(ToJSON(progress)),
            R"({"canceled":false,"current":"","deviceId":"","done":0,"elapsedSeconds":0,"error":"",)"
            R"("etaSeconds":-1,"failed":0,"running":false,"stopRequested":false,"total":0})");
  EXPECT_EQ(ErrText(p->StartGlobalFacesRebuild("d")), "global faces unavailable");
  EXPECT_EQ(ErrText(p->RebuildGlobalFaces("d")), "global faces unavailable");
  p->StopGlobalFacesRebuild();

  using Handler = RouteAnswer (GlobalPersons::*)(const RouteRequest&);
  const Handler routes[] = {
      &GlobalPersons::handleFaceThumbnail,         &GlobalPersons::handleFacesClusters,
      &GlobalPersons::handleFaceClusterMedia,      &GlobalPersons::handleGlobalFaceThumbnail,
      &GlobalPersons::handleGlobalFacesClusters,   &GlobalPersons::handleGlobalFaceSimilarity,
      &GlobalPersons::handleGlobalFaceFilter,      &GlobalPersons::handleGlobalFacePersonMedia,
      &GlobalPersons::handleGlobalFaceName,        &GlobalPersons::handleGlobalFaceMerge,
      &GlobalPersons::handleGlobalFaceMerges,
  };
  const RouteRequest req{.method = "GET", .path = "/api/faces/global/clusters"};
  for (Handler h : routes) {
    RouteAnswer a = ((*p).*h)(req);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, "Global faces unavailable\n");
    EXPECT_EQ(a.headers, (Pairs{{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}));
  }
}

TEST(SeamsInert, AISearchHasNoModelAndNoStore) {
  auto s = search();
  const std::string noEngine(kSearchEngineUnavailable);
  EXPECT_EQ(ErrText(s->ActiveEngine()), noEngine);
  EXPECT_FALSE(s->ActiveEngineLoaded());
  EXPECT_EQ(ErrText(s->EncodeImage("/t.thumb")), noEngine);
  EXPECT_EQ(ErrText(s->EmbedQuery("photo")), noEngine);
  EXPECT_EQ(ErrText(s->SwitchFamily("siglip2")), noEngine);
  EXPECT_FALSE(s->RunSigLIP2SmokeTest().passed);
  EXPECT_FALSE(s->ValidateSigLIP2("/packs/siglip2").ready);
  EXPECT_EQ(s->SampleManifestJSON(), "");

  EXPECT_EQ(s->ModelPath(), "");
  EXPECT_FALSE(s->Available());
  EXPECT_FALSE(s->TextAvailable());
  EXPECT_FALSE(s->DefaultModelsEmbedded());
  const std::string notCarried = "clipmodel: embedded default vision model unavailable in this build";
  EXPECT_EQ(ErrText(s->EnsureExtracted()), notCarried);
  EXPECT_EQ(ErrText(s->EnsureTextExtracted()), notCarried);

  EXPECT_EQ(ErrText(s->Open("/album", "clip-vit-b32-quantized-v1")), "vectordb: unavailable");
  EXPECT_EQ(ErrText(s->OpenOrCreate("/album", "clip-vit-b32-quantized-v1")), "vectordb: unavailable");
  const std::vector<FileRef> refs{{7, "b.jpg"}, {3, "a.jpg"}};
  auto missing = s->ListMissingRefs("/album", "clip-vit-b32-quantized-v1", refs);
  ASSERT_TRUE(missing);
  ASSERT_EQ(missing->size(), 2u);
  EXPECT_EQ((*missing)[0].id, 7);
  EXPECT_EQ((*missing)[1].fileName, "a.jpg");
  s->RemoveEmptyFile("/album", "clip-vit-b32-quantized-v1");
  auto status = s->IndexStatusFor("/album", "clip-vit-b32-quantized-v1", 5);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->embedded, 0);
  EXPECT_EQ(status->total, 5);
  EXPECT_FALSE(status->complete);
  EXPECT_EQ(s->DeleteFilenamesFromAllModels("/album", {"a.jpg"}).value_or(-1), 0);
  s->IndexUploadedCameraRollVector("d", "a.jpg", 1);

  RouteAnswer a = s->handleSearch({.method = "GET", .path = "/search"});
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "search unavailable\n");
}

TEST(SeamsInert, DriveSyncHasNoPhoneSignedIn) {
  auto d = drive();
  DriveLinkState state = d->GetStatus(base::Context::Background(), "d");
  EXPECT_EQ(state.status, "Not Connected");
  EXPECT_FALSE(state.SignedIn());
  EXPECT_TRUE(DriveLinkState{"Connected (a@b.c)"}.SignedIn());
  EXPECT_FALSE(d->AddThumbnailToDrive("d", "a.jpg"));
  d->RemoveThumbnailFromDrive("d", "a.jpg");
  d->removeThumbnailFromDriveInFolder("d", "trip", "a.jpg");
  d->StopDriveSyncForFolder();
  EXPECT_FALSE(d->IsDriveFolderSyncCompleted("d", "trip"));
  d->startDriveThumbnailSync("d");
  EXPECT_EQ(d->driveThumbnailSyncDevice(), "");
  d->startDriveFullresWatcher("d");
  EXPECT_EQ(ErrText(d->StartDriveSyncForFolder("d", "trip")), "drive sync unavailable");
  EXPECT_EQ(ErrText(d->ConnectGoogleDrive("d")), "drive sync unavailable");
  EXPECT_EQ(ErrText(d->ResyncDriveThumbnails("d")), "drive sync unavailable");
  EXPECT_TRUE(d->DisconnectGoogleDrive("d"));
}

TEST(SeamsInert, FaceDiagnosticsFailUnavailable) {
  auto f = facediag();
  const std::string unavailable(kFaceDiagnosticsUnavailable);
  EXPECT_EQ(ErrText(f->DebugFaceMerge("d", "trip", "a.jpg", "b.jpg")), unavailable);
  EXPECT_EQ(ErrText(f->DebugFaceNearest("d", "trip", "a.jpg")), unavailable);
  EXPECT_EQ(ErrText(f->DebugFaceClusterReport("d", "trip")), unavailable);
  EXPECT_EQ(ErrText(f->OpenFaceMergeDebugHTML()), unavailable);
  EXPECT_EQ(ErrText(f->OpenFaceNearestDebugHTML()), unavailable);
  EXPECT_EQ(ErrText(f->OpenFaceClusterReportHTML()), unavailable);
  EXPECT_EQ(ErrText(f->DebugFaceEmbedProbe("d", "trip", "a.jpg")), unavailable);
  EXPECT_EQ(ErrText(f->DebugGlobalFaceReport("d")), unavailable);
}

TEST(SeamsRecords, PackStatusJSONWritesEmptyListsAsNull) {
  PackStatus s;
  EXPECT_EQ(base::Marshal(ToJSON(s)),
            R"({"dirSet":false,"dir":"","dirExists":false,"files":null,"manifestValid":false,"ready":false,)"
            R"("id":"","displayName":"","embeddingDim":0,"issues":null})");
  s.files = {{"image.onnx", true, "vision"}};
  s.issues = {"Missing or empty: text.onnx"};
  auto j = ToJSON(s);
  EXPECT_EQ(base::Marshal(j["files"]), R"([{"name":"image.onnx","present":true,"purpose":"vision"}])");
  EXPECT_EQ(base::Marshal(j["issues"]), R"(["Missing or empty: text.onnx"])");
}

// A Drive sync that answers for one phone only; the calls it leaves alone stay inert.
class OnePhoneDrive : public DriveSync {
 public:
  DriveLinkState GetStatus(const base::Context&, const std::string& deviceId) override {
    ++calls;
    return deviceId == "phone" ? DriveLinkState{"Connected (me@example.com)"} : DriveLinkState{};
  }
  std::atomic<int> calls{0};
};

TEST(SeamsInstall, InstalledImplementationIsCalledAndNullRestoresInert) {
  auto impl = std::make_shared<OnePhoneDrive>();
  Install(impl);
  EXPECT_EQ(drive()->GetStatus(base::Context::Background(), "phone").status, "Connected (me@example.com)");
  EXPECT_FALSE(drive()->GetStatus(base::Context::Background(), "other").SignedIn());
  EXPECT_EQ(impl->calls, 2);
  EXPECT_EQ(ErrText(drive()->ConnectGoogleDrive("phone")), "drive sync unavailable");

  Install(std::shared_ptr<DriveSync>());
  EXPECT_FALSE(drive()->GetStatus(base::Context::Background(), "phone").SignedIn());
  EXPECT_EQ(impl->calls, 2);
}

// A face queue that always has work pending.
class BusyQueue : public FaceIndexing {
 public:
  std::string uploadFaceQueueActivityStatus() override {
    return "Upload face processing: 1 files pending completion";
  }
};

TEST(SeamsInstall, InstallWhileOthersCallIsRaceFree) {
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> seenBusy{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        std::string s = faces()->uploadFaceQueueActivityStatus();
        if (!s.empty()) {
          EXPECT_EQ(s, "Upload face processing: 1 files pending completion");
          ++seenBusy;
        }
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    Install(std::make_shared<BusyQueue>());
    Install(std::shared_ptr<FaceIndexing>());
  }
  Install(std::make_shared<BusyQueue>());
  while (seenBusy == 0) std::this_thread::yield();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(faces()->uploadFaceQueueActivityStatus(), "Upload face processing: 1 files pending completion");
  Install(std::shared_ptr<FaceIndexing>());
  EXPECT_EQ(faces()->uploadFaceQueueActivityStatus(), "");
}

}  // namespace
}  // namespace tolvo::app::seams
