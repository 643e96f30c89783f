// Errors as values: a message, an optional cause and an optional typed payload.
#pragma once

#include <any>
#include <cassert>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace errors {

class Error {
 public:
  static Error Make(std::string text, std::optional<Error> cause = std::nullopt, std::any payload = {});

  // The full text, causes included ("unable to create storage directory: permission denied").
  const std::string& Message() const { return node_->text; }
  // The wrapped error, if any.
  std::optional<Error> Unwrap() const;
  // Identity: copies of one error value are the same error; two errors with equal text are not.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  template <class T>
  const T* Payload() const {
    return std::any_cast<T>(&node_->payload);
  }
  // The payload's type (typeid(void) when there is none); names typed errors in reports.
  const std::type_info& PayloadType() const { return node_->payload.type(); }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// The outcome of an operation: a T (nothing for Result<void>) or an Error. Ignoring one
// is a warning; where ignoring is right, say so with a (void) cast and a reason.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  using Base::operator=;
  Result() = default;
  // From a plain std::expected of the same kind.
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

namespace detail {
// The value TRY yields: the result's value when `expr` was a temporary, nothing when it named
// a Result that the caller keeps (its value stays where it is), nothing for Result<void>.
template <class R>
auto TryValue(R&& r) {
  using V = typename std::remove_cvref_t<R>::value_type;
  if constexpr (std::is_void_v<V> || std::is_lvalue_reference_v<R>) {
    return;
  } else {
    return V(std::move(*r));
  }
}
}  // namespace detail

// Propagation. TRY(expr) returns the error of a failed `expr` from the enclosing function,
// which must return a Result, and otherwise yields the value: `auto f = TRY(Open(path));`,
// `TRY(f.Close());`. It is one expression (a statement expression, which GCC and clang both
// support), so it may stand as the body of an if.
// TRY(expr, context) wraps the error with a context phrase on the way up, as Wrap does:
// `auto f = TRY(Open(path), strfmt::Sprintf("opening %s", path));`. The phrase is evaluated
// only when `expr` failed, so formatting it costs nothing on the good path.
#define TRY(...) ORLITH_TRY_PICK_(__VA_ARGS__, ORLITH_TRY_WRAP_, ORLITH_TRY_PLAIN_, )(__VA_ARGS__)
// ASSIGN_OR_RETURN(lhs, expr[, context]): the same, moving the value into `lhs` (a
// declaration such as `auto f` or an existing variable). `lhs = TRY(expr)` says it as well.
#define ASSIGN_OR_RETURN(...) ORLITH_AOR_PICK_(__VA_ARGS__, ORLITH_AOR_WRAP_, ORLITH_AOR_PLAIN_, )(__VA_ARGS__)

#define ORLITH_TRY_PICK_(_1, _2, name, ...) name
#define ORLITH_AOR_PICK_(_1, _2, _3, name, ...) name
#define ORLITH_TRY_FAIL_PLAIN_(r) return ::errors::Fail(std::move(r).error())
#define ORLITH_TRY_FAIL_WRAP_(r, context) return ::errors::Fail(::errors::Wrap((context), std::move(r).error()))
#define ORLITH_TRY_PLAIN_(expr) ORLITH_TRY_IMPL_(expr, ORLITH_TRY_FAIL_PLAIN_(orlith_try_result_))
#define ORLITH_TRY_WRAP_(expr, context) ORLITH_TRY_IMPL_(expr, ORLITH_TRY_FAIL_WRAP_(orlith_try_result_, context))
#define ORLITH_TRY_IMPL_(expr, fail)                                                            \
  ({                                                                                            \
    auto&& orlith_try_result_ = (expr);                                                         \
    if (!orlith_try_result_) fail;                                                              \
    ::errors::detail::TryValue(std::forward<decltype(orlith_try_result_)>(orlith_try_result_)); \
  })
#define ORLITH_AOR_PLAIN_(lhs, expr) ORLITH_AOR_IMPL_(lhs, expr, ORLITH_TRY_FAIL_PLAIN_(orlith_aor_result_))
#define ORLITH_AOR_WRAP_(lhs, expr, context) \
  ORLITH_AOR_IMPL_(lhs, expr, ORLITH_TRY_FAIL_WRAP_(orlith_aor_result_, context))
#define ORLITH_AOR_IMPL_(lhs, expr, fail) \
  lhs = ({                                \
    auto orlith_aor_result_ = (expr);     \
    if (!orlith_aor_result_) fail;        \
    std::move(*orlith_aor_result_);       \
  })

// A debug check of an invariant of our own code (never of input, which gets an error):
// asserts in debug builds, compiles to nothing in release builds.
#define ORLITH_DCHECK(cond) assert(cond)

// A leaf error. Sentinels are made once with New and compared with Is.
Error New(std::string text);
// "phrase: <cause text>", with the cause reachable through Unwrap/Is/As.
Error Wrap(std::string_view phrase, const Error& cause);
// An error with its own full text whose cause is `cause` (a "%w" inside a longer text).
Error WithCause(std::string text, const Error& cause);
// A typed error: the payload is found anywhere in a chain with As<T>.
template <class T>
Error Typed(T payload, std::string text, std::optional<Error> cause = std::nullopt) {
  return Error::Make(std::move(text), std::move(cause), std::any(std::move(payload)));
}

// True when `err` or any error it wraps is `target` itself.
bool Is(const Error& err, const Error& target);
// The first payload of type T in the chain, or null.
template <class T>
const T* As(const Error& err) {
  std::optional<Error> cur = err;
  while (cur) {
    if (const T* p = cur->Payload<T>()) return p;
    cur = cur->Unwrap();
  }
  return nullptr;
}

}  // namespace errors
