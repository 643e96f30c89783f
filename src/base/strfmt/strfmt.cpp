/*
 * Turns a format text and typed arguments into a string by Go's rules. Format scans the text,
 * gathers flags, width and precision into a Spec, has One render the next argument according to
 * its kind, and hands the result to Pad for the width. Mistakes in the format, such as a verb that
 * does not suit its argument, are marked in the output and not reported as errors. Quote runs its
 * input through DecodeRune and AppendEscapedRune, and the q verb shares that escaping. No call
 * leaves state behind for the next.
 */
#include "base/strfmt/strfmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace strfmt {
namespace {

struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  // -1 means not given, which differs from 0: "%.0f" of 2.25 gives "2", while "%f" falls back to
  // six digits and gives "2.250000".
  int width = -1, prec = -1;
};

// Decodes one UTF-8 sequence; returns its length and the rune, or length 1 and -1 when invalid.
int DecodeRune(std::string_view s, size_t i, int32_t& r) {
  // Plain char may be signed, so the byte is widened as unsigned before the range comparisons
  // below.
  auto c = static_cast<unsigned char>(s[i]);
  // The bounds check comes first, so a sequence cut off by the end of the text counts as invalid
  // and is not read past the end.
  auto cont = [&](size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  if (c < 0x80) {
    r = c;
    return 1;
  }
  // Lead bytes 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  // Example: C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    r = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    r = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    // Rejects overlong forms and UTF-16 surrogates. A failed check falls through to the invalid
    // result at the end, which overwrites the value just stored in r.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    r = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return 4;
  }
  r = -1;
  return 1;
}

// Both ends are inclusive.
struct RuneRange {
  int32_t first, last;
};

// Printable does a binary search here, so the ranges must be sorted by first and must not overlap.
constexpr RuneRange kPrintable[] = {
#include "base/strfmt/printable.inc"
};

// Go's IsPrint: letters, marks, numbers, punctuation, symbols and the ASCII space. Format
// characters (bidi controls, zero-width joiners, BOM), other spaces, private-use and
// unassigned code points are not: quoted text must not reorder, hide or fake what follows.
bool Printable(int32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Finds the first range that starts after r. Only the range just before it can hold r, and there
  // is none when r lies below the whole table.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](int32_t v, const RuneRange& g) { return v < g.first; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->last;
}

void AppendUtf8(std::string& out, int32_t r) {
  // Surrogates and values outside Unicode have no UTF-8 form, so U+FFFD is written in their place.
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Appends the valid rune `r` as strconv does between `quote` quotes.
void AppendEscapedRune(std::string& out, int32_t r, char quote) {
  // Must come before the Printable test: the quote and the backslash are printable and would
  // otherwise go out bare, ending or altering the quoted text.
  if (r == quote || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (Printable(r)) {
    AppendUtf8(out, r);
    return;
  }
  static const char* hex = "0123456789abcdef";
  auto appendHex = [&](const char* prefix, int digits) {
    out += prefix;
    // Emits the highest digit first. For 0x200b with four digits the shifts are 12, 8, 4 and 0,
    // giving "200b".
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(r >> shift) & 0xF];
  };
  switch (r) {
    case '\a':
      out += "\\a";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\v':
      out += "\\v";
      break;
    default:
      if (r < ' ' || r == 0x7F)
        appendHex("\\x", 2);
      else if (r < 0x10000)
        appendHex("\\u", 4);
      else
        appendHex("\\U", 8);
  }
}

// The rune an integer argument of %c or %q stands for; no valid rune is U+FFFD, as in Go.
int32_t RuneOf(const Arg& a) {
  // A large unsigned value is turned into -1 before the cast; the range check below then maps it
  // to U+FFFD like any other bad value.
  int64_t r = a.kind == Arg::Kind::Int ? a.i : (a.u > 0x10FFFF ? -1 : static_cast<int64_t>(a.u));
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  return static_cast<int32_t>(r);
}

void Pad(std::string& out, const std::string& body, const Spec& sp, bool numeric) {
  int n = static_cast<int>(body.size());
  // Also covers a missing width, since -1 is below any length. A body is never cut to fit.
  if (sp.width <= n) {
    out += body;
    return;
  }
  int fill = sp.width - n;
  // Tested before the zero flag, so "-" wins when both are given: zeros on the right would change
  // the number.
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go between the sign and the digits: "%05d" of -42 splits into "-" and "42" and gives
    // "-0042".
    size_t signEnd = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, signEnd);
    out.append(fill, '0');
    out += body.substr(signEnd);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string Hex(std::string_view bytes, bool upper) {
  static const char* lo = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  const char* d = upper ? up : lo;
  std::string r;
  r.reserve(bytes.size() * 2);
  // The unsigned loop variable keeps c >> 4 within 0 to 15; a negative char would index before the
  // digit table.
  for (unsigned char c : bytes) {
    r += d[c >> 4];
    r += d[c & 15];
  }
  return r;
}

std::string UnsignedIn(uint64_t v, int base, bool upper) {
  // The loop below yields no digits for zero.
  if (v == 0) return "0";
  const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string r;
  while (v) {
    // Remainders come lowest digit first, so each goes to the front: 10 in base 2 yields 0, 1, 0,
    // 1 and reads "1010".
    r.insert(r.begin(), d[v % base]);
    v /= base;
  }
  return r;
}

std::string Integer(const Arg& a, char verb, const Spec& sp) {
  bool neg = a.kind == Arg::Kind::Int && a.i < 0;
  // Negating in unsigned arithmetic is defined even for the smallest int64_t, whose magnitude,
  // 2^63, does not fit the signed type.
  uint64_t mag = a.kind == Arg::Kind::Int ? (neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i)) : a.u;
  int base = 10;
  std::string prefix;
  switch (verb) {
    case 'x':
      base = 16;
      if (sp.sharp) prefix = "0x";
      break;
    case 'X':
      base = 16;
      if (sp.sharp) prefix = "0X";
      break;
    case 'o':
      base = 8;
      if (sp.sharp) prefix = "0";
      break;
    case 'b':
      base = 2;
      break;
    default:
      break;
  }
  std::string digits = UnsignedIn(mag, base, verb == 'X');
  // Precision is a minimum digit count that excludes the sign and prefix, which are added
  // afterwards: "%.5d" of -42 gives "-00042".
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) digits.insert(0, sp.prec - digits.size(), '0');
  std::string sign = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  return sign + prefix + digits;
}

// A finite |v| as decimal digits: v = 0.digits × 10^dp.
struct Decimal {
  // Holds at least one digit, which FormatE relies on. 1234.5 is "12345" with dp 4, 0.05 is "5"
  // with dp -1, and zero is "0" with dp 1.
  std::string digits;
  int dp = 0;
};

// The fewest digits that read back as v (Go's shortest formatting). to_chars, unlike
// printf, ignores the C locale: GTK start-up sets the user's, which may write "0,5".
Decimal Shortest(double v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, res.ptr - buf);  // d[.ddd]e±xx
  size_t e = s.find('e');
  Decimal d;
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  int exp = 0;
  // Skips the 'e' and the exponent's sign, because from_chars does not accept a leading '+'. The
  // sign is applied on the next line.
  std::from_chars(s.data() + e + 2, s.data() + s.size(), exp);
  // The added 1 moves the point from after the first digit to before it: 5e-02 becomes 0.5 ×
  // 10^-1, so dp is -1.
  d.dp = (s[e + 1] == '-' ? -exp : exp) + 1;
  return d;
}

// d.ddde±xx with `prec` digits after the point.
std::string FormatE(const Decimal& d, int prec) {
  std::string r(1, d.digits[0]);
  if (prec > 0) {
    r += '.';
    r.append(d.digits, 1, prec);
    r.append(prec + 1 - std::min<size_t>(d.digits.size(), prec + 1), '0');
  }
  int exp = d.digits == "0" ? 0 : d.dp - 1;
  r += exp < 0 ? "e-" : "e+";
  // The exponent has at least two digits, as in "1e+06".
  if (std::abs(exp) < 10) r += '0';
  r += std::to_string(std::abs(exp));
  return r;
}

// ddd.ddd with `prec` digits after the point.
std::string FormatF(const Decimal& d, int prec) {
  const int nd = static_cast<int>(d.digits.size());
  std::string r;
  if (d.dp > 0) {
    r.append(d.digits, 0, std::min(nd, d.dp));
    // Trailing zeros are absent from the shortest digits and are restored here: 1200 is "12" with
    // dp 4, so two zeros follow.
    if (d.dp > nd) r.append(d.dp - nd, '0');
  } else {
    r = "0";
  }
  if (prec > 0) {
    r += '.';
    for (int i = 0; i < prec; i++) {
      // j is negative for zeros that stand between the point and the first digit. For 0.05 with
      // prec 2, j runs -1, 0 and yields "05".
      int j = d.dp + i;
      r += (j >= 0 && j < nd) ? d.digits[j] : '0';
    }
  }
  return r;
}

// Go's %v and %g without precision: the shortest digits, as %e when the exponent is below
// -4 or at least 6 (Go's threshold for shortest output, whatever the digit count).
std::string ShortestG(double v) {
  Decimal d = Shortest(v);
  int nd = static_cast<int>(d.digits.size());
  int exp = d.digits == "0" ? 0 : d.dp - 1;
  // 123456 has exponent 5 and stays as it is; 1234567 has exponent 6 and becomes "1.234567e+06".
  if (exp < -4 || exp >= 6) return FormatE(d, nd - 1);
  // The count of digits after the point is negative for a number such as 1200 (2 - 4), hence the
  // floor at zero.
  return FormatF(d, std::max(nd - d.dp, 0));
}

std::string ToChars(double v, std::chars_format f, int prec) {
  // The 330 leaves room for the longest integer part and the point, and prec is added for the
  // digits after it. The caller must pass a prec of zero or more.
  std::string buf(330 + static_cast<size_t>(prec), '\0');  // 309 integer digits at most
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(v), f, prec);
  buf.resize(res.ptr - buf.data());
  return buf;
}

std::string Float(double v, char verb, const Spec& sp) {
  // signbit, unlike v < 0, also catches negative zero, which prints as "-0". The helpers below
  // format only the magnitude, so the sign is added once, at the end.
  std::string sign = std::signbit(v) && !std::isnan(v) ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  if (std::isnan(v)) return sign + "NaN";
  // Go always signs an infinity.
  if (std::isinf(v)) return (sign.empty() ? "+" : sign) + "Inf";
  std::string body;
  if (verb == 'e')
    body = ToChars(v, std::chars_format::scientific, sp.prec < 0 ? 6 : sp.prec);
  else if (verb == 'f')
    body = ToChars(v, std::chars_format::fixed, sp.prec < 0 ? 6 : sp.prec);
  else if (sp.prec >= 0)
    body = ToChars(v, std::chars_format::general, sp.prec);  // with a precision, Go's %g is C's
  else
    body = ShortestG(v);
  return sign + body;
}

// Names the verb, then the argument's type and value: "%d" given the string hi yields
// "%!d(string=hi)".
std::string BadVerb(char verb, const Arg& a) {
  std::string r = "%!";
  r += verb;
  r += '(';
  switch (a.kind) {
    case Arg::Kind::Str:
      r += "string=" + a.s;
      break;
    case Arg::Kind::Bool:
      r += std::string("bool=") + (a.b ? "true" : "false");
      break;
    case Arg::Kind::Int:
      r += "int=" + std::to_string(a.i);
      break;
    case Arg::Kind::Uint:
      r += "uint=" + std::to_string(a.u);
      break;
    case Arg::Kind::Float:
      r += "float64=" + Float(a.f, 'v', Spec{});
      break;
    case Arg::Kind::Nil:
      r += "<nil>";
      break;
  }
  return r + ")";
}

// Renders one argument without its width. `numeric` tells Pad whether zero fill is allowed; it is
// set back to false wherever a number ends up as a character or an error mark.
std::string One(const Arg& a, char verb, const Spec& sp, bool& numeric) {
  numeric = false;
  switch (a.kind) {
    case Arg::Kind::Nil:
      if (verb == 'v' || verb == 's' || verb == 'w') return verb == 's' ? "%!s(<nil>)" : "<nil>";
      return BadVerb(verb, a);
    case Arg::Kind::Bool:
      if (verb == 'v' || verb == 't') return a.b ? "true" : "false";
      return BadVerb(verb, a);
    case Arg::Kind::Int:
    case Arg::Kind::Uint:
      numeric = true;
      if (verb == 'v' || verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b')
        return Integer(a, verb, sp);
      if (verb == 'c') {
        // The result is a character, not a number, so a zero flag must not put digits in front of
        // it.
        numeric = false;
        std::string r;
        AppendUtf8(r, RuneOf(a));
        return r;
      }
      if (verb == 'q') {
        numeric = false;
        std::string r = "'";
        AppendEscapedRune(r, RuneOf(a), '\'');
        return r + "'";
      }
      numeric = false;
      return BadVerb(verb, a);
    case Arg::Kind::Float:
      // Infinities and NaN are padded with spaces, never zeros.
      numeric = std::isfinite(a.f);
      if (verb == 'v' || verb == 'f' || verb == 'e' || verb == 'g' || verb == 'F')
        return Float(a.f, verb == 'F' ? 'f' : verb, sp);
      if (verb == 'E' || verb == 'G') {
        std::string r = Float(a.f, verb == 'E' ? 'e' : 'g', sp);
        // Only the exponent letter can be an 'e' in a finite number, so replacing it gives the
        // upper-case form.
        if (std::isfinite(a.f)) std::replace(r.begin(), r.end(), 'e', 'E');
        return r;
      }
      numeric = false;
      return BadVerb(verb, a);
    case Arg::Kind::Str: {
      std::string s = a.s;
      if (verb == 's' || verb == 'v' || verb == 'w') {
        if (sp.prec >= 0 && static_cast<int>(s.size()) > sp.prec) s.resize(sp.prec);
        return s;
      }
      if (verb == 'q') return Quote(s);
      // A char argument arrives as a one-byte string.
      if (verb == 'c' && s.size() == 1) return s;
      if (verb == 'x' || verb == 'X') return Hex(s, verb == 'X');
      return BadVerb(verb, a);
    }
  }
  return {};
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string r = "\"";
  for (size_t i = 0; i < s.size();) {
    int32_t rune;
    // An invalid byte has length 1, so it alone is escaped and decoding resumes at the very next
    // byte. The loop therefore advances on every pass.
    int n = DecodeRune(s, i, rune);
    if (rune < 0)
      r += "\\x" + Hex(s.substr(i, 1), false);
    else
      AppendEscapedRune(r, rune, '"');
    i += n;
  }
  return r + "\"";
}

std::string Format(std::string_view fmt, std::span<const Arg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); i++) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags may come in any order and repeat. A '0' here is a flag, so in "%05d" the width loop
    // sees only the 5.
    for (; i < fmt.size(); i++) {
      char f = fmt[i];
      if (f == '-')
        sp.minus = true;
      else if (f == '+')
        sp.plus = true;
      else if (f == ' ')
        sp.space = true;
      else if (f == '0')
        sp.zero = true;
      else if (f == '#')
        sp.sharp = true;
      else
        break;
    }
    // The first digit replaces the -1 and later ones shift in: "12" gives 1, then 10 + 2.
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9')
      sp.width = (sp.width < 0 ? 0 : sp.width * 10) + (fmt[i++] - '0');
    if (i < fmt.size() && fmt[i] == '.') {
      // A point without digits means precision 0, not a missing precision.
      sp.prec = 0;
      i++;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') sp.prec = sp.prec * 10 + (fmt[i++] - '0');
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i];
    // A percent sign takes no argument, and flags or width before it have no effect.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    bool numeric;
    // The argument is used up even when the verb does not suit it, so later verbs keep their own
    // arguments.
    std::string body = One(args[next++], verb, sp, numeric);
    Pad(out, body, sp, numeric);
  }
  // Surplus arguments are listed as %v would print them: "%d" with 1 and 2 gives "1%!(EXTRA 2)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); k++) {
      if (k > next) out += ", ";
      bool numeric;
      out += One(args[k], 'v', Spec{}, numeric);
    }
    out += ")";
  }
  return out;
}

}  // namespace strfmt
