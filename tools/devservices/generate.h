// Demo content: the game's builds with full installations from nothing and step patches (made
// by the quarn tool as a child process), their signatures, a Java runtime archive, and the
// index the services read. Everything is made on the user's machine; nothing binary is committed.
#pragma once

#include <string>

#include "base/errors/errors.h"

namespace devservices {

struct GenerateOptions {
  std::string contentDir;
  std::string jreDir;  // empty: the machine's OpenJDK 17
  int assetsMiB = 4;
  std::string quarn;   // empty: the build's quarn
  std::string client;  // empty: the build's demo game
};

[[nodiscard]] errors::Result<void> Generate(const GenerateOptions& opts);

}  // namespace devservices
