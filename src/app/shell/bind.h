// Turns an object's operation into a page command: JSON arguments are decoded into the
// operation's parameter types and its result is encoded back to JSON.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/shell/shell.h"
#include "base/errors/errors.h"
#include "base/strfmt/strfmt.h"

namespace shell {
namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<errors::Result<T>> : std::true_type {};

// JSON of a value; an absent optional or a null pointer is null.
template <class T>
nlohmann::json Encode(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return v ? Encode(*v) : nlohmann::json(nullptr);
  } else if constexpr (std::is_pointer_v<T>) {
    return v ? Encode(*v) : nlohmann::json(nullptr);
  } else if constexpr (requires {
                         typename T::element_type;
                         v.get();
                       }) {
    return v ? Encode(*v) : nlohmann::json(nullptr);
  } else {
    return nlohmann::json(v);
  }
}

// A parameter from its JSON argument; an optional parameter accepts null.
template <class T>
T Decode(const nlohmann::json& j) {
  if constexpr (IsOptional<T>::value) {
    if (j.is_null()) return std::nullopt;
    return Decode<typename T::value_type>(j);
  } else {
    return j.get<T>();
  }
}

template <class R>
errors::Result<std::optional<nlohmann::json>> EncodeResult(R&& r) {
  using V = std::decay_t<R>;
  if constexpr (IsResult<V>::value) {
    if (!r) return errors::Fail(r.error());
    if constexpr (std::is_void_v<typename V::value_type>) {
      return std::optional<nlohmann::json>();
    } else {
      return std::optional<nlohmann::json>(Encode(*r));
    }
  } else {
    return std::optional<nlohmann::json>(Encode(r));
  }
}

}  // namespace detail

namespace detail {

// The command around `call`, an invocable taking exactly A... and returning R.
template <class R, class... A, class F>
Command MakeCommand(std::string name, F call) {
  return [name = std::move(name),
          call = std::move(call)](const nlohmann::json& args) -> errors::Result<std::optional<nlohmann::json>> {
    constexpr size_t n = sizeof...(A);
    size_t got = args.is_array() ? args.size() : 0;
    if (got != n) {
      return errors::Fail(errors::New(strfmt::Sprintf("%s expects %d arguments, got %d", name, n, got)));
    }
    std::tuple<std::decay_t<A>...> decoded;
    std::optional<errors::Error> bad;
    [&]<size_t... I>(std::index_sequence<I...>) {
      (
          [&] {
            if (bad) return;
            try {
              std::get<I>(decoded) = Decode<std::decay_t<A>>(args[I]);
            } catch (const std::exception& e) {
              bad = errors::New(strfmt::Sprintf("%s: invalid argument %d: %s", name, I + 1, e.what()));
            }
          }(),
          ...);
    }
    (std::index_sequence_for<A...>{});
    if (bad) return errors::Fail(*bad);

    if constexpr (std::is_void_v<R>) {
      std::apply([&](auto&... a) { call(std::move(a)...); }, decoded);
      return std::optional<nlohmann::json>();
    } else {
      try {
        return EncodeResult(std::apply([&](auto&... a) { return call(std::move(a)...); }, decoded));
      } catch (const nlohmann::json::exception& e) {
        return errors::Fail(errors::New(strfmt::Sprintf("%s: unable to encode result: %s", name, e.what())));
      }
    }
  };
}

}  // namespace detail

// Adds command `name` calling `(obj->*fn)(args...)`. `obj` must outlive the window.
template <class Obj, class R, class... A>
void Bind(Bindings& bindings, const std::string& name, Obj* obj, R (Obj::*fn)(A...)) {
  bindings[name] =
      detail::MakeCommand<R, A...>(name, [obj, fn](A... a) -> R { return (obj->*fn)(std::forward<A>(a)...); });
}
template <class Obj, class R, class... A>
void Bind(Bindings& bindings, const std::string& name, const Obj* obj, R (Obj::*fn)(A...) const) {
  bindings[name] =
      detail::MakeCommand<R, A...>(name, [obj, fn](A... a) -> R { return (obj->*fn)(std::forward<A>(a)...); });
}

}  // namespace shell
