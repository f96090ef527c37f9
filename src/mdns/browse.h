// The browser both back-ends share, written once over the two Avahi APIs (the embedded
// stack's avahi_s_* calls and the client library's avahi_* calls have the same shape).
//
// Each Browse is a session: an Avahi service browser, the resolvers it started, the
// instances being gathered, and a watcher thread that waits for the session's context and
// then closes the queue and frees the Avahi objects under the loop's lock. Avahi resolves
// an instance once per interface and address family; the first resolution opens a short
// gathering window in which the others add their addresses, and the instance is delivered
// once, when the window ends, with its IPv4 and IPv6 lists.
//
// Avahi callbacks run on the loop thread with the lock held. A delivery waiting for room in
// the queue is released by the queue's Close, which the watcher does before taking the lock;
// until then it holds up the browser's other sessions too, so queues want a reader.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <avahi-common/timeval.h>

#include "base/context.h"
#include "base/error.h"
#include "mdns/avahi_util.h"
#include "mdns/mdns.h"

namespace tolvo::mdns::detail {

// How long the first resolution of an instance waits for its other addresses. Answers of
// one packet resolve within a few milliseconds of each other.
inline constexpr unsigned kGatherMsec = 50;

// Api is a small value naming the types and calls of one Avahi API:
//   Host, ServiceBrowser, Resolver;
//   NewBrowser(host, type, domain, cb, userdata), FreeBrowser(b);
//   NewResolver(host, iface, proto, name, type, domain, cb, userdata) (the callback never
//   runs inside it), FreeResolver(r); Errno(host); FreeHost(host).
template <class Api>
class AvahiBrowser final : public Browser {
 public:
  using Host = typename Api::Host;

  // Takes the loop (running) and the host made on it.
  AvahiBrowser(Api api, std::unique_ptr<PollThread> poll, Host* host)
      : api_(api), poll_(std::move(poll)), host_(host) {}

  ~AvahiBrowser() override {
    std::vector<std::unique_ptr<Session>> sessions;
    {
      std::lock_guard lock(mu_);
      sessions.swap(sessions_);
    }
    // Every session is cancelled before any is joined: a delivery waiting for room in one
    // session's queue holds the loop until that session's watcher closes the queue.
    for (auto& s : sessions) s->cancel();
    for (auto& s : sessions) {
      if (s->watcher.joinable()) s->watcher.join();
    }
    poll_->Stop();
    api_.FreeHost(host_);
  }

  base::Status Browse(const base::Context& ctx, const std::string& type, const std::string& domain,
                      std::shared_ptr<ServiceQueue> queue) override {
    auto [child, cancel] = base::Context::WithCancel(ctx);
    auto session = std::make_unique<Session>(*this, std::move(queue), std::move(cancel));
    {
      PollLock lock(*poll_);
      session->browser = api_.NewBrowser(host_, type.c_str(), domain.empty() ? nullptr : domain.c_str(),
                                         &AvahiBrowser::OnBrowse, session.get());
      if (session->browser == nullptr) {
        session->queue->Close();
        return base::Fail("browse " + type + ": " + ErrorText(api_.Errno(host_)));
      }
    }
    session->watcher = std::thread([s = session.get(), done = child] {
      done.Wait();
      s->Stop();
    });
    std::lock_guard lock(mu_);
    sessions_.push_back(std::move(session));
    return {};
  }

 private:
  struct Session;

  // An instance in its gathering window.
  struct Gather {
    Session* session;
    ServiceEntry entry;
    AvahiTimeout* timeout = nullptr;
  };

  struct Session {
    Session(AvahiBrowser& o, std::shared_ptr<ServiceQueue> q, base::CancelFunc c)
        : owner(o), queue(std::move(q)), cancel(std::move(c)) {}

    // Ends the session: closes the queue first (freeing a delivery that waits for room),
    // then drops the Avahi objects under the lock.
    void Stop() {
      queue->Close();
      PollLock lock(*owner.poll_);
      for (auto& [name, g] : gathering) owner.poll_->api()->timeout_free(g->timeout);
      gathering.clear();
      for (auto* r : resolvers) owner.api_.FreeResolver(r);
      resolvers.clear();
      if (browser != nullptr) owner.api_.FreeBrowser(browser);
      browser = nullptr;
    }

    AvahiBrowser& owner;
    std::shared_ptr<ServiceQueue> queue;
    base::CancelFunc cancel;
    // Under the loop's lock from here on.
    typename Api::ServiceBrowser* browser = nullptr;
    std::set<typename Api::Resolver*> resolvers;
    std::map<std::string, std::unique_ptr<Gather>> gathering;
    std::set<std::string> delivered;
    std::thread watcher;
  };

  static void OnBrowse(typename Api::ServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto,
                       AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                       AvahiLookupResultFlags, void* userdata) {
    auto* s = static_cast<Session*>(userdata);
    if (event != AVAHI_BROWSER_NEW || s->delivered.contains(name)) return;
    // The address family follows the transport: an IPv4 query asks for the A record.
    auto* r = s->owner.api_.NewResolver(s->owner.host_, iface, proto, name, type, domain, &AvahiBrowser::OnResolve, s);
    if (r != nullptr) s->resolvers.insert(r);
  }

  static void OnResolve(typename Api::Resolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                        const char* name, const char* type, const char* domain, const char* host,
                        const AvahiAddress* a, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                        void* userdata) {
    auto* s = static_cast<Session*>(userdata);
    const bool found = event == AVAHI_RESOLVER_FOUND && !s->delivered.contains(name);
    ServiceEntry entry = found ? MakeEntry(name, type, domain, host, a, port, txt) : ServiceEntry{};
    s->resolvers.erase(r);
    s->owner.api_.FreeResolver(r);  // the texts handed in die with it
    if (!found) return;
    if (auto it = s->gathering.find(entry.instance); it != s->gathering.end()) {
      MergeAddresses(it->second->entry, entry);
      return;
    }
    auto g = std::make_unique<Gather>(Gather{s, std::move(entry)});
    timeval tv{};
    avahi_elapse_time(&tv, kGatherMsec, 0);
    const AvahiPoll* api = s->owner.poll_->api();
    g->timeout = api->timeout_new(api, &tv, &AvahiBrowser::OnGathered, g.get());
    if (g->timeout == nullptr) return;
    s->gathering.emplace(g->entry.instance, std::move(g));
  }

  // The window of one instance ended: deliver it (waiting while the queue is full).
  static void OnGathered(AvahiTimeout* t, void* userdata) {
    auto* g = static_cast<Gather*>(userdata);
    Session* s = g->session;
    s->owner.poll_->api()->timeout_free(t);
    ServiceEntry entry = std::move(g->entry);
    s->gathering.erase(entry.instance);  // frees g
    s->delivered.insert(entry.instance);
    s->queue->Push(std::move(entry));
  }

  Api api_;
  std::unique_ptr<PollThread> poll_;
  Host* host_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Session>> sessions_;
};

}  // namespace tolvo::mdns::detail
