/*
 * Builds errors as nodes linked to their causes, which Is later walks from the outermost error
 * inward.
 */
#include "base/errors/errors.h"

namespace errors {

Error Error::Make(std::string text, std::optional<Error> cause, std::any payload) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  if (cause) n->cause = cause->node_;
  n->payload = std::move(payload);
  return Error(std::move(n));
}

std::optional<Error> Error::Unwrap() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

Error New(std::string text) { return Error::Make(std::move(text)); }

// Phrase "open" over a cause reading "denied" gives "open: denied".
Error Wrap(std::string_view phrase, const Error& cause) {
  std::string text(phrase);
  text += ": ";
  text += cause.Message();
  return Error::Make(std::move(text), cause);
}

// Unlike Wrap, leaves the cause's message out of the text; only Unwrap and Is reach it.
Error WithCause(std::string text, const Error& cause) { return Error::Make(std::move(text), cause); }

bool Is(const Error& err, const Error& target) {
  // Starts at `err` itself, so an unwrapped error can match too.
  std::optional<Error> cur = err;
  while (cur) {
    if (cur->SameAs(target)) return true;
    cur = cur->Unwrap();
  }
  return false;
}

}  // namespace errors
