/*
 * Tests the file helpers on a real temporary folder: atomic writing, reading, making folders, and
 * the checks for existence and kind. An atomic write goes to a hidden temporary file beside the
 * target and is then renamed over it. Many tests therefore list the folder afterwards, to show
 * that success and failure alike leave no temporary file. Error texts are compared too, as they
 * must name the operation and the path that failed.
 */
#include "base/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testutil/tempdir.h"

namespace tolvo::base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:

  std::string Path(const std::string& name) const { return (fs::path(dir_) / name).string(); }

  // Uses lstat, so a link would report its own mode. The mask keeps the permission bits with
  // setuid, setgid and sticky, and drops the file type.
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // Hidden names are listed as well, so a left-over temporary file shows up. The order is
  // unspecified, so compare the result directly only when at most one entry is expected.
  static std::vector<std::string> Entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
  }

  static void Touch(const std::string& path, const std::string& data = "x") {
    // The stream is a temporary that closes at the end of this statement, so the data is in the
    // file before the next step looks at it.
    std::ofstream(path, std::ios::binary) << data;
  }

  testutil::TempDir tmp_;
  // Initialised from tmp_, so it has to stay below it.
  std::string dir_ = tmp_.path();
};

// Restores the process umask when the test ends.
class ScopedUmask {
 public:
  // umask sets the new mask and returns the old one in a single call. The mask belongs to the
  // whole process, so a test that left it changed would affect the ones after it.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// The mode given to open is cut by the umask: under 077 a requested 0644 would come out as 0600.
// The writer has to end with the exact mode all the same.
TEST_F(FilesTest, AtomicWriteGivesExactModeWhateverTheUmask) {
  for (mode_t mask : {mode_t{077}, mode_t{0}, mode_t{022}}) {
    for (mode_t mode : {kTokenMode, kFileMode}) {
      ScopedUmask um(mask);
      const std::string path = Path("state.json");
      ASSERT_TRUE(WriteFileAtomic(path, "{\n  \"a\": 1\n}", mode)) << "umask " << mask;
      EXPECT_EQ(ModeOf(path), mode) << "umask " << mask;
      EXPECT_EQ(ReadFile(path).value(), "{\n  \"a\": 1\n}");
    }
  }
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"state.json"});
}

TEST_F(FilesTest, AtomicWriteReplacesExistingFileAndMode) {
  const std::string path = Path("token");
  // Longer than the new text, so writing in place without truncating would leave a visible tail.
  Touch(path, "old content that is longer than the new one");
  ::chmod(path.c_str(), 0600);
  ASSERT_TRUE(WriteFileAtomic(path, "new", 0644));
  EXPECT_EQ(ReadFile(path).value(), "new");
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"token"});
}

TEST_F(FilesTest, AtomicWriteKeepsBinaryAndLargeData) {
  std::string data(300 * 1024, '\0');
  // Since 7 is odd, i * 7 runs through all 256 byte values, zero and line ends included, so any
  // text conversion would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  const std::string path = Path("blob.bin");
  ASSERT_TRUE(WriteFileAtomic(path, data));
  EXPECT_EQ(ReadFile(path).value(), data);
  ASSERT_TRUE(WriteFileAtomic(path, ""));
  EXPECT_EQ(ReadFile(path).value(), "");
}

TEST_F(FilesTest, AtomicWriteIntoMissingFolderFailsNamingIt) {
  const std::string path = Path("missing/state.json");
  Status st = WriteFileAtomic(path, "data");
  ASSERT_FALSE(st);
  const std::string& msg = st.error().message();
  // The name goes on after the last dash with a part that varies, so only the start and the end of
  // the message are compared.
  EXPECT_TRUE(msg.starts_with("open " + Path("missing/.state.json.tmp-"))) << msg;
  EXPECT_TRUE(msg.ends_with(": no such file or directory")) << msg;
  EXPECT_TRUE(Entries(dir_).empty());
}

// Here the temporary file is written without trouble and the rename fails, since a file cannot
// replace a folder. The writer must then delete its temporary file.
TEST_F(FilesTest, AtomicWriteOverFolderFailsAndLeavesNoTemp) {
  const std::string path = Path("taken");
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  Status st = WriteFileAtomic(path, "data");
  ASSERT_FALSE(st);
  const std::string& msg = st.error().message();
  EXPECT_TRUE(msg.starts_with("rename " + Path(".taken.tmp-"))) << msg;
  EXPECT_TRUE(msg.ends_with(" " + path + ": is a directory")) << msg;
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"taken"});
  EXPECT_TRUE(IsDir(path));
}

TEST_F(FilesTest, ReadFileMissingIsNotExist) {
  const std::string path = Path("nope.json");
  Result<std::string> got = ReadFile(path);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrNotExist));
  EXPECT_EQ(got.error().message(), "open " + path + ": no such file or directory");
}

TEST_F(FilesTest, ReadFileOfFolderIsAnotherError) {
  Result<std::string> got = ReadFile(dir_);
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().Is(kErrNotExist));
  // Opening a folder for reading works; it is the read that fails, which is why the message names
  // read and not open.
  EXPECT_EQ(got.error().message(), "read " + dir_ + ": is a directory");
}

TEST(PathErrorTest, NamesOperationPathAndCauseAndMarksOnlyAMissingFile) {
  struct Case {
    std::string op;
    int err;
    std::string text;
    bool notExist;
  };
  const Case cases[] = {
      {"open", ENOENT, "open /x/y: no such file or directory", true},
      {"chmod", EACCES, "chmod /x/y: permission denied", false},
      {"sync", EIO, "sync /x/y: input/output error", false},
  };
  for (const auto& c : cases) {
    const Error e = PathError(c.op, "/x/y", c.err);
    EXPECT_EQ(e.message(), c.text);
    // ENOENT alone carries the sentinel, so a caller can treat a missing file as normal without
    // hiding a permission or disk error.
    EXPECT_EQ(e.Is(kErrNotExist), c.notExist) << c.text;
  }
}

TEST_F(FilesTest, MkdirAllCreatesParentsAndAcceptsExisting) {
  const std::string deep = Path("a/b/c/");
  ASSERT_TRUE(MkdirAll(deep, kDirMode));
  EXPECT_TRUE(IsDir(Path("a/b/c")));
  EXPECT_TRUE(MkdirAll(deep, kDirMode));
  EXPECT_TRUE(MkdirAll(Path("a/b/."), kDirMode));
  EXPECT_TRUE(MkdirAll("/", kDirMode));
}

TEST_F(FilesTest, MkdirAllWithFileInTheWay) {
  const std::string file = Path("plain");
  Touch(file);
  Status self = MkdirAll(file);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().message(), "mkdir " + file + ": not a directory");

  Status below = MkdirAll(file + "/sub/deeper");
  ASSERT_FALSE(below);
  // The message names the file that blocks the way, not the deeper path that was asked for.
  EXPECT_EQ(below.error().message(), "mkdir " + file + ": not a directory");
}

// A dangling link takes up its name, so FileExists says yes, while IsDir asks about the target and
// says no.
TEST_F(FilesTest, ExistsDoesNotFollowLinksButIsDirDoes) {
  const std::string dangling = Path("dangling");
  ASSERT_EQ(::symlink(Path("nowhere").c_str(), dangling.c_str()), 0);
  EXPECT_TRUE(FileExists(dangling));
  EXPECT_FALSE(IsDir(dangling));

  const std::string to_dir = Path("to_dir");
  ASSERT_EQ(::symlink(dir_.c_str(), to_dir.c_str()), 0);
  EXPECT_TRUE(IsDir(to_dir));
  EXPECT_FALSE(FileExists(Path("nowhere")));
  Touch(Path("file"));
  EXPECT_FALSE(IsDir(Path("file")));
}

TEST_F(FilesTest, SyncDir) {
  EXPECT_TRUE(SyncDir(dir_));
  Status st = SyncDir(Path("missing"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrNotExist));
}

}  // namespace
}  // namespace tolvo::base
