// Calls recorded in the order they happened, from any thread: what a fake was asked to do.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tolvo::testutil {

class CallLog {
 public:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace tolvo::testutil
