/*
 * Spawns the services program with its standard output on a pipe and reads the two ports and the
 * CA path from the first line it prints. The rest builds on these: service URLs and clients use
 * port_ and ca_, admin commands use adminPort_. Fault commands go through Admin, which turns
 * anything but a 200 with valid JSON into an error. BrowserSignIn posts two forms and carries a
 * hidden challenge from page to page. The data directory holds the child's log and its accounts
 * file, so the destructor stops the child before removing it.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

// posix_spawn takes the environment as an argument; passing this one gives the child the test's
// own variables.
extern char** environ;

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so callers see no difference between
// missing and empty.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Finds a form field by pattern, not by parsing: the value attribute must follow name directly,
// both in double quotes. The name goes into the pattern unescaped, so it must not hold regex
// characters. A missing field gives an empty string.
std::string FormValue(const std::string& html, const std::string& name) {
  std::smatch m;
  std::regex re("name=\"" + name + "\" value=\"([^\"]*)\"");
  return std::regex_search(html, m, re) ? m[1].str() : "";
}

std::string UrlOrigin(const std::string& url) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme + 3);
  return url.substr(0, slash);
}

}  // namespace

http::Request MakeRequest(std::string url, std::string method, std::string body) {
  http::Request r;
  r.url = std::move(url);
  r.method = std::move(method);
  r.body = std::move(body);
  return r;
}

std::string TestContentDir() { return ORLITH_DEVSERVICES_TEST_CONTENT; }

errors::Result<std::unique_ptr<DevServicesProcess>> DevServicesProcess::Start(DevServicesOptions opts) {
  // The constructor is private, which rules out make_unique. From here on an early return destroys
  // p, and that stops a started child and removes a temporary directory.
  auto p = std::unique_ptr<DevServicesProcess>(new DevServicesProcess());
  if (opts.dataDir.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "devservices-XXXXXX").string();
    // mkdtemp creates the directory and writes the final name over the X characters, so it needs
    // the string's own writable buffer.
    if (!mkdtemp(tmpl.data())) return errors::Fail(errors::New("cannot create a temporary data directory"));
    opts.dataDir = tmpl;
    // Set for the temporary directory alone; one passed in by the caller stays after the run.
    p->ownsDataDir_ = true;
  }
  p->dataDir_ = opts.dataDir;
  fs::create_directories(opts.dataDir);

  std::vector<std::string> args = {
      ORLITH_DEVSERVICES_EXE, "--port", std::to_string(opts.port), "--admin-port", "0", "--data", opts.dataDir};
  if (!opts.contentDir.empty()) {
    args.push_back("--content");
    args.push_back(opts.contentDir);
  }
  for (const auto& a : opts.extraArgs) args.push_back(a);
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not grow or change between here and
  // the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both pipe ends out of the child. The copy that dup2 places on descriptor 1
  // does not inherit the flag, so standard output stays open.
  if (pipe2(out, O_CLOEXEC) != 0) return errors::Fail(errors::New("pipe failed"));
  std::string logPath = opts.dataDir + "/devservices.log";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // Opened for appending, so a second start on the same data directory adds to the earlier log.
  posix_spawn_file_actions_addopen(&fa, 2, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below. It
  // takes argv[0] as a path and does not search PATH.
  int rc = posix_spawn(&p->pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's write end closed, a child that exits early causes an end of file in the loop
  // below instead of a wait for the full deadline.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    // Keeps Stop, which the destructor calls, from signalling a process that was not started.
    p->pid_ = -1;
    return errors::Fail(errors::New(std::string("cannot start orlith-devservices: ") + strerror(rc)));
  }

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The line may arrive in several pieces. The deadline covers the whole wait, so each poll gets
  // only the time that is left.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  std::smatch m;
  // The closing newline is part of the pattern, so a path cut short by the deadline is not taken
  // for a complete one. The CA path must not contain white space.
  static const std::regex kReady(R"(^ready port=(\d+) admin=(\d+) ca=(\S+)\n)");
  // The message takes in the child's log while p still exists; after the return a temporary data
  // directory is gone.
  if (!std::regex_search(line, m, kReady))
    return errors::Fail(errors::New("orlith-devservices did not get ready: " + p->Log()));
  p->port_ = std::stoi(m[1]);
  p->adminPort_ = std::stoi(m[2]);
  p->ca_ = m[3];
  return p;
}

DevServicesProcess::~DevServicesProcess() {
  Stop();
  if (ownsDataDir_) {
    std::error_code ec;
    // The error_code form does not throw on a file system error, which matters in a destructor.
    fs::remove_all(dataDir_, ec);
  }
}

int DevServicesProcess::Stop() {
  if (pid_ <= 0) return exitStatus_;
  kill(pid_, SIGTERM);
  int status = 0;
  // 100 rounds of 50 ms give the child about five seconds to end by itself.
  for (int i = 0; i < 100; ++i) {
    // With WNOHANG waitpid returns 0 while the child runs and its pid once it has been reaped.
    // Setting pid_ to -1 then makes a later Stop return the stored status.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return exitStatus_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid_, SIGKILL);
  // Waits without a limit, since SIGKILL cannot be caught, and reaps the child so that no zombie
  // is left.
  waitpid(pid_, &status, 0);
  pid_ = -1;
  exitStatus_ = -1;
  return exitStatus_;
}

std::string DevServicesProcess::Url(std::string_view label, std::string_view path) const {
  return "https://" + std::string(label) + "." + Domain() + std::string(path);
}

http::Client DevServicesProcess::Client() const {
  http::Client c;
  c.caBundle = ca_;
  // Tests read the Location header of a 302 themselves, and BrowserSignIn relies on seeing the
  // final redirect unfollowed.
  c.followRedirects = false;
  c.timeout = std::chrono::seconds(30);
  return c;
}

errors::Result<nlohmann::json> DevServicesProcess::Admin(const std::string& method, const std::string& path,
                                                         const nlohmann::json& body) {
  http::Request req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(adminPort_) + path;
  // A DELETE without a body argument still sends the default empty object; a GET sends none.
  if (method != "GET") {
    req.body = body.dump();
    req.headers.Set("Content-Type", "application/json");
  }
  http::Client c;
  c.timeout = std::chrono::seconds(10);
  auto res = c.Do(std::move(req));
  if (!res) return errors::Fail(res.error());
  auto j = nlohmann::json::parse(res->body, nullptr, false);
  if (res->statusCode != 200 || j.is_discarded())
    return errors::Fail(errors::New("admin " + path + ": " + std::to_string(res->statusCode) + " " + res->body));
  return j;
}

errors::Result<uint64_t> DevServicesProcess::AddFault(const nlohmann::json& fault) {
  auto r = Admin("POST", "/faults", fault);
  if (!r) return errors::Fail(r.error());
  return (*r)["id"].get<uint64_t>();
}

errors::Result<void> DevServicesProcess::ClearFaults() {
  auto r = Admin("DELETE", "/faults");
  if (!r) return errors::Fail(r.error());
  return {};
}

// Gives an empty string when the file is missing, is not JSON or has no such user, so a mistyped
// name shows up as a failed sign-in.
std::string DevServicesProcess::Password(const std::string& username) const {
  auto j = nlohmann::json::parse(ReadAll(dataDir_ + "/accounts.json"), nullptr, false);
  if (j.is_discarded()) return "";
  for (const auto& a : j["accounts"])
    if (a["username"] == username) return a["password"];
  return "";
}

errors::Result<std::string> DevServicesProcess::BrowserSignIn(const std::string& authUrl, const std::string& username,
                                                              const std::string& password, bool allow) const {
  auto client = Client();
  auto page = client.Do(testsupport::MakeRequest(authUrl, "GET"));
  if (!page) return errors::Fail(page.error());
  if (page->statusCode != 200)
    return errors::Fail(errors::New("sign-in page: status " + std::to_string(page->statusCode)));
  std::string origin = UrlOrigin(authUrl);
  auto post = [&](const std::string& path, const std::string& form) {
    http::Request req(testsupport::MakeRequest(origin + path, "POST", form));
    req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    return client.Do(std::move(req));
  };
  // Percent-encodes form values. The unsigned loop variable keeps bytes above 127 valid for
  // isalnum, and buf holds the percent sign, two hex digits and the terminator.
  auto enc = [](const std::string& s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
      if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      }
    }
    return out;
  };
  auto login = post("/oauth2/auth/login", "challenge=" + enc(FormValue(page->body, "challenge")) +
                                              "&username=" + enc(username) + "&password=" + enc(password));
  if (!login) return errors::Fail(login.error());
  // A wrong password ends here, with the status in the message for the caller to look at.
  if (login->statusCode != 200)
    return errors::Fail(errors::New("sign-in: status " + std::to_string(login->statusCode)));
  // The answer to the login is the consent page, which has a challenge of its own; the one from
  // the first page is not used again.
  auto consent = post("/oauth2/auth/consent", "challenge=" + enc(FormValue(login->body, "challenge")) +
                                                  "&decision=" + (allow ? "allow" : "deny"));
  if (!consent) return errors::Fail(consent.error());
  auto location = consent->headers.Get("Location");
  // Allowing and denying both end in a 302. After a denial the returned address carries an error
  // instead of a code, so a value here does not by itself mean consent.
  if (consent->statusCode != 302 || !location)
    return errors::Fail(errors::New("consent: status " + std::to_string(consent->statusCode)));
  return *location;
}

std::string DevServicesProcess::Log() const { return ReadAll(dataDir_ + "/devservices.log"); }

}  // namespace testsupport
