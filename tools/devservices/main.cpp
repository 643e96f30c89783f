// orlith-devservices: the publisher's services on 127.0.0.1 for tests and the demo.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/logging/log.h"
#include "generate.h"
#include "services.h"

namespace {

// One text serves both --help, on standard output with status 0, and Usage, on standard error with
// status 2. The directory defaults it quotes are worked out in DefaultDataDir and main, so a
// change there needs one here.
constexpr const char* kUsage = R"(usage: orlith-devservices [--port N] [--admin-port M] [--data DIR] [--content DIR]
       orlith-devservices --generate [--data DIR] [--content DIR] [--jre DIR] [--assets-mib N]

Runs every service the Orlith Launcher talks to (accounts and OAuth sign-in, account data,
game sessions, patch plans, version manifests, news, downloads, connectivity and clock
references) over HTTPS on 127.0.0.1, telling them apart by host name:
https://<label>.localhost:<port>/... with the labels account-data, sessions,
oauth.accounts, accounts, launcher, connectivity and clock.

On first start it makes a certificate authority and server certificate in DIR/tls and
demo accounts with fresh passwords in DIR/accounts.json; issued tokens (as hashes) and
EULA acceptance are kept in DIR/state.json, so sign-ins survive a restart. When it is ready it prints
    ready port=N admin=M ca=PATH
on standard output; trust PATH in a development launcher build through
ORLITH_LAUNCHER_CA_BUNDLE. One log line per request goes to standard error.
SIGINT or SIGTERM stops it.

Options:
  --port N          HTTPS port of the services (default 18443; 0 picks a free port)
  --admin-port M    plain-HTTP admin port on 127.0.0.1 (default 18444; 0 picks a free port)
  --data DIR        state directory (default $XDG_DATA_HOME/orlith-devservices)
  --content DIR     demo content to serve (default DIR/content)
  --generate        build the demo content (game builds 1-3 of release and 1-2 of beta
                    with patches and signatures made by quarn, a Java runtime archive)
                    into the content directory, then exit
  --jre DIR         Java runtime to package (default the machine's OpenJDK 17)
  --assets-mib N    size of each build's Assets.zip (default 4)
  --quarn PATH      the quarn tool (default the one built beside this program)
  --client PATH     the demo game executable (default the one built beside this program)
  -h, --help        show this help and exit

Exit status: 0 after a clean stop or generation, 1 on failure, 2 on a usage error.
)";

// A variable that is set but empty counts as unset. With HOME=/home/u and no XDG_DATA_HOME the
// result is /home/u/.local/share/orlith-devservices; with neither, it is relative to the working
// directory.
std::string DefaultDataDir() {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x) + "/orlith-devservices";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/share/orlith-devservices";
  return "orlith-devservices-data";
}

// Accepts only a string that strtol consumes to its end, so "80x" and "" fail; a number too big
// for long is clamped by strtol and then fails the range check. 0 passes, and out is written only
// on success.
bool ParsePort(const char* s, int& out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (!*s || *end || v < 0 || v > 65535) return false;
  out = static_cast<int>(v);
  return true;
}

int Usage(const std::string& why) {
  std::fprintf(stderr, "orlith-devservices: %s\n%s", why.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  devservices::Options opts;
  devservices::GenerateOptions gen;
  bool generate = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances the loop's own i, so the loop doesn't read the value as an option afterwards. The
    // next argument is taken as it stands, even if it begins with dashes.
    auto value = [&](const char*& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    const char* v = nullptr;
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--port") {
      // The order matters: v is still null when value fails, and ParsePort dereferences it.
      if (!value(v) || !ParsePort(v, opts.port)) return Usage("--port needs a port number");
    } else if (a == "--admin-port") {
      if (!value(v) || !ParsePort(v, opts.adminPort)) return Usage("--admin-port needs a port number");
    } else if (a == "--data") {
      if (!value(v)) return Usage("--data needs a directory");
      opts.dataDir = v;
    } else if (a == "--content") {
      if (!value(v)) return Usage("--content needs a directory");
      opts.contentDir = v;
    } else if (a == "--generate") {
      generate = true;
    } else if (a == "--jre") {
      if (!value(v)) return Usage("--jre needs a directory");
      gen.jreDir = v;
    } else if (a == "--assets-mib") {
      int n = 0;
      // ParsePort serves here as a plain number parser; its limit of 65535 is wider than 1024, so
      // the checks on n decide the range.
      if (!value(v) || !ParsePort(v, n) || n < 1 || n > 1024) return Usage("--assets-mib needs a size from 1 to 1024");
      gen.assetsMiB = n;
    } else if (a == "--quarn") {
      if (!value(v)) return Usage("--quarn needs a path");
      gen.quarn = v;
    } else if (a == "--client") {
      if (!value(v)) return Usage("--client needs a path");
      gen.client = v;
    } else {
      return Usage("unknown argument " + a);
    }
  }
  // Filled in after the loop so that the order of options doesn't matter: --data /tmp/x alone puts
  // the content in /tmp/x/content.
  if (opts.dataDir.empty()) opts.dataDir = DefaultDataDir();
  if (opts.contentDir.empty()) opts.contentDir = opts.dataDir + "/content";

  // Generation returns before any port is bound or signal blocked, so the port options have no
  // effect on it.
  if (generate) {
    gen.contentDir = opts.contentDir;
    if (auto r = devservices::Generate(gen); !r) {
      logging::Error("unable to generate demo content", {{"error", r.error()}});
      return 1;
    }
    return 0;
  }

  // Signals are taken by sigwait below; the server threads started later inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Must come before Start. A stop signal that arrives while the services start then stays pending
  // until sigwait takes it, where its default action would end the process without Stop.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A write to a connection the client has closed then fails with an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  devservices::Services services(opts);
  if (auto r = services.Start(); !r) {
    logging::Error("unable to start services", {{"error", r.error()}});
    return 1;
  }
  // Asks services for the ports, not opts, because a requested port 0 is replaced by the one
  // actually bound in Start.
  std::printf("ready port=%d admin=%d ca=%s\n", services.Port(), services.AdminPort(), services.CaFile().c_str());
  // Standard output is fully buffered when it is a pipe, so without the flush a waiting test would
  // not see the line while main sits in sigwait.
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  logging::Info("stopping", {{"signal", std::string(strsignal(sig))}});
  // The destructor calls Stop again, which does nothing the second time because Stop runs its work
  // through call_once.
  services.Stop();
  return 0;
}
