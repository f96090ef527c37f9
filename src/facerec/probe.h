// The embedding probe: checks the Buffalo_L embedding pipeline on one stored face of a
// memory album. It finds the face's row by its crop name, detects the faces of the source
// photo again with the active Buffalo_L engine, embeds the face of the stored index afresh
// and compares the fresh embedding with the stored one by cosine (near 1: the index was
// built by this pipeline). The report says how the face was aligned, the recogniser's tensor
// names and pre-processing, the embedding's norms and first values, and keeps the crop that
// the recogniser saw. Returned to the UI as JSON, logged as text and written as a page.
//
// A report is a plain value. ProbeFaceEmbedding runs on the caller's thread: it opens and
// closes its own face database handle and uses the active engine, whose lock its detection
// and diagnostic embedding take (a face-index run on that engine waits briefly). The other
// functions are safe from any thread on distinct reports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "facerec/buffalo_l.h"
#include "facerec/descriptor.h"
#include "facerec/engine.h"
#include "imaging/image.h"

namespace tolvo::facerec {

// The file of the saved crop in the output folder.
inline constexpr const char* kEmbedProbeAlignedCrop = "face_embed_probe_aligned.jpg";

struct EmbedProbeReport {
  std::string ModelID;
  std::string DeviceID;  // set by the caller
  std::string Folder;    // set by the caller
  std::string Thumb;
  std::string SourceFilename;
  int64_t FaceIndex = 0;
  std::string SourcePath;
  double StoredCosineSelf = 0;
  bool Uses2d106det = false;
  std::vector<std::string> PipelineNotes;
  EmbedDiagnostics Diagnostics;
  std::string LogText;
  std::string HTMLPath;         // set by the caller once the page is written
  std::string AlignedCropPath;  // empty when no crop was saved
  // Shown to the developer as a command to run by hand; the program never runs it.
  std::string PythonCompareCommand;

  // The text block: nine lines, ten when the fresh embedding has first values.
  std::string formatText() const;
};

// Keys modelId, deviceId, folder, thumb, sourceFilename, faceIndex, sourcePath,
// storedCosineSelf, uses2d106det, pipelineNotes, diagnostics, logText, htmlPath,
// alignedCropPath, pythonCompareCommand.
base::OrderedJson ToJSON(const EmbedProbeReport& r);

// Where the probe gets the cached engine of the active family.
using ActiveEngineSource = std::function<base::Result<std::shared_ptr<Engine>>()>;

// Builds the report for the stored face whose crop name is thumb, in the album folder's face
// database of the active descriptor; sourceDir is the album's source folder. The aligned
// crop goes to outputDir (none when it is empty). Every failure ends the probe with an
// error and no report; only the crop is best-effort (no alignedCropPath when it could not be
// written whole). Nothing in the face database changes.
base::Result<EmbedProbeReport> ProbeFaceEmbedding(const Descriptor& active, const ActiveEngineSource& activeEngine,
                                                  const std::string& albumDir, const std::string& sourceDir,
                                                  const std::string& thumb, const std::string& outputDir);

// The fresh embedding of one face of the source photo, the crop the recogniser saw and its
// diagnostics. Refuses an engine of another family ("embed probe: active engine is not
// Buffalo_L") and a face index outside the faces detected now ("embed probe: face_index %d
// out of range (detected %d)").
struct ProbeEmbedding {
  std::vector<float> embedding;
  imaging::Image crop;
  EmbedDiagnostics diagnostics;
};
base::Result<ProbeEmbedding> probeEmbeddingWithCrop(const ActiveEngineSource& activeEngine,
                                                    const std::string& sourcePath, int64_t faceIndex);

// The probe's cosine in double precision: 0 (not -1) for different or empty lengths and
// when either norm is 0.
double cosineSim(const std::vector<float>& stored, const std::vector<float>& fresh);

// Writes the page (0644, replacing the file, never half-written); facesDir, when given, is
// named as the stored crop's folder. No report: "embed probe: nil report"; a write error is
// returned unchanged.
base::Status WriteEmbedProbeHTML(const std::string& path, const EmbedProbeReport* report,
                                 const std::string& facesDir);

// The page itself.
std::string renderEmbedProbeHTML(const EmbedProbeReport& r, const std::string& facesDir);

// Writes LogText to the process log as one entry; nothing for no report.
void LogEmbedProbeReport(const EmbedProbeReport* report);

}  // namespace tolvo::facerec
