// Every long operation of the patch engine, cancelled, ends with the one cancellation
// error, so a caller needs a single errors::Is to tell a cancel from a failure.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "../patcher/harness.h"
#include "base/ctx/ctx.h"
#include "base/io/filesource.h"
#include "engine/quarn/ctxcopy/ctxcopy.h"
#include "engine/quarn/heal/healer.h"
#include "engine/quarn/patchwriter/patchwriter.h"
#include "engine/quarn/validate/signature_writer.h"
#include "engine/quarn/validate/validator.h"
#include "patchbuilder.h"
#include "tree.h"

namespace {

using patchtest::TempDir;
using patchtest::Tree;

// Answers the first save point with Stop: the patcher's way of being cancelled.
class StopAtFirstSave final : public patcher::SaveConsumer {
 public:
  bool ShouldSave() override { return true; }
  errors::Result<patcher::AfterSaveAction> Save(const patcher::Checkpoint&) override {
    return patcher::AfterSaveAction::Stop;
  }
};

TEST(Cancel, EveryOperationEndsWithTheOneSentinel) {
  TempDir tmp;
  const Tree old_tree{{{"a.bin", patchtest::RandomBytes(300000, 1)}, {"b.txt", "bee"}}, {}, {}};
  const Tree new_tree{{{"a.bin", patchtest::RandomBytes(300000, 2)}, {"c.txt", "sea"}}, {"d"}, {}};
  patchtest::WriteTree(tmp / "old", old_tree);
  patchtest::WriteTree(tmp / "new", new_tree);
  io::StringWriter unused;
  auto sig = validate::SignDirectory(ctx::Context::Background(), tmp / "new", unused, pwr::CompressionSettings{});
  ASSERT_TRUE(sig) << sig.error().Message();
  patchtest::DiffOptions small_ops;
  small_ops.max_data_op = 4096;
  auto patch = patchtest::DiffDirsToString(tmp / "old", tmp / "new", small_ops);
  ASSERT_TRUE(patch) << patch.error().Message();

  auto [cancelled, cancel] = ctx::WithCancel(ctx::Context::Background());
  cancel();

  struct Case {
    const char* name;
    std::function<errors::Result<void>()> run;
  };
  const Case cases[] = {
      {"copy",
       [&]() -> errors::Result<void> {
         io::MemorySource src(patchtest::RandomBytes(1 << 20, 3));
         io::StringWriter out;
         auto r = ctxcopy::DoBuffer(cancelled, out, src);
         if (!r.ok()) return errors::Fail(*r.error);
         return {};
       }},
      {"patch",
       [&]() -> errors::Result<void> {
         StopAtFirstSave stop;
         patchtest::Target t;
         t.old_dir = tmp / "old";
         t.out_dir = tmp / "out";
         return patchtest::RunOnce(*patch, t, nullptr, &stop, nullptr);
       }},
      {"validation",
       [&]() -> errors::Result<void> {
         validate::ValidatorContext vc;
         return vc.Validate(cancelled, tmp / "new", *sig);
       }},
      {"heal",
       [&]() -> errors::Result<void> {
         auto healer = heal::NewHealer("archive," + (tmp / "intact.zip"), tmp / "new");
         if (!healer) return errors::Fail(healer.error());
         wounds::WoundChannel wounds(1);
         return (*healer)->Do(cancelled, sig->container, wounds);
       }},
      {"signature",
       [&]() -> errors::Result<void> {
         io::StringWriter out;
         TRY(validate::SignDirectory(cancelled, tmp / "new", out, pwr::CompressionSettings{}));
         return {};
       }},
      {"diff",
       [&]() -> errors::Result<void> {
         io::StringWriter out;
         TRY(patchwriter::DiffTrees(cancelled, tmp / "old", tmp / "new", out));
         return {};
       }},
  };
  for (const Case& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r) << c.name << " ran to the end";
    EXPECT_TRUE(errors::Is(r.error(), ctx::ErrCanceled())) << c.name << ": " << r.error().Message();
  }
}

}  // namespace
