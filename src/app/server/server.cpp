/*
 * Accepts TCP connections and runs each on its own thread, handing the HTTP work to
 * detail::ServeConnection. Listen binds the socket and prepares the hooks that the connections
 * share, Serve runs the accept loop once, and Shutdown or the destructor ends it through an
 * eventfd. One mutex guards the connection list and the flags; a connection asks under it whether
 * it may begin a request, so a stop either sees the request as active or prevents it. A separate
 * watcher thread polls the sockets of running handlers and cancels a request's context when its
 * client hangs up.
 */
#include "app/server/server.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/server/connection.h"
#include "base/log.h"

namespace tolvo::app::server {

const base::ErrorId errServerClosed{"http: Server closed"};

// Without this, writing to a socket whose peer has closed would kill the whole process; with the
// signal ignored the write fails with EPIPE instead. The setting is process-wide, so it is made
// only once.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

namespace {

// Adds one to the eventfd's counter, which makes a poll on it return. Wakes sent before the reader
// gets there merge into one.
void Wake(int efd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
}

// Reading sets the counter back to zero, so a single read clears however many wakes have piled up.
void DrainWake(int efd) {
  uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(efd, &v, sizeof v);
}

// Turns on TCP keep-alive probes (every 15 s), so that a phone that
// vanished from the network ends its connection even though the server has no time-outs.
void TuneConnection(int fd) {
  // Probing starts after 15 s of silence. How many unanswered probes end the connection is left to
  // the system: with Linux's usual 9, a vanished peer is given up after about 15 + 9 × 15 = 150 s.
  int on = 1, idle = 15, interval = 15;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

std::string PeerText(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    ::inet_ntop(AF_INET6, &a.sin6_addr, ip, sizeof ip);
    // The brackets keep the colons inside an IPv6 address apart from the one before the port.
    return fmt::format("[{}]:{}", ip, ntohs(a.sin6_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(a.sin_port));
}

std::string MachineName() {
  // The buffer is zeroed and its last byte is withheld from the call, so the text is terminated
  // even if the name was cut short. A failure gives an empty name.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// Watches the sockets of running handlers for the client's hang-up and cancels their
// request's context, so a handler that is not reading learns of it too.
class HangupWatcher {
 public:
  HangupWatcher() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), thread_([this] { Loop(); }) {}
  ~HangupWatcher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    // Wake comes after stop_ is set, so the loop finds the flag when it next takes the lock;
    // joining without the lock lets it do so.
    Wake(wake_);
    thread_.join();
    ::close(wake_);
  }

  uint64_t Watch(int fd, base::CancelFunc cancel) {
    std::lock_guard lock(mu_);
    // Ids start at 1, and Loop uses 0 to fill the slot of its own wake descriptor.
    uint64_t id = ++nextId_;
    watched_[id] = Entry{fd, std::move(cancel)};
    ++generation_;
    Wake(wake_);
    return id;
  }

  // Returns once the watcher no longer polls the socket, so that its number may be reused.
  void Unwatch(uint64_t id) {
    std::unique_lock lock(mu_);
    // The entry may already be gone because Fire removed it. Fire runs on the polling thread
    // itself, which takes a new list before it polls again, so there is nothing to wait for.
    if (watched_.erase(id) == 0) return;
    // If this raises the generation from 7 to 8, the wait lasts until Loop has taken a list at
    // generation 8 or later. By then the poll that included this socket has returned, and the
    // caller may close the descriptor without the watcher polling a new connection that received
    // the same number.
    uint64_t gen = ++generation_;
    Wake(wake_);
    seenCv_.wait(lock, [&] { return seen_ >= gen || stop_; });
  }

 private:
  struct Entry {
    int fd;
    base::CancelFunc cancel;
  };

  void Loop() {
    std::vector<pollfd> fds;
    std::vector<uint64_t> ids;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stop_) break;
        // Both vectors are rebuilt on each round with the wake descriptor at index 0, so that
        // ids[i] belongs to fds[i].
        fds.assign(1, pollfd{wake_, POLLIN, 0});
        ids.assign(1, 0);
        for (const auto& [id, e] : watched_) {
          // Asks only for the hang-up, not for readable data, so a client that sends more bytes
          // while its handler runs does not wake the loop over and over.
          fds.push_back(pollfd{e.fd, POLLRDHUP, 0});
          ids.push_back(id);
        }
        // Recorded under the same lock as the list, so seen_ states exactly which changes this
        // round's list includes.
        seen_ = generation_;
      }
      seenCv_.notify_all();
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      // A change made after the list was taken leaves the counter above zero, so the poll returns
      // at once. Draining before the next list is taken means no change goes unnoticed.
      if (fds[0].revents) DrainWake(wake_);
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) Fire(ids[i]);
      }
    }
    seenCv_.notify_all();
  }

  void Fire(uint64_t id) {
    base::CancelFunc cancel;
    {
      std::lock_guard lock(mu_);
      auto it = watched_.find(id);
      // The handler may have finished and called Unwatch after the poll returned; its entry is
      // then gone and nothing is cancelled.
      if (it == watched_.end()) return;
      cancel = std::move(it->second.cancel);
      watched_.erase(it);
      ++generation_;
    }
    // Called without the lock, so whatever the cancellation sets off may itself use the watcher.
    // Removing the entry first ensures that it fires once at most.
    if (cancel) cancel();
  }

  int wake_;
  std::mutex mu_;
  std::condition_variable seenCv_;
  std::map<uint64_t, Entry> watched_;
  uint64_t nextId_ = 0, generation_ = 0, seen_ = 0;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is set up
};

}  // namespace

struct Connection;

struct Server::Impl {
  ServerOptions options;
  Handler handler;
  std::string machineName;
  int listenFd = -1;
  int wakeFd = -1;
  int port = 0;
  base::Context baseContext = base::Context::Background();
  // Cancels baseContext, which is given to the connections through the hooks; the destructor uses
  // it to stop handlers that are still running.
  base::CancelFunc cancelAll;
  HangupWatcher watcher;
  detail::ConnectionHooks hooks;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::list<std::unique_ptr<Connection>> conns;
  // Once set it is never cleared: a server that was shut down cannot serve again.
  bool shuttingDown = false;
  bool serveStarted = false;
  bool serving = false;  // the accept loop runs

  ~Impl();

  void SetUpHooks();
  void Start(int fd, std::string remote);
  void ReapFinished();
  void CloseIdle();
  base::Status AcceptLoop();
};

Server::Impl::~Impl() {
  // Still open here only if Serve never ran and Shutdown was not called; both set it to -1 after
  // closing.
  if (listenFd >= 0) ::close(listenFd);
  if (wakeFd >= 0) ::close(wakeFd);
}

// Copies the options, machine name, handler and base context, so Listen must set these first. The
// callbacks keep a pointer to this Impl, which stays at one address on the heap while the server
// lives.
void Server::Impl::SetUpHooks() {
  hooks.maxHeaderBytes = options.maxHeaderBytes;
  hooks.uiOrigins = options.uiOrigins;
  hooks.machineName = machineName;
  hooks.handler = handler;
  hooks.onPanic = options.onPanic;
  hooks.baseContext = baseContext;
  hooks.watchHangup = [this](int fd, base::CancelFunc cancel) { return watcher.Watch(fd, std::move(cancel)); };
  hooks.unwatchHangup = [this](uint64_t id) { watcher.Unwatch(id); };
}

// One accepted connection; its fields are guarded by the server's mu, fd is read by its
// own thread without the lock (it changes only under the lock, from that thread).
struct Connection : detail::ConnectionControl {
  Server::Impl* server = nullptr;
  int fd = -1;
  std::string remote;
  bool active = false;
  bool done = false;
  std::thread thread;

  bool AwaitRequest(bool buffered) override {
    // With bytes of the next request already buffered the socket may stay silent, and waiting for
    // it could then block for good.
    if (!buffered) {
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    }
    std::lock_guard lock(server->mu);
    // Deciding and marking under one lock settles the race with a stop: either the request becomes
    // active first and Shutdown waits for it, or the connection sees the flag and starts nothing.
    if (server->shuttingDown) return false;
    active = true;
    return true;
  }

  bool RequestDone() override {
    std::lock_guard lock(server->mu);
    active = false;
    // Wakes a Shutdown that waits for the last active request. The result tells the connection
    // whether it may go on to another one.
    server->cv.notify_all();
    return !server->shuttingDown;
  }
};

void Server::Impl::Start(int fd, std::string remote) {
  auto conn = std::make_unique<Connection>();
  Connection* c = conn.get();
  c->server = this;
  c->fd = fd;
  c->remote = std::move(remote);
  // Held until the connection is in the list, so a stop cannot miss a thread that has just
  // started, and the thread cannot mark itself done before it can be found.
  std::lock_guard lock(mu);
  if (shuttingDown) {
    ::close(fd);
    return;
  }
  try {
    c->thread = std::thread([this, c] {
      detail::ServeConnection(c->fd, c->remote, hooks, *c);
      int fd = -1;
      {
        std::lock_guard lock(mu);
        // The number is withdrawn under the lock before it is closed, so that CloseIdle or the
        // destructor cannot shut down another socket that has since received it.
        fd = std::exchange(c->fd, -1);
        c->active = false;
        c->done = true;
      }
      ::close(fd);
      cv.notify_all();
    });
  } catch (const std::system_error& e) {
    base::Logf("http: cannot start a connection thread: {}", e.what());
    ::close(fd);
    return;
  }
  conns.push_back(std::move(conn));
}

void Server::Impl::ReapFinished() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lock(mu);
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->done) {
        finished.push_back(std::move(*it));
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock, after the entries have left the list, so a thread still closing its
  // socket does not hold up the others.
  for (auto& c : finished) c->thread.join();
}

// Under mu: wakes the connections that wait for a request, which then close.
void Server::Impl::CloseIdle() {
  for (auto& c : conns) {
    // Shuts the socket down but does not close it: the connection's thread is still polling the
    // descriptor and closes it itself.
    if (!c->active && c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  }
}

base::Status Server::Impl::AcceptLoop() {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Fail("http: poll: " + base::ErrnoText(errno));
    }
    // The wake is left undrained, so a stop requested before the loop began is noticed too. It is
    // tested before accepting, so a stop takes precedence over waiting clients.
    if (fds[1].revents) return base::Fail(errServerClosed);
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EAGAIN || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Descriptors or memory have run out, and the waiting client would make poll return at
        // once. The pause doubles from 5 ms through 10, 20 and so on up to 1000 ms, and the next
        // successful accept resets it.
        backoff = std::min(std::max(backoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
        base::Logf("http: Accept error: accept tcp: {}; retrying in {}ms", base::ErrnoText(err), backoff.count());
        std::this_thread::sleep_for(backoff);
        continue;
      }
      return base::Fail("accept tcp: " + base::ErrnoText(err));
    }
    backoff = std::chrono::milliseconds(0);
    TuneConnection(fd);
    // Threads that have ended are joined whenever a new client arrives, so they do not pile up
    // while the server runs.
    ReapFinished();
    Start(fd, PeerText(peer));
  }
}

base::Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options, Handler handler) {
  IgnoreSigpipe();
  const std::string& shown = options.address;
  std::string address = shown.empty() ? "0.0.0.0" : shown;
  std::string where = shown.find(':') != std::string::npos ? fmt::format("[{}]:{}", shown, options.port)
                                                            : fmt::format("{}:{}", shown, options.port);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (auto* a4 = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, address.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(options.port));
    len = sizeof(sockaddr_in);
  } else if (auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
             ::inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(options.port));
    len = sizeof(sockaddr_in6);
  } else {
    return base::Fail(fmt::format("listen tcp {}: address {}: not a numeric address", where, address));
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(fmt::format("listen tcp {}: socket: {}", where, base::ErrnoText(errno)));
  int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Lets a socket bound to the IPv6 wildcard address accept IPv4 clients as well.
  if (ss.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved before the close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Fail(fmt::format("listen tcp {}: bind: {}", where, base::ErrnoText(err)));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(fmt::format("listen tcp {}: listen: {}", where, base::ErrnoText(err)));
  }
  // Reads the address back because port 0 lets the system choose one; port() then reports the
  // number actually bound.
  socklen_t got = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &got);

  auto impl = std::make_unique<Impl>();
  impl->listenFd = fd;
  impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl->port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(ss).sin6_port
                                               : reinterpret_cast<sockaddr_in&>(ss).sin_port);
  // Must precede the move of options below, which takes hostName along.
  impl->machineName = options.hostName.empty() ? MachineName() : options.hostName;
  impl->options = std::move(options);
  impl->handler = std::move(handler);
  std::tie(impl->baseContext, impl->cancelAll) = base::Context::WithCancel(base::Context::Background());
  impl->SetUpHooks();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

int Server::port() const { return impl_->port; }

base::Status Server::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    // Serve works once per server; a second call, or one after a stop, gets the same error as a
    // regular close.
    if (s.shuttingDown || s.serveStarted) return base::Fail(errServerClosed);
    s.serveStarted = true;
    s.serving = true;
  }
  base::Status result = s.AcceptLoop();
  std::lock_guard lock(s.mu);  // held while notifying: a waiting destructor may free s at once after
  ::close(std::exchange(s.listenFd, -1));
  s.serving = false;
  s.cv.notify_all();
  return result;
}

base::Status Server::Shutdown(const base::Context& ctx) {
  Impl& s = *impl_;
  {
    std::unique_lock lock(s.mu);
    s.shuttingDown = true;
    Wake(s.wakeFd);
    // A running accept loop could still add connections, so idle ones are closed only after it has
    // ended. If Serve was never called this passes at once, and the next line closes the listening
    // socket in its place.
    s.cv.wait(lock, [&] { return !s.serving; });
    if (s.listenFd >= 0) ::close(std::exchange(s.listenFd, -1));
    s.CloseIdle();
  }
  for (;;) {
    {
      std::unique_lock lock(s.mu);
      bool busy = std::any_of(s.conns.begin(), s.conns.end(), [](const auto& c) { return c->active; });
      if (!busy) break;
      // Gives up waiting but leaves the requests running; the server stays shut down, and the
      // caller may call again or destroy it.
      if (ctx.Done()) return ctx.Err();
      // Cancelling ctx does not notify cv, so the wait is cut into 20 ms steps to notice it.
      s.cv.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
  s.ReapFinished();
  return {};
}

// Counts connections that are in the middle of a request; those open but waiting for the next one
// are left out.
size_t Server::ActiveRequests() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<size_t>(
      std::count_if(impl_->conns.begin(), impl_->conns.end(), [](const auto& c) { return c->active; }));
}

Server::~Server() {
  Impl& s = *impl_;
  {
    std::unique_lock lock(s.mu);
    s.shuttingDown = true;
    Wake(s.wakeFd);
    s.cv.wait(lock, [&] { return !s.serving; });
    // Unlike Shutdown, this cuts off active connections too, so their reads and writes fail and
    // the threads can end.
    for (auto& c : s.conns) {
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  s.cancelAll();
  std::list<std::unique_ptr<Connection>> all;
  {
    std::lock_guard lock(s.mu);
    // The threads need mu to finish, so they are joined from a local list without the lock. No
    // connection can be added meanwhile, since the accept loop has ended and Start refuses once
    // shuttingDown is set.
    all.swap(s.conns);
  }
  for (auto& c : all) c->thread.join();
}

}  // namespace tolvo::app::server
