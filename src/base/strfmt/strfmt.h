// Go-style formatting shared by every package: "%q", "%v", "%d", "%x", "%s", "%w" produce
// the same text as the Go verbs the service and log texts were written with.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace strfmt {

struct Arg {
  enum class Kind { Int, Uint, Float, Bool, Str, Nil } kind = Kind::Nil;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string s;
};

template <class T>
concept HasMessage = requires(const T& t) {
  { t.Message() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

template <class T>
Arg MakeArg(const T& v) {
  Arg a;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::Kind::Bool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = Arg::Kind::Str;
    a.s = std::string(1, v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Arg::Kind::Int;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::Kind::Uint;
    a.u = v;
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = Arg::Kind::Int;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::Kind::Float;
    a.f = v;
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    a.kind = Arg::Kind::Nil;
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = Arg::Kind::Str;
    a.s = std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<D, std::vector<uint8_t>> || std::is_same_v<D, std::vector<char>> ||
                       std::is_same_v<D, std::span<const uint8_t>>) {
    a.kind = Arg::Kind::Str;
    a.s.assign(reinterpret_cast<const char*>(v.data()), v.size());
  } else if constexpr (HasMessage<D>) {
    a.kind = Arg::Kind::Str;
    a.s = std::string(std::string_view(v.Message()));
  } else if constexpr (HasString<D>) {
    a.kind = Arg::Kind::Str;
    a.s = v.String();
  } else if constexpr (requires {
                         v.has_value();
                         *v;
                       }) {
    if (v.has_value()) return MakeArg(*v);
    a.kind = Arg::Kind::Nil;
  } else {
    static_assert(sizeof(T) == 0, "strfmt: unsupported argument type");
  }
  return a;
}

// Formats `fmt` with Go's verbs: flags "-+ 0#", width, precision, and the verbs
// v s q d x X o b f F e E g G t c p w; "%%" is a percent sign. Missing or surplus arguments
// are marked the way Go marks them ("%!d(MISSING)", "%!(EXTRA …)").
std::string Format(std::string_view fmt, std::span<const Arg> args);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return Format(fmt, {});
  } else {
    const Arg arr[] = {MakeArg(a)...};
    return Format(fmt, arr);
  }
}

// Go's strconv.Quote: double-quoted; quotes, backslashes, invalid UTF-8 (\xff) and every
// rune Go does not count as printable (controls, format characters such as bidi overrides
// and zero-width spaces, spaces other than ' ', private-use and unassigned code points) are
// escaped (\n, \x01, \u200b, \U000e0001).
std::string Quote(std::string_view s);

}  // namespace strfmt
