// Demo content generation. The steps: build trees for every build of every channel, let quarn
// make full installations, step patches and signatures, package a Java runtime, write the index.
#include "generate.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "base/logging/log.h"
#include "util.h"

// posix_spawnp takes the child's environment as an argument, so Run passes this one on unchanged.
extern char** environ;

namespace devservices {
namespace {

namespace fs = std::filesystem;

// Used both as a directory name below static and as the platform key in the index. The service
// side looks plans up under os + "-" + arch, so the spelling must match that form.
constexpr const char* kPlatform = "linux-amd64";

// A channel's builds are numbered from 1 up to and including builds. Number 0 is not a build: in
// the patch list it stands for nothing installed.
struct ChannelPlan {
  std::string name;
  int builds;
  std::string versionPrefix;
};
// Version and Assets compare against the literal name "beta", and every other name gets the
// release seeds. Stamp does not cover this table, so a change here reaches existing content only
// if Stamp's format number changes too.
const std::vector<ChannelPlan> kChannels = {{"release", 3, "1."}, {"beta", 2, "2."}};

// The prefix brings its own dot: release build 3 gives "1." + "3" + ".0" = "1.3.0", and beta build
// 2 gives "2.2.0-beta".
std::string Version(const ChannelPlan& ch, int build) {
  return ch.versionPrefix + std::to_string(build) + ".0" + (ch.name == "beta" ? "-beta" : "");
}

// Starts the program without a shell and waits for it, so paths with spaces or quotes need no
// escaping. args must hold at least the program name. Only a normal exit with code 0 counts as
// success.
errors::Result<void> Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // argv needs writable char pointers while args is const. The pointers aim into these copies, so
  // copy must not be resized or destroyed before the spawn call has returned.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // With /dev/null as standard input, a child that tries to read gets end of file at once instead
  // of waiting on the terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Keep the child's chatter off our standard output, which carries only the ready line.
  posix_spawn_file_actions_adddup2(&fa, 2, 1);
  // The call returns the error number itself instead of setting errno, which is why rc goes to
  // strerror. A bare name such as "tar" is looked up in PATH.
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return errors::Fail(errors::New("cannot start " + args[0] + ": " + std::strerror(rc)));
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return errors::Fail(errors::New("cannot wait for " + args[0]));
  // A child killed by a signal has no exit code and is reported as status -1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return errors::Fail(errors::New(args[0] + " " + (args.size() > 1 ? args[1] : "") + " failed with status " +
                                    std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1)));
  return {};
}

// A zip of stored entries with fixed times, so that entries unchanged between builds are
// byte-identical and the patches between builds stay small.
class ZipWriter {
 public:
  // Appends the local header, the name and then the raw data. Sizes and offsets are 32-bit and the
  // name length is 16-bit, so data and archive must stay below those limits.
  void Add(const std::string& name, const std::string& data) {
    uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    // The offset has to be taken before the first Put call, because the central directory must
    // point at the start of this entry's local header.
    Entry e{name, crc, static_cast<uint32_t>(data.size()), static_cast<uint32_t>(out_.size())};
    Put32(0x04034b50);
    Put16(10), Put16(0), Put16(0), Put16(kTime), Put16(kDate);
    // The size is written twice, as compressed and as uncompressed size; for stored entries the
    // two are equal.
    Put32(crc), Put32(e.size), Put32(e.size);
    Put16(static_cast<uint16_t>(name.size())), Put16(0);
    out_ += name;
    out_ += data;
    entries_.push_back(e);
  }
  // Writes the central directory, which repeats each entry's checksum, size and name and adds its
  // offset, then the end record. Call it once and last: it gives the buffer away.
  std::string Finish() {
    uint32_t dirStart = static_cast<uint32_t>(out_.size());
    for (const auto& e : entries_) {
      Put32(0x02014b50);
      Put16(20), Put16(10), Put16(0), Put16(0), Put16(kTime), Put16(kDate);
      Put32(e.crc), Put32(e.size), Put32(e.size);
      Put16(static_cast<uint16_t>(e.name.size())), Put16(0), Put16(0), Put16(0), Put16(0);
      Put32(0), Put32(e.offset);
      out_ += e.name;
    }
    // Must be computed before the end record is appended, or that record would be counted as part
    // of the directory.
    uint32_t dirSize = static_cast<uint32_t>(out_.size()) - dirStart;
    Put32(0x06054b50);
    // The entry count appears twice, once for this disk and once for the whole archive. It is 16
    // bits wide, so it can express at most 65535 entries.
    Put16(0), Put16(0), Put16(static_cast<uint16_t>(entries_.size())), Put16(static_cast<uint16_t>(entries_.size()));
    Put32(dirSize), Put32(dirStart), Put16(0);
    return std::move(out_);
  }

 private:
  static constexpr uint16_t kTime = 0;
  // Zip dates count years from 1980 in the bits above month and day: 1980 + 46 = 2026.
  static constexpr uint16_t kDate = (46 << 9) | (12 << 5) | 1;  // 2026-12-01
  struct Entry {
    std::string name;
    uint32_t crc, size, offset;
  };
  // Zip numbers are little-endian, so the low byte goes first: 0x1234 becomes 0x34, 0x12. Put32
  // keeps the same order by writing its low half first.
  void Put16(uint16_t v) { out_.append({static_cast<char>(v), static_cast<char>(v >> 8)}); }
  void Put32(uint32_t v) { Put16(static_cast<uint16_t>(v)), Put16(static_cast<uint16_t>(v >> 16)); }
  std::string out_;
  std::vector<Entry> entries_;
};

// Deterministic bytes that compress a little, like real game data.
std::string Blob(uint32_t seed, size_t size) {
  // The standard fixes the output sequence of mt19937, so a seed gives the same numbers on every
  // run and with every standard library.
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i += 4) {
    uint32_t v = rng();
    // About one word in eight has its three low bits clear. Zeroing the upper half of each of its
    // bytes leaves some redundancy for a compressor to find.
    if ((v & 7) == 0) v &= 0x0f0f0f0f;
    // The last word is cut to what is left: with size 6 the copies are 4 and then 2 bytes.
    std::memcpy(&s[i], &v, std::min<size_t>(4, size - i));
  }
  return s;
}

// Each build changes a region of one texture and swaps a map, so step patches carry real edits.
std::string Assets(const ChannelPlan& ch, int build, int mib) {
  // Keeps the seeds of the channels apart. Within release, textures use 1000 to 1003, maps 1051 to
  // 1053 and edits 1200 upwards, so no two blobs share a seed.
  uint32_t base = ch.name == "beta" ? 7000 : 1000;
  // Four textures share the requested size: 4 MiB gives 1048576 bytes each. A part must be larger
  // than the 64 KiB edit below, since the offset is taken modulo the difference; 1 MiB still gives
  // 262144.
  size_t part = static_cast<size_t>(mib) * 1024 * 1024 / 4;
  ZipWriter zip;
  zip.Add("lang/en.json", "{\"title\": \"Orlith\", \"build\": " + std::to_string(build) + "}\n");
  for (int k = 0; k < 4; ++k) {
    std::string tex = Blob(base + k, part);
    // Replays the edits of all builds up to this one, so a build differs from its predecessor only
    // by its own edits. Build 1 has none, build 2 edits atlases 1 and 2, and build 3 edits atlas 1
    // alone.
    for (int b = 2; b <= build; ++b)
      if ((b + k) % 4 == 0 || k == 1) {
        std::string edit = Blob(base + 100 * b + k, 64 * 1024);
        // The modulo keeps the whole edit inside the texture. With a part of 1048576 bytes and b =
        // 2, the offset is (349525 + 8192) % 983040 = 357717.
        std::memcpy(tex.data() + (part / 3 + 4096 * b) % (part - edit.size()), edit.data(), edit.size());
      }
    zip.Add("textures/atlas-" + std::to_string(k) + ".bin", tex);
  }
  // Odd builds carry harbor and even builds ridge, so each step removes one map and adds another.
  // Build 3 has harbor again, but from seed 1053 instead of 1051.
  zip.Add("maps/" + std::string(build % 2 ? "harbor" : "ridge") + ".bin", Blob(base + 50 + build, 128 * 1024));
  return zip.Finish();
}

// Creates missing parent directories and replaces an existing file. An error from creating the
// directories is not looked at separately, because opening the file then fails and the stream
// check reports it.
errors::Result<void> Write(const fs::path& p, const std::string& data, unsigned mode = 0644) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closing flushes the buffered bytes, so the check has to come afterwards to notice a full disk.
  out.close();
  if (!out) return errors::Fail(errors::New("cannot write " + p.string()));
  ::chmod(p.c_str(), mode);
  return {};
}

// Lays out one build as it would be installed. The tree is wiped first, so files left by an
// earlier run cannot slip into the patches. It stays on disk afterwards, because the next build's
// step patch is made against it.
errors::Result<void> MakeBuildTree(const fs::path& dir, const ChannelPlan& ch, int build, const GenerateOptions& o) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir / "Client", ec);
  if (ec) return errors::Fail(errors::New("cannot create " + dir.string()));
  fs::copy_file(o.client, dir / "Client" / "OrlithClient", ec);
  if (ec) return errors::Fail(errors::New("cannot copy the demo game: " + ec.message()));
  ::chmod((dir / "Client" / "OrlithClient").c_str(), 0755);
  nlohmann::json info = {{"channel", ch.name}, {"build", build}, {"version", Version(ch, build)}};
  if (auto r = Write(dir / "Client" / "build.json", info.dump(1) + "\n"); !r) return r;
  if (auto r = Write(dir / "Client" / "Data" / "notes.txt",
                     "Orlith " + Version(ch, build) + " (" + ch.name + " build " + std::to_string(build) + ")\n");
      !r)
    return r;
  return Write(dir / "Assets.zip", Assets(ch, build, o.assetsMiB));
}

// The runtime to package: the machine's OpenJDK 17, found where Debian installs it.
std::string FindJre() {
  // The first directory with a bin/java wins. An empty result makes Generate stop with a hint on
  // how to get a runtime.
  for (const char* p : {"/usr/lib/jvm/java-17-openjdk-amd64", "/usr/lib/jvm/java-17-openjdk"})
    if (fs::exists(std::string(p) + "/bin/java")) return p;
  return "";
}

std::string ReleaseVersion(const fs::path& jre) {
  std::ifstream in(jre / "release");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("JAVA_VERSION=")) {
      // The prefix is 13 characters long, so JAVA_VERSION="17.0.9" yields 17.0.9 once the quotes
      // are erased. A missing file or line ends in the empty string, which Generate treats as an
      // error.
      std::string v = line.substr(13);
      std::erase(v, '"');
      return v;
    }
  return "";
}

// A few bytes standing in for a runtime where speed matters (tests): bin/java prints a version.
errors::Result<std::string> FakeJre(const fs::path& work) {
  // Lives below work, which Generate deletes at the end; only the packed archive remains.
  fs::path dir = work / "fake-jre";
  std::string script =
      "#!/bin/sh\n"
      "echo 'openjdk version \"17.0.99-fake\"' >&2\n"
      "echo 'OpenJDK Runtime Environment (fake runtime of the dev services)' >&2\n"
      "exit 0\n";
  TRY(Write(dir / "bin" / "java", script, 0755));
  // Has the same form as a real runtime's release file, because ReleaseVersion reads it back to
  // name the archive.
  TRY(Write(dir / "release", "JAVA_VERSION=\"17.0.99-fake\"\n"));
  return dir.string();
}

// tar.gz with one top directory "jre-<version>": the runtime's files only (no JDK tools,
// sources or headers), symbolic links into /etc resolved so the archive stands alone.
errors::Result<void> PackJre(const fs::path& jre, const std::string& version, const fs::path& out) {
  // The transform replaces the leading dot of each member name, so ./bin/java is stored as
  // jre-17.0.9/bin/java. It and the excludes rely on the parts below starting with "./".
  std::vector<std::string> args = {"tar",
                                   "-C",
                                   jre.string(),
                                   "--dereference",
                                   "--owner=0",
                                   "--group=0",
                                   "--transform",
                                   "s,^\\.,jre-" + version + ",",
                                   "--exclude=./lib/src.zip",
                                   "--exclude=./lib/ct.sym",
                                   "-czf",
                                   out.string()};
  // Absent parts are left out because tar exits with an error for a name it cannot find, and Run
  // would report the whole packing as failed.
  for (const char* part : {"./bin/java", "./bin/keytool", "./conf", "./legal", "./lib", "./release"})
    if (fs::exists(jre / part)) args.push_back(part);
  std::error_code ec;
  fs::create_directories(out.parent_path(), ec);
  return Run(args);
}

// Fingerprint of the inputs, compared as text with the one saved by the last complete run. The
// JSON library sorts object keys, so equal inputs give equal text. Raise format when the
// generation code changes, or existing content counts as current.
std::string Stamp(const GenerateOptions& o, const std::string& jre) {
  auto client = Sha256File(o.client);
  return nlohmann::json{{"assets_mib", o.assetsMiB}, {"jre", jre}, {"client", client ? *client : ""}, {"format", 1}}
      .dump();
}

}  // namespace

errors::Result<void> Generate(const GenerateOptions& in) {
  GenerateOptions o = in;
  if (o.quarn.empty()) o.quarn = ORLITH_DEVSERVICES_QUARN;
  if (o.client.empty()) o.client = ORLITH_DEVSERVICES_CLIENT;
  for (const auto& tool : {o.quarn, o.client})
    if (::access(tool.c_str(), X_OK) != 0) return errors::Fail(errors::New("not an executable: " + tool));
  std::string jre = o.jreDir.empty() ? FindJre() : o.jreDir;
  if (jre.empty())
    return errors::Fail(errors::New("no OpenJDK 17 found (install openjdk-17-jre-headless or pass --jre)"));

  fs::path root = o.contentDir;
  // Taken before "fake" is replaced by a directory, so the stamp holds the runtime as it was
  // chosen.
  std::string stamp = Stamp(o, jre);
  auto old = ReadFile((root / "generated.json").string());
  // Both conditions are needed: index.json is deleted first and written near the end, so an
  // interrupted run leaves no index and is redone even if the old stamp matches.
  if (old && *old == stamp && fs::exists(root / "index.json")) {
    logging::Info("demo content is up to date", {{"content", root.string()}});
    return {};
  }
  std::error_code ec;
  fs::remove(root / "index.json", ec);
  // Clears everything below static, including launcher archives placed there by hand for the
  // self-update manifest.
  fs::remove_all(root / "static", ec);
  fs::create_directories(root / "static", ec);
  if (ec) return errors::Fail(errors::New("cannot create " + root.string() + ": " + ec.message()));

  // Java runtime, one archive that every channel's manifest names.
  if (jre == "fake") {
    auto fake = TRY(FakeJre(root / "work"));
    jre = fake;
  }
  std::string jreVersion = ReleaseVersion(jre);
  if (jreVersion.empty()) return errors::Fail(errors::New("no JAVA_VERSION in " + jre + "/release"));
  std::string jreRel = std::string("jre/") + kPlatform + "/jre-" + jreVersion + ".tar.gz";
  logging::Info("packing java runtime", {{"from", jre}, {"version", jreVersion}});
  TRY(PackJre(jre, jreVersion, root / "static" / jreRel), "unable to pack the java runtime");
  // One checksum serves all channels, since their archives are links to or copies of this file.
  auto jreSum = TRY(Sha256File((root / "static" / jreRel).string()));

  nlohmann::json channels = nlohmann::json::object();
  // Diffing from an empty directory turns a patch into a full installation, which the index lists
  // as coming from build 0.
  fs::path empty = root / "work" / "empty";
  fs::create_directories(empty, ec);
  for (const auto& ch : kChannels) {
    nlohmann::json builds = nlohmann::json::array(), patches = nlohmann::json::array();
    std::string gameDir = "game/" + ch.name + "/" + kPlatform + "/";
    // Builds must be made in ascending order, because a step patch reads the tree of the build
    // before it.
    for (int b = 1; b <= ch.builds; ++b) {
      fs::path tree = root / "builds" / ch.name / std::to_string(b);
      logging::Info("making demo build", {{"channel", ch.name}, {"build", b}});
      TRY(MakeBuildTree(tree, ch, b, o), "unable to make a build");
      // For build 2 these end in 0-2.pwr and 2.sig. The paths are relative to static, and the
      // handlers turn them into URLs.
      std::string full = gameDir + "0-" + std::to_string(b) + ".pwr", sig = gameDir + std::to_string(b) + ".sig";
      fs::create_directories(root / "static" / gameDir, ec);
      if (auto r = Run({o.quarn, "diff", empty.string(), tree.string(), (root / "static" / full).string(), "--sig",
                        (root / "static" / sig).string()});
          !r)
        return errors::Fail(errors::Wrap("unable to make a full installation", r.error()));
      patches.push_back({{"from", 0}, {"to", b}, {"pwr", full}, {"sig", sig}});
      // The step reuses the signature made with the full installation, as both patches end at the
      // same tree. Release ends up with 0-1, 0-2, 1-2, 0-3 and 2-3.
      if (b > 1) {
        std::string step = gameDir + std::to_string(b - 1) + "-" + std::to_string(b) + ".pwr";
        fs::path prev = root / "builds" / ch.name / std::to_string(b - 1);
        TRY(Run({o.quarn, "diff", prev.string(), tree.string(), (root / "static" / step).string()}),
            "unable to make a step patch");
        patches.push_back({{"from", b - 1}, {"to", b}, {"pwr", step}, {"sig", sig}});
      }
      builds.push_back({{"build", b}, {"version", Version(ch, b)}});
    }
    std::string chJre = std::string("jre/") + ch.name + "/" + kPlatform + "/jre-" + jreVersion + ".tar.gz";
    fs::create_directories((root / "static" / chJre).parent_path(), ec);
    // A hard link gives each channel its own path without storing the archive again; the copy is
    // the fallback where linking fails.
    fs::create_hard_link(root / "static" / jreRel, root / "static" / chJre, ec);
    if (ec) fs::copy_file(root / "static" / jreRel, root / "static" / chJre, ec);
    channels[ch.name] = {{"builds", builds},
                         {"patches", patches},
                         {"jre", {{"version", jreVersion}, {"path", chJre}, {"sha256", jreSum}}}};
  }
  // Has to wait until the loop is over, since the empty directory and the fake runtime are both in
  // here.
  fs::remove_all(root / "work", ec);
  nlohmann::json index = {{"platforms", {{kPlatform, channels}}}};
  if (auto r = WriteFileAtomic((root / "index.json").string(), index.dump(2) + "\n"); !r) return r;
  // Written last, so a new stamp is on disk only after the index it vouches for.
  if (auto r = WriteFileAtomic((root / "generated.json").string(), stamp); !r) return r;
  logging::Info("demo content ready", {{"content", root.string()}});
  return {};
}

}  // namespace devservices
