/*
 * Picks positions in a byte string by its content and compares two strings by the hashes found
 * there. Fingerprints and AnchorsFound share ForEachAnchor, so equal stretches of 16 bytes give
 * equal fingerprints at any offset. Resemblance turns the counts into a ratio.
 */
#include "engine/quarn/patchwriter/similarity.h"

#include <algorithm>
#include <array>

namespace patchwriter {
namespace {

constexpr std::array<uint64_t, 256> MakeGear() {
  std::array<uint64_t, 256> g{};
  uint64_t x = 0x2545F4914F6CDD1Dull;
  for (auto& v : g) {
    // splitmix64
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    v = z ^ (z >> 31);
  }
  return g;
}
constexpr auto kGear = MakeGear();
// With fewer anchors a single chance hit would sway the ratio too much, so Resemblance returns -1.
constexpr int kMinAnchors = 8;

template <class F>
void ForEachAnchor(std::string_view data, F&& f) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  uint64_t h = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    // Shifting by 4 lets each byte fall out of the hash after 16 more.
    h = (h << 4) + kGear[p[i]];
    // Position 15 is the first with 16 bytes hashed.
    if (i >= 15 && (h >> 56) == 0) f(h);
  }
}

}  // namespace

std::vector<uint64_t> Fingerprints(std::string_view data) {
  std::vector<uint64_t> out;
  out.reserve(data.size() / 200 + 1);
  ForEachAnchor(data, [&](uint64_t h) { out.push_back(h); });
  // AnchorsFound uses binary_search, which needs this order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::pair<int64_t, int64_t> AnchorsFound(const std::vector<uint64_t>& old_fingerprints, std::string_view data) {
  int64_t total = 0, found = 0;
  ForEachAnchor(data, [&](uint64_t h) {
    // Repeated anchors in the new data count each time.
    ++total;
    if (std::binary_search(old_fingerprints.begin(), old_fingerprints.end(), h)) ++found;
  });
  return {total, found};
}

double Resemblance(const std::vector<uint64_t>& old_fingerprints, std::string_view new_data) {
  auto [total, found] = AnchorsFound(old_fingerprints, new_data);
  if (total < kMinAnchors) return -1;
  return static_cast<double>(found) / static_cast<double>(total);
}

}  // namespace patchwriter
