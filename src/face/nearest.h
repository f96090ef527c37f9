// The nearest faces of one face crop of an album: the album's other faces ranked by cosine
// of their embeddings to it, whatever their clusters. Returned to the UI as JSON, logged as a
// text block and written as a dark, self-contained HTML page with the crops inlined.
//
// A report is a plain value built by FaceDB::NearestFaces under the handle's read lock; it
// holds no reference to the database. The free functions are safe from any thread on
// distinct reports.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tolvo::face {

struct FaceNearestHit {
  std::string Filename;  // the stored crop name
  double CosineSimilarity = 0;
};

struct FaceNearestReport {
  std::string ModelID;
  std::string DeviceID;       // set by the caller
  std::string Folder;         // set by the caller
  std::string QueryFilename;  // the stored crop name found for the text typed
  std::vector<FaceNearestHit> Neighbors;  // most similar first, equal ones by crop name
  std::string LogText;
  std::string HTMLPath;

  // The text block (NearestFaces composes it into LogText).
  std::string formatText() const;
};

// The record the UI receives (no neighbours as null).
base::OrderedJson ToJSON(const FaceNearestReport& r);

// Writes LogText to the process log as one entry; nothing for no report.
void LogFaceNearestReport(const FaceNearestReport* report);

// Writes the page to path (0644, replacing the file, never half-written) with the crops read
// from the crop folder, then sets HTMLPath. No report gives "face nearest debug: nil
// report"; a write error is returned unchanged and leaves HTMLPath as it was.
base::Status WriteFaceNearestHTML(const std::string& path, FaceNearestReport* report, const std::string& facesDir);

// The page itself.
std::string renderFaceNearestHTML(const FaceNearestReport& r, const std::string& facesDir);

}  // namespace tolvo::face
