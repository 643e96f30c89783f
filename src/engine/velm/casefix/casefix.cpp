/*
 * Swaps old_prefix for new_prefix only at a whole path component: for "Data" to "data", "Data/a"
 * becomes "data/a" while "Database" stays.
 */
#include "engine/velm/casefix/casefix.h"

namespace casefix {

std::pair<std::string, bool> CaseFix::Apply(std::string_view path) const {
  if (path == old_prefix) return {new_prefix, true};
  if (path.size() > old_prefix.size() && path.starts_with(old_prefix) && path[old_prefix.size()] == '/') {
    return {new_prefix + std::string(path.substr(old_prefix.size())), true};
  }
  return {std::string(path), false};
}

}  // namespace casefix
