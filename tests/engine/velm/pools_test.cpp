/*
 * Checks the pools that hand out a container's files by index: from a directory, from a zip
 * archive, or from nowhere. Fixtures build a real tree or archive, walk it into a container, and
 * open a pool over the pair; tests then alter the disk, the archive or the container to make the
 * two disagree. What differs between pools is pinned down here, such as whether asking for a
 * reader again rewinds it. The last test covers the choice of pool from a path.
 */
#include "engine/velm/pools/pools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/io/filemode.h"
#include "base/safepath/safepath.h"
#include "engine/velm/fspool/fspool.h"
#include "engine/velm/nullpool/nullpool.h"
#include "engine/velm/tlc/walk.h"
#include "engine/velm/zippool/zippool.h"
#include "testutil.h"

namespace {

using velmtest::Exists;
using velmtest::ReadFile;
using velmtest::TempDir;
using velmtest::WriteFile;

std::string ReadN(io::Reader& r, size_t n) {
  std::string out(n, '\0');
  // Reading exactly n bytes leaves the reader's position known, which the tests on resuming rely
  // on. A short read fails the test but still returns n characters.
  auto full = io::ReadFull(r, std::span<char>(out.data(), out.size()));
  EXPECT_TRUE(full) << full.error().Message();
  return out;
}

std::string ReadRest(io::Reader& r) {
  std::string out;
  char buf[7];  // small on purpose: many reads
  for (;;) {
    // Any error ends the loop, but only end of file passes. A truncated or damaged source is
    // therefore not mistaken for a finished one.
    auto n = r.Read(buf);
    if (!n) {
      EXPECT_TRUE(errors::Is(n.error(), io::ErrEOF())) << n.error().Message();
      return out;
    }
    out.append(buf, *n);
  }
}

class FsPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "one.txt", "first file");
    WriteFile(dir_ / "sub/two.txt", "second file");
    // The tests count on the walk's order: one.txt is index 0 and sub/two.txt is index 1.
    auto c = tlc::WalkDir(dir_.path());
    ASSERT_TRUE(c);
    container_ = *c;
  }
  TempDir dir_;
  tlc::Container container_;
};

TEST_F(FsPoolTest, ReadSeekerKeepsItsPositionReaderRewinds) {
  fspool::FsPool pool(container_, dir_.path());
  EXPECT_EQ(pool.GetSize(1), 11);
  EXPECT_EQ(pool.GetPath(1), dir_ / "sub/two.txt");
  EXPECT_EQ(pool.GetRelativePath(1), "sub/two.txt");

  auto a = pool.GetReadSeeker(0);
  ASSERT_TRUE(a);
  EXPECT_EQ(ReadN(**a, 5), "first");
  auto b = pool.GetReadSeeker(0);
  ASSERT_TRUE(b);
  // The pool returns the very same object for an index that is already open, which is why the next
  // read goes on at byte 5.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(ReadN(**b, 5), " file");
  // Same index, but this call goes back to the start, so all ten bytes come out again.
  auto r = pool.GetReader(0);
  ASSERT_TRUE(r);
  EXPECT_EQ(ReadRest(**r), "first file");

  // Another index swaps the open file; the old reader is closed, not dangling.
  auto c = pool.GetReader(1);
  ASSERT_TRUE(c);
  EXPECT_EQ(ReadRest(**c), "second file");
  EXPECT_FALSE((*a)->Read(std::span<char>(std::array<char, 4>{}.data(), 4)));
  ASSERT_TRUE(pool.Close());
  EXPECT_FALSE(pool.GetReader(7));
  fspool::FsPool fresh(container_, dir_.path());
  EXPECT_FALSE(fresh.GetReadSeeker(-1)) << "-1 is an index out of range, not the idle marker";
  EXPECT_FALSE(fresh.GetReader(-1));
}

TEST_F(FsPoolTest, MissingFileIsNotExist) {
  ::unlink((dir_ / "sub/two.txt").c_str());
  // The container was filled before the unlink and still lists the file, so the error arises only
  // when the pool opens it.
  fspool::FsPool pool(container_, dir_.path());
  auto r = pool.GetReader(1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(io::IsNotExist(r.error()));
}

TEST_F(FsPoolTest, WriterClearsWhatIsInTheWayButNeverWritesThroughLinks) {
  TempDir outside;
  WriteFile(outside / "victim", "precious");
  WriteFile(outside / "shared", "precious");
  // Indexes 0 to 3 must be writable: missing parents are created, and a full directory, a symlink
  // and a hard link are replaced. Index 4 passes through a symlinked directory and index 5 climbs
  // out of the base, so both must be refused.
  tlc::Container c;
  c.files = {{"deep/new/file", 0600, 3, 0}, {"was-dir", 0755, 3, 3},       {"was-link", 0644, 3, 6},
             {"was-shared", 0644, 3, 9},    {"linked-dir/f", 0644, 3, 12}, {"../escape", 0644, 3, 15}};
  WriteFile(dir_ / "was-dir/inner", "x");
  ASSERT_EQ(::symlink((outside / "victim").c_str(), (dir_ / "was-link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir_ / "linked-dir").c_str()), 0);
  // A hard link: the file another tree also holds.
  ASSERT_EQ(::link((outside / "shared").c_str(), (dir_ / "was-shared").c_str()), 0);
  fspool::FsPool pool(c, dir_.path());

  for (int i = 0; i < 4; ++i) {
    auto w = pool.GetWriter(i);
    ASSERT_TRUE(w) << i << ": " << w.error().Message();
    ASSERT_TRUE((*w)->Write("new"));
    ASSERT_TRUE((*w)->Close());
    EXPECT_EQ(ReadFile(pool.GetPath(i)), "new");
  }
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ / "deep/new/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // the file's mode | 0644
  // lstat looks at the name itself. With stat, a surviving link to the regular file `victim` would
  // pass the check too.
  ASSERT_EQ(::lstat((dir_ / "was-link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  for (int i : {4, 5}) {
    auto w = pool.GetWriter(i);
    ASSERT_FALSE(w) << i;
    EXPECT_NE(errors::As<safepath::UnsafePath>(w.error()), nullptr) << w.error().Message();
  }
  // Had index 4 been written through the linked directory, an extra "f" would be listed here.
  EXPECT_EQ(velmtest::ListTree(outside.path()), (std::vector<std::string>{"shared", "victim"}));
  EXPECT_EQ(ReadFile(outside / "victim"), "precious");
  // Truncating `was-shared` in place would have changed this file as well, since both names share
  // one inode. The writer has to put a new file under the name.
  EXPECT_EQ(ReadFile(outside / "shared"), "precious");
  EXPECT_FALSE(Exists(std::filesystem::path(dir_.path()).parent_path().string() + "/escape"));
}

class ZipPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zip_ = dir_ / "build.zip";
    velmtest::MakeZip(zip_, {
                                {"dir/", "", S_IFDIR | 0755},
                                {"dir/a.txt", "alpha alpha alpha", S_IFREG | 0644},
                                {"./b.txt", "bravo", S_IFREG | 0644},
                                {"dir/l", "a.txt", S_IFLNK | 0777},
                            });
    auto c = tlc::WalkAny(zip_);
    ASSERT_TRUE(c);
    container_ = *c;
    // Only regular files are counted: dir/a.txt is index 0 and b.txt is index 1, while the
    // directory and the link are left out of `files`.
    ASSERT_EQ(container_.files.size(), 2u);
  }
  TempDir dir_;
  std::string zip_;
  tlc::Container container_;
};

TEST_F(ZipPoolTest, ServesEntriesByIndex) {
  auto pool = pools::New(container_, zip_);
  ASSERT_TRUE(pool) << pool.error().Message();
  auto* zp = dynamic_cast<zippool::ZipPool*>(pool->get());
  ASSERT_NE(zp, nullptr);
  EXPECT_EQ(zp->GetSize(0), 17);
  // The archive calls this entry "./b.txt"; the container holds the cleaned name, and the pool
  // still has to find the entry by it.
  EXPECT_EQ(zp->GetRelativePath(1), "b.txt");
  auto gp = zp->GetPath(0);
  ASSERT_FALSE(gp);
  EXPECT_EQ(gp.error().Message(), "ZipPool does not support GetPath");

  // The sequential reader continues where it stopped when asked again.
  auto r = zp->GetReader(0);
  ASSERT_TRUE(r);
  EXPECT_EQ(ReadN(**r, 6), "alpha ");
  // This differs from FsPool, where GetReader on the open index starts over.
  auto again = zp->GetReader(0);
  ASSERT_TRUE(again);
  EXPECT_EQ(ReadRest(**again), "alpha alpha");
  auto b = zp->GetReader(1);
  ASSERT_TRUE(b);
  EXPECT_EQ(ReadRest(**b), "bravo");

  auto rs = zp->GetReadSeeker(0);
  ASSERT_TRUE(rs);
  // 17 - 5 = 12, the start of the last "alpha".
  ASSERT_TRUE((*rs)->Seek(-5, io::Whence::End));
  EXPECT_EQ(ReadRest(**rs), "alpha");
  ASSERT_TRUE((*rs)->Seek(0, io::Whence::Start));
  EXPECT_EQ(ReadN(**rs, 5), "alpha");
  EXPECT_TRUE(zp->Close());
}

// What an entry yields is bounded by the container's size for the file, not by what
// the archive says.
TEST_F(ZipPoolTest, ReadersStopAtTheListedSize) {
  auto archive = ziparchive::Archive::OpenPath(zip_);
  ASSERT_TRUE(archive);
  std::shared_ptr<const ziparchive::Archive> shared(std::move(*archive));
  // Below and above the real 17 bytes. With 10, ten bytes are served and then an error follows;
  // with 20, the data ends at 17 with a plain end of file. Seeking to the end reports the listed
  // size in both cases.
  for (int64_t listed : {int64_t{10}, int64_t{20}}) {
    SCOPED_TRACE(listed);
    tlc::Container c = container_;
    c.files[0].size = listed;  // dir/a.txt holds 17 bytes
    zippool::ZipPool pool(c, shared);
    auto r = pool.GetReader(0);
    ASSERT_TRUE(r);
    auto rs = pool.GetReadSeeker(0);
    ASSERT_TRUE(rs);
    auto end = (*rs)->Seek(0, io::Whence::End);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, listed);
    ASSERT_TRUE((*rs)->Seek(0, io::Whence::Start));
    // Both readers come from the same pool and entry. The sequential one must still start at byte
    // 0 after the other has been moved about.
    for (io::Reader* reader : {static_cast<io::Reader*>(r->get()), static_cast<io::Reader*>(rs->get())}) {
      std::string got;
      char buf[7];
      // Declared outside the loop because the error that ends it is examined afterwards.
      errors::Result<size_t> n;
      while ((n = reader->Read(buf))) got.append(buf, *n);
      if (listed < 17) {
        EXPECT_EQ(got, "alpha alph");
        EXPECT_EQ(n.error().Message(), "zip: dir/a.txt: entry holds more than its listed 10 bytes");
      } else {
        EXPECT_EQ(got, "alpha alpha alpha");
        EXPECT_TRUE(errors::Is(n.error(), io::ErrEOF())) << n.error().Message();
      }
    }
  }
}

// A large compressed entry is served without being held in memory, seeking either way.
TEST_F(ZipPoolTest, ReadSeekerStreamsTheEntry) {
  std::string big;
  // The changing numbers make distant parts of the text differ, so a read from a wrong offset
  // shows up in the comparison.
  for (int64_t i = 0; big.size() < (3u << 20); ++i) big += std::to_string(i * 7919) + ",";
  velmtest::MakeZip(zip_, {{"big.csv", big, S_IFREG | 0644}});
  auto c = tlc::WalkAny(zip_);
  ASSERT_TRUE(c);
  auto pool = pools::New(*c, zip_);
  ASSERT_TRUE(pool);
  auto rs = (*pool)->GetReadSeeker(0);
  ASSERT_TRUE(rs);
  const int64_t size = static_cast<int64_t>(big.size());
  // Jumps far ahead, back, and to the very last byte. Near the end the read shrinks to what is
  // left: 100 bytes at size - 100, and 1 byte at size - 1.
  for (int64_t at : {size - 100, int64_t{5}, size / 2, size / 2 - 70000, size - 1, int64_t{0}}) {
    ASSERT_TRUE((*rs)->Seek(at, io::Whence::Start));
    const auto n = static_cast<size_t>(std::min<int64_t>(1000, size - at));
    EXPECT_EQ(ReadN(**rs, n), big.substr(static_cast<size_t>(at), n)) << at;
  }
  // Positions carry on from where reading stopped.
  ASSERT_TRUE((*rs)->Seek(10, io::Whence::Start));
  EXPECT_EQ(ReadN(**rs, 3), big.substr(10, 3));
  auto cur = (*rs)->Seek(0, io::Whence::Current);
  ASSERT_TRUE(cur);
  EXPECT_EQ(*cur, 13);
  // 13 - 14 would land at -1, before the start.
  EXPECT_FALSE((*rs)->Seek(-14, io::Whence::Current));
  EXPECT_TRUE((*pool)->Close());
}

TEST_F(ZipPoolTest, MissingEntries) {
  tlc::Container c = container_;
  c.files.push_back({"not/there", 0644, 1, 22});
  auto archive = ziparchive::Archive::OpenPath(zip_);
  ASSERT_TRUE(archive);
  zippool::ZipPool pool(c, std::shared_ptr<const ziparchive::Archive>(std::move(*archive)));

  ::setenv("VERBOSE_ZIP_POOL", "1", 1);
  // Capturing starts before the call because GetReader prints the listing itself, while the
  // variable is set.
  testing::internal::CaptureStdout();
  auto r = pool.GetReader(2);
  std::string out = testing::internal::GetCapturedStdout();
  ::unsetenv("VERBOSE_ZIP_POOL");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "file not found in zip: not/there");
  // The listing shows the archive's own names in archive order, including the directory, the link
  // and the uncleaned "./b.txt".
  EXPECT_EQ(out, "\nzip contents:\n\n- dir/\n- dir/a.txt\n- ./b.txt\n- dir/l");

  auto rs = pool.GetReadSeeker(2);
  ASSERT_FALSE(rs);
  EXPECT_TRUE(io::IsNotExist(rs.error()));
}

TEST_F(ZipPoolTest, CorruptEntryFailsOnRead) {
  std::string data = ReadFile(zip_);
  // Flip a byte inside the stored data of "bravo" (stored uncompressed: too short to deflate).
  size_t at = data.find("bravo");
  ASSERT_NE(at, std::string::npos);
  // The length stays the same and the archive's directory is untouched, so opening the archive and
  // getting a reader both succeed. Only the checksum, compared while reading, can reveal the
  // change.
  data[at] = 'X';
  auto archive = ziparchive::Archive::OpenBytes(data);
  ASSERT_TRUE(archive);
  zippool::ZipPool pool(container_, std::shared_ptr<const ziparchive::Archive>(std::move(*archive)));
  auto r = pool.GetReader(1);
  ASSERT_TRUE(r);
  std::string got;
  char buf[64];
  errors::Result<size_t> n;
  while ((n = (*r)->Read(buf))) got.append(buf, *n);
  EXPECT_FALSE(errors::Is(n.error(), io::ErrEOF())) << "checksum mismatch must surface";
}

TEST(NullPool, ReportsSizesWithoutDataAndDiscardsWrites) {
  tlc::Container c;
  c.files = {{"f", 0644, 10, 0}};
  nullpool::NullPool pool(c);
  // The reported size is 0 although the container lists 10; the readers below do go by the listed
  // 10 bytes.
  EXPECT_EQ(pool.GetSize(0), 0);
  auto r = pool.GetReader(0);
  ASSERT_TRUE(r);
  std::array<char, 8> buf;
  buf.fill('#');
  // The counts add up to the listed size, 8 + 2 = 10, but the buffer is never filled: the '#'
  // marks must survive.
  auto n = (*r)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 8u);
  EXPECT_EQ(std::string(buf.data(), 8), "########");
  n = (*r)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_TRUE(errors::Is((*r)->Read(buf).error(), io::ErrEOF()));

  auto rs = pool.GetReadSeeker(0);
  ASSERT_TRUE(rs);
  auto pos = (*rs)->Seek(7, io::Whence::Start);
  ASSERT_TRUE(pos);
  EXPECT_EQ(*(*rs)->Read(buf), 3u);
  // The read stopped at 10, so this gives 110. Going past the end is allowed; going before the
  // start is not.
  EXPECT_EQ(*(*rs)->Seek(100, io::Whence::Current), 110);
  EXPECT_FALSE((*rs)->Seek(-1, io::Whence::Start));

  auto w = pool.GetWriter(0);
  ASSERT_TRUE(w);
  EXPECT_EQ(*(*w)->Write("anything"), 8u);
  EXPECT_TRUE((*w)->Close());
  EXPECT_TRUE(pool.Close());
}

TEST(PoolsNew, PicksThePoolForThePlace) {
  TempDir dir;
  WriteFile(dir / "tree/x.txt", "tree file");
  WriteFile(dir / "single.bin", "just me");

  auto tree = tlc::WalkAny(dir / "tree");
  ASSERT_TRUE(tree);
  auto p = pools::New(*tree, dir / "tree");
  ASSERT_TRUE(p);
  auto* fs = dynamic_cast<fspool::FsPool*>(p->get());
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->BasePath(), dir / "tree");

  // A single file serves every index, whatever the container calls it.
  auto single = tlc::WalkAny(dir / "single.bin");
  ASSERT_TRUE(single);
  auto sp = pools::New(*single, dir / "single.bin");
  ASSERT_TRUE(sp);
  auto r = (*sp)->GetReader(0);
  ASSERT_TRUE(r);
  EXPECT_EQ(ReadRest(**r), "just me");
  auto again = (*sp)->GetReader(0);
  ASSERT_TRUE(again);
  EXPECT_EQ(ReadRest(**again), "just me");
  // The path is the file itself, with no name from the container appended to it.
  EXPECT_EQ(dynamic_cast<fspool::FsPool*>(sp->get())->GetPath(0), dir / "single.bin");

  // /dev/null is accepted as a place, unlike a path that does not exist.
  auto null = pools::New(tlc::Container{}, "/dev/null");
  ASSERT_TRUE(null);
  auto missing = pools::New(tlc::Container{}, dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(io::IsNotExist(missing.error()));
}

}  // namespace
