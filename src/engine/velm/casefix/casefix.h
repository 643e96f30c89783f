// Rewriting a path whose leading part changed letter case.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/io/progress.h"

namespace casefix {

struct CaseFix {
  std::string old_prefix;
  std::string new_prefix;

  // (new_prefix, true) for old_prefix itself, new_prefix/rest for old_prefix/rest, otherwise (path, false).
  std::pair<std::string, bool> Apply(std::string_view path) const;
};

struct CaseFixStats {
  std::vector<CaseFix> fixes;
};

struct CaseFixParams {
  CaseFixStats* stats = nullptr;
  const io::ProgressConsumer* consumer = nullptr;
};

}  // namespace casefix
