/*
 * Ranks the album's stored faces by similarity to one chosen crop and presents the result as text,
 * JSON or an HTML page. NearestFaces reads and scores the rows under the shared lock, sorts and
 * trims them, and returns a report that owns its data, so the output functions need no lock. The
 * caller fills in the device and folder before making the JSON or the page, since both show them.
 * WriteFaceNearestHTML renders first and records the path only after the file is written.
 */
#include "face/nearest.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "face/clusterreport.h"
#include "face/facedb.h"
#include "face/internal.h"

namespace tolvo::face {
namespace {

// Stands in for a requested count below 1.
constexpr int kDefaultNearestCount = 20;

// One other face and its similarity to the query.
struct scored {
  std::string name;
  double sim = 0;
};

}  // namespace

base::Result<FaceNearestReport> FaceDB::NearestFaces(const std::string& thumb, int count) {
  // Held until the report is built, so a writer that takes this lock exclusively cannot change the
  // faces between the query lookup and the scan.
  std::shared_lock lock(mu_);
  auto query = loadFaceByThumbLocked(thumb);
  if (!query) return base::Fail(query.error());

  // Holds one entry for each usable face before trimming, because the best matches are known only
  // after the whole table has been scored.
  std::vector<scored> all;
  auto st = sql_->Query("SELECT face_thumb_filename, embedding FROM face_embeddings ORDER BY id",
                        [&](const sqlite::Row& r) {
                          // A row without a crop name has nothing to be listed under.
                          if (r.IsNull(0)) return;
                          std::string name = r.Text(0);
                          // Compared with the stored name that the lookup found, not with the text
                          // passed in, which may be spelled differently. Every row carrying that
                          // name is left out.
                          if (name == query->FaceThumbFilename) return;
                          const std::vector<float> emb = decodeEmbedding(r.BytesView(1));
                          // Cosine divides by the vector's length, so an embedding with too little
                          // length has no meaningful direction to rank.
                          if (squaredNorm(emb) < kMinEmbeddingNorm2) return;
                          all.push_back({std::move(name), cosineSimilarity(query->Embedding, emb)});
                        });
  if (!st) return base::Fail(st.error());
  std::sort(all.begin(), all.end(), [](const scored& a, const scored& b) {
    // An empty result means that neither similarity ranks higher; the crop name then decides,
    // which keeps the order the same from run to run.
    if (auto o = higherFirst(a.sim, b.sim)) return *o;
    return a.name < b.name;
  });
  // A count of 0 or -3 becomes 20. A count of 5 with only 3 candidates keeps all 3, since the list
  // is only ever shortened.
  const size_t keep = static_cast<size_t>(count < 1 ? kDefaultNearestCount : count);
  if (all.size() > keep) all.resize(keep);

  FaceNearestReport r;
  r.ModelID = modelID_;
  r.QueryFilename = query->FaceThumbFilename;
  for (scored& s : all) r.Neighbors.push_back({std::move(s.name), s.sim});
  // Must come after the model id, query name and neighbours are set, as the text is composed from
  // them.
  r.LogText = r.formatText();
  return r;
}

std::string FaceNearestReport::formatText() const {
  std::string s;
  s += "=== Face nearest debug ===\n";
  s += fmt::format("model id: {}\n", ModelID);
  s += fmt::format("query: {}\n", QueryFilename);
  s += fmt::format("top {} nearest (cosine similarity):\n", Neighbors.size());
  // Ranks start at 1 and are padded to two places: a first hit "all/x.jpg" at 0.87654 gives " 1.
  // all/x.jpg  0.8765". The JSON keeps the unrounded value.
  for (size_t i = 0; i < Neighbors.size(); ++i)
    s += fmt::format("{:2d}.  {}  {:.4f}\n", i + 1, Neighbors[i].Filename, Neighbors[i].CosineSimilarity);
  if (Neighbors.empty()) s += "(no other indexed faces in this album)\n";
  return s;
}

base::OrderedJson ToJSON(const FaceNearestReport& r) {
  base::OrderedJson j;
  j["modelId"] = r.ModelID;
  j["deviceId"] = r.DeviceID;
  j["folder"] = r.Folder;
  j["queryFilename"] = r.QueryFilename;
  if (r.Neighbors.empty()) {
    j["neighbors"] = nullptr;
  } else {
    base::OrderedJson list = base::OrderedJson::array();
    for (const FaceNearestHit& h : r.Neighbors) {
      base::OrderedJson x;
      x["filename"] = h.Filename;
      x["cosineSimilarity"] = h.CosineSimilarity;
      list.push_back(std::move(x));
    }
    j["neighbors"] = std::move(list);
  }
  j["logText"] = r.LogText;
  j["htmlPath"] = r.HTMLPath;
  return j;
}

void LogFaceNearestReport(const FaceNearestReport* report) {
  if (!report) return;
  base::LogPrint(report->LogText);
}

std::string renderFaceNearestHTML(const FaceNearestReport& r, const std::string& facesDir) {
  using base::EscapeHTML;
  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Face nearest debug</title>\n";
  // Appended as it stands rather than passed through fmt::format, which would read the braces of
  // the style rules as placeholders.
  h += R"(<style>
body{margin:0;padding:20px;background:#0f172a;color:#e2e8f0;font-family:system-ui,sans-serif}
h1{margin:0 0 4px;font-size:22px}
.meta{color:#94a3b8;font-size:13px;margin-bottom:16px}
code{font-family:ui-monospace,monospace}
.query{display:flex;gap:14px;align-items:center;background:#1e293b;border:1px solid #334155;border-radius:10px;padding:12px;margin-bottom:16px}
.query img{width:96px;height:96px;border-radius:8px;border:3px solid #fbbf24}
.missing{width:96px;height:96px;display:flex;align-items:center;justify-content:center;border:2px dashed #475569;border-radius:8px;color:#64748b;font-size:11px;box-sizing:border-box}
.qname{color:#94a3b8;word-break:break-all}
table{border-collapse:collapse;background:#1e293b;border:1px solid #334155;width:100%}
th{background:#0f172a;color:#94a3b8;text-align:left;font-weight:600;padding:6px 10px;border-bottom:1px solid #334155}
td{padding:4px 10px;border-bottom:1px solid #334155;vertical-align:middle}
td img{width:48px;height:48px;border-radius:4px;display:block}
.sim{font-family:ui-monospace,monospace}
.empty{color:#64748b;text-align:center;padding:16px}
</style>
</head>
<body>
)";
  h += "<h1>Face nearest debug</h1>\n";
  h += fmt::format("<div class=\"meta\">{} · folder <code>{}</code> · device <code>{}</code></div>\n",
                   EscapeHTML(r.ModelID), EscapeHTML(r.Folder), EscapeHTML(r.DeviceID));
  // The escaped form is for the markup only; the crop is looked up by the raw name, since escaping
  // would change a name that holds "&".
  const std::string queryName = EscapeHTML(r.QueryFilename);
  h += "<div class=\"query\">\n";
  // An empty URL means that there is no image to inline; the box of the same size keeps the
  // layout.
  if (const std::string u = faceThumbDataURL(facesDir, r.QueryFilename); u.empty())
    h += "<div class=\"missing\">missing</div>\n";
  else
    h += fmt::format("<img src=\"{}\" width=\"96\" height=\"96\" alt=\"{}\">\n", u, queryName);
  h += fmt::format("<div><b>Query</b><div class=\"qname\">{}</div></div>\n</div>\n", queryName);
  h += "<table>\n<thead><tr><th>#</th><th>Crop</th><th>Filename</th><th>Cosine similarity</th></tr></thead>\n<tbody>\n";
  for (size_t i = 0; i < r.Neighbors.size(); ++i) {
    const FaceNearestHit& n = r.Neighbors[i];
    const std::string name = EscapeHTML(n.Filename);
    const std::string u = faceThumbDataURL(facesDir, n.Filename);
    // A neighbour whose crop cannot be inlined still gets its row, with a dash in place of the
    // image.
    const std::string crop =
        u.empty() ? std::string("—") : fmt::format("<img src=\"{}\" width=\"48\" height=\"48\" alt=\"{}\">", u, name);
    h += fmt::format("<tr><td>{}</td><td>{}</td><td><code>{}</code></td><td class=\"sim\">{:.4f}</td></tr>\n", i + 1,
                     crop, name, n.CosineSimilarity);
  }
  // The column span matches the table's four headings and must change along with them.
  if (r.Neighbors.empty())
    h += "<tr><td colspan=\"4\" class=\"empty\">No other indexed faces in this album.</td></tr>\n";
  h += "</tbody>\n</table>\n</body>\n</html>\n";
  return h;
}

base::Status WriteFaceNearestHTML(const std::string& path, FaceNearestReport* report, const std::string& facesDir) {
  if (!report) return base::Fail("face nearest debug: nil report");
  if (auto st = base::WriteFileAtomic(path, renderFaceNearestHTML(*report, facesDir), 0644); !st) return st;
  report->HTMLPath = path;
  return {};
}

}  // namespace tolvo::face
