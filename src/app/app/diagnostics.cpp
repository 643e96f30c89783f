#include "app/app/diagnostics.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>

namespace diagnostics {
namespace {

constexpr std::string_view kMask = "***";

std::string ReplaceAll(std::string s, const std::string& what, std::string_view with) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
  return s;
}

// Runs of base64url characters this long that mix letters and digits are keys, tokens or
// hashes, never words.
bool LooksRandom(const std::string& run) {
  bool letter = false, digit = false;
  for (char c : run) {
    letter |= std::isalpha(static_cast<unsigned char>(c)) != 0;
    digit |= std::isdigit(static_cast<unsigned char>(c)) != 0;
  }
  return letter && digit;
}

std::string MaskRandomRuns(const std::string& s) {
  static const std::regex run(R"([A-Za-z0-9_\-]{24,})");
  std::string out;
  size_t last = 0;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), run); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    out.append(s, last, static_cast<size_t>(m.position()) - last);
    out += LooksRandom(m.str()) ? std::string(kMask) : m.str();
    last = static_cast<size_t>(m.position() + m.length());
  }
  out.append(s, last);
  return out;
}

// Keys that name a secret's kind but hold none: how a process or a request ended.
bool Harmless(std::string key) {
  while (!key.empty() && (key.back() == '=' || key.back() == ':' || key.back() == '"' || key.back() == ' '))
    key.pop_back();
  std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
  return key == "exit_code" || key == "status_code" || key == "code_challenge_method";
}

std::string MaskKeyed(const std::string& s, const std::regex& keyed) {
  std::string out;
  size_t last = 0;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), keyed); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    out.append(s, last, static_cast<size_t>(m.position()) - last);
    out += Harmless(m[1].str()) ? m.str() : m[1].str() + std::string(kMask);
    last = static_cast<size_t>(m.position() + m.length());
  }
  out.append(s, last);
  return out;
}

}  // namespace

std::string Mask(std::string_view text, const std::vector<std::string>& known) {
  std::string s(text);
  // Longest first, so a value holding another is masked whole.
  std::vector<std::string> values;
  for (const auto& k : known)
    if (k.size() >= 4) values.push_back(k);
  std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& v : values) s = ReplaceAll(std::move(s), v, kMask);

  static const std::regex email(R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(\.[A-Za-z0-9\-]+)*\.[A-Za-z]{2,})");
  static const std::regex uuid(R"([0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12})");
  static const std::regex bearer(R"((Bearer|Basic)\s+[^\s"',]+)", std::regex::icase);
  static const std::regex jwt(R"(eyJ[A-Za-z0-9_\-]*\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]*)");
  // key=value, key: value, "key": "value" and URL parameters, the key naming a secret.
  static const std::regex keyed(
      R"re(([A-Za-z_\-]*(token|code|secret|password|passwd|session|identity|verifier|cookie|state|authorization|key)[A-Za-z_\-]*"?\s*[=:]\s*)("[^"]*"|[^\s&,;"'}]+))re",
      std::regex::icase);
  // A command line's "--session-token <value>".
  static const std::regex option(R"((--[A-Za-z\-]*(token|code|secret|password)[A-Za-z\-]*\s+)([^\s-][^\s]*))",
                                 std::regex::icase);
  s = std::regex_replace(s, email, "<email>");
  s = std::regex_replace(s, option, "$1***");
  s = std::regex_replace(s, bearer, "$1 ***");
  s = std::regex_replace(s, jwt, std::string(kMask));
  s = MaskKeyed(s, keyed);
  s = std::regex_replace(s, uuid, "<uuid>");
  return MaskRandomRuns(s);
}

std::string LastLines(const std::string& path, size_t n) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in || n == 0) return {};
  // Log lines are short: a generous window from the end holds `n` of them.
  const std::streamoff size = in.tellg();
  const std::streamoff window = std::min<std::streamoff>(size, static_cast<std::streamoff>(n) * 4096);
  in.seekg(size - window);
  std::string tail(static_cast<size_t>(window), '\0');
  in.read(tail.data(), window);
  tail.resize(static_cast<size_t>(in.gcount()));
  std::vector<std::string_view> lines;
  std::string_view rest = tail;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  // A window that starts inside the file starts inside a line.
  if (window < size && !lines.empty()) lines.erase(lines.begin());
  size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); i++) out.append(lines[i]).append("\n");
  return out;
}

}  // namespace diagnostics
