/*
 * Formats text from a printf-like pattern and typed arguments, following Go's conventions for
 * verbs and error marks. Format parses each directive into a Spec, One renders the next argument
 * without its width, and Pad then applies the width. Mistakes in the pattern or the argument count
 * do not fail the call: they appear in the output as marks starting with %!.
 */
#include "strfmt/strfmt.h"

#include <cmath>
#include <cstdio>

namespace strfmt {
namespace {

// -1 means not given, which differs from 0: a precision of 0 cuts a string to nothing, while -1
// leaves it whole.
struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1, prec = -1;
};

// Decodes one UTF-8 sequence; returns its length and the rune, or length 1 and -1 when invalid.
int DecodeRune(std::string_view s, size_t i, int32_t& r) {
  auto c = static_cast<unsigned char>(s[i]);
  // The bounds test comes first, so a sequence cut off at the end of the text counts as invalid
  // and is not read past its end.
  auto cont = [&](size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
  if (c < 0x80) { r = c; return 1; }
  // Lead bytes C0 and C1 are left out because they could only encode ASCII in an overlong form.
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    r = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    r = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    // Refuses overlong forms and the surrogates D800 to DFFF. A refused sequence falls through to
    // the invalid result of length 1, so decoding resumes at the very next byte.
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    r = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) return 4;
  }
  r = -1;
  return 1;
}

// Refuses the control ranges, the soft hyphen, the byte order mark, the line and paragraph
// separators and the annotation marks, which would be invisible or break the line if quoted as
// they are.
bool Printable(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD || r == 0xFEFF || (r >= 0x2028 && r <= 0x2029) || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  return true;
}

// The width counts bytes, and an absent width of -1 always takes the early return. Left alignment
// wins over zero fill.
void Pad(std::string& out, const std::string& body, const Spec& sp, bool numeric) {
  int n = static_cast<int>(body.size());
  if (sp.width <= n) {
    out += body;
    return;
  }
  int fill = sp.width - n;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go between sign and digits: -42 at width 6 becomes -00042.
    size_t signEnd = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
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
    r.insert(r.begin(), d[v % base]);
    v /= base;
  }
  return r;
}

std::string Integer(const Arg& a, char verb, const Spec& sp) {
  bool neg = a.kind == Arg::Kind::Int && a.i < 0;
  // Negation is done in unsigned arithmetic because the most negative signed value has no positive
  // counterpart, and negating it as signed would overflow.
  uint64_t mag = a.kind == Arg::Kind::Int ? (neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i)) : a.u;
  int base = 10;
  std::string prefix;
  switch (verb) {
    case 'x': base = 16; if (sp.sharp) prefix = "0x"; break;
    case 'X': base = 16; if (sp.sharp) prefix = "0X"; break;
    case 'o': base = 8; if (sp.sharp) prefix = "0"; break;
    case 'b': base = 2; break;
    default: break;
  }
  std::string digits = UnsignedIn(mag, base, verb == 'X');
  // Precision is a minimum number of digits and leaves out the sign: -42 with precision 5 gives
  // -00042.
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) digits.insert(0, sp.prec - digits.size(), '0');
  std::string sign = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  return sign + prefix + digits;
}

std::string Float(double v, char verb, const Spec& sp) {
  char fmtbuf[16];
  char conv = verb == 'v' ? 'g' : verb;
  int prec = sp.prec;
  // Tries rising precision until the text reads back as the same double: 0.25 fails with one digit
  // and stops at two. 17 significant digits are enough for any finite double. NaN never equals
  // itself, so it leaves the loop without a precision and gets its text below.
  if (verb == 'v' && prec < 0) {
    // Go prints the shortest representation that round-trips.
    for (int p = 1; p <= 17; p++) {
      char b[64];
      std::snprintf(b, sizeof b, "%.*g", p, v);
      if (std::strtod(b, nullptr) == v) {
        prec = p;
        break;
      }
    }
  }
  // Builds the pattern for the second snprintf, such as %+.*g, where the star takes the precision.
  // Width is left to Pad.
  std::snprintf(fmtbuf, sizeof fmtbuf, "%%%s.*%c", sp.plus ? "+" : "", conv);
  char out[512];
  std::snprintf(out, sizeof out, fmtbuf, prec < 0 ? 6 : prec, v);
  std::string r(out);
  // Replaces the C library's spelling of infinity and NaN with Go's.
  if (std::isinf(v)) r = v > 0 ? (sp.plus ? "+Inf" : "+Inf") : "-Inf";
  if (std::isnan(v)) r = "NaN";
  return r;
}

// Shows the verb with the argument's type and value: the number 5 under %s gives %!s(int=5).
std::string BadVerb(char verb, const Arg& a) {
  std::string r = "%!";
  r += verb;
  r += '(';
  switch (a.kind) {
    case Arg::Kind::Str: r += "string=" + a.s; break;
    case Arg::Kind::Bool: r += std::string("bool=") + (a.b ? "true" : "false"); break;
    case Arg::Kind::Int: r += "int=" + std::to_string(a.i); break;
    case Arg::Kind::Uint: r += "uint=" + std::to_string(a.u); break;
    case Arg::Kind::Float: r += "float64=" + Float(a.f, 'v', Spec{}); break;
    case Arg::Kind::Nil: r += "<nil>"; break;
  }
  return r + ")";
}

// `numeric` tells Pad whether zero fill is allowed. It is switched back off for characters and
// bad-verb marks, which are padded with spaces even when the 0 flag is set.
std::string One(const Arg& a, char verb, const Spec& sp, bool& numeric) {
  numeric = false;
  switch (a.kind) {
    case Arg::Kind::Nil:
      // %v and %w print the bare <nil>, while %s gets the bad-verb form.
      if (verb == 'v' || verb == 's' || verb == 'w') return verb == 's' ? "%!s(<nil>)" : "<nil>";
      return BadVerb(verb, a);
    case Arg::Kind::Bool:
      if (verb == 'v' || verb == 't') return a.b ? "true" : "false";
      return BadVerb(verb, a);
    case Arg::Kind::Int:
    case Arg::Kind::Uint:
      numeric = true;
      if (verb == 'v' || verb == 'd' || verb == 'x' || verb == 'X' || verb == 'o' || verb == 'b') return Integer(a, verb, sp);
      if (verb == 'c') {
        numeric = false;
        return std::string(1, static_cast<char>(a.kind == Arg::Kind::Int ? a.i : a.u));
      }
      if (verb == 'q') {
        numeric = false;
        return "'" + std::string(1, static_cast<char>(a.kind == Arg::Kind::Int ? a.i : a.u)) + "'";
      }
      numeric = false;
      return BadVerb(verb, a);
    case Arg::Kind::Float:
      numeric = true;
      if (verb == 'v' || verb == 'f' || verb == 'e' || verb == 'g' || verb == 'F') return Float(a.f, verb == 'F' ? 'f' : verb, sp);
      numeric = false;
      return BadVerb(verb, a);
    case Arg::Kind::Str: {
      std::string s = a.s;
      if (verb == 's' || verb == 'v' || verb == 'w') {
        // The precision of a string is a maximum, counted in bytes.
        if (sp.prec >= 0 && static_cast<int>(s.size()) > sp.prec) s.resize(sp.prec);
        return s;
      }
      if (verb == 'q') return Quote(s);
      if (verb == 'x' || verb == 'X') return Hex(s, verb == 'X');
      return BadVerb(verb, a);
    }
  }
  return {};
}

}  // namespace

// Escapes so that the result stays on one line and hidden characters show. Printable text,
// non-ASCII included, is copied as its original bytes.
std::string Quote(std::string_view s) {
  std::string r = "\"";
  size_t i = 0;
  while (i < s.size()) {
    int32_t rune;
    int n = DecodeRune(s, i, rune);
    if (rune < 0) {
      // An invalid byte is shown by its value, so 0xFF becomes \xff, and the text after it is
      // still decoded normally.
      r += "\\x" + Hex(s.substr(i, 1), false);
      i += n;
      continue;
    }
    switch (rune) {
      case '"': r += "\\\""; break;
      case '\\': r += "\\\\"; break;
      case '\a': r += "\\a"; break;
      case '\b': r += "\\b"; break;
      case '\f': r += "\\f"; break;
      case '\n': r += "\\n"; break;
      case '\r': r += "\\r"; break;
      case '\t': r += "\\t"; break;
      case '\v': r += "\\v"; break;
      default:
        if (Printable(rune)) {
          r.append(s.substr(i, n));
        } else if (rune < 0x80) {
          r += "\\x" + Hex(s.substr(i, 1), false);
        } else {
          char b[16];
          if (rune > 0xFFFF) std::snprintf(b, sizeof b, "\\U%08x", rune);
          else std::snprintf(b, sizeof b, "\\u%04x", rune);
          r += b;
        }
    }
    i += n;
  }
  return r + "\"";
}

// Arguments are used strictly from left to right; `next` is the first one not yet used.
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
    // Flags may come in any order and may repeat. A leading 0 is taken here as a flag, so %08d
    // means zero fill with width 8.
    for (; i < fmt.size(); i++) {
      char f = fmt[i];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == ' ') sp.space = true;
      else if (f == '0') sp.zero = true;
      else if (f == '#') sp.sharp = true;
      else break;
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') sp.width = (sp.width < 0 ? 0 : sp.width * 10) + (fmt[i++] - '0');
    if (i < fmt.size() && fmt[i] == '.') {
      // A dot without digits means precision 0, so %.s prints nothing of its string.
      sp.prec = 0;
      i++;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') sp.prec = sp.prec * 10 + (fmt[i++] - '0');
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i];
    // A literal percent sign uses up no argument, whatever flags or width came before it.
    if (verb == '%') {
      out += '%';
      continue;
    }
    // `next` stays where it is, so each further directive that needs an argument gets its own
    // mark.
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    bool numeric;
    std::string body = One(args[next++], verb, sp, numeric);
    Pad(out, body, sp, numeric);
  }
  // Left-over arguments are listed in their %v form: the pattern %d with 1 and "a" gives 1%!(EXTRA
  // a).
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
