// JSON requests to the publisher's services: Get and Post decode the answer into a record T
// with nlohmann::json (from_json), after asking the network mode whether they may go out.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/errors/errors.h"
#include "base/errors/format.h"
#include "net/http/client.h"

namespace jsonapi {

// A multi-valued query: key → values.
using Params = std::map<std::string, std::vector<std::string>>;

// Cap on an accepted (2xx) reply body: a longer one fails as a body that could not be read.
inline constexpr size_t kMaxReplyBody = size_t{4} << 20;
// Of a reply with any other status only this much is read and kept.
inline constexpr size_t kMaxErrorBody = size_t{64} << 10;
// How much of that body an error text quotes: the text is logged, reported and shown.
inline constexpr size_t kMaxQuotedBody = 256;

// A reply whose status the caller does not accept. Found with errors::As<StatusError>.
struct StatusError {
  int StatusCode = 0;
  std::string Body;  // the reply body as received, at most kMaxErrorBody bytes of it
};
// "HTTP status: %d (body: %q)", quoting at most kMaxQuotedBody bytes of the body.
errors::Error MakeStatusError(int statusCode, std::string body);

// Standard URL query encoding: keys sorted, keys and values percent-encoded (space as '+'),
// a repeated key once per value.
std::string EncodeQuery(const Params& params);
// One JSON value with <, >, &, U+2028 and U+2029 escaped, and a trailing newline. Fails on
// text that is not valid UTF-8.
errors::Result<std::string> EncodeJsonBody(const nlohmann::json& value);

// Compact JSON text the way the services' other clients write it: no whitespace, <, >, &,
// U+2028 and U+2029 escaped, invalid UTF-8 replaced; no trailing newline. Keys keep the order of
// the ordered_json (so records keep their field order and sorted maps stay sorted).
std::string Marshal(const nlohmann::ordered_json& value);

namespace detail {
// Everything of Get but the decoding: offline check, request, whole body.
errors::Result<http::Response> SendGet(const http::Client* client, const std::string& url, const Params& params);
// Everything of Post but the decoding; `body` is the encoded body, nothing, or the encoding's
// failure (reported after the offline check, before anything is sent).
errors::Result<http::Response> SendPost(const http::Client* client, const std::string& url,
                                        const errors::Result<std::optional<std::string>>& body);

template <class T>
errors::Result<T> Decode(const std::string& body) {
  try {
    T out{};
    nlohmann::json::parse(body).get_to(out);
    return out;
  } catch (const std::exception& e) {
    return errors::Fail(errors::Errorf("could not decode response: %w", errors::New(e.what())));
  }
}
}  // namespace detail

// GET `url` (with `params` as its query when not empty). Only status 200 is accepted; any
// other gives a StatusError. Without a client the shared default client is used.
template <class T>
errors::Result<T> Get(const http::Client* client, const std::string& url, const Params& params = {}) {
  auto resp = TRY(detail::SendGet(client, url, params));
  if (resp.statusCode != 200) return errors::Fail(MakeStatusError(resp.statusCode, std::move(resp.body)));
  return detail::Decode<T>(resp.body);
}

// POST `body` as JSON (nullptr or std::nullopt: an empty body). 200 and 201 are decoded into a
// T, 204 gives no result, anything else a StatusError.
template <class T, class B = std::nullptr_t>
errors::Result<std::optional<T>> Post(const http::Client* client, const std::string& url, const B& body = nullptr) {
  errors::Result<std::optional<std::string>> encoded = std::optional<std::string>();
  if constexpr (!std::is_same_v<B, std::nullptr_t> && !std::is_same_v<B, std::nullopt_t>) {
    try {
      auto enc = EncodeJsonBody(nlohmann::json(body));
      if (enc)
        encoded = std::optional<std::string>(std::move(*enc));
      else
        encoded = errors::Fail(enc.error());
    } catch (const std::exception& e) {
      encoded = errors::Fail(errors::New(e.what()));
    }
  }
  auto resp = TRY(detail::SendPost(client, url, encoded));
  if (resp.statusCode == 204) return std::optional<T>();
  if (resp.statusCode != 200 && resp.statusCode != 201)
    return errors::Fail(MakeStatusError(resp.statusCode, std::move(resp.body)));
  auto out = TRY(detail::Decode<T>(resp.body));
  return std::optional<T>(std::move(out));
}

}  // namespace jsonapi
