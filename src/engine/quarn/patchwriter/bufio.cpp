/*
 * Splits a byte stream into fixed-size chunks on the caller's thread and passes them through a
 * bounded queue to one worker thread, which does the slow writing. Write fills cur_ and Push
 * queues it once full; Run takes chunks out in the same order. mu_ guards queue_, closing_ and
 * err_, while cur_ and closed_ have no lock, so Write and Close must come from one thread.
 */
#include "engine/quarn/patchwriter/bufio.h"

namespace patchwriter {

AsyncWriter::AsyncWriter(io::Writer* out, size_t chunk_size, size_t depth)
    : out_(out), chunk_size_(chunk_size), depth_(depth == 0 ? 1 : depth) {
  cur_.reserve(chunk_size_);
  thread_ = std::jthread([this] { Run(); });
}

AsyncWriter::~AsyncWriter() { (void)Close(); }

errors::Result<size_t> AsyncWriter::Write(std::string_view data) {
  const size_t total = data.size();
  while (!data.empty()) {
    const size_t n = std::min(data.size(), chunk_size_ - cur_.size());
    cur_.append(data.substr(0, n));
    data.remove_prefix(n);
    if (cur_.size() == chunk_size_) {
      TRY(Push(false));
    }
  }
  return total;
}

errors::Result<void> AsyncWriter::Push(bool last) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return queue_.size() < depth_ || err_.has_value(); });
  if (err_) return errors::Fail(*err_);
  if (!cur_.empty()) {
    queue_.push_back(std::move(cur_));
    cur_ = std::string();
    cur_.reserve(chunk_size_);
  }
  if (last) closing_ = true;
  cv_.notify_all();
  return {};
}

errors::Result<void> AsyncWriter::Close() {
  if (closed_) {
    std::lock_guard lock(mu_);
    if (err_) return errors::Fail(*err_);
    return {};
  }
  closed_ = true;
  auto pushed = Push(true);
  if (!pushed) {
    std::lock_guard lock(mu_);
    closing_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  if (err_) return errors::Fail(*err_);
  return {};
}

void AsyncWriter::Run() {
  for (;;) {
    std::string chunk;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty() || closing_; });
      // Gets here only with closing_ set and the queue drained, so chunks pushed before Close are
      // still written.
      if (queue_.empty()) return;
      chunk = std::move(queue_.front());
      queue_.pop_front();
      cv_.notify_all();
    }
    // Done without the lock, so Write can queue more chunks while out_ is busy.
    auto w = out_->Write(chunk);
    if (!w) {
      std::lock_guard lock(mu_);
      err_ = w.error();
      queue_.clear();
      cv_.notify_all();
      return;
    }
  }
}

}  // namespace patchwriter
