// The model packs' pick, open, clear and smoke test, and the two family switches, over
// recording fakes of the search and face seams.
#include <filesystem>
#include <fstream>

#include "app/core/bindings.h"
#include "app/models/fakes.h"
#include "testutil/status.h"

namespace tolvo::app::models {
namespace {

using testing::ModelsTest;
namespace fs = std::filesystem;

class PacksTest : public ModelsTest {};

// No shell is attached, so both pickers must fail with an error. This differs from a cancelled
// dialog, which succeeds.
TEST_F(PacksTest, PickWithoutWindowContext) {
  auto r = models_->PickSigLIP2PackDir();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "window shell context is missing");
  EXPECT_FALSE(models_->PickFacePackDir());
}

TEST_F(PacksTest, PickChoosesCancelsAndFails) {
  search_->packReady = true;
  // Being usable takes both a ready pack and a passed smoke test, so the two are set together.
  search_->smoke = {true, ""};
  auto shell = attachPicker(std::string(dir_ / "sig1"));
  // The result for sig0 has to be in place first; otherwise the loss of CanUse after picking sig1
  // would prove nothing.
  ASSERT_OK(settings_.SetSigLIP2PackDir(dir_ / "sig0"));
  models_->RunSigLIP2SmokeTest();
  EXPECT_TRUE(models_->GetAISearchModelStatus().SigLIP2.CanUse);

  // A new folder: stored, the smoke result reset, its status returned.
  auto r = models_->PickSigLIP2PackDir();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dir, dir_ / "sig1");
  EXPECT_EQ(settings_.GetSigLIP2PackDir(), dir_ / "sig1");
  EXPECT_FALSE(models_->GetAISearchModelStatus().SigLIP2.CanUse);
  models_->RunSigLIP2SmokeTest();
  EXPECT_TRUE(models_->GetAISearchModelStatus().SigLIP2.CanUse);

  // Cancelled: the setting's status, nothing changes.
  shell->answer = std::string();
  // Cancelling reports the stored folder, not an empty one, and keeps its smoke result.
  r = models_->PickSigLIP2PackDir();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dir, dir_ / "sig1");
  EXPECT_TRUE(models_->GetAISearchModelStatus().SigLIP2.CanUse);

  // The dialog's error is returned.
  shell->answer = base::Fail("dialog broke");
  r = models_->PickSigLIP2PackDir();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "dialog broke");

  shell->answer = std::string(dir_ / "buf");
  // The face fake's packReady is still false here: a folder is stored even when its pack does not
  // validate.
  auto f = models_->PickFacePackDir();
  ASSERT_TRUE(f);
  EXPECT_EQ(settings_.GetFacePackDir(), dir_ / "buf");
  // The three SigLIP2 titles come from the chosen, the cancelled and the failed dialog, as each
  // attempt opens one.
  EXPECT_EQ(shell->titles, (std::vector<std::string>{"Select SigLIP2 model pack folder", "Select SigLIP2 model pack folder",
                                                     "Select SigLIP2 model pack folder",
                                                     "Select Buffalo_L face model pack folder"}));
}

// A smoke result belongs to the folder it was run on. The pack stays ready throughout, so only the
// change from a to b can explain why CanUse turns false.
TEST_F(PacksTest, SmokeResultCountsOnlyForTheFolderTested) {
  faces_->packReady = true;
  faces_->smoke = {true, "OK"};
  ASSERT_OK(settings_.SetFacePackDir(dir_ / "a"));
  auto r = models_->RunBuffaloLSmokeTest();
  EXPECT_TRUE(r.passed);
  EXPECT_EQ(r.message, "OK");
  EXPECT_TRUE(models_->GetFaceModelStatus().BuffaloL.CanUse);
  // The folder changed behind the result's back (another window, the settings file).
  ASSERT_OK(settings_.SetFacePackDir(dir_ / "b"));
  auto s = models_->GetFaceModelStatus();
  EXPECT_FALSE(s.BuffaloL.CanUse);
  EXPECT_FALSE(s.BuffaloL.SmokeTestPassed);
}

// Opening without a chosen folder is an error that names the pack.
TEST_F(PacksTest, Open) {
  auto st = models_->OpenSigLIP2PackDir();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no SigLIP2 model folder chosen yet");
  st = models_->OpenFacePackDir();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no Buffalo_L model folder chosen yet");
  ASSERT_OK(settings_.SetSigLIP2PackDir(dir_ / "deep/pack"));
  ASSERT_OK(models_->OpenSigLIP2PackDir());
  // Neither level of deep/pack existed before, so opening must create the folder with its parents
  // before handing it to the opener.
  EXPECT_TRUE(fs::is_directory(dir_ / "deep/pack"));
  EXPECT_EQ(opened(), std::vector<std::string>{dir_ / "deep/pack"});
}

// Clearing the pack of the active family first switches to the default family, and the folder is
// forgotten only if that switch succeeds.
TEST_F(PacksTest, ClearWhileActive) {
  faces_->packReady = true;
  faces_->smoke = {true, "OK"};
  ASSERT_OK(settings_.SetFacePackDir(dir_ / "buf"));
  // Written straight to the settings, since the fake's SwitchFamily only notes the call and never
  // changes the active family. That is also why the second clear below switches again.
  ASSERT_OK(settings_.SetActiveFaceFamily("buffalo_l"));
  models_->RunBuffaloLSmokeTest();

  // The fallback switch fails: the folder and the smoke result stay.
  faces_->switchResult = base::Fail("facerec: default MobileFaceNet model is not installed");
  auto st = models_->ClearFacePackDir();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "facerec: default MobileFaceNet model is not installed");
  EXPECT_EQ(settings_.GetFacePackDir(), dir_ / "buf");
  EXPECT_TRUE(models_->GetFaceModelStatus().BuffaloL.CanUse);

  // Assigning {} turns the answer back into success, so the same clear now goes through.
  faces_->switchResult = {};
  ASSERT_OK(models_->ClearFacePackDir());
  EXPECT_EQ(settings_.GetFacePackDir(), "");
  EXPECT_EQ(faces_->Calls().back(), "SwitchFamily:mobilefacenet");

  // Not active: no switch.
  ASSERT_OK(settings_.SetSigLIP2PackDir(dir_ / "sig"));
  ASSERT_OK(models_->ClearSigLIP2PackDir());
  EXPECT_EQ(settings_.GetSigLIP2PackDir(), "");
  // SigLIP2 was not the active search family, so its folder is cleared without any call to the
  // subsystem.
  EXPECT_TRUE(search_->Calls().empty());
}

// Goes from refusals by the manager itself, through errors passed up from the subsystem, to
// successful switches. The order matters, because each step builds on the fakes' state left by the
// one before.
TEST_F(PacksTest, SwitchErrors) {
  struct Case {
    const char* name;
    // The calls are kept as functions so that each runs inside its own trace and not while the
    // table is built.
    std::function<base::Status()> call;
    std::string want;
  };
  const Case cases[] = {
      {"siglip2 unvalidated", [&] { return models_->SwitchAISearchModel("siglip2"); },
       "aisearch: SigLIP2 pack not validated"},
      {"clip not carried", [&] { return models_->SwitchAISearchModel("clip"); },
       "default CLIP model is not embedded in this build"},
      {"buffalo unvalidated", [&] { return models_->SwitchFaceFamily("buffalo_l"); },
       "facerec: Buffalo_L pack not validated"},
      {"mobilefacenet without file", [&] { return models_->SwitchFaceFamily("mobilefacenet"); },
       "facerec: default MobileFaceNet model is not installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.call();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
  }
  // The refusals came before the search subsystem was asked to switch. The face log is not
  // checked, because looking for the model file is noted there.
  EXPECT_TRUE(search_->Calls().empty());

  // With the file present the check moves on to EnsureModel, whose error is wrapped: the prefix
  // stays and "face: bad file" follows it.
  faces_->modelFile = true;
  faces_->ensureModel = base::Fail("face: bad file");
  auto st = models_->SwitchFaceFamily("mobilefacenet");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "facerec: default MobileFaceNet not ready: face: bad file");
  faces_->ensureModel = {};
  ASSERT_OK(models_->SwitchFaceFamily("mobilefacenet"));

  // Other names go to the subsystem, which refuses them.
  search_->switchResult = base::Fail("aisearch: unknown model family");
  st = models_->SwitchAISearchModel("other");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "aisearch: unknown model family");

  search_->switchResult = {};
  // The default CLIP family needs no pack folder or smoke test, only these answers from the search
  // seam.
  search_->embedded = search_->available = search_->textAvailable = true;
  ASSERT_OK(models_->SwitchAISearchModel("clip"));
  search_->packReady = true;
  search_->smoke = {true, ""};
  ASSERT_OK(settings_.SetSigLIP2PackDir(dir_ / "sig"));
  // The smoke test must run after the folder is set, since its result counts for that folder only.
  models_->RunSigLIP2SmokeTest();
  ASSERT_OK(models_->SwitchAISearchModel("siglip2"));
  EXPECT_EQ(search_->Calls().back(), "SwitchFamily:siglip2");
}

TEST_F(PacksTest, BoundUnderAllNames) {
  core::Bindings b;
  RegisterModelOperations(b, *models_);
  for (const char* name :
       {"PickSigLIP2PackDir", "OpenSigLIP2PackDir", "ClearSigLIP2PackDir", "RunSigLIP2SmokeTest", "SwitchAISearchModel",
        "PickFacePackDir", "OpenFacePackDir", "ClearFacePackDir", "RunBuffaloLSmokeTest", "SwitchFaceFamily",
        "PickCustomModelDir", "GetCustomModelStatus", "OpenCustomModelDir", "ClearCustomModelDir",
        "DownloadSigLIP2ModelFiles", "DownloadBuffaloModelFiles"}) {
    EXPECT_TRUE(b.Has(name)) << name;
  }
  // Results cross the binding as JSON arrays of their values in order, here the passed flag and
  // then the message, both from the face fake's defaults.
  auto r = b.CallJSON("RunBuffaloLSmokeTest", "[]");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "[false,\"no Buffalo_L folder chosen\"]");
  // The custom model names act on the SigLIP2 pack, as its error message shows.
  auto o = b.CallJSON("OpenCustomModelDir", "[]");
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "no SigLIP2 model folder chosen yet");
}

}  // namespace
}  // namespace tolvo::app::models
