#include "net/net/connectivity.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "base/ctx/channel.h"
#include "base/ctx/ctx.h"
#include "base/logging/log.h"
#include "buildconfig.h"
#include "net/http/client.h"

namespace net {
namespace {

std::mutex gUrlsMu;
std::optional<std::vector<std::string>> gTestUrls;

bool IsLoopbackAddress(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
  // ::ffff:127.x.y.z
  return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
}

// The entry that is always probed, and one of the others picked uniformly.
std::vector<std::string> ChooseProbes(const std::vector<std::string>& urls) {
  ORLITH_DCHECK(urls.size() == 4);
  static thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, 2);
  const int others[3] = {0, 1, 3};
  return {urls[2], urls[others[pick(rng)]]};
}

}  // namespace

bool HasUsableInterface() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool usable = false;
  for (ifaddrs* a = list; a && !usable; a = a->ifa_next) {
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    if (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6) continue;
    usable = !IsLoopbackAddress(a->ifa_addr);
  }
  ::freeifaddrs(list);
  return usable;
}

bool ProbeInternet(const std::vector<std::string>& urls, ProbeTimeouts timeouts) {
  const std::vector<std::string> chosen = ChooseProbes(urls);
  http::Client client;
  client.timeout = timeouts.perRequest;
  client.followRedirects = false;
  // The probes are well-known sites outside the publisher, asked over plain HTTP.
  client.httpsOnly = false;

  auto [deadline, cancel] = ctx::WithTimeout(ctx::Context::Background(), timeouts.overall);
  // Room for one answer per URL, so a late success never blocks its request.
  ctx::Channel<bool> successes(chosen.size());
  std::atomic<size_t> running = chosen.size();

  std::vector<std::jthread> requests;
  for (const std::string& url : chosen) {
    requests.emplace_back([&, url, dl = deadline] {
      http::Request req;
      req.method = "HEAD";
      req.url = url;
      req.context = dl;
      auto resp = client.Do(std::move(req));
      if (resp) {
        logging::Debug("received connectivity check response", {{"url", url}, {"status", resp->statusCode}});
        if (resp->statusCode < 400) (void)successes.TrySend(true);  // full only if already answered
      } else if (!dl.Done()) {
        // Once the probe has its answer (or gave up), the other request is cut short on purpose.
        logging::Error("connectivity check request failed", {{"url", url}, {"error", resp.error()}});
      }
      if (--running == 0) successes.Close();
    });
  }
  // A value is a success; nothing means every request finished without one, or the deadline.
  bool online = successes.Receive(deadline).has_value();
  cancel();
  requests.clear();  // joins; the cancelled transfer stops at once
  return online;
}

Status CheckConnectivity() {
  if (!HasUsableInterface()) return Status(kStatusNoInterface);
  return Status(ProbeInternet(ProbeUrls()) ? kStatusOnline : kStatusNoInternet);
}

std::vector<std::string> ProbeUrls() {
  std::lock_guard lk(gUrlsMu);
  if (gTestUrls) return *gTestUrls;
  return {std::begin(buildconfig::kProbeUrls), std::end(buildconfig::kProbeUrls)};
}

void SetProbeUrlsForTest(std::optional<std::vector<std::string>> urls) {
  std::lock_guard lk(gUrlsMu);
  gTestUrls = std::move(urls);
}

}  // namespace net
