// The single-instance lock. The first process of a user to claim an id holds a flock on
// "<id>.lock" and listens on the Unix socket "<id>.sock" in $XDG_RUNTIME_DIR (else in the
// temporary folder, where both names also carry the user id, as that folder is shared); a
// later process claiming the same id connects, hands over its arguments and working folder
// and learns that it should end, and the running one hears of it through its handler.
// Only a peer of the same user is listened to, in both directions (SO_PEERCRED).
//
// Claim may run on any thread. The handler runs on the lock's listener task, one start at a
// time; SetHandler and the destructor may run on any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvo::app::shell {

// What a later start hands to the running instance.
struct SecondInstanceData {
  std::vector<std::string> args;
  std::string workingDirectory;
};

class SingleInstanceLock {
 public:
  using Handler = std::function<void(const SecondInstanceData&)>;

  // Claims id in dir (empty: $XDG_RUNTIME_DIR, else the temporary folder). Gives the lock
  // when this process is the first; nullptr when another instance holds the lock and was
  // handed data; an error when neither could be done (the caller may then run unlocked).
  static base::Result<std::unique_ptr<SingleInstanceLock>> Claim(std::string_view id, const SecondInstanceData& data,
                                                                 const std::string& dir = "");

  // Stops listening, removes the socket and releases the lock.
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // Sets the handler of later starts. Starts that arrived while there was none are handed
  // to it now, in their order.
  void SetHandler(Handler handler);

  // The lock file's and the socket's paths.
  const std::string& LockPath() const;
  const std::string& SocketPath() const;

  // The lock's inner state; only Claim makes one.
  struct State;
  explicit SingleInstanceLock(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

// The folder Claim uses when it is given none: $XDG_RUNTIME_DIR when set, else the
// temporary folder.
std::string DefaultInstanceDir();

}  // namespace tolvo::app::shell
