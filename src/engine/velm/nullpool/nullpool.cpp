/*
 * Hands out readers and writers for a container's files without touching any storage. A reader
 * takes its length from the file's entry, so an index out of range fails there, while a writer is
 * given for any index.
 */
#include "engine/velm/nullpool/nullpool.h"

#include "base/strfmt/strfmt.h"

namespace nullpool {

NullPool::NullPool(std::shared_ptr<const tlc::Container> container) : container_(std::move(container)) {}
NullPool::NullPool(tlc::Container container) : NullPool(std::make_shared<const tlc::Container>(std::move(container))) {}

errors::Result<std::shared_ptr<io::ReadSeeker>> NullPool::GetReadSeeker(int64_t i) {
  const tlc::File* f = TRY(pools::FileAt(*container_, i));
  return std::make_shared<NullReader>(f->size);
}

errors::Result<std::shared_ptr<io::Reader>> NullPool::GetReader(int64_t i) {
  auto r = TRY(GetReadSeeker(i));
  return std::shared_ptr<io::Reader>(r);
}

errors::Result<std::unique_ptr<io::WriteCloser>> NullPool::GetWriter(int64_t) { return std::make_unique<NullWriter>(); }

errors::Result<size_t> NullReader::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  if (pos_ >= size_) return errors::Fail(io::ErrEOF());
  // The smaller of the buffer and what is left: at position 6 of 10, an 8-byte buffer gets 4, and
  // the next read reports EOF.
  auto n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size_ - pos_));
  pos_ += static_cast<int64_t>(n);
  return n;
}

errors::Result<int64_t> NullReader::Seek(int64_t offset, io::Whence whence) {
  auto p = TRY(io::SeekPosition(pos_, size_, offset, whence));
  pos_ = p;
  return pos_;
}

}  // namespace nullpool
