// Kept downloads: the bytes under "kept-<hash of the URL>-<name>", the record beside them as
// "kept-<hash>-<name>.json". A record counts only bytes that were synced before it was written, so
// after a power cut the file is cut back to what the record names. After a kill the page
// cache still holds every byte written, and the file's own length is trusted: the record says
// on which boot it was written, and a record of this boot lets the download go on from the
// end of the file instead of from the last checkpoint (up to 8 MiB earlier).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>

#include "base/errors/format.h"
#include "base/io/files.h"
#include "base/logging/log.h"
#include "net/download/download.h"
#include "net/download/internal.h"
#include "system/crypto/encoding.h"
#include "system/orlith/orlith.h"

namespace download {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "kept-";
constexpr std::string_view kRecordSuffix = ".json";

std::string Hex(std::string_view raw) {
  std::string out;
  for (unsigned char b : raw) {
    out += "0123456789abcdef"[b >> 4];
    out += "0123456789abcdef"[b & 15];
  }
  return out;
}

// The URL's own name stays at the end: readers of archives go by it.
std::string DataPath(const std::string& url) {
  std::string base = internal::BaseName(url).substr(0, 120);
  if (base.empty() || base == "." || base == "..") base = "download";
  return orlith::DownloadsDir() + "/" + std::string(kPrefix) + Hex(crypto::Sha256(url).substr(0, 12)) + "-" + base;
}
std::string RecordPath(const std::string& data) { return data + std::string(kRecordSuffix); }

// Differs after every reboot: bytes written before it may not have reached the disk.
std::string BootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

struct Record {
  std::string url;
  std::string owner;
  std::string sha256;
  internal::FileState state;  // state.received: bytes synced
  bool complete = false;
  std::string boot;
};

nlohmann::json ToJson(const Record& r) {
  return {{"url", r.url},           {"owner", r.owner},
          {"sha256", r.sha256},     {"validator", r.state.validator},
          {"total", r.state.total}, {"synced", r.state.received},
          {"complete", r.complete}, {"boot", r.boot}};
}

std::optional<Record> ReadRecord(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  try {
    Record r;
    r.url = j.at("url").get<std::string>();
    r.owner = j.value("owner", std::string());
    r.sha256 = j.value("sha256", std::string());
    r.state.validator = j.value("validator", std::string());
    r.state.total = j.at("total").get<int64_t>();
    r.state.received = j.at("synced").get<int64_t>();
    r.complete = j.value("complete", false);
    r.boot = j.value("boot", std::string());
    if (r.state.received < 0 || (r.state.total >= 0 && r.state.received > r.state.total)) return std::nullopt;
    return r;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

void Remove(const std::string& data) {
  // The record first: bytes without a record are only litter, a record without its bytes
  // would name nothing.
  ::unlink(RecordPath(data).c_str());
  ::unlink(data.c_str());
}

// Writes the record of the open file `fd` after syncing the bytes it counts.
class FileJournal final : public internal::Journal {
 public:
  FileJournal(int fd, std::string data, Record record) : fd_(fd), data_(std::move(data)), record_(std::move(record)) {}

  errors::Result<void> Checkpoint(const internal::FileState& at) override {
    TRY(io::SyncFile(fd_, data_));
    record_.state = at;
    return Write();
  }
  errors::Result<void> Complete() {
    record_.complete = true;
    return Write();
  }
  const Record& GetRecord() const { return record_; }

 private:
  errors::Result<void> Write() { return io::WriteAtomic(RecordPath(data_), ToJson(record_).dump(), 0644); }

  int fd_;
  std::string data_;
  Record record_;
};

int64_t FileSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Where a kept part of `url` lets the download start; cuts the file to it. Nothing (and the
// part removed) when there is none to continue.
internal::FileState Continuable(int fd, const std::string& data, const std::optional<Record>& rec,
                                const std::string& url, const std::string& sha256) {
  internal::FileState none;
  if (!rec) return none;
  if (rec->url != url || rec->sha256 != sha256 || rec->state.validator.empty()) {
    logging::Info("kept download does not match, starting over", {{"url", url}});
    return none;
  }
  internal::FileState at = rec->state;
  const int64_t size = FileSize(fd);
  if (size < 0) return none;
  // Since the record was written on this boot, the bytes past it are in the page cache.
  if (rec->boot == BootId() && size > at.received) at.received = at.total >= 0 ? std::min(size, at.total) : size;
  if (size < at.received) at.received = size;
  if (::ftruncate(fd, at.received) != 0 || ::lseek(fd, at.received, SEEK_SET) < 0) return none;
  logging::Info("continuing kept download", {{"url", url}, {"received", at.received}, {"total", at.total}});
  return at;
}

enum class Ending { Keep, Remove };

// What a failed download leaves: what a pause, a close or a lost link ended is kept.
Ending AfterFailure(const errors::Error& err) {
  if (errors::Is(err, ctx::ErrCanceled())) return Ending::Keep;
  if (errors::As<http::TransportError>(err)) return Ending::Keep;
  return Ending::Remove;
}

errors::Result<std::string> Once(const ctx::Context& c, const http::Client& client, const std::string& url,
                                 const std::string& sha256, const std::string& owner, const Progress& reporter,
                                 const Retry& retry, bool& continued) {
  const std::string data = DataPath(url);
  auto rec = ReadRecord(RecordPath(data));
  if (rec && rec->complete && rec->url == url && rec->sha256 == sha256) {
    struct stat st {};
    if (::stat(data.c_str(), &st) == 0 && (rec->state.total < 0 || st.st_size == rec->state.total)) {
      logging::Info("kept download is complete", {{"url", url}, {"path", data}});
      continued = true;
      if (sha256.empty()) return data;
      if (io::VerifySHA256(data, sha256)) return data;
      logging::Warn("kept download fails its checksum, fetching it again", {{"url", url}});
      continued = false;
    }
    rec.reset();
  }
  if (!rec) Remove(data);
  const int fd = ::open(data.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return errors::Fail(io::MakeOsError("open", data, errno));
  internal::FileState from = Continuable(fd, data, rec, url, sha256);
  continued = from.received > 0;
  if (!continued && (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)) {
    const int e = errno;
    ::close(fd);
    return errors::Fail(io::MakeOsError("truncate", data, e));
  }
  logging::Info("downloading file", {{"url", url}, {"destination", data}, {"sha256", sha256}, {"from", from.received}});
  FileJournal journal(fd, data, Record{.url = url, .owner = owner, .sha256 = sha256, .state = from, .boot = BootId()});
  // Killed after the last byte but before the record said so: nothing is left to ask for.
  const bool whole = from.total >= 0 && from.received == from.total;
  auto got =
      whole ? errors::Result<void>{} : internal::DownloadFile(c, client, url, fd, reporter, retry, from, &journal);
  errors::Result<void> synced, closed;
  // However it ended, what is on disk is counted by the record.
  if (got || AfterFailure(got.error()) == Ending::Keep) {
    internal::FileState end = journal.GetRecord().state;
    end.received = FileSize(fd);
    synced = journal.Checkpoint(end);
  }
  if (::close(fd) != 0) closed = errors::Fail(io::MakeOsError("close", data, errno));
  if (!got) {
    if (AfterFailure(got.error()) == Ending::Remove || !synced) Remove(data);
    if (errors::Is(got.error(), ctx::ErrCanceled())) return errors::Fail(ctx::ErrCanceled());
    return errors::Fail(errors::Errorf("error downloading file from %q: %w", url, got.error()));
  }
  auto fail = [&](errors::Error err) -> errors::Result<std::string> {
    Remove(data);
    return errors::Fail(std::move(err));
  };
  if (!synced) return fail(synced.error());
  if (!closed) return fail(closed.error());
  if (!sha256.empty()) {
    if (auto ok = io::VerifySHA256(data, sha256); !ok) return fail(ok.error());
  }
  if (auto done = journal.Complete(); !done) return fail(done.error());
  return data;
}

}  // namespace

errors::Result<std::string> Kept(const ctx::Context& c, const http::Client& client, const std::string& url,
                                 const std::string& sha256, const std::string& owner, const Progress& reporter,
                                 const Retry& retry) {
  TRY(io::MkdirAll(orlith::DownloadsDir()));
  bool continued = false;
  auto got = Once(c, client, url, sha256, owner, reporter, retry, continued);
  // A kept part whose whole fails the check may hold bytes of an older file: once more, from
  // the first byte. A file fetched whole that fails has nothing to blame but the server.
  if (!got && continued && !sha256.empty() && !errors::Is(got.error(), ctx::ErrCanceled()) &&
      AfterFailure(got.error()) == Ending::Remove) {
    logging::Warn("continued download fails its checks, fetching it again", {{"url", url}, {"error", got.error()}});
    Remove(DataPath(url));
    got = Once(c, client, url, sha256, owner, reporter, retry, continued);
  }
  return got;
}

void Discard(const std::string& url) {
  logging::Debug("discarding kept download", {{"url", url}});
  Remove(DataPath(url));
}

std::vector<KeptPart> KeptParts() {
  std::vector<KeptPart> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(orlith::DownloadsDir(), ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(kPrefix) || !name.ends_with(kRecordSuffix)) continue;
    const std::string data = e.path().string().substr(0, e.path().string().size() - kRecordSuffix.size());
    auto rec = ReadRecord(e.path().string());
    struct stat st {};
    if (!rec || DataPath(rec->url) != data || ::stat(data.c_str(), &st) != 0) continue;
    int64_t received = rec->boot == BootId() ? static_cast<int64_t>(st.st_size) : rec->state.received;
    if (rec->state.total >= 0) received = std::min(received, rec->state.total);
    out.push_back(KeptPart{.url = rec->url,
                           .owner = rec->owner,
                           .received = received,
                           .total = rec->state.total,
                           .complete = rec->complete,
                           .path = data,
                           .record = e.path().string()});
  }
  return out;
}

void Clean(const std::function<bool(const KeptPart&)>& keep) {
  std::set<std::string> kept;
  for (const auto& part : KeptParts()) {
    if (keep && !keep(part)) {
      logging::Info("removing kept download", {{"url", part.url}, {"owner", part.owner}, {"received", part.received}});
      continue;
    }
    kept.insert(part.path);
    kept.insert(part.record);
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(orlith::DownloadsDir(), ec)) {
    if (kept.contains(e.path().string())) continue;
    std::error_code rmErr;
    fs::remove_all(e.path(), rmErr);
    if (rmErr) logging::Warn("unable to flush download cache", {{"error", rmErr.message()}});
  }
  if (auto synced = io::SyncDir(orlith::DownloadsDir()); !synced && fs::exists(orlith::DownloadsDir(), ec))
    logging::Warn("unable to sync download directory", {{"error", synced.error()}});
}

}  // namespace download
