// Downloads one URL with the launcher's downloader and progress reporter, the way an update
// does, and prints what the page would have received (events, their rate, the busiest second)
// and how often a broken transfer was resumed. Usage: download_tool URL. The file stays in
// $XDG_DATA_HOME/Orlith/downloads.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>

#include "install/pkg/pkg.h"
#include "install/update/update.h"
#include "net/download/download.h"

namespace {

using Clock = std::chrono::steady_clock;

class CountingListen final : public update::Listen {
 public:
  void Event(const update::Event&) const override {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    events_++;
    window_.push_back(now);
    while (now - window_.front() > std::chrono::seconds(1)) window_.pop_front();
    peak_ = std::max(peak_, window_.size());
  }
  void Notify(const update::Notification&) const override {}
  size_t Events() const { return events_; }
  size_t Peak() const { return peak_; }

 private:
  mutable std::mutex mu_;
  mutable size_t events_ = 0;
  mutable size_t peak_ = 0;
  mutable std::deque<Clock::time_point> window_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: download_tool URL\n");
    return 2;
  }
  CountingListen listen;
  auto reporter = pkg::DownloadReporter(listen, {.Message = {"downloading_java"}, .Scale = 0.4, .Offset = 0.1});
  int retries = 0;
  download::Retry retry;
  retry.onRetry = [&](const download::RetryInfo&) { retries++; };
  int64_t bytes = 0;
  auto start = Clock::now();
  auto lastPiece = start;
  auto path = download::Temp(
      ctx::Context::Background(), http::DefaultClient(), argv[1], "",
      [&](int64_t got, int64_t total, int64_t bps) {
        bytes = got;
        lastPiece = Clock::now();
        reporter(got, total, bps);
      },
      retry);
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!path) {
    std::fprintf(stderr, "%s\n", path.error().Message().c_str());
    return 1;
  }
  // Up to the last byte received, and the rest: flush to disk and rename.
  double transfer = std::chrono::duration<double>(lastPiece - start).count();
  std::printf(
      "bytes=%lld seconds=%.3f transfer_seconds=%.3f events=%zu events_per_second=%.1f "
      "peak_events_in_one_second=%zu retries=%d\n",
      static_cast<long long>(bytes), secs, transfer, listen.Events(), listen.Events() / secs, listen.Peak(), retries);
  return 0;
}
