// The device registry routes over real HTTP: the list, the drop with its event stream read
// chunk by chunk as the page reads it, re-pairing, and the refusals.
#include "app/server/routes/devices_routes.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/server/phone/protocol.h"
#include "app/server/routes/routes_fixture.h"

namespace tolvo::app::server::testing {
namespace {

namespace fs = std::filesystem;
using testutil::WriteAll;

// Builds the exact bytes of one event: Event(5, "x") gives data:
// {"done":false,"label":"x","pct":5} and the blank line that ends an event. The keys must stand in
// the order the route writes them, because the tests compare whole strings. The label goes in
// unescaped, so it may hold no quote or backslash.
std::string Event(int pct, std::string_view label, bool done = false) {
  return fmt::format("data: {{\"done\":{},\"label\":\"{}\",\"pct\":{}}}\n\n", done ? "true" : "false", label, pct);
}

class DeviceRoutesTest : public RoutesTest {
 protected:
  // The registry's clock stands still, so that the listed times are known.
  DeviceRoutesTest() : RoutesTest({.now = [] { return kNow; }}) {}
  // The expected list below spells this number out as firstSeen and lastSeen, so both must change
  // together.
  static constexpr int64_t kNow = 1700000000;

  // Sends a drop and reads its answer head and every chunk of the stream, one at a time.
  struct Drop {
    // Stays default-constructed when no answer head could be read.
    Client::Response head;
    // Chunk payloads in order of arrival, without the empty one that ends the stream.
    std::vector<std::string> chunks;
    bool ended = false;  // the stream ended with its last chunk
  };
  // Uses a Client directly instead of Do(), which returns one joined body and would lose the chunk
  // borders. The query is appended as it stands, so it needs its own question mark.
  Drop DropDevice(const std::string& query, std::string_view method = "POST") {
    Drop out;
    Client c(port());
    EXPECT_TRUE(c.Send(std::string(method) + " /devices/drop" + query +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: tolvo://app\r\nContent-Length: 0\r\n\r\n"));
    auto head = c.ReadHead();
    EXPECT_TRUE(head.has_value());
    // EXPECT does not stop the function, so the empty optional must be caught here before it is
    // dereferenced.
    if (!head) return out;
    out.head = *head;
    for (;;) {
      auto chunk = c.ReadChunk();
      if (!chunk) break;
      // An empty chunk is the regular end of a chunked body. A missing chunk means that the stream
      // broke off, and then ended stays false.
      if (chunk->empty()) {
        out.ended = true;
        break;
      }
      out.chunks.push_back(*chunk);
    }
    return out;
  }
};

TEST_F(DeviceRoutesTest, ListsTheRegistryInOrderAndOnlyForGet) {
  auto empty = Do("GET", "/devices");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{\"devices\":[]}\n");
  EXPECT_EQ(empty.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(empty.Header("Content-Type"), "application/json");

  // phone-b is registered first and must be listed first; sorting by id would turn the two around.
  devices_.RegisterOrTouch("phone-b", "Pixel");
  devices_.RegisterOrTouch("phone-a", "");
  EXPECT_EQ(Do("GET", "/devices").body,
            "{\"devices\":[{\"id\":\"phone-b\",\"name\":\"Pixel\",\"firstSeen\":1700000000,\"lastSeen\":1700000000},"
            "{\"id\":\"phone-a\",\"name\":\"\",\"firstSeen\":1700000000,\"lastSeen\":1700000000}]}\n");

  auto put = Do("PUT", "/devices");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, ErrorBody("Method not allowed"));
  // The drop and repair routes differ here: their 405 answers do carry this header.
  EXPECT_FALSE(put.Has("Access-Control-Allow-Origin"));
}

TEST_F(DeviceRoutesTest, DropStreamsOneFlushedEventPerStepAndDeletesEverything) {
  devices_.RegisterOrTouch("dev1", "Pixel");
  // One file lies in a subfolder, so the count of 3 in the events proves that the scan goes down
  // the tree.
  WriteAll(phoneDir("dev1") + "/a/x.jpg", "x");
  WriteAll(phoneDir("dev1") + "/b.jpg", "b");
  WriteAll(phoneDir("dev1") + "/c.txt", "c");
  app_->storageSizes().get(phoneDir("dev1"));  // the size cache knows the folder
  // Without this check the has() at the end could be false simply because nothing was ever cached.
  ASSERT_TRUE(app_->storageSizes().has(phoneDir("dev1")));

  Drop drop = DropDevice("?device=dev1");
  EXPECT_EQ(drop.head.status, 200);
  EXPECT_EQ(drop.head.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(drop.head.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(drop.head.Header("X-Accel-Buffering"), "no");
  EXPECT_EQ(drop.head.Header("Access-Control-Allow-Origin"), "*");
  // File deletion covers the range from 25 to 95, split by file and rounded down: 25 + 70 * 1 / 3
  // = 48, 25 + 70 * 2 / 3 = 71, 25 + 70 * 3 / 3 = 95.
  EXPECT_EQ(drop.head.Header("Transfer-Encoding"), "chunked");
  // Each event arrives in a chunk of its own: it was flushed the moment it was written.
  EXPECT_EQ(drop.chunks, (std::vector<std::string>{
                             Event(5, "Removing from registry…"), Event(20, "Closing databases…"),
                             Event(25, "Scanning device directory…"), Event(48, "Deleting files (1 / 3)…"),
                             Event(71, "Deleting files (2 / 3)…"), Event(95, "Deleting files (3 / 3)…"),
                             Event(100, "Done", true)}));
  EXPECT_TRUE(drop.ended);

  EXPECT_FALSE(fs::exists(phoneDir("dev1")));
  // The dropped mark outlives the registry entry: the list is empty, yet the id is still known as
  // dropped.
  EXPECT_TRUE(devices_.IsDropped("dev1"));
  EXPECT_TRUE(devices_.List().empty());
  EXPECT_FALSE(app_->storageSizes().has(phoneDir("dev1")));
}

TEST_F(DeviceRoutesTest, DroppedPhoneGets410UntilRepaired) {
  // This first request is what registers the phone; nothing else in the test does, and the list
  // holds one entry afterwards.
  EXPECT_EQ(Phone("GET", "/health", "dev1").status, 200);
  // The test keeps its own reference across the drop, so the context object is still alive when
  // the closed database is queried below.
  auto ctx = PhoneCtx("dev1");
  ASSERT_TRUE(ctx);
  ASSERT_EQ(devices_.List().size(), 1u);

  // DELETE runs the same drop as POST.
  Drop drop = DropDevice("?device=dev1", "DELETE");
  ASSERT_FALSE(drop.chunks.empty());
  EXPECT_EQ(drop.chunks.back(), Event(100, "Done", true));
  EXPECT_FALSE(ctx->DB->CountPhotos().has_value()) << "the dropped phone's database stays open";
  EXPECT_FALSE(fs::exists(phoneDir("dev1")));

  for (std::string route : {"/health", "/favorites", "/folders"}) {
    auto gone = Phone("GET", route, "dev1");
    EXPECT_EQ(gone.status, 410) << route;
    EXPECT_EQ(gone.body, phone::kDroppedBody) << route;
  }
  EXPECT_FALSE(fs::exists(phoneDir("dev1"))) << "a dropped phone's request recreated its folder";
  EXPECT_TRUE(devices_.List().empty());

  auto repaired = Do("POST", "/devices/repair?device=dev1", "Origin: tolvo://app\r\n");
  EXPECT_EQ(repaired.status, 200);
  EXPECT_EQ(repaired.body, "{\"message\":\"Device re-paired\",\"ok\":true}\n");
  EXPECT_EQ(repaired.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_FALSE(devices_.IsDropped("dev1"));

  // The size is asserted before the entry is indexed. Re-pairing makes a new entry under a fixed
  // name, as the old one went with the drop.
  ASSERT_EQ(devices_.List().size(), 1u);
  EXPECT_EQ(devices_.List()[0].Name, devices::kRepairedName);
  EXPECT_EQ(Phone("GET", "/health", "dev1").status, 200);
  EXPECT_EQ(Phone("GET", "/folders", "dev1").status, 200);
  EXPECT_TRUE(fs::exists(phoneDir("dev1") + "/tolvo.db")) << "the re-paired phone gets a new library";
}

TEST_F(DeviceRoutesTest, DropOfAPhoneWithoutFolderSendsThreeEvents) {
  Drop drop = DropDevice("?device=never-seen");
  // With no folder there is nothing to scan or delete, so the events go from 20 straight to 100.
  // The id is marked as dropped although it was never registered.
  EXPECT_EQ(drop.chunks, (std::vector<std::string>{Event(5, "Removing from registry…"),
                                                   Event(20, "Closing databases…"), Event(100, "Done", true)}));
  EXPECT_TRUE(devices_.IsDropped("never-seen"));
}

TEST_F(DeviceRoutesTest, FolderThatCannotBeRemovedEndsTheStreamWithAnError) {
  // SetUp has already started a server; this second Start replaces it, and port() then gives the
  // new one. It must therefore come before the first request.
  Start([](const std::string& folder) -> base::Status { return base::Fail("unlinkat " + folder + ": busy"); });
  WriteAll(phoneDir("dev1") + "/a.jpg", "a");
  Drop drop = DropDevice("?device=dev1");
  ASSERT_EQ(drop.chunks.size(), 5u);
  // A single file takes the whole deletion range at once: 25 + 70 * 1 / 1 = 95. The folder removal
  // that fails comes after this event.
  EXPECT_EQ(drop.chunks[3], Event(95, "Deleting files (1 / 1)…"));
  // A failed removal also ends with done true and pct 100, so only the label tells it from
  // success.
  EXPECT_EQ(drop.chunks[4], Event(100, "Error: unlinkat " + phoneDir("dev1") + ": busy", true));
  EXPECT_TRUE(drop.ended);
  // The registry step ran first and is not undone when the removal fails.
  EXPECT_TRUE(devices_.IsDropped("dev1"));
}

TEST_F(DeviceRoutesTest, RegistryFailureEndsTheDropBeforeAnythingIsDeleted) {
  // A folder under the file's name makes the registry's write fail.
  fs::create_directories(configDir() + "/" + devices::kDroppedDevicesFileName);  // cannot be written
  WriteAll(phoneDir("dev1") + "/a.jpg", "a");
  Drop drop = DropDevice("?device=dev1");
  ASSERT_EQ(drop.chunks.size(), 2u);
  EXPECT_EQ(drop.chunks[0], Event(5, "Removing from registry…"));
  // The middle of the label is the registry's own error text, so only the two ends are compared.
  // The pct of 0 sets this failure apart from a failed folder removal, which reports 100.
  EXPECT_TRUE(base::HasPrefix(drop.chunks[1], "data: {\"done\":true,\"label\":\"Error: ")) << drop.chunks[1];
  EXPECT_TRUE(base::HasSuffix(drop.chunks[1], "\",\"pct\":0}\n\n")) << drop.chunks[1];
  EXPECT_TRUE(fs::exists(phoneDir("dev1") + "/a.jpg"));
}

TEST_F(DeviceRoutesTest, RepairFailureIsA500WithTheRegistryError) {
  // The registry was loaded in the fixture's constructor, so the folder put here disturbs only the
  // later write.
  fs::create_directories(configDir() + "/" + devices::kDevicesFileName);  // cannot be written
  auto r = Do("POST", "/devices/repair?device=dev1");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find(devices::kDevicesFileName), std::string::npos) << r.body;
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
}

TEST_F(DeviceRoutesTest, UnusableIdsAndWrongMethodsAreRefused) {
  // This file lies in the library folder itself, which is where an empty id or a single dot would
  // lead a deletion.
  WriteAll(basePath() + "/keep.jpg", "k");
  // Decoded, the last three ids hold a slash, a backslash and a NUL byte.
  for (std::string query : {"", "?device=", "?device=..", "?device=.", "?device=a%2Fb", "?device=a%5Cb",
                            "?device=a%00b"}) {
    for (std::string route : {"/devices/drop", "/devices/repair"}) {
      auto r = Do("POST", route + query);
      EXPECT_EQ(r.status, 400) << route << query;
      EXPECT_EQ(r.body, ErrorBody("device query parameter required")) << route << query;
      EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
    }
  }
  EXPECT_TRUE(fs::exists(basePath() + "/keep.jpg"));
  // No refused id reached the registry, or this file would have been written.
  EXPECT_FALSE(fs::exists(configDir() + "/" + devices::kDroppedDevicesFileName));

  // The header names no phone here: these routes read the query only.
  auto header = Do("POST", "/devices/drop", "X-Tolvo-Device-Id: dev1\r\n");
  EXPECT_EQ(header.status, 400);

  // The first pair fixes the element type, to which the bare braces convert. The id is usable in
  // each request, so only the method can be the reason for refusal.
  for (auto [method, route] : {std::pair{"GET", "/devices/drop"}, {"PUT", "/devices/drop"}, {"GET", "/devices/repair"}}) {
    auto r = Do(method, std::string(route) + "?device=dev1");
    EXPECT_EQ(r.status, 405) << method << " " << route;
    EXPECT_EQ(r.body, ErrorBody("Method not allowed"));
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  }
  EXPECT_FALSE(devices_.IsDropped("dev1"));
}

TEST_F(DeviceRoutesTest, ForeignPagesCannotDropOrRepair) {
  WriteAll(phoneDir("dev1") + "/a.jpg", "a");
  // The id and method are valid, and the same requests succeed with the page's own origin, so the
  // 403 comes from the Origin header alone.
  auto drop = Do("POST", "/devices/drop?device=dev1", "Origin: http://evil.example\r\n");
  EXPECT_EQ(drop.status, 403);
  auto repair = Do("POST", "/devices/repair?device=dev1", "Origin: http://evil.example\r\n");
  EXPECT_EQ(repair.status, 403);
  EXPECT_FALSE(devices_.IsDropped("dev1"));
  EXPECT_TRUE(fs::exists(phoneDir("dev1") + "/a.jpg"));
}

TEST(RemoveTreeNoFollowTest, RemovesTheTreeWithoutFollowingLinks) {
  testutil::TempDir dir;
  WriteAll(dir / "outside/keep.txt", "k");
  WriteAll(dir / "tree/a/b/c.txt", "c");
  WriteAll(dir / "tree/d.txt", "d");
  // The link points to a folder outside the tree. Following it would delete keep.txt, while
  // leaving the link in place would keep its parent from being removed.
  fs::create_symlink(dir / "outside", dir / "tree/a/link");
  EXPECT_TRUE(routes::removeTreeNoFollow(dir / "tree"));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_TRUE(fs::exists(dir / "outside/keep.txt"));
  // A path that does not exist counts as removed, not as a failure.
  EXPECT_TRUE(routes::removeTreeNoFollow(dir / "missing"));
}

}  // namespace
}  // namespace tolvo::app::server::testing
