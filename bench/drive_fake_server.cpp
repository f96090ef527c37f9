// The tests' fake Google in a process of its own, for scripts/bench-drive-sync.sh.
//
//   drive_fake_server [--record DIR]
//
// Fills the phone folder "Tolvo/bench-phone" with the thumbnails 00000 to 05999 of the
// benchmark's 10,000 and 500 stale ones, then prints one JSON line: {"url", "access",
// "clientConfig"}. Serves until its standard input ends, then prints one JSON line of what it
// saw: the requests per kind, their total and the connections they came on. With --record,
// every request is also written to DIR as a curl configuration (DIR/replay.curl, bodies in
// DIR/body-N.bin) that sends the same requests again in one curl process.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "drive/fake_google.h"

namespace {

using tolvo::drive::testing::FakeGoogle;

constexpr int kOnDrive = 6000;
constexpr int kStale = 500;

// A value in a curl configuration: double quotes with "\" and """ escaped.
std::string CurlQuoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

void WriteReplay(const FakeGoogle& google, const std::string& dir) {
  std::ofstream cfg(dir + "/replay.curl");
  int n = 0;
  for (const auto& r : google.Recording()) {
    if (n > 0) cfg << "next\n";
    cfg << "url = " << CurlQuoted(google.url() + r.target) << "\n";
    cfg << "request = " << CurlQuoted(r.method) << "\n";
    cfg << "output = \"/dev/null\"\n";
    cfg << "header = " << CurlQuoted("Authorization: " + r.authorization) << "\n";
    if (!r.body.empty()) {
      const std::string body = fmt::format("{}/body-{}.bin", dir, n);
      std::ofstream(body, std::ios::binary) << r.body;
      cfg << "header = " << CurlQuoted("Content-Type: " + r.contentType) << "\n";
      cfg << "header = \"Expect:\"\n";
      cfg << "data-binary = " << CurlQuoted("@" + body) << "\n";
    }
    ++n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string recordDir;
  if (argc == 3 && std::string(argv[1]) == "--record") recordDir = argv[2];

  FakeGoogle google;
  const std::string root = google.AddFolder("Tolvo", "");
  const std::string phone = google.AddFolder("bench-phone", root);
  for (int i = 0; i < kOnDrive; ++i) google.AddFile(fmt::format("{:05}.jpg.thumb", i), phone);
  for (int i = 0; i < kStale; ++i) google.AddFile(fmt::format("stale-{:03}.jpg.thumb", i), phone);
  const std::string access = google.IssueAccessToken();
  google.SetRecording(!recordDir.empty());

  std::cout << nlohmann::json{{"url", google.url()}, {"access", access}, {"clientConfig", google.ClientConfigJSON()}}
                   .dump()
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }

  nlohmann::ordered_json requests;
  for (const char* kind : {"list", "get", "create", "delete", "upload", "about", "token"}) {
    requests[kind] = google.Count(kind);
  }
  std::cout << nlohmann::ordered_json{{"requests", requests},
                                      {"total", google.TotalDriveRequests()},
                                      {"connections", google.Connections()}}
                   .dump()
            << std::endl;
  if (!recordDir.empty()) WriteReplay(google, recordDir);
  return 0;
}
