/*
 * Checks the parts of the shell that need no window: which asset answers a path, which links may
 * go to the system browser, the single-instance lock and its bus name, and the binding of C++
 * methods to page commands. Most tests are tables of inputs and expected results. The binding
 * tests call a small object through the JSON interface and use its call counter to tell a refused
 * call from one that ran. The last test starts the shell itself, but only to see it refuse.
 */
#include "app/shell/shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "app/shell/bind.h"
#include "support/env.h"

namespace {

using nlohmann::json;

// An unknown route such as /launch-game gets the index page, so the page can do its own routing. A
// missing asset such as /assets/missing.js must get nothing, or the browser would receive HTML
// where it expects a script.
TEST(Resolve, ServesFilesAndFallsBackToIndexForRoutes) {
  static const unsigned char index[] = "<html>";
  static const unsigned char js[] = "x";
  // The sizes leave out the terminating zero of the string literals, which is not part of the
  // content.
  const shell::Asset assets[] = {
      {"/index.html", "text/html", {index, sizeof index - 1}},
      {"/assets/app.js", "text/javascript", {js, 1}},
  };
  struct Case {
    std::string path;
    const char* want;  // the path of the asset served, or null for none
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/", "/index.html"},
           {"", "/index.html"},
           {"/index.html", "/index.html"},
           {"/assets/app.js", "/assets/app.js"},
           {"/launch-game", "/index.html"},
           {"/error", "/index.html"},
           {"/assets/missing.js", nullptr},
       }) {
    const shell::Asset* a = shell::Resolve(assets, c.path);
    if (!c.want) {
      EXPECT_EQ(a, nullptr) << c.path;
    } else {
      ASSERT_NE(a, nullptr) << c.path;
      EXPECT_EQ(a->path, c.want) << c.path;
    }
  }
  // With no assets there is no index to fall back to either, so the result is null.
  EXPECT_EQ(shell::Resolve({}, "/x"), nullptr);
}

TEST(IsOpenableURL, OnlyPlainWebAndMailLinksAndThoseAsReSerialised) {
  struct Case {
    std::string url;
    std::string want;  // the URL handed to the browser; empty when refused
  };
  // The sign-in link must come through byte for byte. Its redirect_uri carries escapes such as %3A
  // and %2F; decoding them or escaping them again would change the request.
  const std::string signIn =
      "https://oauth.accounts.localhost:18443/oauth2/auth?access_type=offline&client_id=orlith-launcher"
      "&redirect_uri=https%3A%2F%2Faccounts.localhost%3A18443%2Fconsent%2Fclient&scope=openid+offline+auth%3Alauncher"
      "&state=eyJzdGF0ZSI6IkFCQyIsInBvcnQiOiI0MjQyNCJ9";
  for (const Case& c : std::initializer_list<Case>{
           // Accepted, and how they leave.
           {"https://orlith.norvane.com/news", "https://orlith.norvane.com/news"},
           {"http://127.0.0.1:8080/x?a=1&b=(2)#top", "http://127.0.0.1:8080/x?a=1&b=(2)#top"},
           {"HTTPS://EXAMPLE.COM", "https://example.com"},
           {"https://[::1]:8443/", "https://[::1]:8443/"},
           {"https://example.com/caf\xc3\xa9/{x}|^", "https://example.com/caf%C3%A9/%7Bx%7D%7C%5E"},
           {signIn, signIn},
           {"mailto:support@norvane.com", "mailto:support@norvane.com"},
           {"mailto:a@b.c,d.e+f@g.h?Subject=Bug%20report&body=Hello%0Athere",
            "mailto:a@b.c,d.e+f@g.h?subject=Bug%20report&body=Hello%0Athere"},
           // Refused: what a link from a page or a server could make of the system browser.
           {"mailto:a@b.c?attach=/home/user/.ssh/id_ed25519", ""},
           {"https://example.com/ --new-window file:///etc/passwd", ""},
           {"http://x\"$(id)\"", ""},
           {"mailto:a@b.c?cc=boss@b.c", ""},
           {"mailto:a@b.c?subject=a&subject=b", ""},
           {"mailto:a@b.c?body=a=b", ""},
           {"mailto:?subject=x", ""},
           {"mailto:nobody", ""},
           {"https://user:pw@evil.example/", ""},
           {"https://evil.example\\@good.example/", ""},
           {"https://x/it's", ""},
           {"https://x/`id`", ""},
           {"https://x/%zz", ""},
           {"https://x/%4", ""},
           {"https://x:0/", ""},
           {"https://x:99999/", ""},
           {"https://-x.com/", ""},
           {"https://x\tb/", ""},
           {"https://x/\x7f", ""},
           {"https://x/a\nb", ""},
           {"", ""},
           {"file:///etc/passwd", ""},
           {"javascript:alert(1)", ""},
           {"/usr/bin/xterm", ""},
           {"--help", ""},
           {"-e https://x", ""},
           {"https:", ""},
           {"http:/x", ""},
           {"https://", ""},
           {"mailto:", ""},
           {"smb://host/share", ""},
       }) {
    auto got = shell::OpenableURL(c.url);
    EXPECT_EQ(got.value_or(""), c.want) << c.url;
    // Both functions must agree on every row, so that a link reported as openable also yields a
    // URL to open.
    EXPECT_EQ(shell::IsOpenableURL(c.url), !c.want.empty()) << c.url;
  }
}

// A part of a bus name may not begin with a digit, as a UUID often does, hence the i in front; the
// dashes are dropped. Here 6f1e2d3c-9a4b-... becomes i6f1e2d3c9a4b...
TEST(LockName, IsAValidBusNameFromTheUuid) {
  EXPECT_EQ(shell::LockName("com.norvane.OrlithLauncher", "6f1e2d3c-9a4b-4c5d-8e7f-0a1b2c3d4e5f"),
            "com.norvane.OrlithLauncher.i6f1e2d3c9a4b4c5d8e7f0a1b2c3d4e5f");
}

// The target of the bindings, with one method for each kind of result or argument that needs its
// own conversion. Only Maybe and Touch raise calls.
struct Obj {
  int calls = 0;
  std::string Concat(std::string a, int b) { return a + std::to_string(b); }
  errors::Result<void> Maybe(bool fail) {
    // Counted before the failure, so a call that ran and failed differs from one refused for its
    // arguments.
    calls++;
    if (fail) return errors::Fail(errors::Wrap("unable to do it", errors::New("disk full")));
    return {};
  }
  errors::Result<std::vector<int>> List() { return std::vector<int>{1, 2}; }
  std::optional<std::string> Absent() { return std::nullopt; }
  std::shared_ptr<json> Pointer(bool give) { return give ? std::make_shared<json>(json{{"k", 1}}) : nullptr; }
  void Touch() { calls++; }
  std::string Opt(std::optional<std::string> s) { return s ? "[" + *s + "]" : "null"; }
  int Const() const { return 7; }
};

TEST(LockFile, OneHolderAtATimeAndAnUnusableDirectoryIsAnError) {
  testsupport::TempDir tmp("shell-lock");
  const std::string& dir = tmp.Path();
  std::string path = dir + "/launcher.lock";
  auto first = shell::LockFile(path);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(*first);
  // Another open of the file stands for another launcher: flock locks belong to the open file.
  auto second = shell::LockFile(path);
  // A lock held elsewhere is not an error: the result succeeds and its value is false. An error
  // means the file could not be opened at all, as with the missing directory below.
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_FALSE(*second);

  // The lock must not reach the programs the launcher starts.
  int held = -1;
  // Each entry of /proc/self/fd links to the open file, so the one that equals the lock's path
  // gives the descriptor's number. The comparison needs a path without symbolic links, since /proc
  // shows the resolved one.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    if (std::filesystem::read_symlink(e.path()).string() == path) held = std::stoi(e.path().filename().string());
  }
  ASSERT_GE(held, 0);
  EXPECT_NE(::fcntl(held, F_GETFD) & FD_CLOEXEC, 0);

  auto missing = shell::LockFile(dir + "/no/such/dir/launcher.lock");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("no such file or directory"), std::string::npos)
      << missing.error().Message();
}

// Arguments arrive as a JSON array and are converted to the method's parameter types; the result
// comes back as optional JSON, or as an error with its full text.
TEST(Bind, DecodesArgumentsAndEncodesResults) {
  Obj o;
  shell::Bindings b;
  shell::Bind(b, "Concat", &o, &Obj::Concat);
  shell::Bind(b, "Maybe", &o, &Obj::Maybe);
  shell::Bind(b, "List", &o, &Obj::List);
  shell::Bind(b, "Absent", &o, &Obj::Absent);
  shell::Bind(b, "Pointer", &o, &Obj::Pointer);
  shell::Bind(b, "Touch", &o, &Obj::Touch);
  shell::Bind(b, "Opt", &o, &Obj::Opt);
  // Bound through a const pointer, so const objects and const methods must be accepted too.
  shell::Bind(b, "Const", static_cast<const Obj*>(&o), &Obj::Const);

  auto call = [&](const std::string& name, json args) { return b.at(name)(args); };
  EXPECT_EQ(call("Concat", {"a", 5}).value(), json("a5"));
  EXPECT_EQ(call("List", json::array()).value(), json({1, 2}));
  EXPECT_EQ(call("Absent", json::array()).value(), json(nullptr));
  EXPECT_EQ(call("Pointer", {true}).value(), json({{"k", 1}}));
  EXPECT_EQ(call("Pointer", {false}).value(), json(nullptr));
  // A JSON null becomes an empty optional, for which Opt returns the text null. The expected value
  // is therefore a string, not a JSON null.
  EXPECT_EQ(call("Opt", {nullptr}).value(), json("null"));
  EXPECT_EQ(call("Opt", {"x"}).value(), json("[x]"));
  EXPECT_EQ(call("Const", json::array()).value(), json(7));

  // Operations without a result resolve with no value at all, not null.
  EXPECT_EQ(call("Touch", json::array()).value(), std::nullopt);
  EXPECT_EQ(call("Maybe", {false}).value(), std::nullopt);
  auto failed = call("Maybe", {true});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "unable to do it: disk full");
  // Touch once and Maybe twice, the failing call included.
  EXPECT_EQ(o.calls, 3);
}

// For Maybe, which takes one bool: no argument, one too many, a string, a value that is not an
// array, and a null. Concat then gets a wrong type in its second place and in its first.
TEST(Bind, RejectsWrongArgumentsWithoutCalling) {
  Obj o;
  shell::Bindings b;
  shell::Bind(b, "Maybe", &o, &Obj::Maybe);
  shell::Bind(b, "Concat", &o, &Obj::Concat);
  for (const json& args : {json::array(), json({false, 1}), json({"yes"}), json(nullptr), json::array({nullptr})}) {
    auto r = b.at("Maybe")(args);
    EXPECT_FALSE(r) << args;
  }
  EXPECT_FALSE(b.at("Concat")({"a", "b"}));
  EXPECT_FALSE(b.at("Concat")({1, 2}));
  EXPECT_EQ(o.calls, 0);
}

// The names go into the script as a JSON array, so a quote inside a name must be escaped or it
// would end the string early. The placeholder must be gone afterwards. The handlers are null
// because building the script must not call them.
TEST(RuntimeScript, DefinesOneFunctionPerCommand) {
  shell::Bindings b;
  b["GetChannel"] = nullptr;
  b["Say\"Quote"] = nullptr;
  std::string js = shell::RuntimeScript(b);
  EXPECT_NE(js.find(R"(["GetChannel","Say\"Quote"])"), std::string::npos);
  EXPECT_EQ(js.find("__COMMANDS__"), std::string::npos);
}

// Refused before anything is shown: no display is needed to find out.
TEST(Run, RefusesAutomationUnlessTheBuildIsDev) {
  // An empty build type counts as not dev, so a build that sets none is refused as well.
  for (const char* buildType : {"production", "test", ""}) {
    shell::Options o;
    o.buildType = buildType;
    o.automation = true;
    auto res = shell::Run(std::move(o));
    ASSERT_FALSE(res) << buildType;
    EXPECT_TRUE(errors::Is(res.error(), shell::ErrAutomationRefused())) << buildType << ": " << res.error().Message();
  }
}

}  // namespace
