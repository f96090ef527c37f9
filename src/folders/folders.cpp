/*
 * Turns the JSON text of the folder list into Folder values: Load reads the file and passes its
 * text to decode, and the first failure at either stage ends the load with an error, never a
 * partial list.
 */
#include "folders/folders.h"

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"

namespace tolvo::folders {
namespace {


base::Result<Config> decode(const std::string& text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(doc.error());
  Config cfg;
  base::ObjectDecoder d(*doc, "folders.Config");
  if (auto st = d.status(); !st) return base::Fail(st.error());
  const base::OrderedJson* list = d.Raw("folders");
  // Must come before the is_array test, which would reject a null: {"folders": null} gives an
  // empty Config, not an error.
  if (list == nullptr || list->is_null()) return cfg;
  if (!list->is_array()) {
    return base::Fail("json: cannot unmarshal " + base::KindOf(*list) +
                      " into Go struct field Config.folders of type []folders.Folder");
  }
  for (const auto& item : *list) {
    Folder f;
    base::ObjectDecoder fd(item, "folders.Folder");
    fd.Field("name", f.Name);
    fd.Field("path", f.Path);
    // One check covers both fields; a bad entry discards the folders already collected.
    if (auto st = fd.status(); !st) return base::Fail(st.error());
    cfg.Folders.push_back(std::move(f));
  }
  return cfg;
}

}  // namespace

base::Result<std::vector<Folder>> Load(const std::string& configDir) {
  auto text = base::ReadFile(base::JoinPath(configDir, kFoldersFileName));
  if (!text) {
    if (text.error().Is(base::kErrNotExist)) return std::vector<Folder>{};
    return base::Fail(text.error());
  }
  auto cfg = decode(*text);
  if (!cfg) return base::Fail(cfg.error());
  // A member of cfg is not moved implicitly on return, so without std::move the vector would be
  // copied.
  return std::move(cfg->Folders);
}

}  // namespace tolvo::folders
