/*
 * Decides by a non-blocking flock which process owns an id, and turns a later start into a message
 * to the owner. In Claim the winner binds the socket and starts the listener task, while the loser
 * goes through handOver: connect, send JSON, half-close, wait for "ok". On the owner's side listen
 * takes one connection at a time, serveConnection checks and decodes it, and deliver calls the
 * handler or queues the start for SetHandler. The lock object and the listener task share one
 * State, in which deliverMu is taken before mu. At the end the listener stops first, then the
 * socket file goes, then the lock.
 */
#include "app/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <system_error>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "crashlog/crashlog.h"
#include "platform/platform.h"

namespace tolvo::app::shell {

// Held by shared_ptr from both the lock object and the listener task, so the descriptors stay open
// until the later of the two lets go. A Claim that fails halfway relies on the destructor to close
// whatever was opened; -1 marks a descriptor not opened.
struct SingleInstanceLock::State {
  std::string lockPath;
  std::string socketPath;
  int lockFd = -1;
  int listenFd = -1;
  int wakeRead = -1;
  int wakeWrite = -1;

  std::mutex mu;  // guards handler and queued
  Handler handler;
  std::vector<SecondInstanceData> queued;
  std::mutex deliverMu;  // one start handed to the handler at a time, in order

  // Set when the listener task leaves listen, for whatever reason; the lock's destructor waits for
  // it.
  std::promise<void> listenerDone;

  ~State() {
    for (int fd : {listenFd, wakeRead, wakeWrite, lockFd}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

namespace {

using Clock = std::chrono::steady_clock;

// Tested before each read of up to 4096 bytes, so a text may end slightly above it: at 65535 bytes
// one more read is still made.
constexpr size_t kMaxMessage = 64 * 1024;
// Covers the whole of one message or answer, not each read.
constexpr auto kPeerTimeout = std::chrono::seconds(2);
// The first instance takes the lock a moment before it listens; a second start waits for it.
constexpr auto kConnectPatience = std::chrono::seconds(5);

struct InstancePaths {
  std::string lock;
  std::string socket;
};

// With id "x", user id 1000 and no dir, gives /run/user/1000/x.lock when XDG_RUNTIME_DIR is
// /run/user/1000, and /tmp/x-1000.lock when it is unset and the temporary folder is /tmp. A dir
// given by the caller gets no user suffix.
InstancePaths pathsFor(std::string_view id, const std::string& dir) {
  std::string base = dir;
  std::string suffix;
  if (base.empty()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) {
      base = runtime;
    } else {
      base = platform::TempDir();
      suffix = fmt::format("-{}", ::geteuid());
    }
  }
  std::string stem = fmt::format("{}/{}{}", base, id, suffix);
  return {stem + ".lock", stem + ".sock"};
}

base::Error sysError(std::string_view what, const std::string& path, int err) {
  return base::Error(fmt::format("single instance: {} {}: {}", what, path, base::ErrnoText(err)));
}

base::Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= keeps one byte for the closing NUL, which the zeroed addr supplies: with Linux's
  // 108-byte sun_path the longest path is 107 bytes.
  if (path.size() >= sizeof(addr.sun_path)) {
    return base::Fail(fmt::format("single instance: socket path too long: {}", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

bool peerIsSameUser(int fd, uid_t* peer = nullptr) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  if (peer) *peer = cred.uid;
  return cred.uid == ::geteuid();
}

// Waits until fd is readable or the deadline passes.
bool waitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The cast cuts fractions, so less than 1 ms left counts as passed. The rest is worked out
    // anew each round, so interrupted polls do not extend the deadline.
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Reads until the peer closes its side, the limit or the deadline.
std::string readUntilClosed(int fd, Clock::time_point deadline) {
  std::string out;
  char buf[4096];
  while (out.size() < kMaxMessage && waitReadable(fd, deadline)) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into a failed send instead of a SIGPIPE that could end
    // the process. A send may take just part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string encodeData(const SecondInstanceData& data) {
  base::OrderedJson msg;
  msg["args"] = data.args;
  msg["workingDirectory"] = data.workingDirectory;
  return base::Marshal(msg) + "\n";
}

base::Result<SecondInstanceData> decodeData(std::string_view text) {
  auto doc = base::ParseJSON(base::TrimSpace(text));
  if (!doc) return std::unexpected(doc.error());
  SecondInstanceData data;
  base::ObjectDecoder dec(*doc, "app.SecondInstanceData");
  dec.Field("args", data.args);
  dec.Field("workingDirectory", data.workingDirectory);
  if (auto st = dec.status(); !st) return std::unexpected(st.error());
  return data;
}

void deliver(SingleInstanceLock::State& st, SecondInstanceData data) {
  // Held while the handler runs, which keeps starts in order. A handler must therefore not call
  // SetHandler, which locks the same mutex, nor destroy the lock, whose destructor waits for this
  // task.
  std::lock_guard order(st.deliverMu);
  SingleInstanceLock::Handler handler;
  {
    std::lock_guard lock(st.mu);
    if (!st.handler) {
      st.queued.push_back(std::move(data));
      return;
    }
    // Copied so that the call below runs without mu.
    handler = st.handler;
  }
  handler(data);
}

void serveConnection(SingleInstanceLock::State& st, int conn) {
  uid_t peer = 0;
  if (!peerIsSameUser(conn, &peer)) {
    base::Logf("single instance: ignored a start by another user (uid {})", peer);
    return;
  }
  std::string text = readUntilClosed(conn, Clock::now() + kPeerTimeout);
  auto data = decodeData(text);
  if (!data) {
    base::Logf("single instance: ignored an unreadable start message: {}", data.error());
    return;
  }
  // Answered before the handler runs, so a slow handler does not cost the other process its "ok".
  // The result is ignored: the start has been received and counts even if its sender is gone.
  writeAll(conn, "ok\n");
  deliver(st, std::move(*data));
}

void listen(const std::shared_ptr<SingleInstanceLock::State>& st) {
  for (;;) {
    pollfd fds[2] = {{st->listenFd, POLLIN, 0}, {st->wakeRead, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::Logf("single instance: poll: {}", base::ErrnoText(errno));
      return;
    }
    // Checked first, so a stop wins over a waiting connection.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    int conn = ::accept4(st->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    serveConnection(*st, conn);
    ::close(conn);
  }
}

base::Status startListening(SingleInstanceLock::State& st) {
  auto addr = socketAddress(st.socketPath);
  if (!addr) return std::unexpected(addr.error());
  // Holding the lock makes any socket left at the path a stale one of an ended instance.
  ::unlink(st.socketPath.c_str());
  st.listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (st.listenFd < 0) return std::unexpected(sysError("socket", st.socketPath, errno));
  if (::bind(st.listenFd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return std::unexpected(sysError("bind", st.socketPath, errno));
  }
  ::chmod(st.socketPath.c_str(), 0600);
  // Connects are refused until this call, so the socket already has its 0600 mode when the first
  // peer can get in.
  if (::listen(st.listenFd, 8) != 0) return std::unexpected(sysError("listen", st.socketPath, errno));
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::unexpected(sysError("pipe", st.socketPath, errno));
  st.wakeRead = pipeFds[0];
  st.wakeWrite = pipeFds[1];
  return {};
}

base::Result<int> connectToRunning(const std::string& socketPath) {
  auto addr = socketAddress(socketPath);
  if (!addr) return std::unexpected(addr.error());
  auto deadline = Clock::now() + kConnectPatience;
  int lastErr = 0;
  // Any connect error is retried, as the socket may not exist or not listen yet. With 50 ms
  // between tries, that is at most about 100 tries in 5 s.
  while (Clock::now() < deadline) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(sysError("socket", socketPath, errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) return fd;
    lastErr = errno;
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::unexpected(sysError("connect to the running instance at", socketPath, lastErr));
}

base::Status handOver(const std::string& socketPath, const SecondInstanceData& data) {
  auto fd = connectToRunning(socketPath);
  if (!fd) return std::unexpected(fd.error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*fd};
  // Checked before anything is sent, so the arguments and working folder do not reach another
  // user's process.
  if (!peerIsSameUser(*fd)) {
    return base::Fail(fmt::format("single instance: the instance at {} belongs to another user", socketPath));
  }
  if (!writeAll(*fd, encodeData(data))) return std::unexpected(sysError("write to", socketPath, errno));
  ::shutdown(*fd, SHUT_WR);
  // The half-close above ends the message for the owner, which reads until end of file, and leaves
  // this direction open for its answer.
  std::string answer = readUntilClosed(*fd, Clock::now() + kPeerTimeout);
  if (base::TrimSpace(answer) != "ok") {
    return base::Fail(fmt::format("single instance: the running instance at {} did not answer", socketPath));
  }
  return {};
}

}  // namespace

// Passing this result to Claim as dir differs from passing none when it is the temporary folder:
// pathsFor then leaves out the user id and names other files.
std::string DefaultInstanceDir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return runtime;
  return platform::TempDir();
}

base::Result<std::unique_ptr<SingleInstanceLock>> SingleInstanceLock::Claim(std::string_view id,
                                                                            const SecondInstanceData& data,
                                                                            const std::string& dir) {
  auto st = std::make_shared<State>();
  InstancePaths paths = pathsFor(id, dir);
  st->lockPath = paths.lock;
  st->socketPath = paths.socket;
  // O_CLOEXEC matters for the lock itself: a flock belongs to the open file, so a program started
  // with an inherited descriptor would keep the id taken.
  st->lockFd = ::open(st->lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (st->lockFd < 0) return std::unexpected(sysError("open lock", st->lockPath, errno));
  if (::flock(st->lockFd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(sysError("lock", st->lockPath, errno));
    if (auto handed = handOver(st->socketPath, data); !handed) return std::unexpected(handed.error());
    return std::unique_ptr<SingleInstanceLock>();
  }
  if (auto listening = startListening(*st); !listening) return std::unexpected(listening.error());
  try {
    crashlog::StartTask("singleInstance.listen", [st] {
      // A destructor sets the promise, so every way out of listen releases the waiting lock
      // destructor.
      struct Done {
        State& st;
        ~Done() { st.listenerDone.set_value(); }
      } done{*st};
      listen(st);
    });
  } catch (const std::system_error& e) {
    return base::Fail(fmt::format("single instance: start listener: {}", e.what()));
  }
  return std::make_unique<SingleInstanceLock>(std::move(st));
}

SingleInstanceLock::SingleInstanceLock(std::shared_ptr<State> state) : state_(std::move(state)) {}

SingleInstanceLock::~SingleInstanceLock() {
  auto finished = state_->listenerDone.get_future();
  char wake = 1;
  while (::write(state_->wakeWrite, &wake, 1) < 0 && errno == EINTR) {
  }
  // Also waits for a handler still running. The socket is removed while the lock is held; after
  // its release the path could already be a new owner's socket. The lock file stays on disk.
  finished.wait();
  ::unlink(state_->socketPath.c_str());
  // Release the lock now: the listener thread may hold the state a moment longer, and a
  // new claim right after this one ends must find the id free.
  if (state_->lockFd >= 0) {
    ::close(state_->lockFd);
    // Keeps ~State from closing the number again, which may by then belong to another file.
    state_->lockFd = -1;
  }
}

void SingleInstanceLock::SetHandler(Handler handler) {
  // Waits out a handler call in progress, so the old handler is not running once this returns.
  // Held through the replay below, which runs on the caller's thread, it makes newly arriving
  // starts wait behind the queued ones.
  std::lock_guard order(state_->deliverMu);
  std::vector<SecondInstanceData> queued;
  {
    std::lock_guard lock(state_->mu);
    state_->handler = handler;
    queued.swap(state_->queued);
  }
  if (!handler) return;
  for (const auto& data : queued) handler(data);
}

const std::string& SingleInstanceLock::LockPath() const { return state_->lockPath; }
const std::string& SingleInstanceLock::SocketPath() const { return state_->socketPath; }

}  // namespace tolvo::app::shell
