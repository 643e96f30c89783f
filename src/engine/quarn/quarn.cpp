#include "engine/quarn/quarn.h"

#include <memory>
#include <mutex>

#include "base/errors/format.h"
#include "engine/quarn/bowl/bowl.h"
#include "engine/quarn/brotli/brotli.h"
#include "engine/quarn/validate/signature.h"
#include "engine/quarn/validate/validator.h"
#include "engine/velm/io/filesource.h"
#include "engine/velm/pools/pools.h"

namespace quarn {
namespace {

void RegisterDecompressors() {
  static std::once_flag once;
  std::call_once(once, [] { brotli::Register(); });
}

// Stops the patcher at its next save point once the context ends; the checkpoint is not
// kept, so a stopped apply starts again from the beginning.
class StopWhenDone final : public patcher::SaveConsumer {
 public:
  explicit StopWhenDone(const ctx::Context& c) : ctx_(c) {}
  bool ShouldSave() override { return ctx_.Done(); }
  errors::Result<patcher::AfterSaveAction> Save(const patcher::Checkpoint&) override {
    return ctx_.Done() ? patcher::AfterSaveAction::Stop : patcher::AfterSaveAction::Continue;
  }

 private:
  const ctx::Context& ctx_;
};

errors::Result<std::unique_ptr<bowl::Bowl>> MakeBowl(const ApplyOptions& o, const tlc::Container& oldTree,
                                                     const tlc::Container& newTree, pools::Pool& pool) {
  if (!o.outDir.empty()) return bowl::NewFreshBowl(&oldTree, &newTree, &pool, o.outDir);
  if (o.stageDir.empty()) return errors::Fail(errors::New("an in-place apply needs a stage directory"));
  return bowl::NewOverlayBowl(&oldTree, &newTree, o.oldDir, o.stageDir, o.progress);
}

}  // namespace

errors::Result<Applied> Apply(const ApplyOptions& o) {
  RegisterDecompressors();
  auto source = TRY(io::FileSource::Open(o.patchFile));
  auto p = TRY(patcher::New(*source, o.progress));
  const tlc::Container& oldTree = p->GetTargetContainer();
  const tlc::Container& newTree = p->GetSourceContainer();
  if (o.check) TRY(o.check(oldTree, newTree));

  auto pool = TRY(pools::New(oldTree, o.oldDir.empty() ? std::string("/dev/null") : o.oldDir));
  auto b = TRY(MakeBowl(o, oldTree, newTree, *pool));
  StopWhenDone stopper(o.cancel);
  p->SetSaveConsumer(&stopper);
  if (o.onlyFiles) {
    patcher::IndexWhitelist only;
    for (size_t i = 0; i < newTree.files.size(); i++) {
      if (o.onlyFiles->contains(newTree.files[i].path)) only[static_cast<int64_t>(i)] = true;
    }
    p->SetSourceIndexWhitelist(std::move(only));
  }

  auto ran = p->Resume(nullptr, *pool, *b);
  // Save points lie only inside files: a cancel after the last one, or during a patch of
  // whole-file copies, lets the patcher run to its end. Nothing is committed then.
  if (ran && o.cancel.Done()) ran = errors::Fail(patcher::ErrStop());
  if (ran) ran = b->Commit();
  auto closed = b->Close();
  if (!ran) return errors::Fail(ran.error());
  if (!closed) return errors::Fail(closed.error());
  return Applied{.newTree = newTree, .touchedFiles = p->GetTouchedFiles()};
}

errors::Result<void> Validate(const ValidateOptions& o) {
  RegisterDecompressors();
  auto source = TRY(io::FileSource::Open(o.signatureFile));
  auto info = validate::ReadSignature(o.cancel, *source);
  if (!info) return errors::Fail(errors::Errorf("failed to read signature: %w", info.error()));

  validate::ValidatorContext vc;
  vc.fail_fast = true;
  vc.consumer = o.progress;
  if (auto valid = vc.Validate(o.cancel, o.dir, *info); !valid) {
    return errors::Fail(errors::Errorf("validation error: %w", valid.error()));
  }
  if (auto ghosts = validate::AssertNoGhosts(o.dir, *info); !ghosts) {
    return errors::Fail(errors::Errorf("ghost file check failed: %w", ghosts.error()));
  }
  return {};
}

}  // namespace quarn
