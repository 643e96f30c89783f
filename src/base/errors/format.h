// Errorf: a Go-style formatted error whose "%w" argument becomes its cause.
#pragma once

#include "base/errors/errors.h"
#include "base/strfmt/strfmt.h"

namespace errors {

namespace detail {
template <class T>
void PickCause(std::optional<Error>& cause, const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (!cause) cause = v;
  }
}
}  // namespace detail

// errors::Errorf("unable to open log file %s: %w", path, err): the text as Go would format it,
// with the first Error argument as the cause (so Is/As see through it).
template <class... A>
Error Errorf(std::string_view fmt, const A&... a) {
  std::optional<Error> cause;
  (detail::PickCause(cause, a), ...);
  std::string text = strfmt::Sprintf(fmt, a...);
  if (cause && fmt.find("%w") != std::string_view::npos) return WithCause(std::move(text), *cause);
  return New(std::move(text));
}

}  // namespace errors
