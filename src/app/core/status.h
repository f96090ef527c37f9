// Parts of the status snapshot (`GetStatus` of App, defined in status.cpp): the device-id
// rule for ids that come from the page, the toolchain text, and the cache of the phones'
// Drive link states that keeps Drive requests off the snapshot's hot path.
// App owns one DriveLinkCache for its whole life. It may be used from any thread; its lock is
// never held during a Drive request.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"

namespace tolvo::app::core {

// The version text of the build toolchain, fixed at build time ("g++ 12.2.0").
std::string_view toolchainVersion();

// A device id as the snapshot takes it: one that is empty, ".", ".." or holds "/", "\" or
// NUL counts as empty (the library as a whole).
std::string snapshotDeviceId(std::string_view raw);

// The phones' Drive link states as the snapshot shows them ("Not Connected", "Connected",
// "Connected (<e-mail>)"). A phone asked for the first time is asked of Drive sync at once,
// within kFirstAskLimit; later snapshots get the stored state, and one that is older than
// kFresh is refreshed by a background task while the stored one is still given.
class DriveLinkCache : public std::enable_shared_from_this<DriveLinkCache> {
 public:
  using Clock = std::chrono::steady_clock;
  using StartTaskFn = std::function<void(std::string name, std::function<void()> fn)>;

  static constexpr std::chrono::seconds kFresh{30};
  static constexpr std::chrono::milliseconds kFirstAskLimit{2000};
  static constexpr std::chrono::seconds kRefreshLimit{20};

  explicit DriveLinkCache(StartTaskFn startTask);

  // The phone's link state; asks Drive sync (with lifetime and a time limit) only when the
  // phone has no stored state yet.
  std::string Get(const base::Context& lifetime, const std::string& deviceId);
  // Stores a state that was asked elsewhere (the start-up's own round over the phones).
  void Put(const std::string& deviceId, std::string status);
  // Drops the stored state, so that the next snapshot asks again (sign-in or sign-out).
  void Forget(const std::string& deviceId);

 private:
  struct Entry {
    std::string status;
    Clock::time_point askedAt;
    bool refreshing = false;
  };
  static std::string ask(const base::Context& lifetime, const std::string& deviceId, Clock::duration limit);
  void refreshInBackground(const base::Context& lifetime, const std::string& deviceId);

  StartTaskFn startTask_;
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

}  // namespace tolvo::app::core
