/*
 * Swaps a path's leading directory for its renamed form.
 */
#include "velm/casefix/casefix.h"

namespace velm {

std::pair<std::string, bool> CaseFix::Apply(std::string_view path) const {
  if (path == Old) return {New, true};
  // The slash check keeps Old "a/b" from matching "a/bc".
  if (path.size() > Old.size() && path.starts_with(Old) && path[Old.size()] == '/') {
    return {New + std::string(path.substr(Old.size())), true};
  }
  return {std::string(path), false};
}

}  // namespace velm
