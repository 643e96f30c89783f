/*
 * Measures how far the local clock is from the clocks of web servers. CheckTimeSync goes through
 * the URLs until AskSite delivers a reading, which pairs a Date header with the local time at the
 * middle of the request. The header text goes through ParseHttpDate, which tries ParseForm once
 * per date form; Scanner reads the pieces and Assemble turns them into a time. The difference of
 * the two times is then judged by IsInSync. The only shared mutable state is the test override of
 * the URLs, guarded by a mutex.
 */
#include "net/net/timesync.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "base/errors/format.h"
#include "base/logging/log.h"
#include "buildconfig.h"
#include "net/http/client.h"

namespace net {
namespace {

using SysClock = std::chrono::system_clock;

std::mutex gUrlsMu;
std::optional<std::vector<std::string>> gTestUrls;

constexpr double kMaxDriftSeconds = 300;

// ---- HTTP dates

constexpr const char* kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
// The index is the zero-based month, used both for tm_mon and for the table of month lengths.
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // The casts matter: tolower is undefined for a negative char, which a byte above 127 can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A cursor over the text; every step fails softly and the caller checks ok at the end.
struct Scanner {
  std::string_view s;
  // Once false it stays false. Lit, Num and Name then consume nothing, and the last two return 0,
  // so a date form can be written as a plain list of steps.
  bool ok = true;

  void Lit(std::string_view lit) {
    if (ok && s.starts_with(lit))
      s.remove_prefix(lit.size());
    else
      ok = false;
  }
  // Exactly `n` digits, or (n == 0) one or two.
  int Num(int n) {
    int v = 0, got = 0;
    int max = n == 0 ? 2 : n;
    while (ok && got < max && !s.empty() && std::isdigit(static_cast<unsigned char>(s[0]))) {
      v = v * 10 + (s[0] - '0');
      s.remove_prefix(1);
      got++;
    }
    // With n == 2 a single digit fails; with n == 0 both "6" and "16" pass.
    if (got == 0 || (n != 0 && got != n)) ok = false;
    return v;
  }
  // One of `names` (case-insensitively); its index.
  template <size_t N>
  int Name(const char* const (&names)[N]) {
    for (size_t i = 0; ok && i < N; i++) {
      std::string_view n(names[i]);
      // A short name also matches the start of a long one: "Sun" matches "Sunday", but the ", "
      // expected next then fails and the form is given up.
      if (s.size() >= n.size() && EqualFold(s.substr(0, n.size()), n)) {
        s.remove_prefix(n.size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return 0;
  }
  // A zone abbreviation such as GMT; any abbreviation counts as UTC.
  void Zone() {
    size_t n = 0;
    while (n < s.size() && std::isupper(static_cast<unsigned char>(s[n]))) n++;
    // The whole run of capitals is counted first, so a run of six is refused rather than cut to
    // five.
    if (n < 3 || n > 5)
      ok = false;
    else
      s.remove_prefix(n);
  }
};

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Takes a zero-based month. The ranges are checked here because timegm would quietly normalise bad
// values, turning 31 February into a day in March. A leap second (60) is refused too.
errors::Result<SysClock::time_point> Assemble(int year, int month, int day, int h, int m, int sec) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int mdays = kDays[month] + (month == 1 && IsLeap(year) ? 1 : 0);
  if (day < 1 || day > mdays) return errors::Fail(errors::New("day out of range"));
  if (h > 23 || m > 59 || sec > 59) return errors::Fail(errors::New("time out of range"));
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC; mktime would apply the machine's time zone and add its offset
  // to the drift.
  return SysClock::from_time_t(::timegm(&tm));
}

std::optional<SysClock::time_point> ParseForm(std::string_view text, int form) {
  Scanner sc{text};
  int year = 0, month = 0, day = 0, h = 0, m = 0, sec = 0;
  auto clock = [&] {
    h = sc.Num(2);
    sc.Lit(":");
    m = sc.Num(2);
    sc.Lit(":");
    sec = sc.Num(2);
  };
  if (form == 0) {  // Sun, 06 Nov 1994 08:49:37 GMT
    // The weekday must be a known name, but it is not compared with the date.
    sc.Name(kShortDays);
    sc.Lit(", ");
    day = sc.Num(2);
    sc.Lit(" ");
    month = sc.Name(kMonths);
    sc.Lit(" ");
    year = sc.Num(4);
    sc.Lit(" ");
    clock();
    sc.Lit(" GMT");
  } else if (form == 1) {  // Sunday, 06-Nov-94 08:49:37 GMT
    sc.Name(kLongDays);
    sc.Lit(", ");
    day = sc.Num(2);
    sc.Lit("-");
    month = sc.Name(kMonths);
    sc.Lit("-");
    year = sc.Num(2);
    // Two-digit years split at 69: 94 becomes 1994, 69 becomes 1969 and 68 becomes 2068.
    year += year >= 69 ? 1900 : 2000;
    sc.Lit(" ");
    clock();
    sc.Lit(" ");
    sc.Zone();
  } else {  // Sun Nov  6 08:49:37 1994
    sc.Name(kShortDays);
    sc.Lit(" ");
    month = sc.Name(kMonths);
    sc.Lit(" ");
    // This form pads a one-digit day with a space: in "Nov  6" the step above takes the first
    // space and this one the second, while "Nov 16" has only one.
    if (sc.s.starts_with(" ")) sc.s.remove_prefix(1);
    day = sc.Num(0);
    sc.Lit(" ");
    clock();
    sc.Lit(" ");
    year = sc.Num(4);
  }
  // Text left over is a failure as well. The check comes before Assemble because after a failed
  // step the numbers mean nothing.
  if (!sc.ok || !sc.s.empty()) return std::nullopt;
  auto t = Assemble(year, month, day, h, m, sec);
  if (!t) return std::nullopt;
  return *t;
}

// ---- one reference site

struct Reading {
  SysClock::time_point server;
  SysClock::time_point local;
};

errors::Result<Reading> AskSite(const http::Client& client, const std::string& url, const ctx::Context& c) {
  logging::Debug("checking time sync endpoint", {{"endpoint", url}});
  if (url.empty()) return errors::Fail(errors::Errorf("failed to create request: %w", errors::New("empty URL")));
  http::Request req;
  req.method = "HEAD";
  req.url = url;
  req.context = c;
  // A stored reply from a cache can carry an old Date, which would look like a local clock running
  // ahead.
  req.headers.Set("Cache-Control", "no-cache, no-store, must-revalidate");
  req.headers.Set("Pragma", "no-cache");

  // The system clock gives the wall time, the steady clock the duration, so a clock adjustment
  // during the request does not distort the measured length.
  const SysClock::time_point t0 = SysClock::now();
  const auto start = std::chrono::steady_clock::now();
  auto resp = client.Do(std::move(req));
  if (!resp) return errors::Fail(errors::Errorf("request failed: %w", resp.error()));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The server's stamp is taken to fall halfway through the exchange: for a request of 400 ms the
  // local time is t0 plus 200 ms.
  const SysClock::time_point local = t0 + std::chrono::duration_cast<SysClock::duration>(elapsed / 2);

  // The status is not looked at: a redirect or an error page with a Date header serves equally
  // well.
  auto date = resp->headers.Get("Date");
  if (!date) return errors::Fail(errors::New("no Date header in response"));
  auto server = ParseHttpDate(*date);
  if (!server) return errors::Fail(errors::Errorf("failed to parse Date header: %w", server.error()));
  return Reading{*server, local};
}

}  // namespace

errors::Result<SysClock::time_point> ParseHttpDate(std::string_view text) {
  for (int form = 0; form < 3; form++) {
    if (auto t = ParseForm(text, form)) return *t;
  }
  return errors::Fail(errors::Errorf("parsing time %q: not an HTTP date", text));
}

errors::Result<TimeSyncStatus> CheckTimeSync(const ctx::Context& parent) {
  logging::Debug("checking time sync endpoints");
  http::Client client;
  client.timeout = std::chrono::seconds(5);
  client.followRedirects = false;
  // The probes are well-known sites outside the publisher, asked over plain HTTP.
  client.httpsOnly = false;
  // One deadline covers all the sites. Three requests that each use up their 5 seconds leave
  // nothing for the fourth.
  auto [c, cancel] = ctx::WithTimeout(parent, std::chrono::seconds(15));

  const std::vector<std::string> urls = TimeSyncUrls();
  ORLITH_DCHECK(urls.size() == 4);
  // Set on each failed pass. Leaving the loop at its end means that every pass failed, so there is
  // a value to dereference below.
  std::optional<errors::Error> last;
  for (size_t i : {2, 0, 1, 3}) {
    const std::string& url = urls[i];
    auto reading = AskSite(client, url, c);
    if (!reading) {
      logging::Warn("time sync check failed for endpoint", {{"endpoint", url}, {"error", reading.error()}});
      last = reading.error();
      continue;
    }
    cancel();
    TimeSyncStatus st;
    st.ServerTime = reading->server;
    st.LocalTime = reading->local;
    st.Drift = std::chrono::duration_cast<std::chrono::nanoseconds>(st.LocalTime - st.ServerTime);
    st.InSync = IsInSync(st.Drift);
    logging::Debug("time sync check result", {{"endpoint", url},
                                              {"server_time", TimeString(st.ServerTime)},
                                              {"local_time", TimeString(st.LocalTime)},
                                              {"drift", DurationString(st.Drift)}});
    return st;
  }
  cancel();
  return errors::Fail(errors::Errorf("failed to check time sync: %w", *last));
}

bool IsInSync(std::chrono::nanoseconds drift) {
  // The bound is exclusive: a drift of exactly 300 seconds, either way, is out of sync.
  return std::abs(std::chrono::duration<double>(drift).count()) < kMaxDriftSeconds;
}

std::string FormatTimeDrift(std::chrono::nanoseconds drift) {
  using namespace std::chrono;
  // Chosen before the value is clamped or negated below. A drift of zero reads "0 seconds ahead".
  const char* direction = drift < nanoseconds::zero() ? "behind" : "ahead";
  // -min would overflow; a clock that far off is "behind" by about 292 years either way.
  if (drift == nanoseconds::min()) drift = nanoseconds::max();
  nanoseconds abs = drift < nanoseconds::zero() ? -drift : drift;
  if (abs >= hours(24)) return strfmt::Sprintf("%d days %s", static_cast<int64_t>(abs / hours(24)), direction);
  if (abs >= hours(1)) return strfmt::Sprintf("%d hours %s", static_cast<int64_t>(abs / hours(1)), direction);
  // Tested before minutes so that minutes can be the remaining case: 59 seconds stay seconds, and
  // 90 seconds become "1 minutes".
  if (abs < seconds(60)) return strfmt::Sprintf("%d seconds %s", static_cast<int64_t>(abs / seconds(1)), direction);
  return strfmt::Sprintf("%d minutes %s", static_cast<int64_t>(abs / minutes(1)), direction);
}

std::string DurationString(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // The magnitude as unsigned, so that the most negative value works too.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  auto fraction = [](uint64_t v, int digits) {
    // v split at `digits` decimal places, trailing zeros of the fraction dropped.
    uint64_t scale = 1;
    for (int i = 0; i < digits; i++) scale *= 10;
    std::string out = std::to_string(v / scale);
    uint64_t frac = v % scale;
    if (frac != 0) {
      std::string f = std::to_string(frac);
      // Restores the leading zeros that to_string loses: 1050 at 3 digits leaves 50, padded to
      // "050", trimmed to "05", giving "1.05".
      f.insert(0, digits - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out;
  };
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = fraction(u, 3) + "µs";
  } else if (u < 1000000000) {
    out = fraction(u, 6) + "ms";
  } else {
    uint64_t secs = u / 1000000000, nanos = u % 1000000000;
    uint64_t h = secs / 3600, m = secs / 60 % 60;
    // Seconds and nanoseconds are joined again so that one call formats both: 7200.5 seconds give
    // h = 2, m = 0 and "0.5s", together "2h0m0.5s". Minutes are written even when zero if there
    // are hours.
    std::string s = fraction((secs % 60) * 1000000000 + nanos, 9) + "s";
    if (h > 0)
      out = std::to_string(h) + "h" + std::to_string(m) + "m" + s;
    else if (m > 0)
      out = std::to_string(m) + "m" + s;
    else
      out = s;
  }
  return neg ? "-" + out : out;
}

std::string TimeString(SysClock::time_point t) {
  // Rounding down instead of toward zero keeps the milliseconds within 0 to 999 for times before
  // 1970 too: one millisecond before the epoch ends in "59.999Z".
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  std::time_t tt = SysClock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  auto sub = ms - std::chrono::floor<std::chrono::seconds>(t);
  return strfmt::Sprintf("%s.%03dZ", buf, static_cast<int>(sub.count()));
}

std::vector<std::string> TimeSyncUrls() {
  std::lock_guard lk(gUrlsMu);
  if (gTestUrls) return *gTestUrls;
  return {std::begin(buildconfig::kClockUrls), std::end(buildconfig::kClockUrls)};
}

void SetTimeSyncUrlsForTest(std::optional<std::vector<std::string>> urls) {
  std::lock_guard lk(gUrlsMu);
  gTestUrls = std::move(urls);
}

}  // namespace net
