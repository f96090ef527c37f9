/*
 * Turns a model-pack check into its JSON form and builds the plain-text error answer that the
 * inert seams and the search route both send.
 */
#include "app/seams/records.h"

#include "app/seams/internal.h"

namespace tolvo::app::seams {

base::OrderedJson ToJSON(const PackStatus& s) {
  base::OrderedJson j = base::OrderedJson::object();
  j["dirSet"] = s.dirSet;
  j["dir"] = s.dir;
  j["dirExists"] = s.dirExists;
  // Starts as null, and the first push_back turns it into an array, so a pack without files keeps
  // null.
  j["files"] = nullptr;
  for (const auto& f : s.files) {
    base::OrderedJson e = base::OrderedJson::object();
    e["name"] = f.name;
    e["present"] = f.present;
    e["purpose"] = f.purpose;
    j["files"].push_back(std::move(e));
  }
  j["manifestValid"] = s.manifestValid;
  j["ready"] = s.ready;
  j["id"] = s.id;
  j["displayName"] = s.displayName;
  j["embeddingDim"] = s.embeddingDim;
  j["issues"] = s.issues.empty() ? base::OrderedJson(nullptr) : base::OrderedJson(s.issues);
  return j;
}

RouteAnswer PlainErrorAnswer(int status, std::string_view text) { return internal::PlainError(status, text); }

namespace internal {

RouteAnswer PlainError(int status, std::string_view text) {
  RouteAnswer a;
  a.status = status;
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  // The line end is added here, so callers pass the text without one.
  a.body = std::string(text) + "\n";
  return a;
}

}  // namespace internal
}  // namespace tolvo::app::seams
