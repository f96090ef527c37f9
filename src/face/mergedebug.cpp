/*
 * Explains whether the clusters of two chosen faces would merge, by replaying the pair gate and
 * the centroid gate on the stored embeddings, and presents the answer as text, JSON and an HTML
 * page. AnalyzeFaceMerge does the loading and scoring and fills one MergeDebugReport; what runs
 * after it formats, logs or writes that report. The order of filling matters: thresholds and
 * anchor names come before the members are scored, both gates before the reason, and the reason
 * before the text. LogText is built once and reused by the log and the JSON, so a later change to
 * a verdict field does not reach it.
 */
#include "face/mergedebug.h"

#include <map>
#include <mutex>
#include <set>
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

const char* passFail(bool pass) { return pass ? "PASS" : "FAIL"; }

// The member that failed the centroid gate with the lowest cosine (the first to reach it).
struct worstFailing {
  // False until a member fails; thumb and cosine carry no meaning before that.
  bool found = false;
  std::string thumb;
  double cosine = 0;
};

// Replays the centroid gate: the centroid of all members of a followed by all of b, each
// member's cosine to it and its verdict, listed under A when it is one of a's faces and
// under B otherwise. Sets CentroidGatePass; the worst failing member.
worstFailing populateMembersAndCentroid(MergeDebugReport& r, const std::vector<FaceRecord>& a,
                                        const std::vector<FaceRecord>& b) {
  // Pointers into a and b, so no embedding is copied. The order, a before b, has an effect: the
  // first non-empty embedding sets the length that counts. If A's faces hold 512 values and B's
  // hold 128, B's stay out of the mean and score -1.
  std::vector<const FaceRecord*> all;
  std::vector<const std::vector<float>*> embs;
  // Remembers which faces came from a, because the scoring loop walks the joined list and must
  // sort each result back to its side.
  std::set<int64_t> idsA;
  for (const FaceRecord& m : a) {
    all.push_back(&m);
    idsA.insert(m.ID);
  }
  for (const FaceRecord& m : b) all.push_back(&m);
  for (const FaceRecord* m : all) embs.push_back(&m->Embedding);
  // Placeholders stay in the mean, as the clustering kept them; an embedding of another length
  // than the first non-empty one stays out of it and fails at cosine -1.
  const std::vector<float> centroid = centroidOfFirstLength(embs);

  worstFailing worst;
  bool allPass = true;
  for (const FaceRecord* m : all) {
    MergeDebugMember dm;
    dm.FaceID = m->ID;
    dm.ThumbFilename = m->FaceThumbFilename;
    dm.SourceFilename = m->SourceFilename;
    dm.CentroidSimilarity = cosineSimilarity(m->Embedding, centroid);
    // A threshold of 0 or less switches the gate off, so even a member at cosine -1 passes. With
    // the gate on, a NaN similarity fails, since no comparison with NaN is true.
    dm.CentroidGatePass = r.CentroidThreshold <= 0 || dm.CentroidSimilarity >= r.CentroidThreshold;
    // Anchors are recognised by crop name, so r.ThumbA and r.ThumbB must be set before this
    // function is called.
    dm.IsSelectedAnchor = dm.ThumbFilename == r.ThumbA || dm.ThumbFilename == r.ThumbB;
    if (!dm.CentroidGatePass) {
      allPass = false;
      // The found test is needed because cosine starts at 0: a first failure at 0.31 is not lower
      // than 0 and would otherwise be lost. lowerThan ranks NaN lowest, so a damaged row is
      // reported ahead of a merely distant one. The name is copied here, before dm is moved into
      // its list.
      if (!worst.found || lowerThan(dm.CentroidSimilarity, worst.cosine))
        worst = {true, dm.ThumbFilename, dm.CentroidSimilarity};
    }
    (idsA.contains(m->ID) ? r.ClusterAMembers : r.ClusterBMembers).push_back(std::move(dm));
  }
  r.CentroidGatePass = allPass;
  return worst;
}

// Names the gate that decided, testing the pair gate first: when both fail, only the pair failure
// is told. Reads the report's gate flags, best pair and thresholds, so all of them must be final.
std::string buildFinalReason(const MergeDebugReport& r, const worstFailing& worst) {
  if (r.PairGatePass && r.CentroidGatePass)
    return "both gates pass — direct merge of these clusters is allowed (ReclusterAll should merge them unless "
           "another cluster absorbs one first)";
  // Here the centroid gate has failed, which means at least one member failed and worst is filled.
  // Four decimals can hide a narrow miss: 0.59996 against 0.6 prints as 0.6000 < 0.6000.
  if (r.PairGatePass)
    return fmt::format("centroid gate failed: {} centroid sim {:.4f} < threshold {:.4f} (merged centroid check)",
                       worst.thumb, worst.cosine, r.CentroidThreshold);
  if (r.ClusterMetric == "cosine")
    return fmt::format("pair gate failed: best cross-cluster cosine {:.4f} < threshold {:.4f} ({} ↔ {})",
                       r.BestCrossPairCosine, r.PairThreshold, r.BestPairThumbA, r.BestPairThumbB);
  return fmt::format("pair gate failed: best cross-cluster L2 {:.4f} >= threshold {:.4f} ({} ↔ {})", r.PairMetricValue,
                     r.PairThreshold, r.BestPairThumbA, r.BestPairThumbB);
}

void memberLines(std::string& s, const std::vector<MergeDebugMember>& members) {
  for (const MergeDebugMember& m : members)
    s += fmt::format("    {}  sim={:.4f}  {}\n", m.ThumbFilename, m.CentroidSimilarity, passFail(m.CentroidGatePass));
}

// A face without a cluster id is shown as an orphan.
std::string thumbLine(const char* label, const std::string& thumb, int64_t faceID, const std::optional<int64_t>& cluster) {
  return fmt::format("thumb {}: {} (face id {}{})\n", label, thumb, faceID,
                     cluster ? fmt::format(", cluster {}", *cluster) : std::string(", orphan"));
}

base::OrderedJson membersJSON(const std::vector<MergeDebugMember>& members) {
  // An empty list becomes JSON null rather than [], so a reader must accept both null and an
  // array. Cluster B's list is null whenever both faces share a cluster.
  if (members.empty()) return nullptr;
  base::OrderedJson out = base::OrderedJson::array();
  for (const MergeDebugMember& m : members) {
    base::OrderedJson x;
    x["faceId"] = m.FaceID;
    x["thumbFilename"] = m.ThumbFilename;
    x["sourceFilename"] = m.SourceFilename;
    x["centroidSimilarity"] = m.CentroidSimilarity;
    x["centroidGatePass"] = m.CentroidGatePass;
    x["isSelectedAnchor"] = m.IsSelectedAnchor;
    out.push_back(std::move(x));
  }
  return out;
}

}  // namespace

// Loads face A, then face B, then each one's members, and returns the first error met, so a bad A
// hides a bad B. The shared lock is held until return: both member lists and the thresholds are
// read under one hold, and whoever wants mu_ exclusively waits for the whole scoring.
base::Result<MergeDebugReport> FaceDB::AnalyzeFaceMerge(const std::string& thumbA, const std::string& thumbB) {
  const std::string textA = base::TrimSpace(thumbA);
  const std::string textB = base::TrimSpace(thumbB);
  if (textA.empty() || textB.empty()) return base::Fail("face merge debug: both thumb filenames required");
  std::shared_lock lock(mu_);
  auto faceA = loadFaceByThumbLocked(textA);
  if (!faceA) return base::Fail(faceA.error());
  auto faceB = loadFaceByThumbLocked(textB);
  if (!faceB) return base::Fail(faceB.error());
  auto membersA = clusterMembersLocked(*faceA);
  if (!membersA) return base::Fail(membersA.error());
  auto membersB = clusterMembersLocked(*faceB);
  if (!membersB) return base::Fail(membersB.error());

  MergeDebugReport r;
  r.ModelID = modelID_;
  r.ClusterMetric = clusterMetric_;
  r.PairThreshold = clusterThreshold_;
  r.CentroidThreshold = clusterCentroidThreshold_;
  // The stored crop names go into the report, not the texts the caller passed, because anchors are
  // marked by comparing these with the members' stored names.
  r.ThumbA = faceA->FaceThumbFilename;
  r.ThumbB = faceB->FaceThumbFilename;
  r.FaceIDA = faceA->ID;
  r.FaceIDB = faceB->ID;
  r.ClusterIDA = faceA->ClusterID;
  r.ClusterIDB = faceB->ClusterID;
  // For information only; neither gate reads it. Two anchors may be far apart while another pair
  // of their clusters opens the pair gate.
  r.AnchorPairCosine = cosineSimilarity(faceA->Embedding, faceB->Embedding);

  // Both ids must be present, so two orphans are not taken for one cluster and go through the
  // gates like any other pair.
  if (r.ClusterIDA && r.ClusterIDB && *r.ClusterIDA == *r.ClusterIDB) {
    r.SameCluster = true;
    // All members go in as side A and side B stays empty; the text and the page rely on this when
    // they show one shared list.
    populateMembersAndCentroid(r, *membersA, {});
    // Set without comparing any pair, since the cross-pair scan is skipped here. The best-pair
    // fields therefore keep their initial values, and WouldMergeDirect is false because nothing is
    // left to merge.
    r.PairGatePass = true;
    r.WouldMergeDirect = false;
    r.FinalReason = fmt::format("already merged: both faces share cluster_id {}", *r.ClusterIDA);
    r.LogText = r.formatText();
    return r;
  }

  // The pair gate over every cross pair; no member is left out as a placeholder, as the
  // clustering compared them all.
  double best = -1;
  // Every cross pair is scored, for example 30 x 40 = 1200, with no early exit once the gate
  // opens, because the best pair is still wanted for the report.
  for (const FaceRecord& ma : *membersA)
    for (const FaceRecord& mb : *membersB) {
      const double cos = cosineSimilarity(ma.Embedding, mb.Embedding);
      // Strictly greater, so the first of equal pairs keeps its place. A pair at -1, such as one
      // with unequal lengths, or at NaN is never recorded; if no pair does better, the best cosine
      // stays -1 and no names are set.
      if (cos > best) {
        best = cos;
        r.BestPairThumbA = ma.FaceThumbFilename;
        r.BestPairThumbB = mb.FaceThumbFilename;
        // For the distance metric this is the distance of the pair with the highest cosine.
        // Between unit vectors that is also the smallest distance, as d² = 2 - 2 x cosine: a
        // cosine of 0.82 gives 0.36, so d = 0.6.
        r.PairMetricValue = r.ClusterMetric == "cosine" ? cos : euclideanDistance(ma.Embedding, mb.Embedding);
      }
      // The gate is tested on each pair by itself, apart from the best-cosine record; a single
      // matching pair opens it.
      if (clustersMatch(r.ClusterMetric, ma.Embedding, mb.Embedding, r.PairThreshold)) r.PairGatePass = true;
    }
  r.BestCrossPairCosine = best;

  const worstFailing worst = populateMembersAndCentroid(r, *membersA, *membersB);
  // Both gates are needed. With a best pair at 0.71 against 0.6 but one member at 0.48 against a
  // centroid threshold of 0.5, the result is false and the reason names that member.
  r.WouldMergeDirect = r.PairGatePass && r.CentroidGatePass;
  r.FinalReason = buildFinalReason(r, worst);
  // Comes last because the text prints the gates and the final reason. It contains no folder,
  // device or page path, so filling those in later does not make it stale.
  r.LogText = r.formatText();
  return r;
}

std::string MergeDebugReport::formatText() const {
  std::string s;
  s += "=== Face merge debug ===\n";
  s += fmt::format("model id: {}\n", ModelID);
  s += fmt::format("cluster metric: {}\n", ClusterMetric);
  s += thumbLine("A", ThumbA, FaceIDA, ClusterIDA);
  s += thumbLine("B", ThumbB, FaceIDB, ClusterIDB);
  s += "\n";
  // A shared cluster gets a shorter text that leaves out the pair lines, as no cross pair was
  // scored.
  if (SameCluster) {
    s += fmt::format("anchor pair cosine similarity: {:.4f}\n\n", AnchorPairCosine);
    if (!ClusterAMembers.empty()) {
      s += "merged centroid similarity (shared cluster):\n";
      memberLines(s, ClusterAMembers);
    }
    s += fmt::format("\ncentroid threshold (cosine >=): {:.4f}\n", CentroidThreshold);
    s += fmt::format("final reason: {}\n", FinalReason);
    return s;
  }
  s += fmt::format("anchor pair cosine similarity: {:.4f}\n", AnchorPairCosine);
  s += fmt::format("best cross-cluster pair cosine: {:.4f} ({} ↔ {})\n", BestCrossPairCosine, BestPairThumbA,
                   BestPairThumbB);
  // The cosine was already printed as the best pair, so only the other metric needs a line of its
  // own for the measured value.
  if (ClusterMetric == "cosine") {
    s += fmt::format("pair threshold (cosine >=): {:.4f}\n", PairThreshold);
  } else {
    s += fmt::format("best cross-cluster L2 distance: {:.4f}\n", PairMetricValue);
    s += fmt::format("pair threshold (L2 <): {:.4f}\n", PairThreshold);
  }
  s += fmt::format("pair gate: {}\n\n", passFail(PairGatePass));
  s += "merged centroid similarity (all members in both clusters):\n";
  if (!ClusterAMembers.empty()) {
    s += "  [cluster A]\n";
    memberLines(s, ClusterAMembers);
  }
  if (!ClusterBMembers.empty()) {
    s += "  [cluster B]\n";
    memberLines(s, ClusterBMembers);
  }
  s += fmt::format("\ncentroid threshold (cosine >=): {:.4f}\n", CentroidThreshold);
  s += fmt::format("centroid gate: {}\n\n", passFail(CentroidGatePass));
  s += fmt::format("would merge (direct): {}\n", passFail(WouldMergeDirect));
  s += fmt::format("final reason: {}\n", FinalReason);
  return s;
}

base::OrderedJson ToJSON(const MergeDebugReport& r) {
  base::OrderedJson j;
  j["modelId"] = r.ModelID;
  j["clusterMetric"] = r.ClusterMetric;
  j["pairThreshold"] = r.PairThreshold;
  j["centroidThreshold"] = r.CentroidThreshold;
  j["deviceId"] = r.DeviceID;
  j["folder"] = r.Folder;
  j["thumbA"] = r.ThumbA;
  j["thumbB"] = r.ThumbB;
  j["faceIdA"] = r.FaceIDA;
  j["faceIdB"] = r.FaceIDB;
  // An orphan's key is left out altogether, unlike the empty member lists, which are written as
  // null.
  if (r.ClusterIDA) j["clusterIdA"] = *r.ClusterIDA;
  if (r.ClusterIDB) j["clusterIdB"] = *r.ClusterIDB;
  j["sameCluster"] = r.SameCluster;
  j["anchorPairCosine"] = r.AnchorPairCosine;
  j["bestCrossPairCosine"] = r.BestCrossPairCosine;
  j["bestPairThumbA"] = r.BestPairThumbA;
  j["bestPairThumbB"] = r.BestPairThumbB;
  j["pairMetricValue"] = r.PairMetricValue;
  j["pairGatePass"] = r.PairGatePass;
  j["centroidGatePass"] = r.CentroidGatePass;
  j["wouldMergeDirect"] = r.WouldMergeDirect;
  j["clusterAMembers"] = membersJSON(r.ClusterAMembers);
  j["clusterBMembers"] = membersJSON(r.ClusterBMembers);
  j["finalReason"] = r.FinalReason;
  j["logText"] = r.LogText;
  // Holds the path only once WriteMergeDebugHTML has succeeded on this report, so convert to JSON
  // after writing the page.
  j["htmlPath"] = r.HTMLPath;
  return j;
}

// Prints the text stored during the analysis without formatting it again; a null report is
// ignored.
void LogMergeDebugReport(const MergeDebugReport* report) {
  if (!report) return;
  base::LogPrint(report->LogText);
}

// Builds the whole page in memory as one string, with the crops embedded as data URLs, so the page
// needs no image files beside it. Names, ids and the reason are escaped where they are inserted;
// verdicts and threshold texts are already HTML and must not be escaped again.
std::string renderMergeDebugHTML(const MergeDebugReport& r, const std::string& facesDir) {
  using base::EscapeHTML;
  // One data URL per crop per page: the two chosen crops are read once.
  std::map<std::string, std::string> urls;
  auto url = [&](const std::string& name) -> const std::string& {
    auto it = urls.find(name);
    // An empty URL for a missing crop is kept too, so it is not looked up twice. The returned
    // reference stays valid while other crops are added, because std::map does not move its
    // entries.
    if (it == urls.end()) it = urls.emplace(name, faceThumbDataURL(facesDir, name)).first;
    return it->second;
  };
  auto verdict = [](bool pass) {
    return fmt::format("<span class=\"{}\">{}</span>", pass ? "pass" : "fail", passFail(pass));
  };
  auto clusterLabel = [](const std::optional<int64_t>& id) {
    return id ? fmt::format("cluster {}", *id) : std::string("orphan");
  };
  auto memberEntries = [&](const std::vector<MergeDebugMember>& members) {
    std::string out;
    for (const MergeDebugMember& m : members) {
      const std::string name = EscapeHTML(m.ThumbFilename);
      out += fmt::format("<div class=\"member{}\">\n", m.IsSelectedAnchor ? " anchor" : "");
      // Looks up the raw name, not the escaped one: "a&b.jpg" would become "a&amp;b.jpg" and no
      // longer match the file.
      const std::string& u = url(m.ThumbFilename);
      if (u.empty())
        out += fmt::format("<div class=\"missing\"><span>{}</span><span>missing</span></div>\n", name);
      else
        out += fmt::format("<figure><img src=\"{}\" width=\"96\" height=\"96\" alt=\"{}\"><figcaption>{}</figcaption></figure>\n",
                           u, name, name);
      out += fmt::format(
          "<div class=\"info\"><div class=\"thumb\">{}</div><div class=\"src\">{}</div>"
          "<div class=\"sim\">centroid sim <b>{:.4f}</b> {}</div></div>\n</div>\n",
          name, EscapeHTML(m.SourceFilename), m.CentroidSimilarity, verdict(m.CentroidGatePass));
    }
    return out;
  };

  std::string h;
  h += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Face merge debug</title>\n";
  // Appended as it stands rather than through fmt::format, which would read each CSS brace as a
  // placeholder unless it were doubled.
  h += R"(<style>
body{margin:0;padding:20px;background:#0f172a;color:#e2e8f0;font-family:system-ui,sans-serif}
h1{margin:0 0 4px;font-size:22px}
.meta{color:#94a3b8;font-size:13px;margin-bottom:16px}
code{font-family:ui-monospace,monospace}
.summary{background:#1e293b;border:1px solid #334155;border-radius:10px;padding:14px;margin-bottom:16px}
dl{display:grid;grid-template-columns:max-content 1fr;gap:6px 16px;margin:0}
dt{color:#94a3b8}dd{margin:0}
.pass{color:#34d399;font-weight:700}.fail{color:#f87171;font-weight:700}
.reason{margin-top:12px;background:#312e81;color:#e0e7ff;border-radius:8px;padding:10px}
.panels{display:flex;gap:16px;align-items:flex-start}
.panel{flex:1;min-width:0;background:#1e293b;border:1px solid #334155;border-radius:10px;padding:14px}
.panel h2{margin:0 0 10px;font-size:16px;color:#fbbf24}
.note{color:#64748b}
.member{display:flex;gap:12px;align-items:center;margin-bottom:10px}
figure{margin:0;text-align:center;font-size:10px;color:#64748b;width:100px;word-break:break-all}
figure img{width:96px;height:96px;border-radius:8px;border:2px solid #475569}
.member.anchor figure img{border-color:#fbbf24;box-shadow:0 0 10px #fbbf24}
.missing{width:96px;height:96px;flex:none;display:flex;flex-direction:column;align-items:center;justify-content:center;border:2px dashed #475569;border-radius:8px;color:#64748b;font-size:10px;box-sizing:border-box;word-break:break-all}
.info{min-width:0;font-size:13px}
.thumb{word-break:break-all}.member.anchor .thumb{color:#fbbf24;font-weight:600}
.src{color:#94a3b8;font-size:12px;word-break:break-all}
.sim{color:#94a3b8;margin-top:4px}.sim b{color:#e2e8f0}
</style>
</head>
<body>
)";
  h += "<h1>Face merge debug</h1>\n";
  h += fmt::format("<div class=\"meta\">{} · folder <code>{}</code> · device <code>{}</code></div>\n",
                   EscapeHTML(r.ModelID), EscapeHTML(r.Folder), EscapeHTML(r.DeviceID));
  h += "<section class=\"summary\">\n<dl>\n";
  h += fmt::format("<dt>Model</dt><dd>{}</dd>\n", EscapeHTML(r.ModelID));
  h += fmt::format("<dt>Anchor pair cosine</dt><dd>{:.4f}</dd>\n", r.AnchorPairCosine);
  h += fmt::format("<dt>Best cross-cluster cosine</dt><dd>{:.4f} ({} ↔ {})</dd>\n", r.BestCrossPairCosine,
                   EscapeHTML(r.BestPairThumbA), EscapeHTML(r.BestPairThumbB));
  const std::string pairThreshold =
      r.ClusterMetric == "cosine" ? fmt::format("threshold cosine &ge; {:.4f}", r.PairThreshold)
                                  : fmt::format("threshold L2 &lt; {:.4f} (best L2 {:.4f})", r.PairThreshold, r.PairMetricValue);
  h += fmt::format("<dt>Pair gate</dt><dd>{} · {}</dd>\n", verdict(r.PairGatePass), pairThreshold);
  h += fmt::format("<dt>Centroid threshold</dt><dd>cosine &ge; {:.4f}</dd>\n", r.CentroidThreshold);
  h += fmt::format("<dt>Centroid gate</dt><dd>{}</dd>\n", verdict(r.CentroidGatePass));
  h += fmt::format("<dt>Would merge (direct)</dt><dd>{}</dd>\n", verdict(r.WouldMergeDirect));
  h += "</dl>\n";
  // The reason needs escaping for its comparison signs as well as for the crop names in it.
  h += fmt::format("<div class=\"reason\"><b>Final reason:</b> {}</div>\n</section>\n", EscapeHTML(r.FinalReason));

  h += "<div class=\"panels\">\n";
  h += fmt::format("<section class=\"panel\">\n<h2>Cluster A ({})</h2>\n", clusterLabel(r.ClusterIDA));
  h += memberEntries(r.ClusterAMembers);
  h += "</section>\n";
  // The members are all listed under A in this case, so the second panel only points there.
  if (r.SameCluster) {
    h += "<section class=\"panel\">\n<h2>Cluster B (same cluster)</h2>\n";
    h += "<p class=\"note\">Both selected faces are already in one cluster — see Cluster A.</p>\n";
  } else {
    h += fmt::format("<section class=\"panel\">\n<h2>Cluster B ({})</h2>\n", clusterLabel(r.ClusterIDB));
    h += memberEntries(r.ClusterBMembers);
  }
  h += "</section>\n</div>\n</body>\n</html>\n";
  return h;
}

// The path is stored only after the write has succeeded; on failure the report keeps the path it
// had. The page is rendered before that, so it cannot show its own path.
base::Status WriteMergeDebugHTML(const std::string& path, MergeDebugReport* report, const std::string& facesDir) {
  if (!report) return base::Fail("face merge debug: nil report");
  if (auto st = base::WriteFileAtomic(path, renderMergeDebugHTML(*report, facesDir), 0644); !st) return st;
  report->HTMLPath = path;
  return {};
}

}  // namespace tolvo::face
