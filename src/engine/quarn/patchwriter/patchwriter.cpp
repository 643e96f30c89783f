/*
 * Compares an old tree (target) with a new one (source) and writes a patch that rebuilds the new
 * from the old. Run first hashes the old tree into block, digest, path and name indexes, then
 * writes the magic and header uncompressed, and sends both listings and one series per new file
 * through the optional compressor. WriteFile gives each file the form that suits it: an empty
 * series, a whole-file copy, block matching, or bsdiff where that is estimated to be smaller. The
 * indexes must be complete before the first file is written. InspectPatch reads the same layout
 * back.
 */
#include "engine/quarn/patchwriter/patchwriter.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "base/io/bufio.h"
#include "base/io/io.h"
#include "base/strfmt/strfmt.h"
#include "engine/quarn/bowl/bowl.h"
#include "engine/quarn/brotli/writer.h"
#include "engine/quarn/bsdiff/diff.h"
#include "engine/quarn/patchwriter/bufio.h"
#include "engine/quarn/patchwriter/rsync.h"
#include "engine/quarn/patchwriter/similarity.h"
#include "engine/quarn/pwr/layout.h"
#include "engine/quarn/wire/wire.h"
#include "engine/velm/pools/pools.h"
#include "engine/velm/tlc/walk.h"

namespace patchwriter {
namespace {

constexpr int64_t B = wsync::kBlockSize;
// Below this share of shared content bsdiff cannot win by enough to be worth its time.
constexpr double kMinResemblance = 0.1;
// Old files looked at as bsdiff partners of one new file.
constexpr size_t kMaxPartners = 3;
// Bsdiff runs only when it may recover at least 1/kBsdiffCostRatio of the old file's
// size: a huge pack with a few rewritten stretches is not worth sorting for the
// block edges around them.
constexpr double kBsdiffCostRatio = 64;
// Fewer anchors than this say nothing about resemblance.
constexpr int64_t kMinAnchors = 8;
// Quality of the quick compression that compares two encodings of one file.
constexpr int kEstimateQuality = 1;

// Identifies the content of an old file by size and digest. A match only proposes a candidate;
// FindIdentical still compares the block hashes.
struct DigestKey {
  int64_t size;
  Md5 digest;
  bool operator==(const DigestKey&) const = default;
};
struct DigestKeyHash {
  size_t operator()(const DigestKey& k) const {
    uint64_t x;
    // The digest is already well mixed, so its first eight bytes will do as a hash. The memcpy
    // avoids reading a byte array through a uint64_t pointer.
    std::memcpy(&x, k.digest.data(), 8);
    return static_cast<size_t>(x ^ static_cast<uint64_t>(k.size) * 0x9E3779B97F4A7C15ull);
  }
};

// Reads exactly size bytes or fails. A reader may return less than asked for, hence the loop; too
// few bytes and too many are both errors, because the listing written to the patch would no longer
// describe the file.
errors::Result<std::string> ReadAll(io::Reader& r, int64_t size) {
  std::string out;
  out.resize(static_cast<size_t>(size));
  size_t got = 0;
  while (got < out.size()) {
    auto n = r.Read(std::span<char>(out.data() + got, out.size() - got));
    if (!n) {
      if (errors::Is(n.error(), io::ErrEOF())) break;
      return errors::Fail(n.error());
    }
    got += *n;
  }
  if (got != out.size()) {
    return errors::Fail(
        errors::New(strfmt::Sprintf("expected %d bytes, read %d (file changed while diffing?)", size, got)));
  }
  // Anything beyond the listed size means the file grew since the walk.
  char extra;
  // Asks for one byte more than listed: success means the file grew, and only the end of the
  // stream is the good outcome.
  auto more = r.Read(std::span<char>(&extra, 1));
  if (more)
    return errors::Fail(errors::New(strfmt::Sprintf("file longer than %d bytes (changed while diffing?)", size)));
  if (!errors::Is(more.error(), io::ErrEOF())) return errors::Fail(more.error());
  return out;
}

std::string BaseName(std::string_view p) {
  auto i = p.rfind('/');
  // With "data/maps/a.bin" this gives "a.bin"; a path without a slash is returned whole.
  return std::string(i == std::string_view::npos ? p : p.substr(i + 1));
}

// Holds the state of a single run. The context, containers and pools are kept by reference and
// must outlive it, while main_ and body_ point at locals of Run and are valid only during that
// call.
class Writer {
 public:
  Writer(const ctx::Context& c, const tlc::Container& target, pools::Pool& target_pool, const tlc::Container& source,
         pools::Pool& source_pool, const Options& opts)
      : c_(c),
        target_(target),
        target_pool_(target_pool),
        source_(source),
        source_pool_(source_pool),
        opts_(opts),
        consumer_(opts.consumer) {}

  errors::Result<Stats> Run(io::Writer& out) {
    TRY(bowl::CheckContainer(target_, "target"));
    TRY(bowl::CheckContainer(source_, "source"));
    const auto algo = opts_.compression.algorithm;
    // Checked before any work, so an unsupported algorithm costs no hashing and leaves out
    // untouched.
    if (algo != pwr::CompressionAlgorithm::NONE && algo != pwr::CompressionAlgorithm::BROTLI) {
      return errors::Fail(errors::New(strfmt::Sprintf("no compressor for %s", pwr::ToString(algo))));
    }
    // Each listing goes out as one message, and a reader refuses frames above the limit. Encoding
    // them here once just to measure them finds that out before the trees are read.
    for (const auto* c : {&target_, &source_}) {
      std::string encoded;
      c->Encode(encoded);
      if (encoded.size() > wire::kMaxFrameLength) {
        return errors::Fail(errors::New(
            strfmt::Sprintf("the listing of a tree with %d files takes %d bytes, more than a reader accepts (%d)",
                            c->files.size(), encoded.size(), wire::kMaxFrameLength)));
      }
    }
    total_work_ = target_.size + source_.size;
    if (opts_.signature) {
      opts_.signature->container = source_;
      // The caller's object may hold hashes from an earlier use, which would shift the new ones.
      opts_.signature->hashes.clear();
    }

    TRY(IndexOldTree(), "hashing old tree");
    FindClobbered();

    // The writers form a stack: counted sits below the buffer and sees the final, compressed
    // bytes, while stream further down sits above the compressor and sees the plain ones.
    io::CountingWriter counted(&out);
    io::BufferedWriter file_out(&counted, 1 << 20);
    {
      // The magic and header go straight to file_out, before the compressor exists, because a
      // reader needs the header to learn how the rest is compressed.
      wire::WriteContext head(&file_out);
      TRY(head.WriteMagic(pwr::PatchMagic));
      pwr::PatchHeader header;
      header.compression = opts_.compression;
      TRY(head.WriteMessage(header));
    }

    std::unique_ptr<brotli::CompressingWriter> comp;
    // Declared after comp so that it is destroyed first: its thread writes to comp and must have
    // stopped before comp goes away.
    std::unique_ptr<AsyncWriter> async;
    io::Writer* body = &file_out;
    if (algo == pwr::CompressionAlgorithm::BROTLI) {
      brotli::WriterOptions bo;
      bo.quality = opts_.compression.quality;
      comp = std::make_unique<brotli::CompressingWriter>(&file_out, bo);
      body = comp.get();
      // The second thread is used only with a compressor, as without one there is no heavy work to
      // move off the diffing thread.
      if (opts_.async) {
        async = std::make_unique<AsyncWriter>(comp.get());
        body = async.get();
      }
    }
    io::CountingWriter stream(body);
    body_ = &stream;
    wire::WriteContext w(&stream);
    main_ = &w;

    auto ok = WriteBody();
    // Closed even when WriteBody failed, and before comp->Close, since the worker may still be
    // writing to comp. An error from WriteBody takes precedence over the one from closing.
    if (async) {
      auto closed = async->Close();
      if (ok && !closed) ok = errors::Fail(closed.error());
    }
    if (!ok) return errors::Fail(ok.error());
    if (comp) {
      TRY(comp->Close());
    }
    // The order matters: closing the compressor may put its last bytes into file_out, and the
    // flush has to pass them on before counted is read.
    TRY(file_out.Flush());
    stats_.stream_bytes = stream.Count();
    stats_.patch_bytes = counted.Count();
    return stats_;
  }

 private:
  // Work is measured in bytes of both trees: an old file counts once it is indexed and a new one
  // once it is written. A new file that is read twice still counts once.
  void Report(int64_t delta) {
    done_work_ += delta;
    if (consumer_ && total_work_ > 0) {
      consumer_->Progress(static_cast<double>(done_work_) / static_cast<double>(total_work_));
    }
  }

  // Fills the lookup tables, all of which hold positions in target_.files. Blocks are added file
  // by file and the index is built once, after the last of them.
  errors::Result<void> IndexOldTree() {
    const size_t n = target_.files.size();
    old_.sizes.resize(n);
    old_.blocks.resize(n);
    for (size_t j = 0; j < n; ++j) {
      if (c_.Done()) return errors::Fail(c_.Err().value_or(ctx::ErrCanceled()));
      const auto& f = target_.files[j];
      old_.sizes[j] = f.size;
      old_by_path_.emplace(f.path, static_cast<int64_t>(j));
      old_by_base_[BaseName(f.path)].push_back(static_cast<int64_t>(j));
      // Empty files can be found by path or name, but get no blocks, digest or size entry.
      // WriteFile handles empty new files before it looks at those tables.
      if (f.size == 0) continue;
      if (consumer_) consumer_->ProgressLabel(f.path);
      auto r = TRY(target_pool_.GetReader(static_cast<int64_t>(j)), strfmt::Sprintf("opening %s", f.path));
      auto& blocks = old_.blocks[j];
      auto got = TRY(HashStream(hasher_, *r, blocks, nullptr, &c_), strfmt::Sprintf("reading %s", f.path));
      // Block positions are computed from the listed size, so a file that changed since the walk
      // would give wrong copies; it stops the run instead.
      if (got != f.size) {
        return errors::Fail(errors::New(
            strfmt::Sprintf("%s: expected %d bytes, read %d (changed while diffing?)", f.path, f.size, got)));
      }
      for (size_t k = 0; k < blocks.size(); ++k) {
        BlockIndex::Block b;
        b.weak = blocks[k].weak;
        b.strong = blocks[k].strong;
        // The last block of a file may be short, so its real length is stored with the hashes.
        b.size = static_cast<int32_t>(wsync::BlockLength(f.size, static_cast<int64_t>(k)));
        b.file = static_cast<int64_t>(j);
        b.block = static_cast<int64_t>(k);
        old_.index.Add(b);
      }
      by_digest_[DigestKey{f.size, FileDigest(f.size, blocks)}].push_back(static_cast<int64_t>(j));
      old_sizes_.insert(f.size);
      Report(f.size);
    }
    old_.index.Build();
    return {};
  }

  // Old files whose paths the new tree gives to a directory or a link, or that lie
  // beneath a new link. An in-place update lays out directories and links before it
  // carries out transpositions, which would find these gone; their copies must be
  // made while patching instead.
  void FindClobbered() {
    std::unordered_set<std::string_view> dirs, links;
    for (const auto& d : source_.dirs) dirs.insert(d.path);
    for (const auto& l : source_.symlinks) links.insert(l.path);
    clobbered_.assign(target_.files.size(), false);
    for (size_t j = 0; j < target_.files.size(); ++j) {
      std::string_view p = target_.files[j].path;
      bool hit = dirs.contains(p) || links.contains(p);
      // Tries each parent of the path in turn: for "a/b/c" these are "a" and "a/b". Parents are
      // looked up among the links only, since a parent that is a directory in the new tree does no
      // harm.
      for (size_t k = p.find('/'); !hit && k != std::string_view::npos; k = p.find('/', k + 1)) {
        hit = links.contains(p.substr(0, k));
      }
      clobbered_[j] = hit;
    }
  }

  errors::Result<void> WriteBody() {
    // The reader expects this order: old listing, new listing, then one series for each new file
    // in listing order.
    TRY(main_->WriteMessage(target_));
    TRY(main_->WriteMessage(source_));
    for (size_t i = 0; i < source_.files.size(); ++i) {
      if (c_.Done()) return errors::Fail(c_.Err().value_or(ctx::ErrCanceled()));
      const auto& f = source_.files[i];
      if (consumer_) consumer_->ProgressLabel(f.path);
      TRY(WriteFile(static_cast<int64_t>(i)), strfmt::Sprintf("diffing %s", f.path));
      ++stats_.files;
      stats_.bytes += f.size;
      Report(f.size);
    }
    // Closed only after all files are written, since WriteFile keeps opening readers from both
    // pools until then.
    TRY(target_pool_.Close());
    return source_pool_.Close();
  }

  errors::Result<void> WriteHeader(int64_t i, pwr::SyncHeader::Type type) {
    pwr::SyncHeader h;
    h.type = type;
    h.fileIndex = i;
    return main_->WriteMessage(h);
  }

  // Appends the hashes of one new file. WriteBody goes through the files in order and each is
  // added once, so the hashes end up sorted by file and then by block.
  void AddSignature(int64_t i, int64_t size, const std::vector<BlockSig>& sigs) {
    if (!opts_.signature) return;
    for (size_t k = 0; k < sigs.size(); ++k) {
      wsync::BlockHash h;
      h.file_index = i;
      h.block_index = static_cast<int64_t>(k);
      h.weak_hash = sigs[k].weak;
      h.strong_hash.assign(reinterpret_cast<const char*>(sigs[k].strong.data()), sigs[k].strong.size());
      const int64_t len = wsync::BlockLength(size, static_cast<int64_t>(k));
      // Zero stands for a full block. With a file 100 bytes longer than two blocks, the first two
      // entries get 0 and the third gets 100.
      h.short_size = len < B ? static_cast<int32_t>(len) : 0;
      opts_.signature->hashes.push_back(std::move(h));
    }
  }

  // An old file with exactly these blocks, preferring the one at the same path, then
  // one that stays in place for a transposition.
  std::optional<int64_t> FindIdentical(int64_t size, const std::vector<BlockSig>& sigs, int64_t same_path) {
    auto it = by_digest_.find(DigestKey{size, FileDigest(size, sigs)});
    if (it == by_digest_.end()) return std::nullopt;
    std::optional<int64_t> found;
    for (int64_t j : it->second) {
      if (old_.blocks[static_cast<size_t>(j)] != sigs) continue;
      if (j == same_path) return j;
      if (!found || (clobbered_[static_cast<size_t>(*found)] && !clobbered_[static_cast<size_t>(j)])) found = j;
    }
    return found;
  }

  errors::Result<void> WriteFile(int64_t i) {
    const auto& f = source_.files[static_cast<size_t>(i)];
    const int64_t size = f.size;
    std::optional<int64_t> same_path;
    if (auto it = old_by_path_.find(f.path); it != old_by_path_.end()) same_path = it->second;

    // Handled first because an empty file has nothing to match. It still needs a header and a
    // series, since the reader expects one for each listed file.
    if (size == 0) {
      if (opts_.signature) {
        auto sigs = TRY(HashBlocks(hasher_, {}));
        AddSignature(i, 0, sigs);
      }
      ++stats_.empty_files;
      TRY(WriteHeader(i, pwr::SyncHeader::Type::RSYNC));
      return WriteEmptySeries(*main_);
    }

    // Also decides about memory: files within the limit are held whole in content, larger ones are
    // only streamed. A limit of 0 turns bsdiff off and makes every file stream.
    const bool bsdiff_possible = opts_.bsdiff_max_size > 0 && size <= opts_.bsdiff_max_size;
    // Hashes are needed for the signature or to find an identical old file, which must have the
    // same size. When neither applies, the hashing is skipped.
    const bool want_hashes = opts_.signature != nullptr || old_sizes_.contains(size);
    std::string content;
    std::vector<BlockSig> sigs;
    {
      auto r = TRY(source_pool_.GetReader(i));
      if (bsdiff_possible) {
        if (want_hashes) {
          content.reserve(static_cast<size_t>(size));
          auto got = TRY(HashStream(hasher_, *r, sigs, &content, &c_));
          if (got != size) {
            return errors::Fail(
                errors::New(strfmt::Sprintf("expected %d bytes, read %d (changed while diffing?)", size, got)));
          }
        } else {
          auto all = TRY(ReadAll(*r, size));
          content = std::move(all);
        }
      } else if (want_hashes) {
        auto got = TRY(HashStream(hasher_, *r, sigs, nullptr, &c_));
        if (got != size) {
          return errors::Fail(
              errors::New(strfmt::Sprintf("expected %d bytes, read %d (changed while diffing?)", size, got)));
        }
      }
    }
    // sigs is empty here if hashing was skipped, but that happens only without a signature, and
    // then the call does nothing.
    AddSignature(i, size, sigs);

    // The same test is part of want_hashes, so sigs is filled whenever this branch is taken.
    if (old_sizes_.contains(size)) {
      if (auto j = FindIdentical(size, sigs, same_path.value_or(-1))) {
        TRY(WriteHeader(i, pwr::SyncHeader::Type::RSYNC));
        if (clobbered_[static_cast<size_t>(*j)]) {
          // Not the first operation, so the patcher copies it right away.
          ++stats_.rsync_files;
          ++stats_.data_ops;
          ++stats_.block_ops;
          stats_.copied_bytes += size;
          // An operation with no data adds nothing to the new file. It is there to make the range
          // the second operation, so that it is taken as a copy and not as a transposition.
          pwr::SyncOp lead;
          lead.type = pwr::SyncOp::Type::DATA;
          TRY(main_->WriteMessage(lead));
          return WriteFullFileSeries(*main_, *j, size);
        }
        ++stats_.unchanged_files;
        stats_.unchanged_bytes += size;
        return WriteFullFileSeries(*main_, *j, size);
      }
    }

    MatchOptions mo;
    mo.max_data_op = opts_.max_data_op;
    mo.preferred = same_path.value_or(-1);
    // The positions of literals are used only by ChoosePartner, so they are not recorded for files
    // that cannot go to bsdiff.
    mo.record_literals = bsdiff_possible;

    if (!bsdiff_possible) {
      // Too large to hold: stream the file through the matcher straight into the patch.
      auto r = TRY(source_pool_.GetReader(i));
      if (auto ok = WriteHeader(i, pwr::SyncHeader::Type::RSYNC); !ok) return ok;
      auto st = TRY(WriteRsyncSeries(c_, *main_, *r, size, old_, hasher_, mo));
      AddRsyncStats(st);
      return {};
    }

    // The series is built in memory, because the header naming its kind comes first in the patch
    // and the kind is not known until both encodings have been compared.
    io::StringWriter rsync_buf;
    wire::WriteContext rw(&rsync_buf);
    ViewReader vr(content);
    auto st = TRY(WriteRsyncSeries(c_, rw, vr, size, old_, hasher_, mo));

    // Without literal bytes the file is made entirely of old blocks, and bsdiff has nothing left
    // to recover.
    if (st.literal_bytes > 0) {
      auto partner = ChoosePartner(i, content, st, same_path);
      if (!partner) return errors::Fail(partner.error());
      if (partner->has_value()) {
        // The shared pointer keeps the old content alive through the diff, even if LoadOld has
        // since replaced its cached file.
        auto& [j, old_content] = **partner;
        io::StringWriter bs_buf;
        auto bst = TRY(WriteBsdiffSeries(bs_buf, j, *old_content, content));
        ++stats_.bsdiff_tried;
        auto better = BsdiffIsSmaller(bs_buf.str(), rsync_buf.str());
        if (!better) return errors::Fail(better.error());
        if (*better) {
          ++stats_.bsdiff_files;
          stats_.bsdiff_controls += bst.controls;
          stats_.bsdiff_add_bytes += bst.add;
          stats_.bsdiff_copy_bytes += bst.copy;
          if (auto ok = WriteHeader(i, pwr::SyncHeader::Type::BSDIFF); !ok) return ok;
          // The buffer already holds framed messages, so it is written as raw bytes. main_ and
          // body_ lead to the same stream, which puts the series right behind its header.
          TRY(body_->Write(bs_buf.str()));
          return {};
        }
      }
    }
    // The block matching is counted only when it is what goes into the patch; when bsdiff wins, st
    // is dropped.
    AddRsyncStats(st);
    if (auto ok = WriteHeader(i, pwr::SyncHeader::Type::RSYNC); !ok) return ok;
    TRY(body_->Write(rsync_buf.str()));
    return {};
  }

  void AddRsyncStats(const RsyncStats& st) {
    ++stats_.rsync_files;
    stats_.block_ops += st.block_ops;
    stats_.copied_bytes += st.copied_bytes;
    stats_.data_ops += st.data_ops;
    stats_.literal_bytes += st.literal_bytes;
  }

  struct BsdiffStats {
    int64_t controls = 0, add = 0, copy = 0;
  };

  // Writes the bsdiff header, the controls and a closing sync op, the sequence InspectPatch
  // checks. The series header is left out, as the caller writes it only if this encoding wins.
  errors::Result<BsdiffStats> WriteBsdiffSeries(io::Writer& out, int64_t target_index, std::string_view old_data,
                                                std::string_view new_data) {
    wire::WriteContext w(&out);
    pwr::BsdiffHeader header;
    header.targetIndex = target_index;
    TRY(w.WriteMessage(header));
    BsdiffStats st;
    bsdiff::DiffOptions dopts;
    dopts.max_input_size = opts_.bsdiff_max_size;
    TRY(bsdiff::Diff(
        old_data, new_data,
        [&](const pwr::BsdiffControl& ctl) -> errors::Result<void> {
          // The eof control must be written too, but it carries no content and is not counted.
          if (!ctl.eof) {
            ++st.controls;
            st.add += static_cast<int64_t>(ctl.add.size());
            st.copy += static_cast<int64_t>(ctl.copy.size());
          }
          return w.WriteMessage(ctl);
        },
        dopts));
    pwr::SyncOp done;
    done.type = pwr::SyncOp::Type::HEY_YOU_DID_IT;
    TRY(w.WriteMessage(done));
    return st;
  }

  // With compression on, raw sizes would mislead: bsdiff add bytes are differences that may be
  // long but compress well. Both sides therefore get a quick compression and the results are
  // compared. On a tie the block matching stays.
  errors::Result<bool> BsdiffIsSmaller(std::string_view bsdiff_series, std::string_view rsync_series) {
    if (opts_.compression.algorithm == pwr::CompressionAlgorithm::NONE)
      return bsdiff_series.size() < rsync_series.size();
    auto a = TRY(brotli::CompressedSize(bsdiff_series, kEstimateQuality));
    auto b = TRY(brotli::CompressedSize(rsync_series, kEstimateQuality));
    return a < b;
  }

  errors::Result<std::shared_ptr<const std::string>> LoadOld(int64_t j) {
    // One old file is cached, which helps when several new files in a row look at the same one.
    if (cached_old_index_ == j) return cached_old_;
    // Lets go of the previous file before reading the next, so the cache does not hold two at
    // once. With the index at -1, a failed read cannot leave old content under the wrong number.
    cached_old_.reset();
    cached_old_index_ = -1;
    auto r = TRY(target_pool_.GetReader(j));
    auto data = ReadAll(*r, old_.sizes[static_cast<size_t>(j)]);
    if (!data) {
      return errors::Fail(
          errors::Wrap(strfmt::Sprintf("reading %s", target_.files[static_cast<size_t>(j)].path), data.error()));
    }
    cached_old_ = std::make_shared<const std::string>(std::move(*data));
    cached_old_index_ = j;
    return cached_old_;
  }

  // The old file to bsdiff against, with its content: among the one at the same path,
  // the one the block matching copied most from and those with the same name
  // elsewhere, the one that resembles the literal part of the block matching most.
  // None when bsdiff cannot recover enough of that literal to be worth its time,
  // which grows with the old file's size (suffix sorting).
  using Partner = std::pair<int64_t, std::shared_ptr<const std::string>>;
  errors::Result<std::optional<Partner>> ChoosePartner(int64_t i, std::string_view content, const RsyncStats& st,
                                                       std::optional<int64_t> same_path) {
    std::vector<int64_t> cands;
    // Candidates come in order of promise, and once kMaxPartners are found later ones are ignored.
    // Empty files, files over the bsdiff limit and repeats take no place.
    auto add = [&](int64_t j) {
      if (cands.size() >= kMaxPartners) return;
      const int64_t s = old_.sizes[static_cast<size_t>(j)];
      if (s == 0 || s > opts_.bsdiff_max_size) return;
      if (std::find(cands.begin(), cands.end(), j) == cands.end()) cands.push_back(j);
    };
    if (same_path) add(*same_path);
    if (!st.copied_from.empty()) {
      auto best = std::max_element(st.copied_from.begin(), st.copied_from.end(),
                                   [](const auto& x, const auto& y) { return x.second < y.second; });
      add(best->first);
    }
    const auto& f = source_.files[static_cast<size_t>(i)];
    if (auto it = old_by_base_.find(BaseName(f.path)); it != old_by_base_.end()) {
      for (int64_t j : it->second) add(j);
    }
    // Two trees of one file each are compared even if the names differ and no block matched.
    if (target_.files.size() == 1 && source_.files.size() == 1) add(0);
    if (cands.empty()) return std::nullopt;

    std::optional<Partner> best;
    double best_recoverable = -1;
    for (int64_t j : cands) {
      auto old_content = TRY(LoadOld(j));
      const auto fp = Fingerprints(*old_content);
      int64_t total = 0, found = 0;
      // The spans are offsets into the new content. Only the parts that block matching could not
      // copy are checked, as the rest needs no help.
      for (const auto& [off, len] : st.literal_spans) {
        auto [t, f2] = AnchorsFound(fp, content.substr(static_cast<size_t>(off), static_cast<size_t>(len)));
        total += t;
        found += f2;
      }
      // Too few anchors to tell (a small or uniform literal): assume it all comes back.
      const double share = total < kMinAnchors ? 1.0 : static_cast<double>(found) / static_cast<double>(total);
      if (share < kMinResemblance) continue;
      // An example: 1000 literal bytes with 5 of 20 anchors found give a share of 0.25 and 250
      // recoverable bytes. Times 64 that is 16000, so an old file of 15000 bytes is kept and one
      // of 20000 is passed over.
      const double recoverable = share * static_cast<double>(st.literal_bytes);
      if (recoverable * kBsdiffCostRatio < static_cast<double>(old_.sizes[static_cast<size_t>(j)])) continue;
      // The strict comparison leaves a tie with the earlier candidate, which favours the file at
      // the same path.
      if (recoverable > best_recoverable) {
        best_recoverable = recoverable;
        best = Partner{j, old_content};
      }
    }
    return best;
  }

  const ctx::Context& c_;
  const tlc::Container& target_;
  pools::Pool& target_pool_;
  const tlc::Container& source_;
  pools::Pool& source_pool_;
  // A copy, but signature is a pointer, so the hashes still land in the caller's object.
  Options opts_;
  const io::ProgressConsumer* consumer_;

  wsync::Context hasher_;
  OldTree old_;
  std::unordered_map<std::string, int64_t> old_by_path_;
  std::unordered_map<std::string, std::vector<int64_t>> old_by_base_;
  std::unordered_map<DigestKey, std::vector<int64_t>, DigestKeyHash> by_digest_;
  // Sizes of the non-empty old files, a cheap test that spares hashing a new file that cannot have
  // an identical old one.
  std::unordered_set<int64_t> old_sizes_;
  std::vector<bool> clobbered_;
  int64_t cached_old_index_ = -1;
  std::shared_ptr<const std::string> cached_old_;

  wire::WriteContext* main_ = nullptr;
  io::Writer* body_ = nullptr;
  int64_t total_work_ = 0;
  int64_t done_work_ = 0;
  Stats stats_;
};

}  // namespace

// Both pools are closed when all files have been written; after an earlier error they are left to
// the caller. The returned stats are complete only on success, as Run fills in the byte counts
// last.
errors::Result<Stats> WritePatch(const ctx::Context& c, const tlc::Container& target, pools::Pool& target_pool,
                                 const tlc::Container& source, pools::Pool& source_pool, io::Writer& out,
                                 const Options& opts) {
  Writer w(c, target, target_pool, source, source_pool, opts);
  return w.Run(out);
}

// The containers and pools live in this frame until WritePatch returns, which the references held
// by Writer depend on.
errors::Result<Stats> DiffTrees(const ctx::Context& c, const std::string& old_path, const std::string& new_path,
                                io::Writer& out, const Options& opts) {
  auto target = TRY(tlc::WalkAny(old_path, tlc::WalkOpts{}), strfmt::Sprintf("walking %s", old_path));
  auto source = TRY(tlc::WalkAny(new_path, tlc::WalkOpts{}), strfmt::Sprintf("walking %s", new_path));
  auto target_pool = TRY(pools::New(target, old_path));
  auto source_pool = TRY(pools::New(source, new_path));
  return WritePatch(c, target, *target_pool, source, *source_pool, out, opts);
}

errors::Result<pwr::CompressionAlgorithm> ParseAlgorithm(std::string_view name) {
  std::string lower(name);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF. "Brotli" and "NONE" are thus accepted, and the error message quotes the name
  // as it was given.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower == "brotli") return pwr::CompressionAlgorithm::BROTLI;
  if (lower == "none") return pwr::CompressionAlgorithm::NONE;
  return errors::Fail(errors::New(strfmt::Sprintf("unknown compression %q (want brotli or none)", name)));
}

}  // namespace patchwriter
