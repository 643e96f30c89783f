// A writer that runs callbacks around the closing of the writer beneath it.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/errors/errors.h"
#include "base/io/io.h"

namespace onclose {

using CloseCallback = std::function<void()>;

class Writer final : public io::WriteCloser {
 public:
  Writer(std::unique_ptr<io::WriteCloser> downstream, CloseCallback before_close, CloseCallback after_close)
      : writer_(std::move(downstream)), before_(std::move(before_close)), after_(std::move(after_close)) {}

  errors::Result<size_t> Write(std::string_view data) override { return writer_->Write(data); }
  // BeforeClose, then the downstream close; AfterClose only when that close succeeded.
  // A second Close does nothing.
  errors::Result<void> Close() override {
    if (closed_) return {};
    closed_ = true;
    if (before_) before_();
    TRY(writer_->Close());
    if (after_) after_();
    return {};
  }

 private:
  std::unique_ptr<io::WriteCloser> writer_;
  CloseCallback before_;
  CloseCallback after_;
  bool closed_ = false;
};

}  // namespace onclose
