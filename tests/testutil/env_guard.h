// Environment variables set or unset for one scope: every variable an EnvGuard changed gets
// its old value (or its absence) back when the guard ends. A change of TZ also takes the
// new zone into use at once (tzset), in both directions.
// The environment is the process's: use guards on the test's own thread only.
#pragma once

#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>

namespace tolvo::testutil {

class EnvGuard {
 public:
  EnvGuard() = default;
  // Sets name to value for the guard's life; nullopt unsets it.
  EnvGuard(const std::string& name, const std::optional<std::string>& value) { Set(name, value); }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) Apply(name, value);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  // Sets name to value (nullopt unsets it); the value before the guard's first change of
  // name is the one restored.
  void Set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    Apply(name, value);
  }

 private:
  static void Apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
    if (name == "TZ") ::tzset();
  }

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tolvo::testutil
