// Error values: every fallible call returns Result<T> or Status.
//
// An Error carries its message text and, for the few sentinel errors that callers compare,
// an identity that survives wrapping. Errors are plain values and safe to copy between threads.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tolvo::base {

// Identity of a sentinel error. Define one per sentinel as a namespace-scope object:
//   inline constexpr base::ErrorId kErrCanceled{"context canceled"};
struct ErrorId {
  const char* text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  // A sentinel error: its text is the id's text and Is(id) holds.
  Error(const ErrorId& id) : message_(id.text), id_(&id) {}  // NOLINT: implicit on purpose
  Error(std::string message, const ErrorId* id) : message_(std::move(message)), id_(id) {}

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  // True when this error is the sentinel or wraps it.
  bool Is(const ErrorId& id) const { return id_ == &id; }
  const ErrorId* id() const { return id_; }

 private:
  std::string message_;
  const ErrorId* id_ = nullptr;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }
inline std::unexpected<Error> Fail(const ErrorId& id) { return std::unexpected(Error(id)); }

// Returns prefix + err.message(), keeping err's identity ("write .source: " + cause).
Error Wrap(std::string_view prefix, const Error& err);
inline std::unexpected<Error> FailWrap(std::string_view prefix, const Error& err) {
  return std::unexpected(Wrap(prefix, err));
}

// Joins several errors with "\n" between their texts; an empty list gives an empty Error.
// The identity of the first sentinel among them is kept.
Error Join(const std::vector<Error>& errs);

// The C library's text for err with a capitalised first word lowered ("no such file or
// directory", "permission denied"), "errno N" for a number the library does not know. These
// and the "<op> <path>: <cause>" texts built on them follow the Go formats that the phone
// and the existing stored files were written with, since those texts reach both.
std::string ErrnoText(int err);

}  // namespace tolvo::base

template <>
struct fmt::formatter<tolvo::base::Error> : fmt::formatter<std::string_view> {
  auto format(const tolvo::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
