// A writable pool whose writers check every 64 KiB block written to them against a
// signature, reporting each block as a wound (intact or not) or failing at the first
// bad one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/errors/errors.h"
#include "engine/quarn/validate/signature.h"
#include "engine/quarn/wounds/wounds.h"
#include "engine/quarn/wsync/wsync.h"
#include "engine/velm/pools/pool.h"

namespace validate {

class BlockValidator {
 public:
  virtual ~BlockValidator() = default;
  // The listed length of block `block_index` of the file.
  virtual int64_t BlockSize(int64_t file_index, int64_t block_index) const = 0;
  // The block as a wound: CLOSED_FILE when it matches the signature, FILE otherwise.
  virtual errors::Result<pwr::Wound> ValidateAsWound(int64_t file_index, int64_t block_index,
                                                     std::string_view data) = 0;
  // Nothing when the block matches the signature, else what differs.
  virtual errors::Result<void> ValidateAsError(int64_t file_index, int64_t block_index, std::string_view data) = 0;
};

// A validator with its own hashing context over shared, read-only hash runs.
std::unique_ptr<BlockValidator> NewBlockValidator(std::shared_ptr<const HashInfo> hash_info);

using OnCloseFunc = std::function<void(int64_t file_index)>;

class ValidatingPool final : public pools::WritablePool {
 public:
  // Receives the data once checked (a null pool when only the checking matters).
  std::shared_ptr<pools::WritablePool> pool;
  const SignatureInfo* signature = nullptr;
  // Where block wounds go; without it a bad block fails the write.
  wounds::WoundChannel* wounds = nullptr;
  // Put in front of each file's wound channel.
  wounds::WoundsFilterFunc wounds_filter;
  // Called with the file index once a writer has closed.
  OnCloseFunc on_close;

  int64_t GetSize(int64_t file_index) const override { return pool->GetSize(file_index); }
  errors::Result<std::shared_ptr<io::Reader>> GetReader(int64_t file_index) override {
    return pool->GetReader(file_index);
  }
  errors::Result<std::shared_ptr<io::ReadSeeker>> GetReadSeeker(int64_t file_index) override {
    return pool->GetReadSeeker(file_index);
  }
  // Closing a writer checks its short last block and, with Wounds, waits until all of
  // the file's wounds have been passed on.
  errors::Result<std::unique_ptr<io::WriteCloser>> GetWriter(int64_t file_index) override;
  errors::Result<void> Close() override { return pool->Close(); }

 private:
  std::mutex mu_;
  std::shared_ptr<const HashInfo> hash_info_;
};

}  // namespace validate
