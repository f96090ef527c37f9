// The HTML report of the phone's persons: every person with its own links, then the pairs
// that are close but stayed apart.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "globalfaces/globalfaces.h"
#include "globalfaces/nearest_internal.h"

namespace tolvo::globalfaces {

namespace {

// The same text stands in the reason column of every pair; it is a literal, so the views of it
// kept in possibleMerge stay valid.
constexpr std::string_view kReason = "below conservative auto-link threshold";

// Appended as it stands, never passed through fmt::format, so the braces of the CSS are not
// doubled. It opens html and body, which BuildReport closes with its last append.
constexpr std::string_view kHead =
    "<!doctype html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>Tolvo Global Face Report</title>\n<style>\n"
    "body { font-family: system-ui, -apple-system, Segoe UI, sans-serif; background: #111827; color: #e5e7eb; "
    "margin: 0; padding: 24px; }\n"
    "h1, h2 { margin: 0 0 12px; }\n"
    ".section { margin: 0 0 28px; }\n"
    ".person { border: 1px solid #374151; border-radius: 12px; background: #1f2937; margin: 12px 0; padding: 14px; }\n"
    "table { border-collapse: collapse; width: 100%; font-size: 13px; }\n"
    "th, td { border-bottom: 1px solid #374151; padding: 7px; text-align: left; }\n"
    "th { color: #93c5fd; }\n"
    ".meta { color: #9ca3af; font-size: 12px; }\n"
    ".pill { display: inline-block; border-radius: 999px; background: #374151; padding: 2px 8px; font-size: 12px; }\n"
    ".actions span { opacity: .65; border: 1px solid #4b5563; border-radius: 6px; padding: 3px 8px; "
    "margin-right: 4px; }\n"
    "</style>\n</head>\n<body>\n";

// A and B point into the vector of persons given to possibleMerges, so that vector must outlive
// the pairs and must not be changed or moved from while they are in use.
struct possibleMerge {
  const Person* A = nullptr;
  const Person* B = nullptr;
  double CentroidCosine = 0;
  std::string_view Reason;
};

// Every pair of persons (the earlier one in id order as A) in the possible-merge band,
// closest first; equal cosines keep A's id, then B's id, ascending.
std::vector<possibleMerge> possibleMerges(const std::vector<Person>& persons) {
  std::vector<possibleMerge> out;
  std::vector<double> norms;
  // One squared norm per person, taken once, leaves only the dot product to compute for each pair.
  for (const auto& p : persons) norms.push_back(squaredNorm(p.Centroid));
  // Only pairs that float32 scores place near the band get the exact cosine; they come in
  // (i, j) order, as a scan over every pair would meet them.
  std::vector<std::span<const float>> vecs;
  // The spans view the persons' own centroids without copying. vecs, norms and persons share one
  // index, so a person with an empty centroid still gets its entry here.
  for (const auto& p : persons) vecs.emplace_back(p.Centroid);
  for (auto [i, j] : pairsMaybeInBand(vecs, kPossibleMergeFloor, kLinkThreshold)) {
    double c = cosineWithNorms(persons[i].Centroid, norms[i], persons[j].Centroid, norms[j]);
    // The candidates are a superset, so the band is tested again on the exact cosine. It is half
    // open: a cosine equal to kPossibleMergeFloor is listed, one equal to kLinkThreshold is not,
    // since that is already enough to link.
    if (c >= kPossibleMergeFloor && c < kLinkThreshold) out.push_back({&persons[i], &persons[j], c, kReason});
  }
  // The sort compares cosines only. The order of ties comes from its stability and from persons
  // being in ascending id order, so std::sort would lose it.
  std::stable_sort(out.begin(), out.end(),
                   [](const possibleMerge& a, const possibleMerge& b) { return a.CentroidCosine > b.CentroidCosine; });
  return out;
}

}  // namespace

// Builds the whole page in memory and writes it last, so a failed read returns its error with the
// report file untouched.
base::Result<Report> DB::BuildReport() {
  auto persons = listPersons(true);
  if (!persons) return base::Fail(persons.error());
  using base::EscapeHTML;
  std::string page(kHead);
  page += "<h1>Global face report</h1>\n";
  page += fmt::format("<p class=\"meta\">Global storage: <code>{}</code></p>\n", EscapeHTML(paths_.Root));
  page += "<div class=\"section\"><h2>Global persons</h2>\n";
  Report rep;
  rep.HTMLPath = paths_.ReportPath;
  for (const auto& p : *persons) {
    // Asks for the links of this one id, not of its manual merge group as LinksForPerson would, so
    // merged persons appear here as separate entries.
    auto links = linksForPersons({p.ID});
    if (!links) return base::Fail(links.error());
    // A set, because one person can hold several local persons of the same album: links to A/1,
    // A/2 and B/5 show as 2 albums and 3 local persons.
    std::set<std::string> albums;
    for (const auto& l : *links) albums.insert(l.AlbumID);
    page += "<div class=\"person\">";
    page += fmt::format(
        "<h3>GlobalPerson {} <span class=\"pill\">{} albums</span> <span class=\"pill\">{} local persons</span></h3>",
        p.ID, albums.size(), links->size());
    if (p.DisplayName && !p.DisplayName->empty()) {
      page += fmt::format("<div class=\"meta\">name: {}</div>", EscapeHTML(*p.DisplayName));
    }
    // A person without a representative album or local person gets empty text in that place.
    page += fmt::format(
        "<div class=\"meta\">source: {} \u00b7 representative album: {} \u00b7 representative local person: {}</div>",
        EscapeHTML(p.Source), EscapeHTML(p.RepresentativeAlbumID.value_or("")),
        p.RepresentativeLocalPersonID ? fmt::format("{}", *p.RepresentativeLocalPersonID) : std::string());
    page +=
        "<table><thead><tr><th>album_id</th><th>local_person_id</th><th>local person size</th><th>confidence</th>"
        "<th>source</th><th>representative thumb</th></tr></thead><tbody>";
    for (const auto& l : *links) {
      // A link without a confidence gets an empty cell rather than a zero; otherwise 0.87654 is
      // shown as 0.8765.
      page += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>",
                          EscapeHTML(l.AlbumID), l.LocalPersonID, l.LocalPersonSize,
                          l.Confidence ? fmt::format("{:.4f}", *l.Confidence) : std::string(),
                          EscapeHTML(l.LinkSource), EscapeHTML(l.RepresentativeThumb));
    }
    page += "</tbody></table></div>\n";
    ++rep.Persons;
    rep.Links += static_cast<int>(links->size());
  }
  page += "</div>\n";
  // The pairs point into *persons, which therefore has to stay as it is until the table below is
  // written.
  auto merges = possibleMerges(*persons);
  page += "<div class=\"section\"><h2>Possible global merges</h2>\n";
  if (merges.empty()) {
    page += "<p class=\"meta\">No close global person pairs below auto-link threshold.</p>\n";
  } else {
    page +=
        "<table><thead><tr><th>global_person_id_a</th><th>global_person_id_b</th><th>best cross cosine</th>"
        "<th>centroid cosine</th><th>matching local persons/faces</th><th>coverage</th><th>reason rejected</th>"
        "<th>status</th></tr></thead><tbody>";
    for (const auto& m : merges) {
      page += fmt::format(
          "<tr><td>{}</td><td>{}</td><td>{:.4f}</td><td>{:.4f}</td><td>n/a</td><td>n/a</td><td>{}</td>"
          "<td class=\"actions\"><span>approve</span><span>reject</span><span>skip</span></td></tr>",
          m.A->ID, m.B->ID, m.CentroidCosine, m.CentroidCosine, EscapeHTML(m.Reason));
    }
    page += "</tbody></table>\n";
  }
  page += "</div></body></html>\n";
  // Staged and renamed, so a reader never sees a half-written page.
  if (auto st = base::WriteFileAtomic(paths_.ReportPath, page, base::kFileMode); !st) return base::Fail(st.error());
  return rep;
}

}  // namespace tolvo::globalfaces
