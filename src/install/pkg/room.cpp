// Room on disk: what an operation will need, checked against the file system holding the
// storage directory before anything is fetched, and the text a full disk ends it with.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "base/errors/format.h"
#include "base/io/files.h"
#include "base/logging/log.h"
#include "install/pkg/pkg.h"
#include "net/http/client.h"
#include "system/orlith/orlith.h"

namespace pkg {

namespace {

constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB"};
constexpr int kLastUnit = 4;

// The unit the page uses for `bytes` too (base 1024).
int UnitOf(int64_t bytes) {
  int u = 0;
  for (double v = static_cast<double>(bytes); v >= 1024 && u < kLastUnit; v /= 1024) u++;
  return u;
}

// `bytes` in `unit` with one decimal, rounded up or down.
std::string InUnit(int64_t bytes, int unit, bool roundUp) {
  const double tenths = static_cast<double>(std::max<int64_t>(bytes, 0)) * 10 / std::pow(1024.0, unit);
  const double rounded = (roundUp ? std::ceil(tenths - 1e-9) : std::floor(tenths + 1e-9)) / 10;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.1f %s", rounded, kUnits[unit]);
  return buf;
}

}  // namespace

std::string FormatSize(int64_t bytes, bool roundUp) { return InUnit(bytes, UnitOf(bytes), roundUp); }

int64_t RoomMargin(int64_t need) { return std::max<int64_t>(int64_t{32} << 20, need / 20); }

errors::Error NoRoomError(const std::string& what, int64_t need, const io::Space& space,
                          std::optional<errors::Error> cause) {
  std::string text;
  if (need >= 0) {
    // Both figures in the need's unit, the need rounded up and the free space down: they
    // never read as equal when one does not fit.
    const int unit = UnitOf(need);
    text = strfmt::Sprintf("Not enough disk space: %s needs %s, %s is free on %s.", what, InUnit(need, unit, true),
                           InUnit(space.available, unit, false), space.mountPoint);
  } else {
    text = strfmt::Sprintf("Not enough disk space: only %s is free on %s.", FormatSize(space.available, false),
                           space.mountPoint);
  }
  return errors::Typed(NoRoom{text}, text, std::move(cause));
}

errors::Result<io::Space> StorageSpace() { return io::FreeSpace(orlith::StorageDir()); }

errors::Result<void> CheckRoom(const std::string& what, int64_t need) {
  auto space = StorageSpace();
  if (!space) {
    // Not knowing is no reason to refuse: a full disk still ends the operation cleanly.
    logging::Warn("cannot tell free disk space", {{"error", space.error()}});
    return {};
  }
  logging::Info("disk space for operation", {{"operation", what},
                                             {"need", need},
                                             {"margin", RoomMargin(need)},
                                             {"available", space->available},
                                             {"mount", space->mountPoint}});
  if (need < 0 || space->available >= need + RoomMargin(need)) return {};
  auto err = NoRoomError(what, need, *space, std::nullopt);
  logging::Error("not enough disk space", {{"error", err}});
  return errors::Fail(err);
}

errors::Error WhenFull(const std::string& what, int64_t need, const errors::Error& err) {
  if (errors::As<NoRoom>(err) != nullptr || !io::IsNoSpace(err)) return err;
  // Measured now, once what the operation wrote is gone again.
  auto space = StorageSpace();
  if (!space) return err;
  auto full = NoRoomError(what, need, *space, err);
  logging::Error("operation ended by a full disk", {{"error", err}, {"available", space->available}});
  return full;
}

int64_t RemoteSize(const std::string& url) {
  http::Request req;
  req.method = "HEAD";
  req.url = url;
  // The file's own length: the one a download receives.
  req.headers.Set("Accept-Encoding", "identity");
  // A server that does not answer must not hold up the check that asks.
  static const http::Client client = [] {
    http::Client c = http::DefaultClient();
    c.timeout = std::chrono::seconds(15);
    return c;
  }();
  auto resp = client.Do(std::move(req));
  if (!resp || resp->statusCode != 200) {
    logging::Warn("cannot tell download size", {{"url", url}, {"error", resp ? resp->status : resp.error().Message()}});
    return -1;
  }
  const auto length = resp->headers.Get("Content-Length");
  if (!length) return -1;
  try {
    const int64_t n = std::stoll(*length);
    return n >= 0 ? n : -1;
  } catch (...) {
    return -1;
  }
}

}  // namespace pkg
