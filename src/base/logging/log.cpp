/*
 * Turns log calls into single lines and hands them to one shared output. Structured records pass
 * the level check, are rendered by FormatRecord and get their newline before WriteLine takes the
 * lock; plain lines skip the level check and are escaped instead of quoted. The sink and its mutex
 * serve both kinds of line, while the before-fatal hook has a mutex of its own. A fatal stop
 * writes its line first, then runs the hook, then exits.
 */
#include "base/logging/log.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

namespace logging {
namespace {

std::atomic<int> gMinLevel{static_cast<int>(Level::Info)};
std::mutex gMu;
std::function<void(std::string_view)> gSink;
std::mutex gFatalMu;
std::function<void()> gBeforeFatal;

// The sink runs with gMu held, which keeps lines from different threads apart. A sink must
// therefore not log or call SetSink itself: the mutex is not recursive.
void WriteLine(const std::string& line) {
  std::lock_guard lk(gMu);
  if (gSink) {
    gSink(line);
    return;
  }
  // A failed write to the log is ignored.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

std::string NowRfc3339Millis() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Both parts come from one reading of the clock, so they agree: 1234567 ms gives 1234 s for the
  // calendar fields and .567 for the fraction.
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = strfmt::Sprintf("%s.%03d", buf, static_cast<int>(ms % 1000));
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    // Made positive so that the divisions yield plain digits: -12600 s becomes 12600, hence 3 h
    // and 30 min, printed as -03:30.
    if (off < 0) off = -off;
    out += strfmt::Sprintf("%c%02d:%02d", sign, static_cast<int>(off / 3600), static_cast<int>((off % 3600) / 60));
  }
  return out;
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

// Length of the valid UTF-8 sequence at the start of `s` and its code point; 0 when the
// first byte does not begin one.
size_t DecodeUtf8(std::string_view s, char32_t& cp) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n = 0;
  char32_t min = 0;
  // C0 and C1 could begin only overlong forms, and F5 and up only values past U+10FFFF, so neither
  // is accepted as a first byte.
  if (c >= 0xC2 && c <= 0xDF)
    n = 2, cp = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF)
    n = 3, cp = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4)
    n = 4, cp = c & 0x07, min = 0x10000;
  else
    return 0;
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; i++) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // E0 80 80 decodes to 0, below the 0x800 that a three-byte form must reach, and is refused as
  // overlong; surrogates are refused as well.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Code points that move the cursor, end a line or reorder text in a terminal or a viewer.
bool Disruptive(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
      i++;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += strfmt::Sprintf("\\x%02x", c);
      }
      i++;
      continue;
    }
    char32_t cp = 0;
    const size_t n = DecodeUtf8(s.substr(i), cp);
    // Only the one bad byte is consumed, so decoding picks up again at the next: FF 41 becomes
    // \xff followed by A.
    if (n == 0) {
      out += strfmt::Sprintf("\\x%02x", c);
      i++;
    } else if (Disruptive(cp)) {
      out += strfmt::Sprintf("\\u%04x", static_cast<uint32_t>(cp));
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string Timestamp() { return NowRfc3339Millis(); }

Field::Field(std::string k, const std::vector<std::string>& v) : key(std::move(k)), isString(true) {
  value.push_back('[');
  for (size_t i = 0; i < v.size(); i++) {
    if (i) value.push_back(' ');
    value.append(v[i]);
  }
  value.push_back(']');
}

Field::Field(std::string k, const nlohmann::json& j) : key(std::move(k)), isString(true) {
  value = j.is_string() ? j.get<std::string>() : j.dump();
}

std::string QuoteIfNeeded(std::string_view s) {
  if (s.empty()) return "\"\"";
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7F || c >= 0x80) {
      // Non-ASCII text is quoted even when it is valid and printable: a line then reads the
      // same to every parser, whatever bytes a value holds.
      return strfmt::Quote(s);
    }
  }
  return std::string(s);
}

std::string FormatRecord(std::string_view time, Level level, std::string_view msg, std::span<const Field> fields) {
  std::string line;
  line.reserve(64 + msg.size() + fields.size() * 24);
  line += "time=";
  line += time;
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  line += QuoteIfNeeded(msg);
  for (const auto& f : fields) {
    line += ' ';
    line += QuoteIfNeeded(f.key);
    line += '=';
    // Values not marked as strings go out unchecked, so a Field constructor that leaves isString
    // false must render text without spaces or quotes.
    line += f.isString ? QuoteIfNeeded(f.value) : f.value;
  }
  return line;
}

// Relaxed order is enough because the level guards no other data; a change may just reach other
// threads slightly later.
bool Enabled(Level level) { return static_cast<int>(level) >= gMinLevel.load(std::memory_order_relaxed); }
void SetMinLevel(Level level) { gMinLevel.store(static_cast<int>(level)); }
Level MinLevel() { return static_cast<Level>(gMinLevel.load()); }

void Log(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  if (!Enabled(level)) return;
  auto line = FormatRecord(NowRfc3339Millis(), level, msg, std::span<const Field>(fields.begin(), fields.size()));
  line += '\n';
  WriteLine(line);
}

void Log(Level level, std::string_view msg, const std::vector<Field>& fields) {
  if (!Enabled(level)) return;
  auto line = FormatRecord(NowRfc3339Millis(), level, msg, fields);
  line += '\n';
  WriteLine(line);
}

void Println(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = buf;
  // One line per call, whatever the text holds: a newline in a value must not forge a record.
  if (text.ends_with('\n')) text.remove_suffix(1);
  line += EscapeControls(text);
  line += '\n';
  WriteLine(line);
}

void Fatal(std::string_view text) {
  Println(text);
  std::function<void()> before;
  {
    // The hook is copied under the lock and called outside it, so it may itself call
    // SetBeforeFatal without deadlocking.
    std::lock_guard lk(gFatalMu);
    before = gBeforeFatal;
  }
  if (before) before();
  // _Exit runs no destructors or atexit handlers, so whatever must be flushed has to be flushed in
  // the hook.
  std::_Exit(1);
}

void SetBeforeFatal(std::function<void()> fn) {
  std::lock_guard lk(gFatalMu);
  gBeforeFatal = std::move(fn);
}

void SetSink(std::function<void(std::string_view)> sink) {
  // Waits for a line being written; once this returns, the previous sink is not called again.
  std::lock_guard lk(gMu);
  gSink = std::move(sink);
}

}  // namespace logging
