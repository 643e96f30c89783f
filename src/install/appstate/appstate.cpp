/*
 * Keeps a channel's record of dependencies, by identifier and then by version, together with a
 * platform and an offline flag. State guards these with a mutex and converts them to and from
 * JSON; Save and Load carry that text through crypto under the state key. Load settles any
 * interrupted hand-over first, then reads, parses and checks the platform. Changing a State does
 * not write it: callers must call Save.
 */
#include "install/appstate/appstate.h"

#include "base/errors/format.h"
#include "base/jsonread/jsonread.h"
#include "base/logging/log.h"
#include "base/report/report.h"
#include "install/appstate/handover.h"
#include "net/jsonapi/json.h"
#include "system/crypto/crypto.h"
#include "system/keyring/keyring.h"
#include "system/orlith/orlith.h"

namespace appstate {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using namespace jsonread;

// Absent fields keep Dep's defaults. A value of the wrong shape throws, and Unmarshal's catch
// turns that into an error result.
Dep ReadDep(const Json& j, const std::string& where) {
  Obj(j, where);
  Dep d;
  if (auto v = Field(j, "version")) d.Version = Str(*v, where + ".version");
  if (auto v = Field(j, "build")) d.Build = Int(*v, where + ".build");
  if (auto v = Field(j, "binary")) d.Binary = Str(*v, where + ".binary");
  if (auto v = Field(j, "directory")) d.Directory = Str(*v, where + ".directory");
  if (auto v = Field(j, "file_sizes")) {
    for (const auto& [name, size] : Obj(*v, where + ".file_sizes").items())
      d.FileSizes[name] = Int(size, where + ".file_sizes");
  }
  return d;
}

// Zero builds, empty binaries and empty size lists are left out, while version and directory are
// written even when empty. The ordered JSON type keeps fields in the order they are set here.
OJson WriteDep(const Dep& d) {
  OJson j = OJson::object();
  j["version"] = d.Version;
  if (d.Build != 0) j["build"] = d.Build;
  if (!d.Binary.empty()) j["binary"] = d.Binary;
  j["directory"] = d.Directory;
  if (!d.FileSizes.empty()) {
    OJson sizes = OJson::object();
    for (const auto& [k, v] : d.FileSizes) sizes[k] = v;
    j["file_sizes"] = std::move(sizes);
  }
  return j;
}

}  // namespace

// Joins without doubling a slash: "/x" and "/x/" with "run" both give "/x/run". An empty directory
// gives just "run", and an empty binary gives an empty string.
std::string Dep::File() const {
  if (Binary.empty()) return {};
  if (Directory.empty() || Directory.back() == '/') return Directory + Binary;
  return Directory + "/" + Binary;
}

// An unrecorded name gives nullopt, which keeps it distinct from a recorded size of 0.
std::optional<int64_t> Dep::FileSize(const std::string& name) const {
  auto it = FileSizes.find(name);
  if (it == FileSizes.end()) return std::nullopt;
  return it->second;
}

State State::Fresh(std::string channel) {
  State s(std::move(channel));
  s.version_ = 1;
  s.platform_ = build::GetPlatform();
  return s;
}

// Written by hand because a mutex cannot be copied; the source stays locked so that the fields
// belong together.
State::State(const State& o) {
  std::lock_guard lk(o.mu_);
  channel_ = o.channel_;
  version_ = o.version_;
  platform_ = o.platform_;
  deps_ = o.deps_;
  offlineReady_ = o.offlineReady_;
}

State& State::operator=(const State& o) {
  if (this == &o) return *this;
  // Copies under the source's lock, then takes this object's own. The two locks are not held
  // together, so a = b and b = a on two threads cannot deadlock.
  State copy(o);
  std::lock_guard lk(mu_);
  channel_ = std::move(copy.channel_);
  version_ = copy.version_;
  platform_ = std::move(copy.platform_);
  deps_ = std::move(copy.deps_);
  offlineReady_ = copy.offlineReady_;
  return *this;
}

int State::Version() const {
  std::lock_guard lk(mu_);
  return version_;
}
std::optional<build::Platform> State::Platform() const {
  std::lock_guard lk(mu_);
  return platform_;
}
bool State::OfflineReady() const {
  std::lock_guard lk(mu_);
  return offlineReady_;
}
void State::SetOfflineReady(bool ready) {
  std::lock_guard lk(mu_);
  offlineReady_ = ready;
}
Dependencies State::AllDependencies() const {
  std::lock_guard lk(mu_);
  // Returns a copy, which callers can go through without the lock.
  return deps_;
}

// The caller must hold mu_. The key is dep.Version: storing the same version replaces it, while
// other versions stay.
void State::StoreLocked(const std::string& identifier, const Dep& dep) { deps_[identifier][dep.Version] = dep; }

void State::SetDependency(const std::string& identifier, const Dep* dep) {
  logging::Info("setting dependency", {{"identifier", identifier}, {"version", dep ? dep->Version.c_str() : nullptr}});
  std::lock_guard lk(mu_);
  if (!dep) {
    // A null dep removes the identifier with all its versions.
    deps_.erase(identifier);
    return;
  }
  StoreLocked(identifier, *dep);
}

void State::AddDependency(const std::string& identifier, const Dep& dep) {
  logging::Info("adding dependency", {{"identifier", identifier}, {"version", dep.Version}});
  std::lock_guard lk(mu_);
  StoreLocked(identifier, dep);
}

std::optional<Dep> State::FindDependency(const std::string& identifier, const std::string& version) const {
  std::lock_guard lk(mu_);
  auto it = deps_.find(identifier);
  if (it == deps_.end()) return std::nullopt;
  auto v = it->second.find(version);
  if (v == it->second.end()) return std::nullopt;
  return v->second;
}

std::optional<Dep> State::GetDependency(const std::string& identifier) const {
  std::lock_guard lk(mu_);
  auto it = deps_.find(identifier);
  if (it == deps_.end() || it->second.empty()) return std::nullopt;
  // Takes whichever version the map yields first; nothing here compares which is newer.
  return it->second.begin()->second;
}

void State::RemoveDependency(const std::string& identifier, const std::string& version) {
  logging::Info("removing dependency", {{"identifier", identifier}, {"version", version}});
  std::lock_guard lk(mu_);
  auto it = deps_.find(identifier);
  if (it == deps_.end()) return;
  it->second.erase(version);
  // Drops an identifier with its last version, so Marshal does not write an empty object for it.
  if (it->second.empty()) deps_.erase(it);
}

// Leaves out a zero version, an unset platform, an empty dependency list and a false offline flag.
// Dependencies nest as identifier, then version, then the fields from WriteDep.
std::string State::Marshal() const {
  std::lock_guard lk(mu_);
  OJson j = OJson::object();
  if (version_ != 0) j["version"] = version_;
  if (platform_) j["platform"] = OJson{{"os", platform_->OS}, {"arch", platform_->Arch}};
  if (!deps_.empty()) {
    OJson all = OJson::object();
    for (const auto& [id, versions] : deps_) {
      OJson inner = OJson::object();
      for (const auto& [ver, dep] : versions) inner[ver] = WriteDep(dep);
      all[id] = std::move(inner);
    }
    j["dependency_versions"] = std::move(all);
  }
  if (offlineReady_) j["offline_ready"] = true;
  return jsonapi::Marshal(j);
}

// Reads into the present state: absent keys keep their values, and dependencies are added to those
// already held. An error part way leaves the earlier fields changed, so a caller should discard
// the object, as Load does. The text "null" changes nothing.
errors::Result<void> State::Unmarshal(std::string_view text) {
  try {
    Json j = Json::parse(text);
    if (j.is_null()) return {};
    Obj(j, "state");
    std::lock_guard lk(mu_);
    if (auto v = Field(j, "version")) version_ = static_cast<int>(Int(*v, "version"));
    if (auto v = Field(j, "platform")) {
      Obj(*v, "platform");
      // Filled in aside and stored whole, so a badly shaped field does not leave half a platform
      // behind.
      build::Platform p;
      if (auto os = Field(*v, "os")) p.OS = Str(*os, "platform.os");
      if (auto arch = Field(*v, "arch")) p.Arch = Str(*arch, "platform.arch");
      platform_ = p;
    }
    if (auto v = Field(j, "dependency_versions")) {
      for (const auto& [id, versions] : Obj(*v, "dependency_versions").items()) {
        if (versions.is_null()) continue;
        for (const auto& [ver, dep] : Obj(versions, "dependency_versions." + id).items())
          deps_[id][ver] = ReadDep(dep, "dependency_versions." + id + "." + ver);
      }
    }
    if (auto v = Field(j, "offline_ready")) {
      if (!v->is_boolean()) Shape("offline_ready", "boolean");
      offlineReady_ = v->get<bool>();
    }
    return {};
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(e.what()));
  }
}

// Failures are logged and reported, not returned, so a caller cannot tell whether the write
// succeeded. Marshal takes mu_ itself, so it must not be held on entry; the lock is free again
// before the file is written.
void State::Save(const std::string& cause) const {
  logging::Debug("requesting launcher state save", {{"channel", channel_}, {"cause", cause}});
  auto fail = [&](const errors::Error& err) {
    logging::Error("error saving launcher state", {{"channel", channel_}, {"error", err}});
    report::Capture(err);
  };
  if (!ValidChannelName(channel_)) return fail(errors::Errorf("invalid channel name %q", channel_));
  // The state holds no credentials; it keeps the launcher's usual file mode.
  if (auto w = crypto::WriteFile(FilePath(channel_), keyring::StateKey(), Marshal(), 0644); !w) fail(w.error());
}

// The name becomes part of a directory path, so separators, "." and ".." are refused. The limit
// counts bytes: 128 pass, 129 do not.
bool ValidChannelName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
  // Unsigned matters: where char is signed, UTF-8 bytes from 0x80 up would be negative and fail
  // the control character test.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\') return false;
  }
  return true;
}

// Does not check the name; Save and Load do so before calling it.
std::string FilePath(const std::string& channel) { return crypto::DatFile(orlith::ChannelDir(channel) + "/env"); }

errors::Result<State> Load(const std::string& channel) {
  if (!ValidChannelName(channel)) return errors::Fail(errors::Errorf("invalid channel name %q", channel));
  // A hand-over cut short by a crash or a kill is settled before its record is read.
  if (auto r = RecoverHandOver(channel); !r) {
    logging::Error("failed to settle interrupted game hand-over", {{"channel", channel}, {"error", r.error()}});
    report::Capture(r.error());
  }
  State s(channel);
  ASSIGN_OR_RETURN(std::string text, crypto::ReadFile(FilePath(channel), keyring::StateKey()));
  TRY(s.Unmarshal(text));
  // A state with no saved platform is accepted; one saved on a different platform is refused.
  if (auto saved = s.Platform()) {
    build::Platform cur = build::GetPlatform();
    if (!saved->Equals(cur))
      return errors::Fail(errors::Errorf("platform mismatch: saved platform %s does not match current platform %s",
                                         saved->String(), cur.String()));
  }
  return s;
}

}  // namespace appstate
