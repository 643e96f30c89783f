// What the services publish: per platform and channel the game builds, the patches between
// them with their signatures, and the Java runtime. Read from <content>/index.json, which the
// generator writes; the newest build of a channel can be moved at run time (admin).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/errors.h"

namespace devservices {

struct PatchStep {
  int from = 0;
  int to = 0;
  std::string pwr;  // paths under <content>/static
  std::string sig;
};

struct Runtime {
  std::string version;
  std::string path;  // under <content>/static
  std::string sha256;
};

struct ChannelContent {
  std::map<int, std::string> builds;  // build number → version text
  std::vector<PatchStep> patches;
  std::optional<Runtime> jre;
};

struct Patchline {
  int newest = 0;
  std::string buildVersion;
};

class Catalog {
 public:
  // An absent index is an empty catalog: the services run without demo content.
  [[nodiscard]] static errors::Result<Catalog> Load(const std::string& contentDir);

  // Channels announced to accounts on this platform ("linux-amd64").
  std::map<std::string, Patchline> Patchlines(const std::string& platform) const;
  // Steps from `from` to the channel's newest build: the chain of step patches when there is
  // one, otherwise the full installation of the newest build; nothing when the platform or
  // channel is unknown. An empty list means no way to get there.
  std::optional<std::vector<PatchStep>> Plan(const std::string& platform, const std::string& channel, int from) const;
  std::optional<Runtime> Jre(const std::string& platform, const std::string& channel) const;

  // Admin: announce `newest` (with an optional version text) for a channel; nullopt undoes it.
  void SetNewest(const std::string& channel, std::optional<int> newest, std::optional<std::string> version);

 private:
  std::map<std::string, std::map<std::string, ChannelContent>> platforms_;  // platform → channel → content
  mutable std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::map<std::string, Patchline> overrides_;
};

}  // namespace devservices
