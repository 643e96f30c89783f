// The process-wide structured logger (key=value text) and the plain standard logger.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/errors/errors.h"
#include "base/strfmt/strfmt.h"

namespace logging {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One key and its value already rendered as text. `quoted` marks strings, which are quoted
// when they hold spaces or special characters; numbers and booleans never are.
struct Field {
  std::string key;
  std::string value;
  bool isString = false;

  Field(std::string k, std::string_view v) : key(std::move(k)), value(v), isString(true) {}
  Field(std::string k, const std::string& v) : key(std::move(k)), value(v), isString(true) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(v ? v : "<nil>"), isString(v != nullptr) {}
  Field(std::string k, std::nullptr_t) : key(std::move(k)), value("<nil>") {}
  Field(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  template <class T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) Field(std::string k, T v)
      : key(std::move(k)), value(strfmt::Sprintf("%v", v)) {}
  Field(std::string k, const errors::Error& e) : key(std::move(k)), value(e.Message()), isString(true) {}
  Field(std::string k, const std::optional<errors::Error>& e)
      : key(std::move(k)), value(e ? e->Message() : "<nil>"), isString(e.has_value()) {}
  Field(std::string k, const std::optional<std::string>& v)
      : key(std::move(k)), value(v ? *v : "<nil>"), isString(v.has_value()) {}
  Field(std::string k, const std::vector<std::string>& v);
  Field(std::string k, const nlohmann::json& j);
};

// Writes one record at `level` when it is at or above the minimum level.
void Log(Level level, std::string_view msg, std::initializer_list<Field> fields = {});
void Log(Level level, std::string_view msg, const std::vector<Field>& fields);
inline void Debug(std::string_view msg, std::initializer_list<Field> f = {}) { Log(Level::Debug, msg, f); }
inline void Info(std::string_view msg, std::initializer_list<Field> f = {}) { Log(Level::Info, msg, f); }
inline void Warn(std::string_view msg, std::initializer_list<Field> f = {}) { Log(Level::Warn, msg, f); }
inline void Error(std::string_view msg, std::initializer_list<Field> f = {}) { Log(Level::Error, msg, f); }

bool Enabled(Level level);
void SetMinLevel(Level level);
Level MinLevel();

// Renders a record as the key=value line the logger writes (without the newline).
std::string FormatRecord(std::string_view time, Level level, std::string_view msg, std::span<const Field> fields);
// Go-style text-value rendering: quoted when empty or holding spaces, '=', '"' or non-printables.
std::string QuoteIfNeeded(std::string_view s);

// The text with every character that could break or disguise a log line escaped: C0 and
// C1 controls and DEL (\n, \r, \t, \x1b, \u0085), invalid UTF-8 bytes (\xff), and the line
// separators and bidirectional marks of Unicode (\u2028, \u202e). Everything else, valid
// non-ASCII text and quotes included, is kept as it is.
std::string EscapeControls(std::string_view s);
// Now, as the structured logger writes it: RFC 3339 with milliseconds and zone offset.
std::string Timestamp();

// The standard logger: "2006/01/02 15:04:05 text", escaped as by EscapeControls; one line
// per call (a single trailing newline of the text is dropped, not escaped).
void Println(std::string_view text);
template <class... A>
void Printf(std::string_view fmt, const A&... a) {
  Println(strfmt::Sprintf(fmt, a...));
}
// Writes the line, runs the before-fatal hook and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view text);
template <class... A>
[[noreturn]] void Fatalf(std::string_view fmt, const A&... a) {
  Fatal(strfmt::Sprintf(fmt, a...));
}

// Runs in every fatal stop after its line is written; nullptr for none. The error reporter
// uses it to send what was captured just before the stop.
void SetBeforeFatal(std::function<void()> fn);

// Where lines go: standard error until the log file is opened; the file and then standard
// error afterwards. `sink` replaces both (nullptr restores standard error); used by Init and tests.
void SetSink(std::function<void(std::string_view line)> sink);

}  // namespace logging
