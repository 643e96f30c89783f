/*
 * Drives a GUI program through a WebKitWebDriver child process. Start spawns the driver, polls
 * /status until it reports ready and then opens a session; the page helpers go through Command,
 * which adds the session path, and on to Request, which does the HTTP exchange and unwraps the
 * reply's "value". The waiting helpers are polling loops over the single-shot ones. The destructor
 * closes the session first, then what the driver started, then the driver itself. The PNG
 * functions at the end decode screenshots and count their colours.
 */
#include "support/webdriver.h"

#include <arpa/inet.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

extern char** environ;

namespace testsupport {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The key under which WebDriver returns an element reference.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// A port that was free a moment ago; the driver is started on it right away.
errors::Result<int> FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return errors::Fail(errors::New(std::string("socket: ") + std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // sin_port is still zero, so bind lets the kernel choose a port and getsockname reads back which
  // one. If either call fails, port stays 0 and becomes an error once the socket is closed.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  if (port == 0) return errors::Fail(errors::New("no free port"));
  return port;
}

// A true result also reaps the child. waitpid gives 0 while the child runs and -1 for a process
// that is not ours, so both count as not exited.
bool Exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

// Sends SIGTERM, then SIGKILL after `grace`; reaps `pid` when it is our child.
void End(pid_t pid, bool child, std::chrono::milliseconds grace) {
  kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    // Only a parent can wait for a process, so for others signal 0 is used: it delivers nothing
    // and fails once the pid is gone.
    if (child ? Exited(pid) : kill(pid, 0) != 0) return;
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  // SIGKILL cannot be ignored, so this blocking wait ends soon and leaves no zombie.
  if (child) waitpid(pid, nullptr, 0);
}

errors::Result<pid_t> SpawnDriver(int port, const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    std::string_view kv(*e);
    // Inherited variables that `extra` also names are dropped, so no name appears twice. For
    // "LANG=C" the key compared is "LANG".
    if (!extra.contains(std::string(kv.substr(0, kv.find('='))))) env.emplace_back(kv);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  // These pointers refer to the buffers of the strings in `env`, so `env` must be complete before
  // this loop and outlive the spawn call.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string prog = "WebKitWebDriver", portArg = "--port=" + std::to_string(port);
  std::vector<char*> argv{prog.data(), portArg.data(), nullptr};
  pid_t pid = -1;
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc).
  if (int rc = posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv.data(), envp.data()); rc != 0) {
    return errors::Fail(errors::New("starting WebKitWebDriver: " + std::string(std::strerror(rc))));
  }
  return pid;
}

}  // namespace

errors::Result<std::unique_ptr<WebDriver>> WebDriver::Start(Options opts) {
  // The destructor does nothing while driver_ is negative, so early returns are harmless until a
  // driver is ready. After that, a failed session request ends the driver through the same
  // destructor.
  std::unique_ptr<WebDriver> wd(new WebDriver);
  wd->timeout_ = opts.timeout;
  // Another process may take the port between the probe and the driver's bind: try again.
  for (int attempt = 0; attempt < 3 && wd->driver_ < 0; attempt++) {
    ASSIGN_OR_RETURN(int port, FreePort());
    ASSIGN_OR_RETURN(pid_t pid, SpawnDriver(port, opts.env));
    wd->port_ = port;
    wd->http_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    wd->http_->set_connection_timeout(1s);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
      // A driver that has already exited, for example because its port was taken, need not be
      // polled for the full ten seconds.
      if (Exited(pid)) break;
      auto status = wd->Request("GET", "/status", nullptr, 2s);
      // A failed request, such as a refused connection before the driver listens, just counts as
      // not ready.
      ready = status && status->value("ready", false);
      if (!ready) std::this_thread::sleep_for(50ms);
    }
    if (ready) {
      // Setting driver_ ends the retry loop and makes the destructor responsible for the process.
      wd->driver_ = pid;
    } else {
      End(pid, true, 1s);
    }
  }
  if (wd->driver_ < 0) return errors::Fail(errors::New("WebKitWebDriver did not come up"));

  json caps = {{"capabilities",
                {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", opts.binary}, {"args", opts.args}}}}}}}};
  auto session = wd->Request("POST", "/session", &caps, opts.timeout);
  if (!session) return errors::Fail(errors::Wrap("new session", session.error()));
  if (!session->contains("sessionId")) return errors::Fail(errors::New("new session: no id in " + session->dump()));
  wd->session_ = (*session)["sessionId"];
  return wd;
}

WebDriver::~WebDriver() {
  if (driver_ < 0) return;
  if (!session_.empty()) (void)Request("DELETE", "/session/" + session_, nullptr, 10s);
  // Deleting the session closes the window; whatever still runs is ended here.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!Programs().empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  // Programs finds processes by their parent id, so this must come before the driver ends: orphans
  // get another parent and would no longer be found.
  for (pid_t pid : Programs()) End(pid, false, 3s);
  End(driver_, true, 3s);
}

errors::Result<json> WebDriver::Request(const std::string& method, const std::string& path, const json* body,
                                        std::chrono::milliseconds timeout) {
  // The cast drops fractions of a second, so one is added to keep short timeouts from becoming
  // zero: 300ms gives 1s, 1500ms gives 2s and 2s gives 3s.
  http_->set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(timeout).count() + 1, 0);
  http_->set_write_timeout(5, 0);
  // Any method other than GET and DELETE is sent as POST. Only POST uses `body`, and a null one
  // becomes an empty JSON object.
  httplib::Result res = method == "GET"      ? http_->Get(path)
                        : method == "DELETE" ? http_->Delete(path)
                                             : http_->Post(path, body ? body->dump() : "{}", "application/json");
  if (!res) return errors::Fail(errors::New(method + " " + path + ": " + httplib::to_string(res.error())));
  // With exceptions turned off, malformed JSON yields a discarded value, which the next check
  // reports together with the HTTP status and raw body.
  json reply = json::parse(res->body, nullptr, false);
  if (reply.is_discarded() || !reply.is_object() || !reply.contains("value")) {
    return errors::Fail(errors::New(method + " " + path + ": HTTP " + std::to_string(res->status) + ": " + res->body));
  }
  json value = reply["value"];
  if (res->status != 200) {
    std::string text =
        value.is_object() ? value.value("error", "error") + ": " + value.value("message", "") : value.dump();
    return errors::Fail(errors::New(text));
  }
  return value;
}

errors::Result<json> WebDriver::Command(const std::string& method, const std::string& path, const json& body) {
  return Request(method, "/session/" + session_ + path, &body, timeout_);
}

errors::Result<json> WebDriver::Execute(const std::string& script, json args) {
  return Command("POST", "/execute/sync", {{"script", script}, {"args", std::move(args)}});
}

errors::Result<json> WebDriver::WaitFor(const std::string& script, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string last = "timed out";
  for (;;) {
    auto v = Execute(script);
    // Null, false, 0 and the empty string keep the loop going; an empty array or object ends it,
    // as both are truthy in JavaScript.
    if (v && !v->is_null() && *v != false && *v != 0 && *v != "") return v;
    // A script error does not stop the polling, since the page may still be loading. The latest
    // error is kept for the final message, even if later runs merely return a falsy value.
    if (!v) last = "timed out; last error: " + v.error().Message();
    // The deadline is checked after the script ran, so it runs at least once even with a zero
    // timeout, and a slow last run can exceed the limit.
    if (std::chrono::steady_clock::now() >= deadline) return errors::Fail(errors::New(last));
    std::this_thread::sleep_for(100ms);
  }
}

errors::Result<std::string> WebDriver::Find(const std::string& css) {
  ASSIGN_OR_RETURN(json v, Command("POST", "/element", {{"using", "css selector"}, {"value", css}}));
  if (!v.is_object() || !v.contains(kElementKey)) return errors::Fail(errors::New("no element reference: " + v.dump()));
  return v[kElementKey].get<std::string>();
}

errors::Result<std::string> WebDriver::WaitForElement(const std::string& css, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto el = Find(css);
    // On timeout the caller gets the error of the last Find, not a separate timeout message.
    if (el || std::chrono::steady_clock::now() >= deadline) return el;
    std::this_thread::sleep_for(100ms);
  }
}

errors::Result<std::string> WebDriver::WaitForElementFrom(const std::string& script,
                                                          std::chrono::milliseconds timeout) {
  ASSIGN_OR_RETURN(json v, WaitFor(script, timeout));
  // A truthy value that is not an element fails at once; polling does not resume for it.
  if (!v.is_object() || !v.contains(kElementKey)) return errors::Fail(errors::New("not an element: " + v.dump()));
  return v[kElementKey].get<std::string>();
}

errors::Result<std::string> WebDriver::Text(const std::string& element) {
  ASSIGN_OR_RETURN(json v, Command("GET", "/element/" + element + "/text"));
  if (!v.is_string()) return errors::Fail(errors::New("element text is not a string: " + v.dump()));
  return v.get<std::string>();
}

errors::Result<json> WebDriver::Property(const std::string& element, const std::string& name) {
  return Command("GET", "/element/" + element + "/property/" + name);
}

errors::Result<void> WebDriver::Click(const std::string& element) {
  TRY(Command("POST", "/element/" + element + "/click"));
  return {};
}

errors::Result<void> WebDriver::Keys(const std::vector<std::string>& keys) {
  // Starting from an explicit array makes an empty `keys` serialise as [] instead of null. Two
  // keys give four actions: down, up, down, up.
  json actions = json::array();
  for (const auto& k : keys) {
    actions.push_back({{"type", "keyDown"}, {"value", k}});
    actions.push_back({{"type", "keyUp"}, {"value", k}});
  }
  json body = {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}})}};
  TRY(Command("POST", "/actions", body));
  return {};
}

errors::Result<std::string> WebDriver::Screenshot() {
  ASSIGN_OR_RETURN(json v, Command("GET", "/screenshot"));
  if (!v.is_string()) return errors::Fail(errors::New("screenshot is not a string"));
  gsize len = 0;
  guchar* raw = g_base64_decode(v.get<std::string>().c_str(), &len);
  // The length is passed because PNG data contains zero bytes. The string copies the bytes, so the
  // GLib buffer can be freed right after.
  std::string png(reinterpret_cast<const char*>(raw), len);
  g_free(raw);
  return png;
}

std::vector<pid_t> WebDriver::Programs() const {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may vanish after it was listed; its stat then reads as empty, has no parenthesis
    // and is skipped.
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...: the command name may hold spaces and parentheses.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    // In "812 (my (app)) S 640" the text after the last parenthesis gives state S and parent 640.
    // Only direct children of the driver match, and zombies are left out because they have already
    // ended.
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == driver_ && state != 'Z') {
      pids.push_back(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return pids;
}

errors::Result<PngSummary> SummarizePng(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  GError* err = nullptr;
  if (!gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &err) ||
      !gdk_pixbuf_loader_close(loader, &err)) {
    std::string text = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    g_object_unref(loader);
    return errors::Fail(errors::New("decoding png: " + text));
  }
  // The loader owns the pixbuf, so its pixels must be read before the unref below.
  GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader);
  PngSummary s{gdk_pixbuf_get_width(pix), gdk_pixbuf_get_height(pix), 0};
  const int channels = gdk_pixbuf_get_n_channels(pix), stride = gdk_pixbuf_get_rowstride(pix);
  const guchar* pixels = gdk_pixbuf_get_pixels(pix);
  std::set<uint32_t> colours;
  for (int y = 0; y < s.height; y++) {
    for (int x = 0; x < s.width; x++) {
      // Rows may be padded, so the row offset uses the stride and not width times channels. With 3
      // channels and a stride of 12, pixel x=2, y=1 starts at byte 12 + 6 = 18.
      const guchar* p = pixels + static_cast<ptrdiff_t>(y) * stride + x * channels;
      // Packs the channels into one number, so 255, 128, 0 becomes 0xFF8000. Alpha is ignored.
      colours.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
    }
  }
  s.colours = colours.size();
  g_object_unref(loader);
  return s;
}

errors::Result<PngSummary> KeepScreenshot(WebDriver& wd, const std::string& dir, const std::string& name) {
  ASSIGN_OR_RETURN(std::string png, wd.Screenshot());
  std::error_code ec;
  // The error code is not checked: without the directory, opening the file fails and the flush
  // below reports it.
  std::filesystem::create_directories(dir, ec);
  std::ofstream out(std::filesystem::path(dir) / (name + ".png"), std::ios::binary);
  out << png;
  // Flushing here brings out write errors that the stream's destructor would swallow.
  if (!out.flush()) return errors::Fail(errors::New("writing " + name + ".png into " + dir + " failed"));
  return SummarizePng(png);
}

}  // namespace testsupport
