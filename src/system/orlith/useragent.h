// How every request to the publisher's services names the launcher.
#pragma once

#include <array>
#include <string>
#include <utility>

namespace orlith {

// "orlith-launcher/<Version>" on the release branch, "orlith-launcher/<Branch>/<Version>" on
// any other.
std::string UserAgent();

// The three identification headers: User-Agent, X-Orlith-Launcher-Version and
// X-Orlith-Launcher-Branch.
std::array<std::pair<std::string, std::string>, 3> IdentificationHeaders();

// Sets the identification headers on a request, each replacing any earlier value. Works with
// any request whose `headers` member has Set(name, value) (http::Request among them).
template <class Request>
requires requires(Request& r) { r.headers.Set(std::string(), std::string()); }
void SetUserAgent(Request& req) {
  for (auto& [name, value] : IdentificationHeaders()) req.headers.Set(name, value);
}

}  // namespace orlith
