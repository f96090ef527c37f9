/*
 * Checks the list of faces most similar to a given one. A test adds faces to a database and passes
 * a thumb name and a count to NearestFaces, which finds the query face, scores the others by
 * cosine and returns a sorted report. The same report then feeds the log text, the JSON and the
 * HTML page, so the expected order and numbers agree across them. The page also needs the crop
 * folder, and faces without a crop there still get a row.
 */
#include "face/nearest.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "face/facedb.h"
#include "facediag_fixture.h"

namespace tolvo::face {
namespace {

using diagtest::Vec;

class NearestFacesTest : public diagtest::FaceDiagTest {
 protected:
  // Gives the report itself, or records the error message and returns an empty report so that the
  // calling test can go on.
  FaceNearestReport nearest(FaceDB& db, const std::string& text, int count) {
    auto r = db.NearestFaces(text, count);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : FaceNearestReport{};
  }
};

// Seven faces are stored and five are listed, because the query and the placeholder drop out. The
// query is left out as a face and not for its similarity of 1, since same.jpg has an equal
// embedding and still comes first.
TEST_F(NearestFacesTest, RankedByCosineTiesByNameQueryLeftOut) {
  auto db = open();
  ASSERT_TRUE(db);
  face(*db, "q.jpg", {1, 0, 0, 0});
  face(*db, "far.jpg", {0, 1, 0, 0});
  // b is added before a with the same embedding, so the expected order of a before b can come only
  // from the name.
  face(*db, "b.jpg", {1, 1, 0, 0});
  face(*db, "a.jpg", {1, 1, 0, 0});
  face(*db, "same.jpg", {1, 0, 0, 0});  // the same embedding as the query
  face(*db, "short.jpg", {1, 0, 0});  // a damaged row of another length
  placeholder(face(*db, "ph.jpg", {0, 0, 1, 0}));
  // Ids 1 and 2 are q and far. Sharing a cluster with the query earns far no better place, as the
  // ranking uses the embeddings alone.
  cluster(1, {1, 2});
  const FaceNearestReport r = nearest(*db, "Q", 0);
  EXPECT_EQ(r.QueryFilename, "all/q.jpg");
  EXPECT_EQ(r.LogText,
            "=== Face nearest debug ===\n"
            "model id: test-model\n"
            "query: all/q.jpg\n"
            "top 5 nearest (cosine similarity):\n"
            " 1.  all/same.jpg  1.0000\n"
            " 2.  all/a.jpg  0.7071\n"
            " 3.  all/b.jpg  0.7071\n"
            " 4.  all/far.jpg  0.0000\n"
            " 5.  all/short.jpg  -1.0000\n");
  const base::OrderedJson j = ToJSON(r);
  EXPECT_EQ(j.begin().key(), "modelId");
  EXPECT_EQ(j["queryFilename"], "all/q.jpg");
  EXPECT_EQ(j["neighbors"][0]["filename"], "all/same.jpg");
  // An embedding of another length cannot be compared, so it gets the lowest cosine, -1, and stays
  // in the list at the end.
  EXPECT_EQ(j["neighbors"][4]["cosineSimilarity"], -1.0);

  base::SetLogCapture(true);
  LogFaceNearestReport(&r);
  LogFaceNearestReport(nullptr);
  EXPECT_NE(base::TakeLogCapture().find(" 2.  all/a.jpg  0.7071"), std::string::npos);
  base::SetLogCapture(false);
  ASSERT_OK(db->Close());
}

TEST_F(NearestFacesTest, CountBelowOneMeansTwenty) {
  auto db = open();
  ASSERT_TRUE(db);
  face(*db, "q.jpg", {1, 0, 0, 0});
  // The faces fall into three groups of eight with cosines 1, 0.7071 and 0.4472. Names are added
  // from n23 down to n00, so a list that kept insertion order within a tie would fail.
  for (int i = 0; i < 24; ++i) face(*db, fmt::format("n{:02d}.jpg", 23 - i), {1, static_cast<float>(i % 3), 0, 0});
  struct Case {
    int count;
    size_t listed;
  };
  // Zero and negative counts fall back to 20, and a count above the 24 other faces lists just
  // those 24.
  for (const Case c : {Case{0, 20}, Case{-4, 20}, Case{3, 3}, Case{20, 20}, Case{100, 24}}) {
    SCOPED_TRACE(c.count);
    const FaceNearestReport r = nearest(*db, "q", c.count);
    ASSERT_EQ(r.Neighbors.size(), c.listed);
    // Comparing each entry with the one before it is enough to prove the whole order: higher
    // cosine first, then the smaller name.
    for (size_t i = 1; i < r.Neighbors.size(); ++i) {
      const auto& p = r.Neighbors[i - 1];
      const auto& n = r.Neighbors[i];
      EXPECT_TRUE(p.CosineSimilarity > n.CosineSimilarity ||
                  (p.CosineSimilarity == n.CosineSimilarity && p.Filename < n.Filename))
          << p.Filename << " before " << n.Filename;
    }
    // The heading gives the number of faces listed, not the number asked for: with a count of 100
    // it says 24.
    EXPECT_NE(r.LogText.find(fmt::format("top {} nearest (cosine similarity):\n", c.listed)), std::string::npos);
  }
  ASSERT_OK(db->Close());
}

// A query with no other faces is a valid result and not an error. Log and page each say so in
// words in place of the list.
TEST_F(NearestFacesTest, LoneFace) {
  auto db = open();
  ASSERT_TRUE(db);
  face(*db, "only.jpg", {1, 0, 0, 0});
  FaceNearestReport r = nearest(*db, "only", 20);
  EXPECT_TRUE(r.Neighbors.empty());
  EXPECT_EQ(r.LogText,
            "=== Face nearest debug ===\n"
            "model id: test-model\n"
            "query: all/only.jpg\n"
            "top 0 nearest (cosine similarity):\n"
            "(no other indexed faces in this album)\n");
  EXPECT_TRUE(ToJSON(r)["neighbors"].is_null());
  const std::string page = renderFaceNearestHTML(r, db->FacesDir());
  EXPECT_NE(page.find("<tbody>\n<tr><td colspan=\"4\" class=\"empty\">No other indexed faces in this album.</td></tr>\n"
                      "</tbody>"),
            std::string::npos);
  EXPECT_NE(page.find("<div class=\"missing\">missing</div>"), std::string::npos);  // no crop written
  ASSERT_OK(db->Close());
}

TEST_F(NearestFacesTest, LookupErrorsPassThrough) {
  auto db = open();
  ASSERT_TRUE(db);
  face(*db, "IMG_1_face_0.jpg", {1, 0, 0, 0});
  face(*db, "IMG_1_face_1.jpg", {0, 1, 0, 0});
  // The text fits both thumbs, so the lookup refuses to choose and lists the candidates. The
  // message speaks of face merge because the lookup's own error is passed on unchanged.
  EXPECT_EQ(testutil::ErrorText(db->NearestFaces("IMG_1", 20)),
            "face merge debug: \"IMG_1\" matches multiple thumbs — be more specific: all/IMG_1_face_0.jpg, "
            "all/IMG_1_face_1.jpg");
  EXPECT_EQ(testutil::ErrorText(db->NearestFaces("", 20)), "face merge debug: empty filename");
  EXPECT_EQ(WriteFaceNearestHTML(album_.path() + "/n.html", nullptr, "").error().message(),
            "face nearest debug: nil report");
  ASSERT_OK(db->Close());
}

TEST_F(NearestFacesTest, PageInlinesCropsEscapesAndMarksMissing) {
  auto db = open();
  ASSERT_TRUE(db);
  face(*db, "q&1.jpg", {1, 0, 0, 0});
  face(*db, "<b>.jpg", {1, 1, 0, 0});
  face(*db, "gone.jpg", {0, 1, 0, 0});
  const std::string query = writeCrop(*db, "all/q&1.jpg", 30);
  const std::string near = writeCrop(*db, "all/<b>.jpg", 220);  // gone.jpg has no crop
  FaceNearestReport r = nearest(*db, "all/q&1.jpg", 20);
  // These two fields are set by the caller, so they need escaping just like the file names.
  r.Folder = "Trip 'x'";
  r.DeviceID = "<dev>";
  const std::string page = renderFaceNearestHTML(r, db->FacesDir());
  EXPECT_NE(page.find("<title>Face nearest debug</title>"), std::string::npos);
  EXPECT_NE(page.find("test-model · folder <code>Trip &#39;x&#39;</code> · device <code>&lt;dev&gt;</code>"),
            std::string::npos);
  // The query is shown at 96 pixels above the table and the neighbours at 48 inside it. The name
  // is escaped both in the alt text and in the visible label.
  EXPECT_NE(page.find("<img src=\"data:image/jpeg;base64," + base::Base64(query) +
                      "\" width=\"96\" height=\"96\" alt=\"all/q&amp;1.jpg\">\n<div><b>Query</b><div "
                      "class=\"qname\">all/q&amp;1.jpg</div></div>"),
            std::string::npos);
  EXPECT_NE(page.find("<tr><td>1</td><td><img src=\"data:image/jpeg;base64," + base::Base64(near) +
                      "\" width=\"48\" height=\"48\" alt=\"all/&lt;b&gt;.jpg\"></td><td><code>all/&lt;b&gt;.jpg</code>"
                      "</td><td class=\"sim\">0.7071</td></tr>"),
            std::string::npos);
  // A neighbour without a crop keeps its rank, name and score and shows a dash where the picture
  // would be.
  EXPECT_NE(page.find("<tr><td>2</td><td>—</td><td><code>all/gone.jpg</code></td><td class=\"sim\">0.0000</td></tr>"),
            std::string::npos);
  // The search includes ".jpg" because the page has a real <b> tag around the word Query.
  EXPECT_EQ(page.find("<b>.jpg"), std::string::npos);

  // A failed write leaves the page path in the report unset; it is filled in only by the
  // successful write below.
  EXPECT_FALSE(WriteFaceNearestHTML(album_.path() + "/no/such/dir/n.html", &r, db->FacesDir()));
  EXPECT_EQ(r.HTMLPath, "");
  const std::string path = album_.path() + "/n.html";
  testutil::WriteAll(path, "old page");
  ASSERT_OK(WriteFaceNearestHTML(path, &r, db->FacesDir()));
  EXPECT_EQ(r.HTMLPath, path);
  // The old, shorter content must be gone and the file equal to the page rendered above.
  EXPECT_EQ(testutil::Get(base::ReadFile(path)), page);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all, std::filesystem::perms(0644));
  ASSERT_OK(db->Close());
}

}  // namespace
}  // namespace tolvo::face
