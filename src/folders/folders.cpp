#include "folders/folders.h"

#include <mutex>
#include <shared_mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/paths.h"

namespace tolvo::folders {
namespace {

struct State {
  std::shared_mutex mu;
  std::string path;
  Config cfg;
};

State& state() {
  static State s;
  return s;
}


base::Result<Config> decode(const std::string& text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(doc.error());
  Config cfg;
  base::ObjectDecoder d(*doc, "folders.Config");
  if (auto st = d.err(); !st) return base::Fail(st.error());
  const base::OrderedJson* list = d.Raw("folders");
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
    if (auto st = fd.err(); !st) return base::Fail(st.error());
    cfg.Folders.push_back(std::move(f));
  }
  return cfg;
}

}  // namespace

base::Status Init(const std::string& configDir) {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.path = base::JoinPath(configDir, kFoldersFileName);
  s.cfg = Config{};
  auto text = base::ReadFile(s.path);
  if (!text) {
    if (text.error().Is(base::kErrNotExist)) return {};
    return base::Fail(text.error());
  }
  auto cfg = decode(*text);
  if (!cfg) return base::Fail(cfg.error());
  s.cfg = std::move(*cfg);
  return {};
}

std::vector<Folder> List() {
  State& s = state();
  std::shared_lock lock(s.mu);
  return s.cfg.Folders;
}

namespace testing_only {

void Reset() {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.path.clear();
  s.cfg = Config{};
}

}  // namespace testing_only
}  // namespace tolvo::folders
