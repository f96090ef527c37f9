// The window shell against a real X display (run under xvfb-run): the window, the page from
// embedded files, bound calls, events, folder pickers, the clipboard, links, the local
// server's allowlist, hide on close and the second start.
#include "app/shell/window_shell.h"

#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/log.h"
#include "platform/platform.h"
#include "testutil/tempdir.h"

namespace tolvo::app::shell {
namespace {

using namespace std::chrono_literals;
using window_shell_testing::View;
using window_shell_testing::Window;

constexpr auto kPatience = 30s;  // an upper bound for slow machines, not a speed goal

// The page doubles as a probe: "got" keeps each "tick" payload and "bare" keeps the number of
// arguments of each "bare" event, so an event without a payload shows as 0 and not as a null
// argument. The flag is set last, so once it is true both subscriptions exist.
constexpr std::string_view kTestPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Test page</title></head>
<body><h1>hello</h1>
<script>
  window.got = [];
  window.bare = [];
  window.runtime.EventsOn("tick", (p) => window.got.push(p));
  window.runtime.EventsOn("bare", (...a) => window.bare.push(a.length));
  window.subscribed = true;
</script></body></html>)";

// Runs a shell on the test's thread and a driver on another; the driver's end quits it.
class ShellRun {
 public:
  explicit ShellRun(ShellOptions opts) : shell_(std::move(opts)) {}

  // The calling thread becomes the UI thread, since shell_.Run() holds it until the shell ends.
  // The driver may start before the loop turns; what it posts to the UI thread is then simply
  // answered later. A failed ASSERT inside a driver returns from the driver only, so the code
  // after Run still executes and has to cope with a half-done driver.
  base::Result<ShellExit> Run(const std::function<void(ShellRun&)>& driver) {
    std::thread t([&] {
      driver(*this);
      // This is reached after an early return from a failed ASSERT too, so such a failure still
      // ends the shell instead of leaving Run waiting.
      shell_.Context()->Quit();
    });
    auto exit = shell_.Run();
    // Drivers borrow the test's locals by reference, so the thread must be over before Run returns
    // and those locals can go. The join also lets the test read what the driver wrote without a
    // lock.
    t.join();
    return exit;
  }

  WindowShell& shell() { return shell_; }
  std::shared_ptr<core::ShellContext> ctx() { return shell_.Context(); }

  // Runs fn on the UI thread and waits for its value.
  template <typename F>
  auto OnUI(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    // Call this from a thread other than the UI thread: the wait below would otherwise block the
    // very loop that has to run the task. Because the caller waits, fn may capture its locals by
    // reference. The promise sits in a shared_ptr because a promise can only be moved, which would
    // make the lambda uncopyable.
    auto done = std::make_shared<std::promise<R>>();
    auto fut = done->get_future();
    ctx()->RunOnUIThread([done, fn]() mutable {
      // A promise<void> takes no value, so the void case has to run fn and signal completion
      // separately.
      if constexpr (std::is_void_v<R>) {
        fn();
        done->set_value();
      } else {
        done->set_value(fn());
      }
    });
    return fut.get();
  }

  // Awaits a JavaScript expression in the page: {"ok": value} or {"err": "text"}.
  base::OrderedJson Await(const std::string& expr) {
    // The text becomes the body of an async function, so "await" works on promises and plain
    // values alike, and a rejection or a thrown error ends up as text under "err". String(e) puts
    // "Error: " before the message of an Error object but leaves a rejected string as it is; the
    // expected texts in the tests depend on that.
    std::string body = "try { return JSON.stringify({ok: await (" + expr +
                       ")}); } catch (e) { return JSON.stringify({err: String(e)}); }";
    auto done = std::make_shared<std::promise<std::string>>();
    auto fut = done->get_future();
    ctx()->RunOnUIThread([this, body, done] {
      auto* view = static_cast<WebKitWebView*>(View(shell_));
      // The C callback gets a single raw pointer, so a heap copy of the shared_ptr travels through
      // it. release() at the end of the call hands that copy over, and the callback's unique_ptr
      // takes it back and frees it on both of its paths.
      auto box = std::make_unique<std::shared_ptr<std::promise<std::string>>>(done);
      // The length -1 means the text ends at its NUL. The null world name selects the page's own
      // script world, which is why expressions can see what the page put on "window".
      webkit_web_view_call_async_javascript_function(
          view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
          [](GObject* src, GAsyncResult* res, gpointer data) {
            std::unique_ptr<std::shared_ptr<std::promise<std::string>>> p(
                static_cast<std::shared_ptr<std::promise<std::string>>*>(data));
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
            // A null value means the call itself failed, for example on a syntax error in the
            // expression, which the try block inside the body cannot catch. The promise must still
            // be fulfilled here, or Await would wait forever.
            if (!v) {
              (*p)->set_value(std::string("{\"err\":\"script failed: ") + (err ? err->message : "") + "\"}");
              g_clear_error(&err);
              return;
            }
            // Both the string and the value belong to the caller, hence the g_free and
            // g_object_unref that follow once the text has been copied into the promise.
            char* s = jsc_value_to_string(v);
            (*p)->set_value(s ? s : "null");
            g_free(s);
            g_object_unref(v);
          },
          box.release());
    });
    auto parsed = base::ParseJSON(fut.get());
    // A reply that is not JSON becomes a plain string, which equals none of the objects the tests
    // compare with, so the test fails at its own expectation.
    return parsed ? *parsed : base::OrderedJson("unparsable");
  }

  // The value of an expression (null when it fails).
  base::OrderedJson Value(const std::string& expr) {
    // An undefined result gives null as well, because JSON.stringify leaves out undefined members:
    // {ok: undefined} becomes {}. Tests that run a statement for its effect therefore write
    // "(statement, true)", which also keeps Await from waiting on a promise the statement returns.
    auto r = Await(expr);
    return r.contains("ok") ? r["ok"] : base::OrderedJson();
  }

  // Waits until the page's expression is true.
  bool WaitFor(const std::string& expr) {
    // The !! turns the result into a strict boolean, and an expression that throws gives null,
    // which counts as "not yet". So it may name an element or object that does not exist so far.
    // It must not be a promise: !! makes any promise true at once.
    return WaitUntil([&] { return Value("!!(" + expr + ")") == true; });
  }

  // The condition is tried every 20 ms and success returns at once, so the full patience is spent
  // only on a failure. The deadline is checked between tries and does not cut short a condition
  // that blocks.
  static bool WaitUntil(const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (cond()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  bool WindowVisible() {
    // GTK may only be used from the UI thread, so even this simple read goes through OnUI, and the
    // same rule applies: not to be called from the UI thread itself.
    return OnUI([this] { return gtk_widget_get_visible(static_cast<GtkWidget*>(Window(shell_))) == TRUE; });
  }

 private:
  WindowShell shell_;
};

// A fake registry: operations by name, each a function of the JSON arguments.
struct FakeOps {
  // Fill this before the shell runs. Calls arrive on other threads and look names up here without
  // a lock, so the map must not change while a shell uses it.
  std::map<std::string, std::function<base::Result<std::string>(std::string_view)>> ops;

  BoundOperations Bound() {
    // Both functions capture this, so the FakeOps must stay in place and outlive the shell. Tests
    // declare it before the ShellRun, which destroys it after.
    return {[this] {
              std::vector<std::string> names;
              for (const auto& [n, f] : ops) names.push_back(n);
              return names;
            },
            [this](std::string_view name, std::string_view args) -> base::Result<std::string> {
              auto it = ops.find(std::string(name));
              // An unknown name is a failed result, not an exception, the same form in which an
              // operation reports its own errors.
              if (it == ops.end()) return base::Fail("no bound operation named " + std::string(name));
              return it->second(args);
            }};
  }
};

ShellOptions testOptions(FakeOps* ops = nullptr) {
  // Static storage, like that of the test page, keeps the text valid for every shell made from
  // these options, whether the file table copies it or only refers to it.
  static const std::string dataJSON = R"({"from":"embedded"})";
  ShellOptions o;
  o.files = {{"index.html", kTestPage}, {"assets/data.json", dataJSON}};
  if (ops) o.operations = ops->Bound();
  o.ephemeralData = true;
  // By default links go nowhere, so no test starts a real browser; the test about links puts a
  // recorder here.
  o.openExternal = [](const std::string&) {};
  return o;
}

// Use this only with the test page, which sets the flag. The program's own page does not promise
// it, so its test waits for an element instead.
bool pageReady(ShellRun& run) { return run.WaitFor("window.subscribed === true"); }

// The tests that open a window need an X display (xvfb-run gives one).
class WindowShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    // Skipping in SetUp also keeps the test body from running. An empty DISPLAY counts as none.
    if (!display || !*display) GTEST_SKIP() << "no X display; run under xvfb-run";
  }
};

TEST_F(WindowShellTest, OpensTheWindowWithItsOptionsAndLoadsThePageFromTheEmbeddedFiles) {
  // The promise joins the two threads: onStartup fulfils it on the shell's side and the driver
  // waits for it, whichever comes first. It can be fulfilled once only, so a second call of the
  // hook would throw.
  std::promise<std::shared_ptr<core::ShellContext>> started;
  std::atomic<bool> shutDown{false};
  ShellOptions o = testOptions();
  o.onStartup = [&](std::shared_ptr<core::ShellContext> ctx) { started.set_value(ctx); };
  o.onShutdown = [&] { shutDown = true; };
  ShellRun run(std::move(o));
  std::shared_ptr<core::ShellContext> hooked;
  auto exit = run.Run([&](ShellRun& r) {
    hooked = started.get_future().get();
    EXPECT_EQ(hooked, r.ctx());
    ASSERT_TRUE(pageReady(r));
    EXPECT_EQ(r.Value("location.href"), "tolvo://app/");
    EXPECT_EQ(r.Value("document.title"), "Test page");
    EXPECT_EQ(r.Value("fetch('/assets/data.json').then((x) => x.json())"), base::ParseJSON(R"({"from":"embedded"})").value());
    // A missing file has to give a real 404 and not the index page in its place, which a script
    // asking for an image or data could not tell from success.
    EXPECT_EQ(r.Value("fetch('/nothing.png').then((x) => x.status)"), 404);

    r.OnUI([&] {
      auto* win = GTK_WINDOW(Window(r.shell()));
      EXPECT_STREQ(gtk_window_get_title(win), "Tolvo Desktop");
      int w = 0, h = 0;
      gtk_window_get_size(win, &w, &h);
      EXPECT_EQ(w, 1280);
      EXPECT_EQ(h, 1000);
      GdkRGBA bg;
      webkit_web_view_get_background_color(static_cast<WebKitWebView*>(View(r.shell())), &bg);
      // Colour channels are doubles from 0 to 1. Adding 0.5 before the cast rounds to the nearest
      // step: 18/255 times 255 may come out as 17.9999, which a bare cast would turn into 17.
      EXPECT_EQ(static_cast<int>(bg.red * 255 + 0.5), 18);
      EXPECT_EQ(static_cast<int>(bg.alpha * 255 + 0.5), 255);
    });
    // The minimum size holds against a smaller request.
    r.OnUI([&] { gtk_window_resize(GTK_WINDOW(Window(r.shell())), 400, 300); });
    EXPECT_TRUE(r.WaitUntil([&] {
      return r.OnUI([&] {
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(Window(r.shell())), &a);
        return a.width == 900 && a.height == 750;
      });
    }));
    // The lifetime must still be open here, as Quit comes only after the driver returns; the same
    // context is checked again after Run, when it must be done.
    EXPECT_FALSE(hooked->Lifetime().Done());
  });
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, ShellExit::kQuit);
  EXPECT_TRUE(shutDown);
  EXPECT_TRUE(hooked->Lifetime().Done());
}

TEST_F(WindowShellTest, BoundCallsRunOffTheUIThreadAndResolveOrRejectThePromise) {
  // Run keeps the shell on the thread that calls it, so the test's own id is the UI thread's id.
  std::thread::id uiThread = std::this_thread::get_id();
  std::mutex mu;
  std::vector<std::thread::id> callThreads;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  FakeOps fake;
  fake.ops["Echo"] = [&](std::string_view args) -> base::Result<std::string> {
    // Calls can overlap, so the list of threads needs the lock.
    std::lock_guard lock(mu);
    callThreads.push_back(std::this_thread::get_id());
    return std::string(args);
  };
  fake.ops["Fail"] = [](std::string_view) -> base::Result<std::string> { return base::Fail("boom: it failed"); };
  // This holds its thread until the test releases it, which makes "takes long" a matter of order
  // and not of time.
  fake.ops["Slow"] = [&](std::string_view) -> base::Result<std::string> {
    released.wait();
    return std::string("\"slow done\"");
  };
  ShellRun run(testOptions(&fake));
  auto exit = run.Run([&](ShellRun& r) {
    ASSERT_TRUE(pageReady(r));
    EXPECT_EQ(r.Value("Object.keys(window.go.main.App).sort()"), base::ParseJSON(R"(["Echo","Fail","Slow"])").value());
    // The operation gets the arguments as one JSON array, and Echo returns that text unchanged, so
    // the promise resolves with the array itself: ["a",2,{"k":[1,null]}], or [] when called with
    // nothing.
    EXPECT_EQ(r.Await("window.go.main.App.Echo('a', 2, {k: [1, null]})"),
              base::ParseJSON(R"({"ok":["a",2,{"k":[1,null]}]})").value());
    EXPECT_EQ(r.Await("window.go.main.App.Echo()"), base::ParseJSON(R"({"ok":[]})").value());
    // There is no "Error: " in front, so the promise is rejected with the message as a plain
    // string.
    EXPECT_EQ(r.Await("window.go.main.App.Fail()"), base::ParseJSON(R"({"err":"boom: it failed"})").value());

    // A call that takes long blocks neither the page nor other calls.
    r.Value("(window.go.main.App.Slow().then((v) => { window.slowDone = v; }), true)");
    EXPECT_EQ(r.Await("window.go.main.App.Echo('meanwhile')"), base::ParseJSON(R"({"ok":["meanwhile"]})").value());
    EXPECT_EQ(r.Value("window.slowDone === undefined"), true);
    release.set_value();
    EXPECT_TRUE(r.WaitFor("window.slowDone === 'slow done'"));
  });
  ASSERT_TRUE(exit.has_value());
  std::lock_guard lock(mu);
  // Only Echo records its thread, and it was called three times: with arguments, without, and
  // while Slow was held up.
  ASSERT_EQ(callThreads.size(), 3u);
  for (auto id : callThreads) EXPECT_NE(id, uiThread);
}

TEST_F(WindowShellTest, EventsFromAnyThreadReachThePageInOrder) {
  ShellRun run(testOptions());
  // An event sent before there is even a page waits for it.
  run.ctx()->EmitEvent("tick", R"({"t":-1,"seq":0})");
  auto exit = run.Run([&](ShellRun& r) {
    constexpr int kPerThread = 150;
    std::vector<std::thread> senders;
    // Two senders of 150 events each, plus the early one, make the 301 entries expected below.
    for (int t = 0; t < 2; ++t) {
      senders.emplace_back([&, t] {
        // Doubled braces stand for literal ones in a format string, so the first sender's third
        // event reads {"t":0,"seq":2}.
        for (int i = 0; i < kPerThread; ++i) r.ctx()->EmitEvent("tick", fmt::format(R"({{"t":{},"seq":{}}})", t, i));
      });
    }
    for (auto& s : senders) s.join();
    // Sent after both senders have ended, so its arrival means that the ticks before it have
    // arrived as well, and "got" can be read without another wait.
    r.ctx()->EmitEvent("bare", std::nullopt);
    ASSERT_TRUE(r.WaitFor("window.bare.length === 1"));
    auto got = r.Value("window.got");
    ASSERT_EQ(got.size(), 1u + 2 * kPerThread);
    EXPECT_EQ(got[0]["t"], -1);
    // Order is promised for each sending thread, not between the two, so each sender has its own
    // counter. A run such as 0/0, 1/0, 1/1, 0/1 passes, while a lost, doubled or swapped event of
    // one sender does not.
    int next[2] = {0, 0};
    for (size_t i = 1; i < got.size(); ++i) {
      int t = got[i]["t"].get<int>();
      // This must be an ASSERT, since t is used as an index into next right after.
      ASSERT_TRUE(t == 0 || t == 1);
      EXPECT_EQ(got[i]["seq"], next[t]++);
    }
    EXPECT_EQ(r.Value("window.bare"), base::ParseJSON("[0]").value());  // no payload: no argument

    // EventsOff ends a subscription; the later "bare" shows the "tick" before it was not delivered.
    r.Value("(window.runtime.EventsOff('tick'), true)");
    r.ctx()->EmitEvent("tick", R"({"t":9,"seq":9})");
    r.ctx()->EmitEvent("bare", std::nullopt);
    ASSERT_TRUE(r.WaitFor("window.bare.length === 2"));
    EXPECT_EQ(r.Value("window.got.length"), 1 + 2 * kPerThread);
  });
  ASSERT_TRUE(exit.has_value());
}

TEST_F(WindowShellTest, ClosingHidesTheWindowAndASecondStartShowsItAgain) {
  testutil::TempDir tmp("shell-instance");
  const std::string dir = tmp.path();
  std::mutex mu;
  std::vector<SecondInstanceData> starts;
  ShellOptions o = testOptions();
  // The id and the directory together name the instance; the helper process further down has to be
  // given the same pair to find this shell.
  o.singleInstanceId = "3b1c7a52-test-window-shell";
  o.singleInstanceDir = dir;
  std::shared_ptr<core::ShellContext> ctxForStarts;
  std::promise<std::shared_ptr<core::ShellContext>> ctxReady;
  // A shared future can be read again and again, which the handler below needs if more than one
  // start comes in. It also lets a start that arrives before onStartup wait for the context.
  auto ctxFuture = ctxReady.get_future().share();
  o.onStartup = [&](std::shared_ptr<core::ShellContext> ctx) { ctxReady.set_value(ctx); };
  // As App does: un-minimise and show through the context.
  o.onSecondInstance = [&](const SecondInstanceData& data) {
    {
      std::lock_guard lock(mu);
      starts.push_back(data);
    }
    auto ctx = ctxFuture.get();
    ctx->UnminimiseWindow();
    ctx->ShowWindow();
  };
  ShellRun run(std::move(o));
  auto exit = run.Run([&](ShellRun& r) {
    ASSERT_TRUE(pageReady(r));
    ASSERT_TRUE(r.WindowVisible());
    // This asks for a close the way the title bar's button does, and GTK carries it out later from
    // its loop, so the hiding is polled for.
    r.OnUI([&] { gtk_window_close(GTK_WINDOW(Window(r.shell()))); });
    EXPECT_TRUE(r.WaitUntil([&] { return !r.WindowVisible(); }));
    // Still running: the page answers.
    EXPECT_EQ(r.Value("1 + 1"), 2);

    platform::ProcessOptions popts;
    popts.captureStdout = true;
    // The driver's thread waits for the helper while the UI thread stays free. The last argument
    // stands for the second start's command line and is the one thing expected in the data handed
    // over.
    auto second = platform::RunProcess({TOLVO_SHELL_HELPER, "second", "3b1c7a52-test-window-shell", dir, "again"}, popts);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->exitCode, 0);
    EXPECT_EQ(second->out, "handed-over\n");
    EXPECT_TRUE(r.WaitUntil([&] { return r.WindowVisible(); }));
    std::lock_guard lock(mu);
    // The handler records the start before it shows the window, so once the window is visible the
    // entry is there.
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].args, std::vector<std::string>{"again"});
  });
  ASSERT_TRUE(exit.has_value());
}

TEST_F(WindowShellTest, TheSecondShellOfAnIdEndsAtOnce) {
  testutil::TempDir tmp("shell-instance");
  const std::string dir = tmp.path();
  // There are two levels to check: the result says whether claiming worked at all, and the pointer
  // inside is null when someone else holds the id.
  auto held = SingleInstanceLock::Claim("5e0b-test-second-shell", {}, dir);
  ASSERT_TRUE(held.has_value() && *held);
  std::promise<void> handed;
  (*held)->SetHandler([&](const SecondInstanceData&) { handed.set_value(); });
  bool started = false;
  ShellOptions o = testOptions();
  o.singleInstanceId = "5e0b-test-second-shell";
  o.singleInstanceDir = dir;
  o.onStartup = [&](std::shared_ptr<core::ShellContext>) { started = true; };
  // No driver is needed: Run has to come back by itself, since the id is already taken by the lock
  // above.
  WindowShell shell(std::move(o));
  auto exit = shell.Run();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, ShellExit::kAnotherInstance);
  // Run may return before the holder's handler has been called, so the test waits for the message.
  handed.get_future().wait();
  EXPECT_FALSE(started);
  // The handler refers to "handed", which is declared after "held" and so would be destroyed
  // first. Dropping the lock here ends it while the promise still exists.
  held->reset();
}

TEST_F(WindowShellTest, LinksOutsideThePageOpenInTheSystemBrowser) {
  std::mutex mu;
  std::vector<std::string> opened;
  ShellOptions o = testOptions();
  o.openExternal = [&](const std::string& url) {
    std::lock_guard lock(mu);
    opened.push_back(url);
  };
  auto openedCount = [&] {
    std::lock_guard lock(mu);
    return opened.size();
  };
  ShellRun run(std::move(o));
  auto exit = run.Run([&](ShellRun& r) {
    ASSERT_TRUE(pageReady(r));
    // This link must neither open nor move the page. It shows no immediate effect to wait for; the
    // exact list of opened links at the end proves that it was dropped.
    r.Value("(window.location.href = 'file:///etc/hostname', true)");
    r.Value("(() => { const a = document.createElement('a'); a.href = 'https://example.com/help'; "
            "document.body.appendChild(a); a.click(); return true; })()");
    ASSERT_TRUE(r.WaitUntil([&] { return openedCount() == 1; }));
    r.Value("(window.open('https://example.com/notes', '_blank'), true)");
    ASSERT_TRUE(r.WaitUntil([&] { return openedCount() == 2; }));
    // The URL goes to the same hook as clicked links, so it becomes the third entry, and the
    // promise resolves with null. A link that is not for the web is rejected and adds nothing.
    EXPECT_EQ(r.Await("window.runtime.BrowserOpenURL('https://example.com/drive')"),
              base::ParseJSON(R"({"ok":null})").value());
    EXPECT_EQ(r.Await("window.runtime.BrowserOpenURL('file:///etc/hostname')"),
              base::ParseJSON(R"({"err":"window shell: not a web link: \"file:///etc/hostname\""})").value());
    // The page itself stayed where it was.
    EXPECT_EQ(r.Value("location.href"), "tolvo://app/");
    EXPECT_EQ(r.Value("window.subscribed"), true);
    std::lock_guard lock(mu);
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/help", "https://example.com/notes",
                                                "https://example.com/drive"}));
  });
  ASSERT_TRUE(exit.has_value());
}

// A local HTTP server that sends no CORS headers, like one the page must not read by default.
class PlainServer {
 public:
  PlainServer() {
    // Close-on-exec keeps helper processes from inheriting the socket and holding the port open.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Loopback only, and the port is left at 0 so that the system picks a free one; getsockname
    // then tells which, so tests can run side by side.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    // The thread starts last, when the socket listens and the port is known.
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listening socket down makes a waiting accept return with an error on Linux, which
  // is how serve learns to stop. Without it the join could wait forever.
  ~PlainServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  // Serves one connection after another with the same answer, whatever was asked. Any accept error
  // ends the loop, including the one the destructor provokes.
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      (void)::read(c, buf, sizeof(buf));
      // Content-Length must match the body: "status" is 6 bytes. Connection: close goes with the
      // close below, so the client expects no further answers on this connection.
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\nConnection: close\r\n\r\nstatus";
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(WindowShellTest, ThePageMayReadTheAllowlistedLocalServer) {
  PlainServer server;
  ShellOptions o = testOptions();
  // The default list: the loopback host.
  ShellRun run(std::move(o));
  auto exit = run.Run([&](ShellRun& r) {
    ASSERT_TRUE(pageReady(r));
    EXPECT_EQ(r.Await(fmt::format("fetch('http://127.0.0.1:{}/status').then((x) => x.text())", server.port())),
              base::ParseJSON(R"({"ok":"status"})").value());
  });
  ASSERT_TRUE(exit.has_value());
}

TEST_F(WindowShellTest, WithoutTheAllowlistThePageMayNotReadTheLocalServer) {
  PlainServer server;
  ShellOptions o = testOptions();
  // An explicitly empty list replaces the default one, so the loopback host is no longer on it.
  o.corsAllowlist = {};
  ShellRun run(std::move(o));
  auto exit = run.Run([&](ShellRun& r) {
    ASSERT_TRUE(pageReady(r));
    auto answer = r.Await(fmt::format("fetch('http://127.0.0.1:{}/status').then((x) => x.text())", server.port()));
    // Only the presence of an error is checked, as its wording is WebKit's own.
    EXPECT_TRUE(answer.contains("err")) << answer.dump();
  });
  ASSERT_TRUE(exit.has_value());
}

// The open folder dialog, once there is one.
GtkWidget* openFolderDialog() {
  // Call this on the UI thread. The list belongs to the caller and is freed, the widgets in it do
  // not, and the result is null when no visible folder dialog exists.
  GList* tops = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = tops; l; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  }
  g_list_free(tops);
  return found;
}

TEST_F(WindowShellTest, FolderPickersAskWithTheirOptionsAndGiveTheChoice) {
  testutil::TempDir tmp("shell-picker");
  const std::string dir = tmp.path();
  std::filesystem::create_directory(dir + "/Photos");
  ShellRun run(testOptions());
  auto exit = run.Run([&](ShellRun& r) {
    ASSERT_TRUE(pageReady(r));
    struct Case {
      int response;
      std::string want;
    };
    for (const Case& c : {Case{GTK_RESPONSE_ACCEPT, dir + "/Photos"}, Case{GTK_RESPONSE_CANCEL, ""}}) {
      // PickFolder does not return until the dialog is answered, so it needs a thread of its own
      // while the driver plays the user.
      auto picked = std::async(std::launch::async, [&] {
        return r.ctx()->PickFolder({.title = "Choose the backup folder", .defaultDirectory = dir});
      });
      ASSERT_TRUE(r.WaitUntil([&] { return r.OnUI([] { return openFolderDialog() != nullptr; }); }));
      r.OnUI([&] {
        GtkWidget* d = openFolderDialog();
        auto* chooser = GTK_FILE_CHOOSER(d);
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(d)), "Choose the backup folder");
        EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        EXPECT_TRUE(gtk_file_chooser_get_show_hidden(chooser));
        EXPECT_TRUE(gtk_file_chooser_get_create_folders(chooser));
        gtk_file_chooser_set_current_folder(chooser, (dir + "/Photos").c_str());
      });
      // The chooser moves to a folder in the background.
      ASSERT_TRUE(r.WaitUntil([&] {
        return r.OnUI([&] {
          // With nothing selected, a chooser in folder mode reports the folder it shows. The name
          // is null until it has one and is a fresh copy to free each time. Answering before the
          // move is complete could hand back the starting folder.
          char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(openFolderDialog()));
          bool there = name && dir + "/Photos" == name;
          g_free(name);
          return there;
        });
      }));
      // This has the same effect as pressing the dialog's button. Cancelling is not an error: the
      // result holds a value, and that value is an empty path.
      r.OnUI([&] { gtk_dialog_response(GTK_DIALOG(openFolderDialog()), c.response); });
      auto result = picked.get();
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, c.want);
    }
  });
  ASSERT_TRUE(exit.has_value());
}

// Automation mode: pickers show no dialog and answer from the queue the page fills, in
// order, an empty path and an empty queue both cancelling; what they were asked is logged.
// Without automation the two messages are unknown kinds.
TEST_F(WindowShellTest, InAutomationModePickersAnswerFromTheQueueThePageFills) {
  // Builds the script that posts one message; "more" is pasted in as further members, so
  // queueFolder with ", path: ''" posts {kind: 'automation.queueFolder', path: ''}. The reply is
  // itself JSON text, which is why the expected values below hold escaped quotes inside "ok".
  auto message = [](const std::string& kind, const std::string& more = "") {
    return "window.webkit.messageHandlers.tolvo.postMessage(JSON.stringify({kind: 'automation." + kind + "'" + more +
           "}))";
  };
  for (bool automation : {true, false}) {
    ShellOptions o = testOptions();
    o.automation.enabled = automation;
    ShellRun run(std::move(o));
    auto exit = run.Run([&](ShellRun& r) {
      ASSERT_TRUE(pageReady(r));
      auto queued = r.Await(message("queueFolder", ", path: '/srv/photos'"));
      if (!automation) {
        // The refusal comes as a normal reply with an "error" member, so the promise resolves and
        // Await reports "ok".
        EXPECT_EQ(queued, base::ParseJSON(R"({"ok":"{\"error\":\"window shell: unknown message kind \\\"automation.queueFolder\\\"\"}"})").value());
        return;
      }
      EXPECT_EQ(queued, base::ParseJSON(R"({"ok":"{\"result\":null}"})").value());
      r.Await(message("queueFolder", ", path: ''"));
      // Two answers are queued and three picks are made: the first gets the path, the second the
      // queued empty path, and the third finds the queue empty.
      for (const char* want : {"/srv/photos", "", ""}) {
        // Called straight on the driver's thread, unlike in the dialog test, because nobody has to
        // answer it.
        auto picked = r.ctx()->PickFolder({.title = "Choose the backup folder", .defaultDirectory = "/srv"});
        ASSERT_TRUE(picked.has_value()) << picked.error().message();
        EXPECT_EQ(*picked, want);
        EXPECT_EQ(r.OnUI([] { return openFolderDialog(); }), nullptr);
      }
      auto log = r.Await(message("pickerLog"));
      // Parsed a second time, since Await decoded only the outer layer and "ok" still holds JSON
      // as text.
      auto reply = base::ParseJSON(log["ok"].get<std::string>()).value();
      ASSERT_EQ(reply["result"].size(), 3u);
      // The two flags were not given in the call, so the log shows their defaults, both true.
      // Cancelled picks are logged too, which makes three entries.
      EXPECT_EQ(reply["result"][0], base::ParseJSON(R"({"title":"Choose the backup folder","defaultDirectory":"/srv",)"
                                                    R"("showHiddenFiles":true,"canCreateDirectories":true})").value());
    });
    ASSERT_TRUE(exit.has_value());
  }
}

TEST_F(WindowShellTest, ThePageSetsAndReadsTheClipboardText) {
  ShellRun run(testOptions());
  auto exit = run.Run([&](ShellRun& r) {
    ASSERT_TRUE(pageReady(r));
    EXPECT_EQ(r.Await("window.runtime.ClipboardSetText('device 42')"), base::ParseJSON(R"({"ok":true})").value());
    // Reading through GTK checks the real clipboard. Asking the page alone would also pass if the
    // two runtime functions merely shared a variable.
    EXPECT_EQ(r.OnUI([] {
      char* t = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
      std::string s = t ? t : "";
      g_free(t);
      return s;
    }),
              "device 42");
    EXPECT_EQ(r.Await("window.runtime.ClipboardGetText()"), base::ParseJSON(R"({"ok":"device 42"})").value());
  });
  ASSERT_TRUE(exit.has_value());
}

TEST_F(WindowShellTest, QuitFromThePageEndsTheShellAfterItsShutdownHook) {
  std::atomic<bool> shutDown{false};
  ShellOptions o = testOptions();
  o.onShutdown = [&] { shutDown = true; };
  // ShellRun is not used because it calls Quit itself once its driver ends, which would hide
  // whether the page's own Quit works.
  WindowShell shell(std::move(o));
  auto ctx = shell.Context();
  std::thread driver([&] {
    // Each round tries the script once. Before the runtime and the page's flag exist it does
    // nothing, so early rounds are harmless, and the rounds end when the lifetime is over.
    ShellRun::WaitUntil([&] {
      // Ask the page to quit as soon as its runtime is there.
      auto done = std::make_shared<std::promise<void>>();
      ctx->RunOnUIThread([&shell, done] {
        if (auto* view = static_cast<WebKitWebView*>(View(shell))) {
          webkit_web_view_evaluate_javascript(view, "window.runtime && window.subscribed && window.runtime.Quit()", -1,
                                              nullptr, nullptr, nullptr, nullptr, nullptr);
        }
        // Fulfilled whether or not there is a view yet, so the driver can go on to the next round.
        done->set_value();
      });
      done->get_future().wait();
      return ctx->Lifetime().WaitFor(100ms);
    });
  });
  auto exit = shell.Run();
  driver.join();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(*exit, ShellExit::kQuit);
  EXPECT_TRUE(shutDown);
  // After the end the handle is harmless.
  ctx->EmitEvent("refreshUI", std::nullopt);
  ctx->ShowWindow();
  // Once the shell has ended a pick must fail at once instead of waiting for a dialog that cannot
  // come.
  EXPECT_FALSE(ctx->PickFolder({.title = "x"}).has_value());
}

// This is a plain TEST without the fixture, so it also runs where DISPLAY is missing. The shell
// lives in a helper process, whose output shows the order of events: the failed pick does not end
// the lifetime, and the shutdown hook comes before the end.
TEST(HeadlessShellTest, WithoutADisplayTheShellLogsAndRunsOnUntilQuit) {
  platform::ProcessOptions popts;
  popts.captureStdout = true;
  auto r = platform::RunProcess({TOLVO_SHELL_HELPER, "headless"}, popts);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exitCode, 0) << r->err;
  EXPECT_EQ(r->out,
            "startup\n"
            "pick failed: window shell: no window for a folder dialog\n"
            "lifetime running\n"
            "shutdown\n"
            "ended\n");
  // Log lines go to stderr and are searched for as parts, so anything else logged around them does
  // not matter, while stdout above must match exactly.
  EXPECT_NE(r->err.find("window shell: no display could be opened; running without a window until the program is "
                        "stopped"),
            std::string::npos)
      << r->err;
  EXPECT_NE(r->err.find("tray: no display; running without a tray icon"), std::string::npos) << r->err;
}

TEST_F(WindowShellTest, TheTrayShowsItsItemsToTheTrayHostAndHandsOnClicks) {
  // "command" is built into the shell and not a program, hence the sh -c.
  auto dbusRunSession = platform::RunProcess({"sh", "-c", "command -v dbus-run-session"});
  if (!dbusRunSession || dbusRunSession->exitCode != 0) GTEST_SKIP() << "dbus-run-session not installed";
  platform::ProcessOptions popts;
  popts.captureStdout = true;
  // dbus-run-session gives the helper a session bus of its own, so the test neither needs nor
  // disturbs the one of the desktop it runs on.
  auto r = platform::RunProcess({"dbus-run-session", "--", TOLVO_SHELL_HELPER, "tray"}, popts);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exitCode, 0) << r->err;
  EXPECT_EQ(r->out,
            "registered\n"
            "title Tolvo\n"
            "icon tolvo-tray\n"
            "icon file present\n"
            "item Open Tolvo\n"
            "item Sync Now\n"
            "item Exit\n"
            "clicked Exit\n"
            "icon file removed\n"
            "ended\n")
      << r->err;
  // The missing-host message must be absent here; the next test expects it.
  EXPECT_EQ(r->err.find("no tray host"), std::string::npos) << r->err;
}

TEST_F(WindowShellTest, WithoutATrayHostOrSessionBusTheTrayIsLoggedAndTheShellGoesOn) {
  auto dbusRunSession = platform::RunProcess({"sh", "-c", "command -v dbus-run-session"});
  if (!dbusRunSession || dbusRunSession->exitCode != 0) GTEST_SKIP() << "dbus-run-session not installed";
  struct Case {
    std::vector<std::string> argv;
    // "out" must equal the whole standard output, while "log" has to appear somewhere in stderr.
    std::string out, log;
  };
  // The second case drops two variables because D-Bus clients without an address fall back to the
  // socket in the runtime directory. In both cases the helper must still end with code 0.
  const std::vector<Case> cases = {
      // A session bus, but nothing shows tray icons: the icon waits for a host.
      {{"dbus-run-session", "--", TOLVO_SHELL_HELPER, "tray-alone"},
       "tray made\nended\n",
       "tray: no tray host is running; the icon shows when one starts"},
      // No session bus at all.
      {{"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "XDG_RUNTIME_DIR", TOLVO_SHELL_HELPER, "tray-alone"},
       "no tray\nended\n",
       "tray: no session bus; running without a tray icon"},
  };
  for (const auto& c : cases) {
    platform::ProcessOptions popts;
    popts.captureStdout = true;
    auto r = platform::RunProcess(c.argv, popts);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->exitCode, 0) << r->err;
    EXPECT_EQ(r->out, c.out) << r->err;
    EXPECT_NE(r->err.find(c.log), std::string::npos) << r->err;
  }
}

// The program's own page: its start-up loader asks one operation and follows one event (no
// local server answers here, so the loader stays up).
TEST_F(WindowShellTest, TheProgramsPageShowsTheBridgeAtWork) {
  FakeOps fake;
  // Operations answer with JSON text, so this is the boolean true for the page and not a string.
  fake.ops["GetWarmModelsOnStartup"] = [](std::string_view) -> base::Result<std::string> { return std::string("true"); };
  ShellOptions o = testOptions(&fake);
  o.files.clear();  // the embedded frontend
  ShellRun run(std::move(o));
  auto exit = run.Run([&](ShellRun& r) {
    ASSERT_TRUE(r.WaitFor("document.getElementById('loader-warming').hidden === false"));
    EXPECT_EQ(r.Value("document.getElementById('loader-title').textContent"), "Warming up…");
    // One of two models is done, so the label counts the one now loading: (2/2). Its wording comes
    // from the phase "face" and not from the message sent along, which reads differently.
    r.ctx()->EmitEvent("modelWarmupProgress",
                       std::string(R"({"running":true,"done":1,"total":2,"phase":"face","message":"Loading the face model"})"));
    ASSERT_TRUE(r.WaitFor(
        "document.getElementById('loader-warmup-label').textContent === 'Loading face recognition model into memory (2/2)'"));
    // String() makes the check exact: a missing element would throw and give null, which differs
    // from "false".
    EXPECT_EQ(r.Value("String(document.getElementById('loader-warmup').hidden)"), "false");
    // Optional: when the variable names a file, the whole screen is saved there; otherwise the
    // test takes no picture and needs no extra program.
    if (const char* shot = std::getenv("TOLVO_SHELL_SCREENSHOT")) {
      std::this_thread::sleep_for(500ms);  // let the last frame reach the screen
      auto grabbed = platform::RunProcess({"import", "-window", "root", shot});
      EXPECT_TRUE(grabbed.has_value() && grabbed->exitCode == 0);
    }
  });
  ASSERT_TRUE(exit.has_value());
}

}  // namespace
}  // namespace tolvo::app::shell

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The accessibility bridge would look for a session bus that a test display lacks.
  ::setenv("NO_AT_BRIDGE", "1", 1);
  return RUN_ALL_TESTS();
}
