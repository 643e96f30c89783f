// A newcomer's path through the real launcher, end to end: sign in through the system browser,
// accept the EULA, install (cancelling once), play, read the news, switch to the beta channel and
// take its update, validate, repair a damaged file, play offline (the game crashes), see the crash
// noticed at the next start and copy the diagnostics, uninstall, turn error reports off and sign
// out. The launcher runs under WebDriver against orlith-devservices on the dev build's fixed port;
// every step checks what the window shows and what the back end did, and photographs the window.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "support/webdriver.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testsupport::DevServicesProcess;
using testsupport::WebDriver;

// The dev build's compiled-in service domain is localhost:18443.
constexpr int kServicesPort = 18443;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A text of the page's English catalogue, e.g. Text("login.sign_in").
std::string Text(const std::string& dotted) {
  json j = json::parse(Slurp(ORLITH_LOCALE_EN));
  return j.at(json::json_pointer("/" + std::regex_replace(dotted, std::regex("\\."), "/"))).get<std::string>();
}

// A JavaScript string literal.
std::string Js(const std::string& s) { return json(s).dump(); }

// The first file called `name` under `dir`, or an empty path.
fs::path FindFile(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == name) return it->path();
  }
  return {};
}

class Newcomer : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orlith-newcomer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    data_ = root_ / "data";
    storage_ = data_ / "Orlith";
    ASSERT_NO_FATAL_FAILURE(InstallBrowser());
    testsupport::DevServicesOptions opts;
    opts.dataDir = (root_ / "services").string();
    opts.contentDir = testsupport::TestContentDir();
    opts.port = kServicesPort;
    auto s = DevServicesProcess::Start(opts);
    ASSERT_TRUE(s) << s.error().Message();
    services_ = std::move(*s);
    // Beta offers build 1 until the update step announces build 2. Set before sign-in, as the
    // launcher reads the newest builds with the account data.
    auto beta =
        services_->Admin("POST", "/patchline", {{"channel", "beta"}, {"newest", 1}, {"buildVersion", "2.1.0-beta"}});
    ASSERT_TRUE(beta) << beta.error().Message();
  }

  void TearDown() override {
    wd_.reset();
    if (HasFailure()) {
      std::cerr << "--- launcher log\n"
                << Slurp(LogFile()) << "--- services log\n"
                << (services_ ? services_->Log() : "");
    }
    services_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // xdg-open without a desktop environment takes the default handler of the URL's scheme from
  // mimeapps.list in XDG_CONFIG_HOME, then BROWSER: both name a script that only notes the URL, so
  // no browser on the machine is ever started.
  void InstallBrowser() {
    fs::path script = root_ / "browser.sh";
    Write(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + BrowserLog().string() + "'\n");
    fs::permissions(script, fs::perms::owner_all);
    Write(data_ / "applications" / "orlith-test-browser.desktop",
          "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + script.string() +
              " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/"
              "https;\nNoDisplay=true\n");
    Write(root_ / "config" / "mimeapps.list",
          "[Default "
          "Applications]\nx-scheme-handler/http=orlith-test-browser.desktop\n"
          "x-scheme-handler/https=orlith-test-browser.desktop\n");
  }
  fs::path BrowserLog() const { return root_ / "browser-urls.txt"; }
  fs::path LogFile() const { return storage_ / "orlith-launcher.log"; }
  fs::path ClientReport() const { return storage_ / "UserData" / "orlith-client-launch.txt"; }

  // Starts the launcher (ending one that runs) and waits until start-up has reloaded the page.
  void Launch(const std::map<std::string, std::string>& extraEnv = {}) {
    wd_.reset();
    std::error_code ec;
    auto logStart = fs::exists(LogFile()) ? fs::file_size(LogFile(), ec) : 0;
    std::map<std::string, std::string> env = {
        {"XDG_DATA_HOME", data_.string()},
        {"XDG_CONFIG_HOME", (root_ / "config").string()},
        {"XDG_CURRENT_DESKTOP", "X-Generic"},
        {"BROWSER", (root_ / "browser.sh").string()},
        {"ORLITH_LAUNCHER_CA_BUNDLE", services_->CaFile()},
        // The demo game ends by itself, so Play returns.
        {"ORLITH_CLIENT_EXIT_AFTER", "1"},
    };
    env.insert(extraEnv.begin(), extraEnv.end());
    auto wd = WebDriver::Start({.binary = ORLITH_LAUNCHER, .args = {"--automation"}, .env = env});
    ASSERT_TRUE(wd) << wd.error().Message();
    wd_ = std::move(*wd);
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (Slurp(LogFile()).substr(logStart).find("msg=\"frontend received reload\"") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no reload reached the page";
      std::this_thread::sleep_for(100ms);
    }
  }

  // Saves the window into the artefacts, named in step order, and checks it shows a page.
  void Photograph(const std::string& name) {
    // Once transitions have ended (spinners and a moving progress bar never do).
    auto settled = wd_->WaitFor(
        "return document.getAnimations().every((a) => a.playState !== 'running' ||"
        " a.effect.getComputedTiming().iterations === Infinity || a.effect.target?.closest?.('.progress'))",
        5s);
    EXPECT_TRUE(settled) << name << ": " << settled.error().Message();
    auto summary = testsupport::KeepScreenshot(*wd_, ORLITH_GUI_ARTEFACTS, name);
    ASSERT_TRUE(summary) << summary.error().Message();
    EXPECT_EQ(summary->width, 1026);
    EXPECT_EQ(summary->height, 640);
    EXPECT_GT(summary->colours, 64u) << name << " looks blank";
  }

  void WaitFor(const std::string& script, std::chrono::milliseconds timeout = 20s) {
    auto ok = wd_->WaitFor("return " + script, timeout);
    ASSERT_TRUE(ok) << "waiting for " << script << ": " << ok.error().Message();
  }
  void WaitForView(const std::string& path, std::chrono::milliseconds timeout = 30s) {
    ASSERT_NO_FATAL_FAILURE(WaitFor("location.pathname === " + Js(path), timeout));
  }
  // The launch view's lower part: installing, install-available, ready, …
  void WaitForAction(const std::string& state, std::chrono::milliseconds timeout = 30s) {
    ASSERT_NO_FATAL_FAILURE(
        WaitFor("document.querySelector('.launch-game__action')?.dataset.state === " + Js(state), timeout));
  }
  std::string TextOf(const std::string& css) {
    auto t = wd_->Execute("return document.querySelector(" + Js(css) + ")?.textContent.trim() ?? null");
    return t && t->is_string() ? t->get<std::string>() : "";
  }

  void Click(const std::string& css) {
    auto el = wd_->WaitForElement(css, 10s);
    ASSERT_TRUE(el) << css << ": " << el.error().Message();
    auto clicked = wd_->Click(*el);
    ASSERT_TRUE(clicked) << css << ": " << clicked.error().Message();
  }
  // The enabled button under `scope` whose text is `text`.
  void ClickButton(const std::string& scope, const std::string& text) {
    auto el = wd_->WaitForElementFrom("return [...document.querySelectorAll(" + Js(scope + " button") +
                                          ")].find((b) => b.textContent.trim() === " + Js(text) + " && !b.disabled)",
                                      10s);
    ASSERT_TRUE(el) << "button " << Js(text) << " in " << scope << ": " << el.error().Message();
    auto clicked = wd_->Click(*el);
    ASSERT_TRUE(clicked) << text << ": " << clicked.error().Message();
  }
  void WaitForNotification(const std::string& text) {
    ASSERT_NO_FATAL_FAILURE(
        WaitFor("[...document.querySelectorAll('.notification__text')].some((n)"
                " => n.textContent.trim() === " +
                Js(text) + ")"));
  }
  void OpenSettings() {
    ASSERT_NO_FATAL_FAILURE(Click(".window-header__button[aria-label=" + Js(Text("settings.title")) + "]"));
    ASSERT_NO_FATAL_FAILURE(WaitForView("/settings"));
  }

  // The services' requests since the last call, as "METHOD host path status".
  std::vector<std::string> NewRequests() {
    auto r = services_->Admin("GET", "/requests?since=" + std::to_string(seenRequests_));
    EXPECT_TRUE(r) << r.error().Message();
    std::vector<std::string> out;
    if (!r) return out;
    for (const auto& q : (*r)["requests"]) {
      seenRequests_ = std::max(seenRequests_, q["seq"].get<uint64_t>());
      out.push_back(q["method"].get<std::string>() + " " + q["host"].get<std::string>() + " " +
                    q["path"].get<std::string>() + " " + std::to_string(q["status"].get<int>()));
    }
    return out;
  }
  // `request` ("METHOD host path") was answered with success.
  static bool Served(const std::vector<std::string>& requests, const std::string& request) {
    return std::ranges::any_of(requests, [&](const std::string& r) { return r.starts_with(request + " 2"); });
  }
  static std::string Lines(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += "  " + x + "\n";
    return s;
  }

  // The build.json next to the installed demo game of `channel`.
  json InstalledBuild(const std::string& channel) {
    fs::path exe = FindFile(storage_ / "install" / channel, "OrlithClient");
    if (exe.empty()) return nullptr;
    return json::parse(Slurp(exe.parent_path() / "build.json"), nullptr, false);
  }
  std::string ProfileName(const std::string& username) {
    json accounts = json::parse(Slurp(services_->DataDir() + "/accounts.json"));
    for (const auto& a : accounts["accounts"])
      if (a["username"] == username) return a["profiles"][0]["username"];
    return "";
  }

  // ---- the steps

  // Signed out, the launcher shows the login view; "Sign in" opens the services' sign-in page in
  // the system browser, where the player signs in and the browser returns to the launcher.
  void SignInThroughTheBrowser() {
    ASSERT_NO_FATAL_FAILURE(Launch());
    ASSERT_NO_FATAL_FAILURE(WaitForView("/login"));
    ASSERT_NO_FATAL_FAILURE(WaitFor("!document.querySelector('.login-view__button').disabled"));
    EXPECT_NE(TextOf(".login-view__button").find(Text("login.sign_in")), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(Photograph("01-login"));

    ASSERT_NO_FATAL_FAILURE(Click(".login-view__button"));
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (Slurp(BrowserLog()).find('\n') == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "xdg-open never reached the test's browser";
      std::this_thread::sleep_for(100ms);
    }
    std::string url = Slurp(BrowserLog());
    url.pop_back();
    ASSERT_TRUE(url.starts_with(services_->Url("oauth.accounts", "/oauth2/auth?"))) << url;

    auto consent = services_->BrowserSignIn(url, "tester", services_->Password("tester"));
    ASSERT_TRUE(consent) << consent.error().Message();
    // The accounts page sends the browser on to the launcher's loopback listener.
    auto accounts = services_->Client().Do(testsupport::MakeRequest(*consent));
    ASSERT_TRUE(accounts) << accounts.error().Message();
    auto loopback = accounts->headers.Get("Location");
    ASSERT_TRUE(loopback) << "status " << accounts->statusCode;
    ASSERT_TRUE(loopback->starts_with("http://127.0.0.1:")) << *loopback;
    auto back = services_->Client().Do(testsupport::MakeRequest(*loopback));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_LT(back->statusCode, 400);

    auto requests = NewRequests();
    EXPECT_TRUE(Served(requests, "POST oauth.accounts.localhost /oauth2/token")) << Lines(requests);
  }

  void AcceptTheEula() {
    ASSERT_NO_FATAL_FAILURE(WaitForView("/eula"));
    ASSERT_NO_FATAL_FAILURE(WaitFor("document.querySelector('.eula__text')?.textContent.length > 0"));
    ASSERT_NO_FATAL_FAILURE(Photograph("02-eula"));
    ASSERT_NO_FATAL_FAILURE(ClickButton(".panel-view__footer", Text("eula.accept")));
    ASSERT_NO_FATAL_FAILURE(WaitForView("/launch-game"));
    auto requests = NewRequests();
    EXPECT_TRUE(Served(requests, "POST account-data.localhost /my-account/accept-eula")) << Lines(requests);
  }

  // A first install over a slow link, cancelled mid-way, then run to the end.
  void InstallCancelOnceThenInstall() {
    ASSERT_NO_FATAL_FAILURE(WaitForAction("install-available"));
    // The button names what the install downloads: "Install · 1.1 MB".
    EXPECT_TRUE(TextOf(".install-orlith__button").starts_with(Text("update_action.install") + " · "))
        << TextOf(".install-orlith__button");
    ASSERT_NO_FATAL_FAILURE(WaitFor("document.querySelector('.news__title') !== null"));
    ASSERT_NO_FATAL_FAILURE(Photograph("03-install"));

    // About 18 seconds for the game's 1.1 MiB: ample time to see progress and cancel.
    auto slow = services_->AddFault({{"host", "launcher"}, {"path", "/static/game/*"}, {"rate_bps", 64 << 10}});
    ASSERT_TRUE(slow) << slow.error().Message();
    ASSERT_NO_FATAL_FAILURE(Click(".install-orlith__button"));
    ASSERT_NO_FATAL_FAILURE(WaitForAction("installing"));
    // "Downloading patch 1/1 - 320.00 KB/1.12 MB - 64.00 KB/s": bytes, total and speed.
    ASSERT_NO_FATAL_FAILURE(
        WaitFor("/^Downloading patch 1\\/1 - [1-9][0-9.]* "
                "[KM]B\\/[0-9.]+ MB - [1-9][0-9.]* KB\\/s$/"
                ".test(document.querySelector('.progress__"
                "status')?.textContent.trim())"));
    std::string percent = TextOf(".progress__percent");
    EXPECT_NE(percent, "0%");
    EXPECT_NE(percent, "100%");
    ASSERT_NO_FATAL_FAILURE(Photograph("04-installing"));
    ASSERT_NO_FATAL_FAILURE(ClickButton(".progress__row", Text("common.cancel")));
    ASSERT_NO_FATAL_FAILURE(WaitForAction("install-available"));
    EXPECT_TRUE(InstalledBuild("release").is_null()) << "a cancelled install left a game behind";
    ASSERT_TRUE(services_->ClearFaults());

    // This time the link drops once at about 40 %: the window says it retries, and the
    // download picks up where it broke.
    // The patch's own GET: the signature goes first, and a HEAD asks only the size.
    auto cut = services_->AddFault({{"host", "launcher"},
                                    {"method", "GET"},
                                    {"path", "/static/game/release/linux-amd64/0-3.pwr"},
                                    {"truncate", 480000},
                                    {"times", 1}});
    ASSERT_TRUE(cut) << cut.error().Message();
    (void)NewRequests();
    ASSERT_NO_FATAL_FAILURE(Click(".install-orlith__button"));
    std::string retrying = Text("update_status.connection_lost_retrying");
    retrying.resize(retrying.find("{attempt}"));
    ASSERT_NO_FATAL_FAILURE(WaitFor(
        "(document.querySelector('.progress__status')?.textContent.trim() ?? '').startsWith(" + Js(retrying) + ")"));
    ASSERT_NO_FATAL_FAILURE(Photograph("04-retrying"));
    ASSERT_NO_FATAL_FAILURE(WaitForAction("ready", 60s));
    ASSERT_TRUE(services_->ClearFaults());
    json build = InstalledBuild("release");
    ASSERT_TRUE(build.is_object()) << "no game installed";
    EXPECT_EQ(build["build"], 3);
    auto requests = NewRequests();
    EXPECT_TRUE(Served(requests, "GET launcher.localhost /static/game/release/linux-amd64/0-3.pwr")) << Lines(requests);
    EXPECT_TRUE(std::ranges::count(requests, "GET launcher.localhost /static/game/release/linux-amd64/0-3.pwr 206") ==
                1)
        << "the rest was not asked for as a range\n"
        << Lines(requests);
  }

  // The carousel shows the services' feed.
  void ReadTheNews() {
    auto feed =
        services_->Client().Do(testsupport::MakeRequest(services_->Url("launcher", "/launcher-feed/dev/feed.json")));
    ASSERT_TRUE(feed) << feed.error().Message();
    json articles = json::parse(feed->body)["articles"];
    ASSERT_FALSE(articles.empty());
    ASSERT_NO_FATAL_FAILURE(
        WaitFor("document.querySelectorAll('.news__indicator').length === " + std::to_string(articles.size())));
    EXPECT_EQ(TextOf(".news__title"), articles[0]["title"].get<std::string>());
    EXPECT_EQ(TextOf(".news__description"), articles[0]["description"].get<std::string>());
    ASSERT_NO_FATAL_FAILURE(Photograph("05-news-and-play"));
  }

  // Play starts the installed demo game as the signed-in player.
  void Play(const std::string& authMode, const std::string& channel, int build) {
    std::error_code ec;
    fs::remove(ClientReport(), ec);
    ASSERT_NO_FATAL_FAILURE(Click(".play-orlith__button"));
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(ClientReport())) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the game did not start";
      std::this_thread::sleep_for(100ms);
    }
    // The game writes its report in one go; wait until the launcher has seen it end.
    ASSERT_NO_FATAL_FAILURE(WaitFor("!document.querySelector('.play-orlith__button').disabled", 30s));
    std::string report = Slurp(ClientReport());
    EXPECT_NE(report.find("Player: " + ProfileName("tester") + " ("), std::string::npos) << report;
    EXPECT_NE(report.find("Auth mode: " + authMode), std::string::npos) << report;
    EXPECT_NE(report.find("Build: " + std::to_string(build) + " ("), std::string::npos) << report;
    EXPECT_NE(report.find("channel " + channel + ")"), std::string::npos) << report;
  }

  // Settings: the beta patchline, then its installation.
  void SwitchToBeta() {
    ASSERT_NO_FATAL_FAILURE(OpenSettings());
    ASSERT_NO_FATAL_FAILURE(Click("[aria-labelledby='settings-patchline']"));
    ASSERT_NO_FATAL_FAILURE(
        WaitFor("[...document.querySelectorAll('.oldropdown__option')].some((o)"
                " => o.textContent.trim() === 'beta')"));
    ASSERT_NO_FATAL_FAILURE(Photograph("06-settings-patchline"));
    auto beta = wd_->WaitForElementFrom(
        "return [...document.querySelectorAll('.oldropdown__option')].find((o) "
        "=> o.textContent.trim() === 'beta')",
        5s);
    ASSERT_TRUE(beta) << beta.error().Message();
    ASSERT_TRUE(wd_->Click(*beta));
    ASSERT_NO_FATAL_FAILURE(
        WaitFor("document.querySelector(\"[aria-labelledby='settings-patchline'"
                "] .oldropdown__label\")?.textContent.trim() === 'beta'"));
    ASSERT_NO_FATAL_FAILURE(Click(".panel-view__close"));
    ASSERT_NO_FATAL_FAILURE(WaitForView("/launch-game"));
    ASSERT_NO_FATAL_FAILURE(WaitForAction("install-available"));
    EXPECT_TRUE(TextOf(".install-orlith__button").starts_with(Text("update_action.install") + " · "))
        << TextOf(".install-orlith__button");
    EXPECT_NE(TextOf(".install-orlith__version").find("2.1.0-beta"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(Click(".install-orlith__button"));
    ASSERT_NO_FATAL_FAILURE(WaitForAction("ready", 60s));
    json build = InstalledBuild("beta");
    ASSERT_TRUE(build.is_object()) << "no beta game installed";
    EXPECT_EQ(build["build"], 1);
  }

  // The services announce beta build 2; "Check for updates" finds it and it arrives as a patch.
  void UpdateThroughAPatch() {
    (void)NewRequests();
    ASSERT_TRUE(services_->Admin("POST", "/patchline", {{"channel", "beta"}, {"newest", nullptr}}));
    ASSERT_NO_FATAL_FAILURE(OpenSettings());
    ASSERT_NO_FATAL_FAILURE(ClickButton(".panel-view__footer", Text("settings.check_for_updates")));
    ASSERT_NO_FATAL_FAILURE(WaitForNotification(Text("settings.new_updates_available")));
    ASSERT_NO_FATAL_FAILURE(Click(".panel-view__close"));
    ASSERT_NO_FATAL_FAILURE(WaitForAction("install-available"));
    EXPECT_TRUE(TextOf(".install-orlith__button").starts_with(Text("update_action.update") + " · "))
        << TextOf(".install-orlith__button");
    EXPECT_NE(TextOf(".install-orlith__version").find("2.2.0-beta"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(Photograph("07-update"));
    ASSERT_NO_FATAL_FAILURE(Click(".install-orlith__button"));
    ASSERT_NO_FATAL_FAILURE(WaitForAction("ready", 60s));
    json build = InstalledBuild("beta");
    ASSERT_TRUE(build.is_object());
    EXPECT_EQ(build["build"], 2);
    auto requests = NewRequests();
    EXPECT_TRUE(Served(requests, "GET launcher.localhost /static/game/beta/linux-amd64/1-2.pwr")) << Lines(requests);
    EXPECT_FALSE(Served(requests, "GET launcher.localhost /static/game/beta/linux-amd64/0-2.pwr")) << Lines(requests);
  }

  // The installed versions view lists every build; validating one reports its files sound.
  void OpenInstalledVersions() {
    ASSERT_NO_FATAL_FAILURE(OpenSettings());
    ASSERT_NO_FATAL_FAILURE(ClickButton(".panel-view__footer", Text("settings.uninstall")));
    ASSERT_NO_FATAL_FAILURE(WaitForView("/uninstall"));
  }
  // The row of the channel's current build (not its last known good one).
  std::string BuildRow(const std::string& channel) {
    return "[...document.querySelectorAll('.uninstall__build')].find((b) => "
           "!b.querySelector('.uninstall__badge') && "
           "b.querySelector('.uninstall__channel').firstChild.textContent.trim("
           ") === " +
           Js(channel) + ")";
  }
  // Each listed build as "<channel> <version>", "(last known good)" added for such a build.
  std::vector<std::string> ListedBuilds() {
    auto rows = wd_->Execute(
        "return [...document.querySelectorAll('.uninstall__build')].map((b) => "
        "b.querySelector('.uninstall__channel').firstChild.textContent.trim() "
        "+ ' ' + "
        "b.querySelector('.uninstall__version').firstChild.textContent.trim() "
        "+ "
        "(b.querySelector('.uninstall__badge') ? ' (last known good)' : ''))");
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows ? rows->get<std::vector<std::string>>() : std::vector<std::string>{};
  }
  void ClickInBuildRow(const std::string& channel, const std::string& text) {
    auto el = wd_->WaitForElementFrom("return [...(" + BuildRow(channel) +
                                          "?.querySelectorAll('button') ?? [])]"
                                          ".find((b) => b.textContent.trim() === " +
                                          Js(text) + ")",
                                      10s);
    ASSERT_TRUE(el) << text << " of " << channel << ": " << el.error().Message();
    ASSERT_TRUE(wd_->Click(*el));
  }
  void ValidateTheGameFiles() {
    ASSERT_NO_FATAL_FAILURE(OpenInstalledVersions());
    // Listed with their sizes once measured.
    ASSERT_NO_FATAL_FAILURE(
        WaitFor("document.querySelectorAll('.uninstall__build').length > 0 && "
                "[...document.querySelectorAll('.uninstall__version')].every(("
                "v) => v.textContent.includes('·'))"));
    EXPECT_EQ(ListedBuilds(),
              (std::vector<std::string>{"beta 2.2.0-beta", "beta 2.1.0-beta (last known good)", "release 1.3.0"}));
    ASSERT_NO_FATAL_FAILURE(Photograph("08-installed-versions"));
    ASSERT_NO_FATAL_FAILURE(ClickInBuildRow("beta", Text("uninstall.validate")));
    ASSERT_NO_FATAL_FAILURE(WaitForView("/launch-game"));
    ASSERT_NO_FATAL_FAILURE(WaitForNotification(Text("uninstall.game_files_validation_success")));
    ASSERT_NO_FATAL_FAILURE(Photograph("09-validated"));
  }

  // A damaged file makes the validation fail; Repair from the validation-error view puts the
  // build's files back, and the next validation finds them sound.
  void RepairDamagedFiles() {
    const fs::path assets = storage_ / "install" / "beta" / "package" / "game" / "latest" / "Assets.zip";
    ASSERT_TRUE(fs::exists(assets)) << assets;
    {
      std::fstream f(assets, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(4096);
      f.put('\x5a');
    }
    ASSERT_NO_FATAL_FAILURE(OpenInstalledVersions());
    ASSERT_NO_FATAL_FAILURE(ClickInBuildRow("beta", Text("uninstall.validate")));
    ASSERT_NO_FATAL_FAILURE(WaitForView("/validation-error", 60s));
    EXPECT_NE(TextOf(".message-view__message").find("Assets.zip"), std::string::npos)
        << TextOf(".message-view__message");
    ASSERT_NO_FATAL_FAILURE(Photograph("09a-validation-error"));
    (void)NewRequests();
    ASSERT_NO_FATAL_FAILURE(Click(".validation-error__repair"));
    ASSERT_NO_FATAL_FAILURE(WaitForView("/launch-game"));
    ASSERT_NO_FATAL_FAILURE(WaitForNotification(Text("uninstall.game_files_repaired")));
    ASSERT_NO_FATAL_FAILURE(WaitForAction("ready", 60s));
    ASSERT_NO_FATAL_FAILURE(Photograph("09b-repaired"));
    auto requests = NewRequests();
    EXPECT_TRUE(Served(requests, "GET launcher.localhost /static/game/beta/linux-amd64/0-2.pwr")) << Lines(requests);

    ASSERT_NO_FATAL_FAILURE(OpenInstalledVersions());
    ASSERT_NO_FATAL_FAILURE(ClickInBuildRow("beta", Text("uninstall.validate")));
    ASSERT_NO_FATAL_FAILURE(WaitForView("/launch-game"));
    ASSERT_NO_FATAL_FAILURE(WaitForNotification(Text("uninstall.game_files_validation_success")));
    ASSERT_NO_FATAL_FAILURE(Photograph("09c-valid-again"));
  }

  // The text on the display's clipboard, as another program pasting it gets it.
  static std::string ClipboardText() {
    static const bool ready = gtk_init_check(nullptr, nullptr);
    if (!ready) return "";
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    std::string s = text ? text : "";
    g_free(text);
    return s;
  }

  // With the services unreachable, a restarted launcher finds itself offline within the grace
  // period of the saved session and still launches the installed game, which crashes this
  // time (killed by SIGSEGV).
  void PlayOffline() {
    auto down = services_->AddFault({{"path", "*"}, {"status", 503}});
    ASSERT_TRUE(down) << down.error().Message();
    ASSERT_NO_FATAL_FAILURE(Launch({{"ORLITH_CLIENT_EXIT_SIGNAL", "11"}}));
    ASSERT_NO_FATAL_FAILURE(WaitForView("/launch-game"));
    ASSERT_NO_FATAL_FAILURE(WaitFor("document.querySelector('.offline-footer') !== null"));
    EXPECT_NE(TextOf(".offline-footer").find(Text("offline.status")), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(WaitForAction("ready"));
    ASSERT_NO_FATAL_FAILURE(Photograph("10-offline"));
    (void)NewRequests();
    ASSERT_NO_FATAL_FAILURE(Play("offline", "beta", 2));
    auto requests = NewRequests();
    for (const auto& r : requests) EXPECT_EQ(r.find("/game-session/new"), std::string::npos) << r;
    ASSERT_TRUE(services_->ClearFaults());
  }

  // Back online, the next start remembers the crash: a quiet notice with the diagnostics, which
  // one click puts on the clipboard, masked.
  void NoticeTheCrash() {
    ASSERT_NO_FATAL_FAILURE(Launch());
    ASSERT_NO_FATAL_FAILURE(WaitForView("/launch-game"));
    ASSERT_NO_FATAL_FAILURE(WaitForAction("ready"));
    EXPECT_EQ(TextOf(".offline-footer"), "") << "still offline";
    ASSERT_NO_FATAL_FAILURE(WaitFor("document.querySelector('.game-crash-notice') !== null"));
    EXPECT_EQ(TextOf(".game-crash-notice__text"), Text("diagnostics.game_crashed_last_time"));
    ASSERT_NO_FATAL_FAILURE(Photograph("10a-crash-notice"));

    ASSERT_NO_FATAL_FAILURE(Click(".game-crash-notice [data-action='copy-diagnostics']"));
    ASSERT_NO_FATAL_FAILURE(WaitForNotification(Text("diagnostics.copied")));
    ASSERT_NO_FATAL_FAILURE(Photograph("10b-diagnostics-copied"));
    std::string copied = ClipboardText();
    EXPECT_TRUE(copied.starts_with("Orlith Launcher diagnostics")) << copied.substr(0, 200);
    for (const char* held : {"[launcher]", "installed: beta game", "ended by signal: 11 (SEGV)",
                             "fatal error, aborting", "[log: last 200 lines"}) {
      EXPECT_NE(copied.find(held), std::string::npos) << held;
    }
    EXPECT_NE(copied.find("msg=\"gathering diagnostics\""), std::string::npos) << "the log's end";
    EXPECT_EQ(copied.find(ProfileName("tester")), std::string::npos) << "the player's name";

    ASSERT_NO_FATAL_FAILURE(Click(".game-crash-notice__dismiss"));
    ASSERT_NO_FATAL_FAILURE(WaitFor("document.querySelector('.game-crash-notice') === null"));
  }

  void Uninstall() {
    ASSERT_NO_FATAL_FAILURE(OpenInstalledVersions());
    ASSERT_NO_FATAL_FAILURE(ClickInBuildRow("release", Text("uninstall.uninstall_version")));
    ASSERT_NO_FATAL_FAILURE(WaitForView("/launch-game"));
    ASSERT_NO_FATAL_FAILURE(WaitForNotification(Text("uninstall.game_uninstalled_successfully")));
    ASSERT_NO_FATAL_FAILURE(Photograph("11-uninstalled"));
    EXPECT_TRUE(InstalledBuild("release").is_null()) << "the release build is still there";
    EXPECT_TRUE(InstalledBuild("beta").is_object()) << "the beta build went too";
  }

  std::vector<fs::path> AccountFiles() {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(storage_))
      if (e.path().filename().string().starts_with("account")) found.push_back(e.path());
    return found;
  }
  // The error reports switch is the installation's: turned off, it stays off after sign-out.
  json LauncherSettings() { return json::parse(Slurp(storage_ / "launcher-settings.json"), nullptr, false); }
  void SignOut() {
    ASSERT_FALSE(AccountFiles().empty()) << "no saved session to sign out of";
    ASSERT_NO_FATAL_FAILURE(OpenSettings());
    ASSERT_NO_FATAL_FAILURE(
        WaitFor("document.querySelector('[aria-labelledby=settings-error-reports]')"
                "?.getAttribute('aria-checked') === 'true'"));
    ASSERT_NO_FATAL_FAILURE(Click("[aria-labelledby='settings-error-reports']"));
    ASSERT_NO_FATAL_FAILURE(
        WaitFor("document.querySelector('[aria-labelledby=settings-error-reports]')"
                "?.getAttribute('aria-checked') === 'false'"));
    ASSERT_NO_FATAL_FAILURE(Photograph("12-settings-reports-off"));
    EXPECT_EQ(LauncherSettings().value("send_error_reports", true), false);
    ASSERT_NO_FATAL_FAILURE(ClickButton(".panel-view__footer", Text("settings.logout")));
    ASSERT_NO_FATAL_FAILURE(WaitForView("/login"));
    ASSERT_NO_FATAL_FAILURE(WaitFor("!document.querySelector('.login-view__button').disabled"));
    ASSERT_NO_FATAL_FAILURE(Photograph("13-signed-out"));
    EXPECT_NE(Slurp(LogFile()).find("msg=\"user logout\""), std::string::npos);
    EXPECT_TRUE(AccountFiles().empty()) << AccountFiles()[0] << " outlived the sign-out";
    EXPECT_EQ(LauncherSettings().value("send_error_reports", true), false) << "the switch went with the account";
  }

  fs::path root_, data_, storage_;
  std::unique_ptr<DevServicesProcess> services_;
  std::unique_ptr<WebDriver> wd_;
  uint64_t seenRequests_ = 0;
};

TEST_F(Newcomer, WalksFromSignInToSignOut) {
  ASSERT_NO_FATAL_FAILURE(SignInThroughTheBrowser());
  ASSERT_NO_FATAL_FAILURE(AcceptTheEula());
  ASSERT_NO_FATAL_FAILURE(InstallCancelOnceThenInstall());
  ASSERT_NO_FATAL_FAILURE(ReadTheNews());
  ASSERT_NO_FATAL_FAILURE(Play("authenticated", "release", 3));
  ASSERT_NO_FATAL_FAILURE(SwitchToBeta());
  ASSERT_NO_FATAL_FAILURE(UpdateThroughAPatch());
  ASSERT_NO_FATAL_FAILURE(ValidateTheGameFiles());
  ASSERT_NO_FATAL_FAILURE(RepairDamagedFiles());
  ASSERT_NO_FATAL_FAILURE(PlayOffline());
  ASSERT_NO_FATAL_FAILURE(NoticeTheCrash());
  ASSERT_NO_FATAL_FAILURE(Uninstall());
  ASSERT_NO_FATAL_FAILURE(SignOut());
}

}  // namespace
