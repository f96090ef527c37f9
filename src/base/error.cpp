#include "base/error.h"

#include <cstring>

namespace tolvo::base {

Error Wrap(std::string_view prefix, const Error& err) {
  std::string text(prefix);
  text += err.message();
  return Error(std::move(text), err.id());
}

Error Join(const std::vector<Error>& errs) {
  std::string text;
  const ErrorId* id = nullptr;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) text += '\n';
    text += errs[i].message();
    if (id == nullptr) id = errs[i].id();
  }
  return Error(std::move(text), id);
}

// The C library's texts with the first letter lowered when the first word is capitalised
// ("Bad address" -> "bad address", "RFS specific error" stays), and "errno N" for numbers
// it does not know; strerrordesc_np is the untranslated, thread-safe form of those texts.
std::string ErrnoText(int err) {
  const char* desc = err > 0 ? ::strerrordesc_np(err) : nullptr;
  if (desc == nullptr) return "errno " + std::to_string(err);
  std::string text(desc);
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace tolvo::base
