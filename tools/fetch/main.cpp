// orlith-fetch [--ca PEM] [--limit BYTES_PER_SECOND] [--owner NAME] [--sha256 HEX] [--progress] URL
//
// Downloads URL as a kept download into the launcher's download directory (under
// $XDG_DATA_HOME), continuing a kept part of an earlier run, and prints the file's path. With
// --progress each piece prints "at <received> <total>" as it arrives. Exit status 1 on failure.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/logging/log.h"
#include "net/download/download.h"
#include "net/http/client.h"

int main(int argc, char** argv) {
  http::Client client;
  client.httpsOnly = false;
  std::string url, owner = "orlith-fetch", sha256;
  bool progress = false;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "orlith-fetch: %s needs a value\n", argv[i]);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--ca") {
      client.caBundle = value();
    } else if (a == "--limit") {
      download::SetSpeedLimit(std::strtoll(value().c_str(), nullptr, 10));
    } else if (a == "--owner") {
      owner = value();
    } else if (a == "--sha256") {
      sha256 = value();
    } else if (a == "--progress") {
      progress = true;
    } else if (!a.starts_with("--") && url.empty()) {
      url = a;
    } else {
      std::fprintf(stderr,
                   "usage: orlith-fetch [--ca PEM] [--limit BPS] [--owner NAME] [--sha256 HEX] [--progress] URL\n");
      return 2;
    }
  }
  if (url.empty()) {
    std::fprintf(stderr, "orlith-fetch: no URL\n");
    return 2;
  }
  download::Progress report;
  if (progress) {
    report = [](int64_t received, int64_t total, int64_t) {
      std::printf("at %lld %lld\n", static_cast<long long>(received), static_cast<long long>(total));
      std::fflush(stdout);
    };
  }
  auto got = download::Kept(ctx::Context::Background(), client, url, sha256, owner, report);
  if (!got) {
    std::fprintf(stderr, "orlith-fetch: %s\n", got.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", got->c_str());
  return 0;
}
