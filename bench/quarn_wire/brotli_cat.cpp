// quarn_brotli_cat FILE: writes the decompressed contents of a brotli FILE to standard
// output through the engine's brotli source, like `brotli -d -c FILE`.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/io/filesource.h"
#include "engine/quarn/brotli/brotli.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  auto file = io::FileSource::Open(argv[1]);
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().Message().c_str());
    return 1;
  }
  brotli::DecompressingSource src(std::move(*file));
  std::string buf(512 * 1024, '\0');
  for (;;) {
    auto n = src.Read(buf);
    if (!n) {
      if (errors::Is(n.error(), io::ErrEOF())) return 0;
      std::fprintf(stderr, "%s\n", n.error().Message().c_str());
      return 1;
    }
    size_t off = 0;
    while (off < *n) {
      ssize_t w = ::write(1, buf.data() + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        std::perror("write");
        return 1;
      }
      off += static_cast<size_t>(w);
    }
  }
}
