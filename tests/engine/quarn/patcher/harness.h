// Applying patches in tests the way the launcher does: a patcher over the patch bytes,
// a pool over the old tree, a fresh or overlay bowl.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/io/filesource.h"
#include "engine/quarn/bowl/bowl.h"
#include "engine/quarn/brotli/brotli.h"
#include "engine/quarn/patcher/patcher.h"
#include "engine/velm/fspool/fspool.h"

namespace patchtest {

enum class BowlKind { Fresh, Overlay };

inline const char* Name(BowlKind k) { return k == BowlKind::Fresh ? "fresh" : "overlay"; }

// Collects what a consumer receives.
struct Recorder {
  std::vector<double> progress;
  std::vector<std::string> labels;
  std::vector<std::string> messages;
  io::ProgressConsumer consumer;

  Recorder() {
    consumer.on_progress = [this](double a) { progress.push_back(a); };
    consumer.on_progress_label = [this](std::string_view l) { labels.emplace_back(l); };
    consumer.on_message = [this](std::string_view, std::string_view m) { messages.emplace_back(m); };
  }
  Recorder(const Recorder&) = delete;
  bool HasMessage(std::string_view needle) const {
    for (const auto& m : messages) {
      if (m.find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

struct Target {
  BowlKind kind = BowlKind::Fresh;
  std::string old_dir;    // read; the tree updated in place for the overlay bowl
  std::string out_dir;    // fresh bowl only
  std::string stage_dir;  // overlay bowl only
};

inline std::unique_ptr<bowl::Bowl> MakeBowl(const Target& t, patcher::Patcher& p, pools::Pool& pool,
                                            const io::ProgressConsumer* consumer, errors::Result<void>& err) {
  auto b =
      t.kind == BowlKind::Fresh
          ? bowl::NewFreshBowl(&p.GetTargetContainer(), &p.GetSourceContainer(), &pool, t.out_dir)
          : bowl::NewOverlayBowl(&p.GetTargetContainer(), &p.GetSourceContainer(), t.old_dir, t.stage_dir, consumer);
  if (!b) {
    err = errors::Fail(b.error());
    return nullptr;
  }
  return std::move(*b);
}

// One run of the patcher from `checkpoint` (null: the start); commits when it finishes
// and `commit` is set.
inline errors::Result<void> RunOnce(const std::string& patch, const Target& t, const patcher::Checkpoint* checkpoint,
                                    patcher::SaveConsumer* sc, const io::ProgressConsumer* consumer, bool commit = true,
                                    std::optional<patcher::IndexWhitelist> whitelist = std::nullopt) {
  brotli::Register();
  io::MemorySource src(patch);
  auto p = patcher::New(src, consumer);
  if (!p) return errors::Fail(p.error());
  (*p)->SetSaveConsumer(sc);
  if (whitelist) (*p)->SetSourceIndexWhitelist(whitelist);
  fspool::FsPool pool((*p)->GetTargetContainer(), t.old_dir);
  errors::Result<void> err;
  auto b = MakeBowl(t, **p, pool, consumer, err);
  if (!b) return err;
  auto res = (*p)->Resume(checkpoint, pool, *b);
  if (res && commit) res = b->Commit();
  auto closed = b->Close();
  if (res && !closed) return closed;
  return res;
}

inline errors::Result<void> Apply(const std::string& patch, const Target& t,
                                  const io::ProgressConsumer* consumer = nullptr) {
  return RunOnce(patch, t, nullptr, nullptr, consumer);
}

}  // namespace patchtest
