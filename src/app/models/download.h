// The downloads of the model packs' files: the two download tables, the rewriting of a
// sharing service's share link into its direct-download address, and the transfer of one
// file into a folder.
//
// A file is fetched with the program's HTTP client: HTTPS with certificate checks, redirects
// followed only to HTTPS (plain http to 127.0.0.1 only under the test policy), 45 minutes for
// the whole transfer and 30 s to connect. The body streams into a staging file of its own,
// created exclusively, while its SHA-256 is computed; only a whole answer whose digest matches
// the table is renamed onto the file's name, so the old file stays until then and no staging
// file outlives a failure. Two downloads of one file may run at once without harm.
//
// Pure functions over their arguments; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tolvo::app::models {

// One file of a pack: its name in the pack folder, its download link and its SHA-256 (hex).
struct DownloadEntry {
  std::string name;
  std::string link;
  std::string sha256;
};

// Where the files come from and how long a transfer may take.
struct DownloadConfig {
  // The sharing service's download endpoint, which serves "/download?id=...".
  std::string endpoint = "https://drive.usercontent.google.com";
  std::vector<DownloadEntry> siglip2;  // in table order
  std::vector<DownloadEntry> buffalo;  // in table order
  std::chrono::milliseconds timeout = std::chrono::minutes(45);
  std::chrono::milliseconds connectTimeout = std::chrono::seconds(30);
  // Plain http to 127.0.0.1 is allowed (tests only: their fake cannot hold a trusted certificate).
  bool allowLoopbackHTTP = false;
};

// The product's tables. Their links and digests are placeholders until the maker's files
// are published; an entry without a digest is refused rather than downloaded unchecked.
DownloadConfig DefaultDownloadConfig();

// What a pack download answers: the folder written to and the names downloaded, in order.
struct DownloadModelFilesResult {
  std::string Directory;
  std::vector<std::string> Files;
  bool filesSet = false;  // false: "files" is null (a cancelled download)
};
// Keys "directory", "files".
base::OrderedJson ToJSON(const DownloadModelFilesResult& r);

// A share link holding "/d/<id>/" becomes endpoint + "/download?id=<id>&export=download&
// authuser=0&confirm=t"; any other link stays as it is.
std::string directDownloadURL(const std::string& endpoint, const std::string& link);

// Downloads entry into dir under entry.name. Errors: "request: ...", "HTTP <status>",
// "Google Drive returned a web page instead of the file", "no checksum configured",
// "sha256 mismatch", or the transfer's or the file system's own words.
base::Status downloadFile(const DownloadConfig& cfg, const DownloadEntry& entry, const std::string& dir);

}  // namespace tolvo::app::models
