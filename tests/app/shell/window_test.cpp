// The real shell window under Xvfb: a test page calls commands, listens to events and uses
// the page-side operations, and reports what it saw.
#include <gtest/gtest.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "app/shell/bind.h"
#include "app/shell/icon.h"
#include "app/shell/shell.h"
#include "base/errors/errors.h"
#include "base/logging/log.h"
#include "base/tasks/tasks.h"

namespace shelltest {
std::span<const shell::Asset> Page();
}

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// What the page and the hooks left behind; filled once by the window run.
struct Seen {
  // Guards what the hooks, the commands and the log sink write from their own threads. The tests
  // read without it, since RunWindow returns only after those tasks have ended.
  std::mutex mu;
  std::map<std::string, json> reports;
  std::string log;
  int startups = 0;
  int domReadies = 0;
  bool startupOffMain = false;
  // Starts true and is cleared by the first checked command found on the main thread.
  bool commandsOffMain = true;
  std::thread::id mainThread;
  errors::Result<void> runResult;
  std::string openedUrls;
  std::string openedEnv;
  std::string maps;
  std::string locale;  // empty when no comma-decimal locale could be made
  std::string numericLocale;
  std::string printed;
};
Seen seen;

// The commands of the test page.
class TestApp {
 public:
  json Echo(std::string text, int n) { return {{"text", text}, {"n", n}}; }
  // The page must see both parts joined, as "boom: cause".
  errors::Result<int> Fail() { return errors::Fail(errors::Wrap("boom", errors::New("cause"))); }
  errors::Result<void> Nothing() {
    Check();
    return {};
  }
  std::string Optional(std::optional<std::string> v) { return v.value_or("none"); }
  // Returns true only if Release runs while this call waits, or ran before it. If commands ran one
  // after another, Release would queue behind this one and the wait would end in false after 20
  // seconds.
  bool Slow() {
    Check();
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return released_; });
  }
  void Release() {
    Check();
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void EmitPings(int n) {
    for (int i = 1; i <= n; i++) shell::Emit("ping", json::array({i, "t" + std::to_string(i)}));
    // Sent last, so the page knows that no further ping follows.
    shell::Emit("pings-done", json::array());
  }
  void Report(std::string key, json value) {
    std::lock_guard lk(seen.mu);
    seen.reports[key] = std::move(value);
  }

 private:
  void Check() {
    std::lock_guard lk(seen.mu);
    if (std::this_thread::get_id() == seen.mainThread) seen.commandsOffMain = false;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// A German locale (decimal comma) built into a private directory, so the machine needs
// only the locale sources; empty when it cannot be made.
std::string GermanLocale(const fs::path& dir) {
  fs::create_directories(dir);
  std::string cmd = "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
  // The exit code is not used: whether the locale can be loaded, tried below, decides.
  [[maybe_unused]] int rc = std::system(cmd.c_str());
  setenv("LOCPATH", dir.c_str(), 1);
  // Loads the locale without making it the current one, so the process's own number format stays
  // untouched here.
  locale_t probe = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", nullptr);
  if (!probe) return "";
  freelocale(probe);
  return "de_DE.UTF-8";
}

// Runs the window once for the whole process and leaves the findings in seen. The mark is set
// first, so a run that failed halfway is not tried again. Environment, log sink and main thread id
// must be in place before shell::Run, because hooks and commands depend on them.
void RunWindow() {
  static bool done = false;
  if (done) return;
  done = true;

  // xdg-open is replaced by a script that records its arguments.
  fs::path bin = fs::temp_directory_path() / ("shell-test-bin-" + std::to_string(getpid()));
  fs::create_directories(bin);
  fs::path opened = bin / "opened";
  fs::path openedEnv = bin / "opened-env";
  {
    std::ofstream f(bin / "xdg-open");
    // The environment is written before the arguments, so once the arguments file exists the
    // environment file is complete. Arguments are appended one to a line: a URL split in two or a
    // second call would show up as extra lines.
    f << "#!/bin/sh\nenv > '" << openedEnv.string() << "'\n"
      << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << opened.string() << "'; done\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  setenv("PATH", path.c_str(), 1);
  // One of the shell's environment defaults is the user's own here; the rest are the shell's.
  for (const char* name :
       {"GDK_GL", "WEBKIT_WEB_RENDER_DEVICE_FILE", "WEBKIT_DMABUF_RENDERER_DISABLE_GBM", "JSC_useJIT"}) {
    // Cleared first, so that any value found later was set by the shell and not inherited from the
    // machine running the test.
    unsetenv(name);
  }
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  // GTK must not hand the user's number formatting to everything printed after it starts.
  seen.locale = GermanLocale(bin / "locale");
  // Must be set before GTK starts, which takes the locale from the environment.
  if (!seen.locale.empty()) setenv("LC_ALL", seen.locale.c_str(), 1);
  shell::PrepareEnvironment();

  logging::SetMinLevel(logging::Level::Debug);
  logging::SetSink([](std::string_view line) {
    std::lock_guard lk(seen.mu);
    seen.log += line;
  });
  seen.mainThread = std::this_thread::get_id();

  // Static, because the bindings keep its address and call it from other threads.
  static TestApp app;
  shell::Options o;
  o.title = "shell test";
  o.width = 640;
  o.height = 400;
  o.background = {27, 38, 54, 1};
  o.icon = shell::Icon();
  o.programName = "com.norvane.OrlithShellTest";
  o.assets = shelltest::Page();
  o.contentSecurityPolicy = "script-src 'self'; object-src 'none'; base-uri 'none'";
  o.buildType = "test";
  o.instanceId = "0f0e0d0c-0b0a-0908-0706-050403020100";
  o.onStartup = [](shell::Context) {
    // Logged before the lock is taken: the log sink locks the same mutex, so logging while holding
    // it would deadlock.
    logging::Info("numbers", {{"half", 0.5}});
    char printed[32];
    // Prints 0,5 instead of 0.5 if the comma locale has taken hold of number formatting.
    std::snprintf(printed, sizeof printed, "%.1f", 0.5);
    std::lock_guard lk(seen.mu);
    seen.startups++;
    seen.startupOffMain = std::this_thread::get_id() != seen.mainThread;
    seen.numericLocale = std::setlocale(LC_NUMERIC, nullptr);
    seen.printed = printed;
  };
  o.onDomReady = [](shell::Context) {
    std::lock_guard lk(seen.mu);
    seen.domReadies++;
  };
  shell::Bind(o.bindings, "Echo", &app, &TestApp::Echo);
  shell::Bind(o.bindings, "Fail", &app, &TestApp::Fail);
  shell::Bind(o.bindings, "Nothing", &app, &TestApp::Nothing);
  shell::Bind(o.bindings, "Optional", &app, &TestApp::Optional);
  shell::Bind(o.bindings, "Slow", &app, &TestApp::Slow);
  shell::Bind(o.bindings, "Release", &app, &TestApp::Release);
  shell::Bind(o.bindings, "EmitPings", &app, &TestApp::EmitPings);
  shell::Bind(o.bindings, "Report", &app, &TestApp::Report);

  // A page that never quits must not hang the suite.
  ASSERT_TRUE(tasks::Default().Post([](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    // The predicate is constantly false, so only the 60 seconds or a stop request end the wait.
    // After a stop the window has already finished and Quit is not called.
    cv.wait_for(lk, st, std::chrono::seconds(60), [] { return false; });
    if (!st.stop_requested()) shell::Quit();
  }));

  seen.runResult = shell::Run(std::move(o));
  // Every command, hook and reaper has ended once this returns.
  tasks::Default().Close();
  // Only after Close, so that the last lines of the commands and hooks are still collected.
  logging::SetSink(nullptr);
  // xdg-open runs on its own; give it a moment to write.
  for (int i = 0; i < 50 && !fs::exists(opened); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  seen.openedUrls = slurp(opened);
  seen.openedEnv = "\n" + slurp(openedEnv);  // every variable then follows a newline
  // Read after the window has run, so a graphics driver it had loaded and kept would be listed.
  seen.maps = slurp("/proc/self/maps");
  fs::remove_all(bin);
}

class ShellWindow : public testing::Test {
 protected:
  static void SetUpTestSuite() { RunWindow(); }
  // A key the page never reported gives a JSON null, so the comparison fails with a readable
  // message instead of throwing.
  static json Report(const std::string& key) {
    auto it = seen.reports.find(key);
    return it == seen.reports.end() ? json() : it->second;
  }
};

TEST_F(ShellWindow, RunsUntilThePageQuits) {
  ASSERT_TRUE(seen.runResult.has_value()) << seen.runResult.error().Message();
  EXPECT_FALSE(seen.reports.contains("pageError")) << Report("pageError");
  // The path the page reports from its second load, a route that is not a file of its own.
  EXPECT_EQ(Report("secondPath"), "/deep/route");
}

TEST_F(ShellWindow, HooksRunOffTheMainThread) {
  EXPECT_EQ(seen.startups, 1);
  EXPECT_TRUE(seen.startupOffMain);
  EXPECT_EQ(seen.domReadies, 2) << "one page-ready call per load";
}

TEST_F(ShellWindow, CommandsResolveWithJsonAndRejectWithTheErrorText) {
  const json names = json::array({"Echo", "EmitPings", "Fail", "Nothing", "Optional", "Release", "Report", "Slow"});
  // The names come in alphabetical order, not in the order they were bound.
  EXPECT_EQ(Report("commands"), names);
  EXPECT_EQ(Report("bound"), json({{"ok", names}})) << "the shell's own list of its commands";
  EXPECT_EQ(Report("echo"), json({{"ok", {{"text", "text"}, {"n", 42}}}}));
  EXPECT_EQ(Report("fail"), json({{"err", "boom: cause"}}));
  // A command without a result resolves to undefined in the page. JSON has no such value, so the
  // page reports it as this text.
  EXPECT_EQ(Report("void"), json({{"ok", "<undefined>"}}));
  EXPECT_EQ(Report("optionalNull"), json({{"ok", "none"}}));
  EXPECT_EQ(Report("optionalValue"), json({{"ok", "given"}}));
  // Only the presence of an error is checked here, not its wording.
  EXPECT_TRUE(Report("arity").contains("err")) << Report("arity");
  EXPECT_TRUE(Report("badType").contains("err")) << Report("badType");
}

TEST_F(ShellWindow, CommandsRunConcurrentlyOffTheMainThread) {
  // True means that Release got through while Slow was still waiting, or before it.
  EXPECT_EQ(Report("slow"), json({{"ok", true}}));
  EXPECT_TRUE(seen.commandsOffMain);
}

TEST_F(ShellWindow, EventsReachEverySubscriberInOrderUntilUnsubscribed) {
  // Three pings were sent. The subscriber called second sees only the first of them, ahead of the
  // one called first, which goes on to receive all three in the order sent.
  EXPECT_EQ(Report("events"), json::array({"second:1:t1", "first:1:t1", "first:2:t2", "first:3:t3"}));
}

TEST_F(ShellWindow, PageSideOperations) {
  EXPECT_EQ(Report("environment"), json({{"ok", {{"platform", "linux"}, {"arch", "amd64"}, {"buildType", "test"}}}}));
  EXPECT_EQ(Report("clipboard"), json({{"ok", true}}));
  EXPECT_NE(seen.log.find("level=INFO msg=\"page says hello\""), std::string::npos) << seen.log;
  EXPECT_NE(seen.log.find("level=ERROR msg=\"page reports a failure\""), std::string::npos);
  EXPECT_NE(seen.log.find("refusing to open url"), std::string::npos);
  // The URL reaches xdg-open as one argument, as checked; the file URL and the one with
  // spaces and quotes never do.
  EXPECT_EQ(seen.openedUrls, "https://example.com/caf%C3%A9?q=(1)\n");
}

TEST_F(ShellWindow, ThePolicySentWithThePageRefusesInlineScripts) {
  // The policy names only script-src, but the browser reports the narrower directive that falls
  // back to it for script elements.
  EXPECT_EQ(Report("inlineScript"), json({{"ran", false}, {"violation", "script-src-elem"}}));
}

TEST_F(ShellWindow, BringsUpNoGLAndKeepsItsSettingsFromTheBrowser) {
  // The page is painted on the CPU: no GL driver may be loaded into this process.
  EXPECT_EQ(seen.maps.find("_dri.so"), std::string::npos);
  // Mesa's software renderer brings in LLVM, so its absence rules out GL drawn on the CPU too.
  EXPECT_EQ(seen.maps.find("libLLVM"), std::string::npos);
  EXPECT_STREQ(std::getenv("GDK_GL"), "disable");
  EXPECT_STREQ(std::getenv("JSC_useJIT"), "0");

  // Shows that the environment was recorded at all; on an empty text the checks for absent names
  // below would pass for nothing.
  ASSERT_NE(seen.openedEnv.find("\nPATH="), std::string::npos) << seen.openedEnv;
  EXPECT_NE(seen.openedEnv.find("\nWEBKIT_DISABLE_DMABUF_RENDERER=1\n"), std::string::npos) << "the user's own";
  // Settings the shell made for itself must not reach the browser, while the one the user had set
  // is passed on. The newline in front ties each match to the start of a variable's name.
  for (const char* name : {"GDK_GL=", "WEBKIT_WEB_RENDER_DEVICE_FILE=", "JSC_useJIT="}) {
    EXPECT_EQ(seen.openedEnv.find(std::string("\n") + name), std::string::npos) << name;
  }
}

TEST_F(ShellWindow, NumbersKeepTheDecimalPointUnderACommaLocale) {
  if (seen.locale.empty()) GTEST_SKIP() << "no comma-decimal locale: localedef or the de_DE locale source is missing";
  // LC_ALL asks for German, yet the numeric part must still be C, both for printf and for numbers
  // in the log.
  EXPECT_EQ(seen.numericLocale, "C");
  EXPECT_EQ(seen.printed, "0.5");
  EXPECT_NE(seen.log.find("msg=numbers half=0.5"), std::string::npos) << seen.log;
}

TEST_F(ShellWindow, ServesIndexForUnknownRoutesButNotForMissingAssets) {
  // An unknown route answers 200 with the index page, while a missing asset is a plain 404, the
  // same rule as in shell::Resolve but seen from inside the page.
  EXPECT_EQ(Report("fallback"), json({{"status", 200}, {"index", true}}));
  EXPECT_EQ(Report("missingAsset"), 404);
}

}  // namespace
