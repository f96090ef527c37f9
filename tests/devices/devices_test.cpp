/*
 * Tests a Registry that keeps known phones in one JSON file and the ids of dropped phones in
 * another. Calls go in through RegisterOrTouch, Drop and Repair, and the results are checked in
 * memory through List and IsDropped, on disk byte by byte, and after a restart by opening a second
 * Registry over the same folder. Time comes from a number in the fixture, so the expected
 * timestamps are exact. Several tests plant broken files to pin down what is kept, replaced or
 * reported.
 */
#include "devices/devices.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "testutil/tempdir.h"

namespace tolvo::devices {
namespace {

using testutil::ReadAll;
using testutil::WriteAll;

class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(registry_->loadStatus()); }

  // A registry over dir, as a start of the program would make it, on the test's clock.
  std::unique_ptr<Registry> Open(const std::string& dir) {
    // The clock reads now_ at each call, so assigning now_ moves time for a registry that is
    // already open. The lambda holds this, so a registry must not outlive the fixture.
    return std::make_unique<Registry>(dir, RegistryOptions{.now = [this] { return now_.load(); }});
  }

  std::string devicesFile() const { return dir_ / kDevicesFileName; }
  std::string droppedFile() const { return dir_ / kDroppedDevicesFileName; }

  testutil::TempDir dir_;
  std::atomic<int64_t> now_{1000};
  // Must stay the last member: Open uses dir_ and hands out a clock over now_, and members are
  // initialized in the order they are declared. It is also destroyed first, before the clock value
  // it reads.
  std::unique_ptr<Registry> registry_ = Open(dir_.path());
};

TEST_F(DevicesTest, RegisterWritesDevicesJsonInKeyOrder) {
  registry_->RegisterOrTouch("p1", "Pixel");
  now_ = 1005;
  registry_->RegisterOrTouch("p2", "Galaxy <S>");
  EXPECT_EQ(ReadAll(devicesFile()),
            "[\n"
            "  {\n    \"id\": \"p1\",\n    \"name\": \"Pixel\",\n    \"firstSeen\": 1000,\n    \"lastSeen\": 1000\n  },\n"
            "  {\n    \"id\": \"p2\",\n    \"name\": \"Galaxy \\u003cS\\u003e\",\n    \"firstSeen\": 1005,\n"
            "    \"lastSeen\": 1005\n  }\n"
            "]");
  struct stat st {};
  ASSERT_EQ(::stat(devicesFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A restart reads the same list back.
  auto restarted = Open(dir_.path());
  ASSERT_TRUE(restarted->loadStatus());
  EXPECT_EQ(restarted->List(), (std::vector<Device>{{"p1", "Pixel", 1000, 1000}, {"p2", "Galaxy <S>", 1005, 1005}}));
}

TEST_F(DevicesTest, TouchMovesLastSeenAndKeepsNameWhenEmpty) {
  registry_->RegisterOrTouch("p1", "Pixel");
  now_ = 2000;
  registry_->RegisterOrTouch("p1", "");
  // An empty name means "no news": the stored name stays, firstSeen stays at 1000 and only
  // lastSeen moves to 2000.
  EXPECT_EQ(registry_->List(), (std::vector<Device>{{"p1", "Pixel", 1000, 2000}}));
  registry_->RegisterOrTouch("p1", "Pixel 8");
  EXPECT_EQ(registry_->List().at(0).Name, "Pixel 8");
  // An empty id is ignored, even with a name beside it.
  registry_->RegisterOrTouch("", "ghost");
  EXPECT_EQ(registry_->List().size(), 1u);
}

TEST_F(DevicesTest, InitMissingOrNullIsEmptyAndGarbageFails) {
  struct Case {
    const char* content;  // nullptr: no file
    bool ok;
  };
  // A missing file, null and an empty array are valid ways to say "no phones". An object in place
  // of the array, or a number as an id, is a failure just like text that is not JSON.
  const Case cases[] = {{nullptr, true}, {"null", true}, {"[]", true}, {"not json", false},
                        {"{\"id\":\"x\"}", false}, {"[{\"id\":5}]", false}};
  for (const auto& c : cases) {
    testutil::TempDir dir;
    if (c.content) WriteAll(dir / kDevicesFileName, c.content);
    auto registry = Open(dir.path());
    EXPECT_EQ(registry->loadStatus().has_value(), c.ok) << (c.content ? c.content : "(missing)");
    // Holds for the failing cases too: a failed load leaves an empty registry that can still be
    // called.
    EXPECT_TRUE(registry->List().empty());
  }
}

TEST_F(DevicesTest, BrokenDevicesFileIsReplacedByNextWrite) {
  testutil::TempDir dir;
  WriteAll(dir / kDevicesFileName, "[{\"id\": \"old\", \"name\":");
  auto broken = Open(dir.path());
  EXPECT_FALSE(broken->loadStatus());
  broken->RegisterOrTouch("new", "N");
  auto restarted = Open(dir.path());
  ASSERT_TRUE(restarted->loadStatus());
  EXPECT_EQ(restarted->List(), (std::vector<Device>{{"new", "N", 1000, 1000}}));
}

TEST_F(DevicesTest, BrokenListsAreKeptAsBadBeforeTheyAreReplaced) {
  testutil::TempDir dir;
  const std::string devices = dir / kDevicesFileName, dropped = dir / kDroppedDevicesFileName;
  // Cut off in the middle of a key, so it cannot be parsed, yet a person could still read the
  // phone's id from it.
  const std::string brokenList = "[{\"id\": \"phone-1\", \"name\": \"Pixel\", \"firstSe";
  WriteAll(devices, brokenList);
  // This one is valid JSON with an entry of the wrong type, which must be kept aside just like
  // text that cannot be parsed.
  WriteAll(dropped, "[\"phone-9\", 7]");
  auto r = Open(dir.path());
  EXPECT_FALSE(r->loadStatus());
  EXPECT_TRUE(r->List().empty());
  r->RegisterOrTouch("phone-2", "Galaxy");
  // The first write after the failed load sets the broken text aside unchanged before the new list
  // takes its place.
  EXPECT_EQ(ReadAll(devices + ".bad"), brokenList);
  // phone-3 was not registered; an unknown id can be dropped and is recorded all the same.
  ASSERT_TRUE(r->Drop("phone-3"));
  EXPECT_EQ(ReadAll(dropped + ".bad"), "[\"phone-9\", 7]");
  EXPECT_EQ(ReadAll(dropped), "[\n  \"phone-3\"\n]");
  // The next writes replace the new files only.
  r->RegisterOrTouch("phone-4", "");
  // If the second write made a backup again, the good list would overwrite the broken text kept
  // here.
  EXPECT_EQ(ReadAll(devices + ".bad"), brokenList);
  auto restarted = Open(dir.path());
  ASSERT_TRUE(restarted->loadStatus());
  EXPECT_EQ(restarted->List().size(), 2u);
}

TEST_F(DevicesTest, DropAndRepairCycleEndsWithNull) {
  registry_->RegisterOrTouch("p1", "Pixel");
  registry_->RegisterOrTouch("p2", "Galaxy");
  ASSERT_TRUE(registry_->Drop("p1"));
  EXPECT_TRUE(registry_->IsDropped("p1"));
  EXPECT_FALSE(registry_->IsDropped("p2"));
  // Dropping does two things: it records the id in the dropped list and takes the phone out of the
  // registry.
  EXPECT_EQ(registry_->List(), (std::vector<Device>{{"p2", "Galaxy", 1000, 1000}}));
  EXPECT_EQ(ReadAll(droppedFile()), "[\n  \"p1\"\n]");

  now_ = 3000;
  ASSERT_TRUE(registry_->Repair("p1"));
  EXPECT_FALSE(registry_->IsDropped("p1"));
  // The old entry is gone, so the phone returns at the end of the list with a stock name and the
  // time of the repair as both dates. "Pixel" and 1000 are not restored.
  EXPECT_EQ(registry_->List().back(), (Device{"p1", kRepairedName, 3000, 3000}));
  // An emptied list is written as null and not as [], so readers of this file must accept both
  // forms.
  EXPECT_EQ(ReadAll(droppedFile()), "null");
}

TEST_F(DevicesTest, DropTwiceListsOnce) {
  ASSERT_TRUE(registry_->Drop("p1"));
  ASSERT_TRUE(registry_->Drop("p1"));
  ASSERT_TRUE(registry_->Drop("p2"));
  EXPECT_EQ(ReadAll(droppedFile()), "[\n  \"p1\",\n  \"p2\"\n]");
}

TEST_F(DevicesTest, RepairOfRegisteredPhoneLeavesEntryUnchanged) {
  registry_->RegisterOrTouch("p1", "Pixel");
  now_ = 5000;
  ASSERT_TRUE(registry_->Repair("p1"));
  // Repair does not count as a sighting: lastSeen stays at 1000 although the clock shows 5000.
  EXPECT_EQ(registry_->List(), (std::vector<Device>{{"p1", "Pixel", 1000, 1000}}));
}

TEST_F(DevicesTest, GarbageDroppedListCountsAsNoList) {
  WriteAll(droppedFile(), "[\"p1\", ");
  EXPECT_FALSE(registry_->IsDropped("p1"));
  // Repair leaves the broken file alone.
  ASSERT_TRUE(registry_->Repair("p1"));
  EXPECT_EQ(ReadAll(droppedFile()), "[\"p1\", ");
  // Drop replaces it with a list holding only the new id.
  ASSERT_TRUE(registry_->Drop("p2"));
  EXPECT_EQ(ReadAll(droppedFile()), "[\n  \"p2\"\n]");
  EXPECT_TRUE(registry_->IsDropped("p2"));
  EXPECT_FALSE(registry_->IsDropped("p1"));
}

TEST_F(DevicesTest, WrongTypeInDroppedListCountsAsNoList) {
  WriteAll(droppedFile(), "[\"p1\", 7]");
  // One entry of the wrong type voids the whole list, including the well-formed "p1" before it.
  EXPECT_FALSE(registry_->IsDropped("p1"));
}

TEST_F(DevicesTest, DropFailureLeavesRegistryAlone) {
  registry_->RegisterOrTouch("p1", "Pixel");
  // A folder in place of the dropped list makes its write fail.
  ASSERT_EQ(::mkdir(droppedFile().c_str(), 0755), 0);
  EXPECT_FALSE(registry_->Drop("p1"));
  // The phone may leave the registry only once its id is safely in the dropped list. Otherwise a
  // failed write would lose the entry without recording the drop. The restart below checks the
  // same on disk.
  EXPECT_EQ(registry_->List().size(), 1u);
  auto restarted = Open(dir_.path());
  ASSERT_TRUE(restarted->loadStatus());
  EXPECT_EQ(restarted->List().size(), 1u);
}

TEST_F(DevicesTest, EmptyIdDoesNothing) {
  // An empty id is a success that changes nothing, so callers see no error and no dropped list
  // appears.
  EXPECT_TRUE(registry_->Drop(""));
  EXPECT_TRUE(registry_->Repair(""));
  EXPECT_FALSE(registry_->IsDropped(""));
  EXPECT_FALSE(std::filesystem::exists(droppedFile()));
  EXPECT_TRUE(registry_->List().empty());
}

}  // namespace
}  // namespace tolvo::devices
