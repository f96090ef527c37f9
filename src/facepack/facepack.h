// The Buffalo_L model pack: its manifest.json, the expected values that the program can run,
// and the check of a pack folder that the desktop shell shows before the user may switch
// to it.
//
// Pure functions over the files of a folder and constants; nothing is kept between calls,
// so every call is safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/paths.h"

namespace tolvo::facepack {

// The content of a pack's manifest.json. Missing keys read as empty or zero; unknown keys
// are ignored. Only the fields that the manifest check names must match ExpectedManifest;
// the others are taken as they stand and steer the Buffalo_L engine.
struct Manifest {
  std::string Family;
  std::string ID;
  std::string DisplayName;
  int64_t EmbeddingDim = 0;
  int64_t CropSize = 0;
  std::string DetFile;
  std::string RecFile;
  std::string DetInput;
  std::string RecInput;
  std::string RecOutput;
  int64_t DetInputSize = 0;
  float DetMean = 0;
  float DetStd = 0;
  float RecMean = 0;
  float RecStd = 0;
  std::string ClusterMetric;
  double ClusterThreshold = 0;
  double ClusterCentroidThreshold = 0;
};

// The values of the Buffalo_L pack this program runs (insightface buffalo_l).
const Manifest& ExpectedManifest();

// One required pack file.
struct FileStatus {
  std::string Name;
  bool Present = false;  // a regular file of more than 0 bytes
  std::string Purpose;
};

// The result of a pack check; the desktop shell writes it with the face seam's JSON form.
struct PackStatus {
  bool DirSet = false;  // a folder was given
  std::string Dir;      // the folder as passed
  bool DirExists = false;
  std::vector<FileStatus> Files;  // always the three required files, in their order
  bool ManifestValid = false;
  bool Ready = false;  // every file present and the manifest valid
  std::string ID;      // ID, DisplayName and EmbeddingDim only from a valid manifest
  std::string DisplayName;
  int64_t EmbeddingDim = 0;
  std::vector<std::string> Issues;  // for the user, in the order found
};

// The required files, always in this order: manifest.json, det_10g.onnx, w600k_r50.onnx,
// each with its purpose and not present.
const std::vector<FileStatus>& RequiredBuffaloLFiles();

// Reads the whole file and decodes it as a manifest by the strict reader's rules (keys
// matched case-insensitively, a wrong type fails). The read or parse error is returned
// unchanged.
base::Result<Manifest> ReadManifest(const std::string& path);

// The issue of a manifest field that must equal the expected value, added when it does not:
// manifest: "<key>" must be <expected> (a text quoted).
void RequireText(std::vector<std::string>& issues, std::string_view key, const std::string& got,
                 const std::string& expected);
void RequireNumber(std::vector<std::string>& issues, std::string_view key, int64_t got, int64_t expected);

// The mismatches against ExpectedManifest, one issue each, in the check's order: family,
// id, embeddingDim, cropSize, detFile, recFile, then clusterMetric when it is not empty.
std::vector<std::string> validateBuffaloLManifest(const Manifest& m);

// A required pack file counts as present when it can be examined, is not a folder and is
// more than 0 bytes.
bool PackFilePresent(const std::string& path);

// The check every pack kind makes of its folder: the folder, then each required file, then
// the manifest (files[0]) read by `read` and checked by `validate`. Never fails: every
// problem becomes an issue text for the user, in the order found.
template <class Read, class Validate>
PackStatus CheckPackFolder(const std::string& dir, std::vector<FileStatus> files, const std::string& noFolderText,
                           Read read, Validate validate) {
  PackStatus st;
  st.Dir = dir;
  st.DirSet = !dir.empty();
  st.Files = std::move(files);
  if (dir.empty()) {
    st.Issues.push_back(noFolderText);
    return st;
  }
  if (!base::IsDir(dir)) {
    st.Issues.push_back("The chosen folder does not exist.");
    return st;
  }
  st.DirExists = true;
  for (FileStatus& f : st.Files) {
    f.Present = PackFilePresent(base::JoinPath(dir, f.Name));
    if (!f.Present) st.Issues.push_back("Missing or empty: " + f.Name);
  }
  if (st.Files[0].Present) {
    auto m = read(base::JoinPath(dir, st.Files[0].Name));
    if (!m) {
      st.Issues.push_back("manifest.json: " + m.error().message());
    } else {
      std::vector<std::string> found = validate(*m);
      if (found.empty()) {
        st.ManifestValid = true;
        st.ID = m->ID;
        st.DisplayName = m->DisplayName;
        st.EmbeddingDim = m->EmbeddingDim;
      }
      st.Issues.insert(st.Issues.end(), found.begin(), found.end());
    }
  }
  st.Ready = st.ManifestValid;
  for (const FileStatus& f : st.Files) st.Ready = st.Ready && f.Present;
  return st;
}

// Checks a pack folder: its required files (regular, more than 0 bytes) and its manifest.
// Never fails: every problem becomes an issue text for the user, in the order found.
PackStatus ValidateBuffaloL(const std::string& dir);

// ExpectedManifest as two-space-indented JSON, keys in field order; the template the
// desktop shell shows for the user's manifest.json.
std::string SampleManifestJSON();

}  // namespace tolvo::facepack
