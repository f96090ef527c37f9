#include "devices/devices.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "testutil/tempdir.h"

namespace tolvo::devices {
namespace {

using testutil::ReadAll;
using testutil::WriteAll;

class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_only::Reset();
    testing_only::SetNow([this] { return now_.load(); });
    ASSERT_TRUE(Init(dir_.path()));
  }
  void TearDown() override { testing_only::Reset(); }

  std::string devicesFile() const { return dir_ / kDevicesFileName; }
  std::string droppedFile() const { return dir_ / kDroppedDevicesFileName; }

  testutil::TempDir dir_;
  std::atomic<int64_t> now_{1000};
};

TEST_F(DevicesTest, RegisterWritesDevicesJsonInKeyOrder) {
  RegisterOrTouch("p1", "Pixel");
  now_ = 1005;
  RegisterOrTouch("p2", "Galaxy <S>");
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
  ASSERT_TRUE(Init(dir_.path()));
  EXPECT_EQ(List(), (std::vector<Device>{{"p1", "Pixel", 1000, 1000}, {"p2", "Galaxy <S>", 1005, 1005}}));
}

TEST_F(DevicesTest, TouchMovesLastSeenAndKeepsNameWhenEmpty) {
  RegisterOrTouch("p1", "Pixel");
  now_ = 2000;
  RegisterOrTouch("p1", "");
  EXPECT_EQ(List(), (std::vector<Device>{{"p1", "Pixel", 1000, 2000}}));
  RegisterOrTouch("p1", "Pixel 8");
  EXPECT_EQ(List().at(0).Name, "Pixel 8");
  RegisterOrTouch("", "ghost");
  EXPECT_EQ(List().size(), 1u);
}

TEST_F(DevicesTest, InitMissingOrNullIsEmptyAndGarbageFails) {
  struct Case {
    const char* content;  // nullptr: no file
    bool ok;
  };
  const Case cases[] = {{nullptr, true}, {"null", true}, {"[]", true}, {"not json", false},
                        {"{\"id\":\"x\"}", false}, {"[{\"id\":5}]", false}};
  for (const auto& c : cases) {
    testutil::TempDir dir;
    if (c.content) WriteAll(dir / kDevicesFileName, c.content);
    EXPECT_EQ(Init(dir.path()).has_value(), c.ok) << (c.content ? c.content : "(missing)");
    EXPECT_TRUE(List().empty());
  }
}

TEST_F(DevicesTest, BrokenDevicesFileIsReplacedByNextWrite) {
  testutil::TempDir dir;
  WriteAll(dir / kDevicesFileName, "[{\"id\": \"old\", \"name\":");
  EXPECT_FALSE(Init(dir.path()));
  RegisterOrTouch("new", "N");
  ASSERT_TRUE(Init(dir.path()));
  EXPECT_EQ(List(), (std::vector<Device>{{"new", "N", 1000, 1000}}));
}

TEST_F(DevicesTest, DropAndRepairCycleEndsWithNull) {
  RegisterOrTouch("p1", "Pixel");
  RegisterOrTouch("p2", "Galaxy");
  ASSERT_TRUE(Drop("p1"));
  EXPECT_TRUE(IsDropped("p1"));
  EXPECT_FALSE(IsDropped("p2"));
  EXPECT_EQ(List(), (std::vector<Device>{{"p2", "Galaxy", 1000, 1000}}));
  EXPECT_EQ(ReadAll(droppedFile()), "[\n  \"p1\"\n]");

  now_ = 3000;
  ASSERT_TRUE(Repair("p1"));
  EXPECT_FALSE(IsDropped("p1"));
  EXPECT_EQ(List().back(), (Device{"p1", kRepairedName, 3000, 3000}));
  EXPECT_EQ(ReadAll(droppedFile()), "null");
}

TEST_F(DevicesTest, DropTwiceListsOnce) {
  ASSERT_TRUE(Drop("p1"));
  ASSERT_TRUE(Drop("p1"));
  ASSERT_TRUE(Drop("p2"));
  EXPECT_EQ(ReadAll(droppedFile()), "[\n  \"p1\",\n  \"p2\"\n]");
}

TEST_F(DevicesTest, RepairOfRegisteredPhoneLeavesEntryUnchanged) {
  RegisterOrTouch("p1", "Pixel");
  now_ = 5000;
  ASSERT_TRUE(Repair("p1"));
  EXPECT_EQ(List(), (std::vector<Device>{{"p1", "Pixel", 1000, 1000}}));
}

TEST_F(DevicesTest, GarbageDroppedListCountsAsNoList) {
  WriteAll(droppedFile(), "[\"p1\", ");
  EXPECT_FALSE(IsDropped("p1"));
  // Repair leaves the broken file alone.
  ASSERT_TRUE(Repair("p1"));
  EXPECT_EQ(ReadAll(droppedFile()), "[\"p1\", ");
  // Drop replaces it with a list holding only the new id.
  ASSERT_TRUE(Drop("p2"));
  EXPECT_EQ(ReadAll(droppedFile()), "[\n  \"p2\"\n]");
  EXPECT_TRUE(IsDropped("p2"));
  EXPECT_FALSE(IsDropped("p1"));
}

TEST_F(DevicesTest, WrongTypeInDroppedListCountsAsNoList) {
  WriteAll(droppedFile(), "[\"p1\", 7]");
  EXPECT_FALSE(IsDropped("p1"));
}

TEST_F(DevicesTest, DropFailureLeavesRegistryAlone) {
  RegisterOrTouch("p1", "Pixel");
  // A folder in place of the dropped list makes its write fail.
  ASSERT_EQ(::mkdir(droppedFile().c_str(), 0755), 0);
  EXPECT_FALSE(Drop("p1"));
  EXPECT_EQ(List().size(), 1u);
  ASSERT_TRUE(Init(dir_.path()));
  EXPECT_EQ(List().size(), 1u);
}

TEST_F(DevicesTest, EmptyIdDoesNothing) {
  EXPECT_TRUE(Drop(""));
  EXPECT_TRUE(Repair(""));
  EXPECT_FALSE(IsDropped(""));
  EXPECT_FALSE(std::filesystem::exists(droppedFile()));
  EXPECT_TRUE(List().empty());
}

}  // namespace
}  // namespace tolvo::devices
