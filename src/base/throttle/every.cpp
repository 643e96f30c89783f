/*
 * Thins progress updates, keeping its only state in the caller's variable.
 */
#include "base/throttle/every.h"

namespace throttle {

bool ProgressGate(double* last, double x) {
  if (x < 0.01 || x >= 0.99 || x - *last >= 0.01) {
    *last = x;
    return true;
  }
  return false;
}

}  // namespace throttle
