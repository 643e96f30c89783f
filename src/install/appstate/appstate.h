// Per channel, what the launcher has installed for it: the dependencies ("game", "lkg",
// "jre", "sig") by version, and whether the channel can be played offline. Kept in the
// encrypted file <channel dir>/env.dat (or env.json when that exists).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/errors/errors.h"
#include "system/build/build.h"

namespace appstate {

struct Dep {
  std::string Version;
  int64_t Build = 0;
  std::string Binary;     // relative to Directory
  std::string Directory;  // absolute
  std::map<std::string, int64_t> FileSizes;

  // Directory joined with Binary; empty without a Binary.
  std::string File() const;
  std::optional<int64_t> FileSize(const std::string& name) const;
  bool operator==(const Dep&) const = default;
};

// identifier → version → Dep.
using Dependencies = std::map<std::string, std::map<std::string, Dep>>;

// Changes and Save may come from different tasks (an update running while a command reads),
// so the record guards itself; every accessor returns copies.
class State {
 public:
  State() = default;
  explicit State(std::string channel) : channel_(std::move(channel)) {}
  // A fresh record for this launcher: version 1 and the current platform.
  static State Fresh(std::string channel);
  State(const State& o);
  State& operator=(const State& o);

  const std::string& Channel() const { return channel_; }
  int Version() const;
  std::optional<build::Platform> Platform() const;
  bool OfflineReady() const;
  void SetOfflineReady(bool ready);
  Dependencies AllDependencies() const;

  void SetDependency(const std::string& identifier, const Dep* dep);
  void AddDependency(const std::string& identifier, const Dep& dep);
  std::optional<Dep> FindDependency(const std::string& identifier, const std::string& version) const;
  // One recorded version (the lowest); none when the identifier has none.
  std::optional<Dep> GetDependency(const std::string& identifier) const;
  void RemoveDependency(const std::string& identifier, const std::string& version);

  // Writes the file; a failure is logged and reported, never returned.
  void Save(const std::string& cause) const;

  // The compact JSON text of the file, keys in their fixed order and map keys sorted.
  std::string Marshal() const;
  // Fills the record from the JSON text; wrong shapes are errors.
  [[nodiscard]] errors::Result<void> Unmarshal(std::string_view text);

 private:
  void StoreLocked(const std::string& identifier, const Dep& dep);

  mutable std::mutex mu_;
  std::string channel_;
  int version_ = 0;
  std::optional<build::Platform> platform_;
  Dependencies deps_;
  bool offlineReady_ = false;
};

// A channel name becomes a directory name and a URL path segment: no "/", no "." or "..",
// no NUL or other control characters, nothing empty or overlong.
bool ValidChannelName(std::string_view name);

// The state file of the channel: DatFile of ChannelDir(channel)/env.
std::string FilePath(const std::string& channel);

// Reads the channel's state. A missing file gives the not-found error (io::IsNotExist); a
// state written on another platform gives "platform mismatch: …".
[[nodiscard]] errors::Result<State> Load(const std::string& channel);

}  // namespace appstate
