// Rewriting a path whose leading part changed letter case.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn/pwr/progress.h"

namespace velm {

struct CaseFix {
  std::string Old;
  std::string New;

  // (New, true) for Old itself, New/rest for Old/rest, otherwise (path, false).
  std::pair<std::string, bool> Apply(std::string_view path) const;
};

struct CaseFixStats {
  std::vector<CaseFix> Fixes;
};

struct CaseFixParams {
  CaseFixStats* Stats = nullptr;
  const pwr::ProgressConsumer* Consumer = nullptr;
};

}  // namespace velm
