/*
 * Reads the content index once and answers from it which build each channel announces, which
 * patches lead there and which Java runtime belongs to it. Load fills the platform map, and no
 * method changes it afterwards, so it is read without a lock. The overrides set at run time are
 * kept apart under the mutex, and Patchlines lays them over the loaded builds. Plan takes its
 * target from Patchlines, so a moved newest build also changes the update path.
 */
#include "catalog.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "util.h"

namespace devservices {

errors::Result<Catalog> Catalog::Load(const std::string& contentDir) {
  Catalog c;
  std::string path = contentDir + "/index.json";
  if (!std::filesystem::exists(path)) return c;
  auto text = TRY(ReadFile(path), "unable to read content index");
  try {
    // at() throws on a missing key and get() on a wrong type, so a single bad entry fails the
    // whole load. Only "jre" may be left out.
    auto j = nlohmann::json::parse(text);
    for (const auto& [platform, channels] : j.at("platforms").items()) {
      for (const auto& [name, ch] : channels.items()) {
        ChannelContent cc;
        for (const auto& b : ch.at("builds")) cc.builds[b.at("build").get<int>()] = b.at("version").get<std::string>();
        for (const auto& p : ch.at("patches"))
          cc.patches.push_back({p.at("from").get<int>(), p.at("to").get<int>(), p.at("pwr").get<std::string>(),
                                p.at("sig").get<std::string>()});
        if (ch.contains("jre"))
          cc.jre = Runtime{ch["jre"].at("version").get<std::string>(), ch["jre"].at("path").get<std::string>(),
                           ch["jre"].at("sha256").get<std::string>()};
        c.platforms_[platform][name] = std::move(cc);
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return errors::Fail(errors::New(std::string("malformed content index: ") + e.what()));
  }
  return c;
}

std::map<std::string, Patchline> Catalog::Patchlines(const std::string& platform) const {
  std::map<std::string, Patchline> out;
  // The map is sorted by build number, so its last entry is the newest. A channel without builds
  // is skipped, as it has no last entry.
  if (auto it = platforms_.find(platform); it != platforms_.end())
    for (const auto& [name, cc] : it->second)
      if (!cc.builds.empty()) out[name] = {cc.builds.rbegin()->first, cc.builds.rbegin()->second};
  std::lock_guard lock(*mu_);
  // Overrides carry no platform, so they appear for every platform, even one that lacks the
  // channel.
  for (const auto& [name, pl] : overrides_) out[name] = pl;
  return out;
}

std::optional<std::vector<PatchStep>> Catalog::Plan(const std::string& platform, const std::string& channel,
                                                    int from) const {
  auto pit = platforms_.find(platform);
  if (pit == platforms_.end()) return std::nullopt;
  auto lines = Patchlines(platform);
  auto lit = lines.find(channel);
  auto cit = pit->second.find(channel);
  // Both lookups are needed: an override can announce a channel without content here, and a
  // channel without builds is not announced.
  if (lit == lines.end() || cit == pit->second.end()) return std::nullopt;
  int newest = lit->second.newest;
  const auto& patches = cit->second.patches;
  auto step = [&](int a, int b) -> const PatchStep* {
    for (const auto& p : patches)
      if (p.from == a && p.to == b) return &p;
    return nullptr;
  };
  std::vector<PatchStep> steps;
  // From 3 to 5 the chain needs 3→4 and 4→5. If either is missing, the partial chain is dropped
  // and the full 0→5 is tried. A start at or above newest also takes the full step.
  if (from > 0 && from < newest) {
    for (int b = from; b < newest; ++b) {
      const PatchStep* s = step(b, b + 1);
      if (!s) {
        steps.clear();
        break;
      }
      steps.push_back(*s);
    }
    if (!steps.empty()) return steps;
  }
  if (const PatchStep* full = step(0, newest)) steps.push_back(*full);
  return steps;
}

std::optional<Runtime> Catalog::Jre(const std::string& platform, const std::string& channel) const {
  auto pit = platforms_.find(platform);
  if (pit == platforms_.end()) return std::nullopt;
  auto cit = pit->second.find(channel);
  if (cit == pit->second.end()) return std::nullopt;
  return cit->second.jre;
}

void Catalog::SetNewest(const std::string& channel, std::optional<int> newest, std::optional<std::string> version) {
  std::lock_guard lock(*mu_);
  if (!newest) {
    overrides_.erase(channel);
    return;
  }
  // Without a version text, channel "release" at build 7 gets "release-7".
  overrides_[channel] = {*newest, version.value_or(channel + "-" + std::to_string(*newest))};
}

}  // namespace devservices
