// make_library: lays out a library for the page tests from a JSON description, through the
// program's own storage code, before the program starts on it.
//
//   make_library <config-dir> <description.json>
//
// The description:
//   {"base": "/abs/library",                        stored as the library's base folder
//    "phones": [{"id": "...", "name": "...", "lastSeen": 1700000000,   a registry row
//                "files": [FILE...],                                    the camera roll
//                "albums": [{"name": "Trips", "displayName": "...", "parent": "",
//                            "source": "/abs/folder",  (optional: a memory album whose
//                                                       media live there, named in .source)
//                            "registry": true,         (a folders.db row; default true)
//                            "files": [FILE...]}]}]}
//   FILE: {"name": "IMG_1.jpg", "width": 64, "height": 48, "shade": 0..255,
//          "onDisk": true, "row": true, "sha256": true, "mediaId": 0, "date": 0,
//          "original": "<name>", "durationMs": 0}
// A file on disk is a JPEG of one colour drawn from its shade; "row" adds its media
// database row, with its SHA-256 unless "sha256" is false. Exits non-zero with the first
// error on standard error.

#include <openssl/evp.h>

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "albumsdb/albumsdb.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"
#include "config/config.h"
#include "db/db.h"
#include "devicectx/devicectx.h"
#include "devices/devices.h"
#include "imaging/codec.h"
#include "imaging/image.h"

namespace {

using tolvo::base::OrderedJson;

// The digest of 32 bytes becomes 64 lower-case hex digits. The two-digit format keeps leading
// zeros, so a byte of 10 gives "0a".
std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; i++) out += fmt::format("{:02x}", md[i]);
  return out;
}

template <typename T>
T get(const OrderedJson& o, const char* key, T fallback) {
  // An absent key and an explicit null both give the fallback. A value of the wrong type throws
  // instead, and run turns that into an error.
  if (!o.is_object() || !o.contains(key) || o[key].is_null()) return fallback;
  return o[key].get<T>();
}

tolvo::base::Result<std::string> jpegOf(const OrderedJson& file) {
  const int w = get<int>(file, "width", 64);
  const int h = get<int>(file, "height", 48);
  // Keeps the low byte, so a shade of 300 becomes 44 instead of failing.
  const int shade = get<int>(file, "shade", 128) & 0xff;
  tolvo::imaging::Image img(w, h);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint8_t* p = img.at(x, y);
      p[0] = static_cast<uint8_t>(shade);
      p[1] = static_cast<uint8_t>(255 - shade);
      // Blue climbs from 0 at the left edge to 255 at the right: with a width of 64, x = 63 gives
      // 255. A width of one divides by 1, not by zero. Two files with the same size and shade get
      // the same pixels, so a description can ask for duplicates.
      p[2] = static_cast<uint8_t>((x * 255) / (w > 1 ? w - 1 : 1));
      p[3] = 255;
    }
  }
  return tolvo::imaging::EncodeJPEG(img, 85);
}

// Writes the files of one album folder (mediaDir holds them) and their rows in database.
tolvo::base::Status addFiles(const OrderedJson& files, const std::string& mediaDir, tolvo::db::DB& database,
                             bool cameraRoll) {
  // The folder may be an album's outside source, so it is created if needed. The first error ends
  // the loop, and files and rows written before it stay.
  if (auto st = tolvo::base::MkdirAll(mediaDir); !st) return st;
  for (const auto& file : files) {
    const std::string name = get<std::string>(file, "name", "");
    if (name.empty()) return tolvo::base::Fail("a file without a name");
    // Encoded even when the file is not to be on disk, because the row still needs its size and
    // hash.
    auto jpeg = jpegOf(file);
    if (!jpeg) return std::unexpected(jpeg.error());
    if (get<bool>(file, "onDisk", true)) {
      if (auto st = tolvo::base::WriteFileAtomic(tolvo::base::JoinPath(mediaDir, name), *jpeg); !st) return st;
    }
    // Comes after the write, so "row": false leaves a file on disk that the database does not
    // know.
    if (!get<bool>(file, "row", true)) continue;
    const std::string sha = get<bool>(file, "sha256", true) ? sha256Hex(*jpeg) : "";
    const auto size = static_cast<int64_t>(jpeg->size());
    const auto date = get<int64_t>(file, "date", 0);
    const auto duration = get<int64_t>(file, "durationMs", 0);
    const std::string original = get<std::string>(file, "original", name);
    // The media id is passed on for camera roll rows alone; in an album's file the "mediaId" key
    // has no effect.
    if (cameraRoll) {
      auto id = database.InsertWithSHA256(name, original, size, get<int64_t>(file, "mediaId", 0), date, duration, sha);
      if (!id) return std::unexpected(id.error());
    } else if (auto st = database.InsertResyncWithSHA256(name, original, size, date, duration, sha); !st) {
      return st;
    }
  }
  return {};
}

// Lays out one phone: its registry row, the camera roll in the phone's own folder, then the albums
// below it. Each album has a folder with a database of its own, and a shared database in the
// albums folder lists them.
tolvo::base::Status addPhone(const OrderedJson& phone, const std::string& configDir, const std::string& base) {
  const std::string id = get<std::string>(phone, "id", "");
  if (id.empty()) return tolvo::base::Fail("a phone without an id");
  const auto lastSeen = get<int64_t>(phone, "lastSeen", 0);
  tolvo::devices::RegistryOptions options;
  // Pins the registry's clock, so that the touch below records the described time and not the
  // present one. Zero or no value keeps the default clock.
  if (lastSeen > 0) options.now = [lastSeen] { return lastSeen; };
  tolvo::devices::Registry registry(configDir, options);
  if (!registry.loadStatus()) return registry.loadStatus();
  registry.RegisterOrTouch(id, get<std::string>(phone, "name", ""));

  const std::string phoneDir = tolvo::base::JoinPath(base, id);
  if (auto st = tolvo::base::MkdirAll(phoneDir); !st) return st;
  {
    auto database = tolvo::db::DB::New(phoneDir);
    if (!database) return std::unexpected(database.error());
    // The status is kept until the database has been closed, so a failure closes it as well.
    auto st = addFiles(get<OrderedJson>(phone, "files", OrderedJson::array()), phoneDir, **database, true);
    (void)(*database)->Close();
    if (!st) return st;
  }

  const std::string albumsDir = tolvo::base::JoinPath(phoneDir, tolvo::devicectx::kAlbumsDirName);
  if (auto st = tolvo::base::MkdirAll(albumsDir); !st) return st;
  auto registryDB = tolvo::albumsdb::DB::New(albumsDir);
  if (!registryDB) return std::unexpected(registryDB.error());
  // From here on errors are stored and the loop is left with break, not return, so that the
  // registry database is closed at the end. The initial value means success, which is also the
  // result for a phone without albums.
  tolvo::base::Status result;
  for (const auto& album : get<OrderedJson>(phone, "albums", OrderedJson::array())) {
    const std::string name = get<std::string>(album, "name", "");
    if (name.empty()) {
      result = tolvo::base::Fail("an album without a name");
      break;
    }
    const std::string albumDir = tolvo::base::JoinPath(albumsDir, name);
    const std::string source = get<std::string>(album, "source", "");
    // Made for a memory album too: its media live elsewhere, but its database and the file naming
    // the source are kept here.
    if (auto st = tolvo::base::MkdirAll(albumDir); !st) {
      result = st;
      break;
    }
    if (!source.empty()) {
      auto st = tolvo::base::WriteFileAtomic(tolvo::base::JoinPath(albumDir, tolvo::devicectx::kSourceFileName), source);
      if (!st) {
        result = st;
        break;
      }
    }
    auto database = tolvo::db::DB::New(albumDir);
    if (!database) {
      result = std::unexpected(database.error());
      break;
    }
    // Files go to the source folder when one is named, while their rows go to the database in the
    // album's folder.
    auto st = addFiles(get<OrderedJson>(album, "files", OrderedJson::array()), source.empty() ? albumDir : source,
                       **database, false);
    (void)(*database)->Close();
    if (!st) {
      result = st;
      break;
    }
    // With "registry": false the album still has its folder, database and files, and only its row
    // in the shared database is left out.
    if (get<bool>(album, "registry", true)) {
      const std::string fullPath = source.empty() ? albumDir : source;
      // For a memory album the stored path is the source, matching where addFiles put the media.
      // The display name falls back to the folder name.
      auto up = (*registryDB)->UpsertFolder(name, fullPath, get<std::string>(album, "displayName", name),
                                            get<std::string>(album, "parent", ""), 0, "");
      if (!up) {
        result = up;
        break;
      }
    }
  }
  (void)(*registryDB)->Close();
  return result;
}

tolvo::base::Status run(const std::string& configDir, const std::string& descriptionPath) {
  auto text = tolvo::base::ReadFile(descriptionPath);
  if (!text) return std::unexpected(text.error());
  auto description = tolvo::base::ParseJSON(*text);
  if (!description) return std::unexpected(description.error());
  // Covers the layout as well as the first lookup, since wrongly typed values come to light only
  // when get reads them, possibly after some phones are already written.
  try {
    const std::string base = get<std::string>(*description, "base", "");
    if (base.empty()) return tolvo::base::Fail("the description names no base folder");
    if (auto st = tolvo::base::MkdirAll(configDir); !st) return st;
    if (auto st = tolvo::base::MkdirAll(base); !st) return st;
    tolvo::config::Settings settings(configDir);
    if (!settings.loadStatus()) return settings.loadStatus();
    // The base folder is stored in the settings before any phone is added, so an error in a phone
    // leaves a configured but partly filled library.
    if (auto st = settings.SetBasePath(base); !st) return st;
    for (const auto& phone : get<OrderedJson>(*description, "phones", OrderedJson::array())) {
      if (auto st = addPhone(phone, configDir, base); !st) return st;
    }
  } catch (const std::exception& e) {
    return tolvo::base::Fail(fmt::format("description: {}", e.what()));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Wrong usage exits with 2 and a failed layout with 1, so a calling script can tell them apart.
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_library <config-dir> <description.json>\n");
    return 2;
  }
  if (auto st = run(argv[1], argv[2]); !st) {
    std::fprintf(stderr, "make_library: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
