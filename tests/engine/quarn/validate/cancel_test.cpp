// Cancelling a validation of a large tree: it stops within a block or so of work per
// thread, ends with the cancellation error, and leaves no thread behind.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "engine/quarn/validate/validator.h"
#include "engine/quarn/wounds/wounds.h"
#include "engine/quarn/wsync/wsync.h"
#include "fixture.h"

namespace {

int ThreadCount() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Files of zeros (sparse, so quick to make and to read) and a signature for them made
// from one block hash, since every full block is the same.
struct ZeroTree {
  patchtest::TempDir tmp;
  validate::SignatureInfo info;

  ZeroTree(int files, int64_t file_size) {
    for (int i = 0; i < files; ++i) {
      std::string p = tmp.path() + "/f" + std::to_string(i) + ".bin";
      int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      EXPECT_EQ(::ftruncate(fd, file_size), 0);
      ::close(fd);
      info.container.files.emplace_back("f" + std::to_string(i) + ".bin", 0644, file_size, file_size * i);
    }
    info.container.size = file_size * files;
    wsync::Context hc;
    auto h = hc.HashBlock(std::string(65536, '\0'));
    EXPECT_TRUE(h);
    for (int i = 0; i < files; ++i) {
      for (int64_t k = 0; k < file_size / 65536; ++k) {
        wsync::BlockHash bh;
        bh.file_index = i;
        bh.block_index = k;
        bh.weak_hash = h->first;
        bh.strong_hash = h->second;
        info.hashes.push_back(bh);
      }
    }
  }
};

int64_t EnvMiB(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::atoll(v) : def;
}

TEST(ValidateCancelTest, StopsSoonAndLeavesNoThreads) {
  const int64_t file_size = EnvMiB("VALIDATE_CANCEL_FILE_MIB", 64) << 20;
  ZeroTree tree(4, file_size);
  const int64_t total = tree.info.container.size;
  // Sanitizer runtimes start a helper thread with the first thread; let that happen first.
  std::thread([] {}).join();
  const int threads_before = ThreadCount();

  for (bool fail_fast : {true, false}) {
    SCOPED_TRACE(fail_fast);
    auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
    std::atomic<double> at_cancel{-1};
    std::atomic<double> last{0};
    io::ProgressConsumer pc;
    pc.on_progress = [&, cancel = cancel](double p) {
      last = p;
      // Cancel in the middle of the second file.
      if (at_cancel < 0 && p >= 0.375) {
        at_cancel = p;
        cancel();
      }
    };
    validate::ValidatorContext vc;
    vc.fail_fast = fail_fast;
    vc.consumer = &pc;
    auto r = vc.Validate(c, tree.tmp.path(), tree.info);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ctx::ErrCanceled())) << r.error().Message();
    ASSERT_GE(at_cancel.load(), 0.0);
    // Bytes checked after the cancellation: a handful of blocks, not the rest of the file.
    const double after = (last - at_cancel) * static_cast<double>(total);
    EXPECT_LE(after, 4.0 * 1024 * 1024) << "went on for " << after << " bytes";
    EXPECT_EQ(ThreadCount(), threads_before);
  }
}

// Once the last file is being hashed nothing is left to hand out, yet a cancel or a
// fail-fast still stops the hashing within a few blocks.
TEST(ValidateCancelTest, StopsInsideTheLastFile) {
  const int64_t file_size = EnvMiB("VALIDATE_CANCEL_FILE_MIB", 64) << 20;
  const double total = static_cast<double>(file_size);
  struct Case {
    const char* name;
    bool fail_fast;
    bool damaged;
  };
  for (const Case& tc :
       {Case{"cancel", false, false}, Case{"cancel, fail-fast", true, false}, Case{"damage, fail-fast", true, true}}) {
    SCOPED_TRACE(tc.name);
    ZeroTree tree(1, file_size);
    // Every block of the file is damaged: the first merged wound stops a fail-fast run.
    if (tc.damaged) {
      for (auto& h : tree.info.hashes) h.weak_hash ^= 1;
    }
    auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
    std::atomic<double> at_cancel{-1};
    std::atomic<double> last{0};
    io::ProgressConsumer pc;
    pc.on_progress = [&, cancel = cancel](double p) {
      last = p;
      if (!tc.damaged && at_cancel < 0 && p >= 0.375) {
        at_cancel = p;
        cancel();
      }
    };
    validate::ValidatorContext vc;
    vc.fail_fast = tc.fail_fast;
    vc.consumer = &pc;
    auto r = vc.Validate(c, tree.tmp.path(), tree.info);
    ASSERT_FALSE(r);
    if (tc.damaged) {
      ASSERT_NE(errors::As<wounds::ErrHasWound>(r.error()), nullptr) << r.error().Message();
      // The first wound covers 4 MiB; a few blocks more may be hashed before the stop.
      EXPECT_LE(last * total, 8.0 * 1024 * 1024) << "hashed " << last * total << " bytes";
    } else {
      EXPECT_TRUE(errors::Is(r.error(), ctx::ErrCanceled())) << r.error().Message();
      ASSERT_GE(at_cancel.load(), 0.0);
      EXPECT_LE((last - at_cancel) * total, 4.0 * 1024 * 1024) << "went on for " << (last - at_cancel) * total;
    }
  }
}

}  // namespace
