#include "net/jsonapi/json.h"

#include <cmath>

#include "base/logging/log.h"
#include "base/strfmt/strfmt.h"
#include "net/net/mode.h"
#include "system/orlith/useragent.h"

namespace jsonapi {
namespace {

// map[arch:[amd64] os:[linux]]: keys sorted, every value list in brackets, so one line shows
// the whole query however many values a key has.
std::string RenderParams(const Params& params) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, vs] : params) {
    if (!first) out += ' ';
    first = false;
    out += k + ":[";
    for (size_t i = 0; i < vs.size(); i++) {
      if (i) out += ' ';
      out += vs[i];
    }
    out += ']';
  }
  return out + "]";
}

void QueryEscape(std::string& out, std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
}

std::optional<std::string> UnsupportedValue(const nlohmann::json& j) {
  if (j.is_number_float() && !std::isfinite(j.get<double>())) return strfmt::Sprintf("json: unsupported value: %v", j.get<double>());
  if (j.is_structured()) {
    for (const auto& v : j) {
      if (auto bad = UnsupportedValue(v)) return bad;
    }
  }
  return std::nullopt;
}

// A body error after the reply's headers had arrived is a failure to read the body; any
// other transfer failure goes back unchanged.
errors::Error ClassifyFailure(const errors::Error& err) {
  const auto* te = errors::As<http::TransportError>(err);
  if (te && te->afterHeaders) return errors::Errorf("could not read response body: %w", err);
  return err;
}

errors::Result<http::Response> Send(const http::Client* client, http::Request req) {
  const http::Client& c = client ? *client : http::DefaultClient();
  orlith::SetUserAgent(req);
  auto resp = c.Do(std::move(req));
  if (!resp) return errors::Fail(ClassifyFailure(resp.error()));
  return resp;
}

}  // namespace

errors::Error MakeStatusError(int statusCode, std::string body) {
  std::string text = strfmt::Sprintf("HTTP status: %d (body: %q)", statusCode, body);
  return errors::Typed(StatusError{statusCode, std::move(body)}, std::move(text));
}

std::string EncodeQuery(const Params& params) {
  std::string out;
  for (const auto& [k, vs] : params) {
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      QueryEscape(out, k);
      out += '=';
      QueryEscape(out, v);
    }
  }
  return out;
}

namespace {
std::string EscapeHtml(const std::string& raw) {
  std::string out;
  out.reserve(raw.size() + 1);
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}
}  // namespace

errors::Result<std::string> EncodeJsonBody(const nlohmann::json& value) {
  if (auto bad = UnsupportedValue(value)) return errors::Fail(errors::New(*bad));
  // Invalid UTF-8 becomes U+FFFD rather than failing, as the services' other clients do.
  std::string out = EscapeHtml(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  out += '\n';
  return out;
}

std::string Marshal(const nlohmann::ordered_json& value) {
  return EscapeHtml(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

namespace detail {

errors::Result<http::Response> SendGet(const http::Client* client, const std::string& url, const Params& params) {
  if (auto off = net::OfflineError()) return errors::Fail(*off);
  logging::Debug("fetching URL", {{"url", url}, {"params", RenderParams(params)}});
  http::Request req;
  req.method = "GET";
  req.url = url;
  if (!params.empty()) req.url += "?" + EncodeQuery(params);
  return Send(client, std::move(req));
}

errors::Result<http::Response> SendPost(const http::Client* client, const std::string& url,
                                  const errors::Result<std::optional<std::string>>& body) {
  if (auto off = net::OfflineError()) return errors::Fail(*off);
  logging::Debug("posting to URL", {{"url", url}});
  if (!body) return errors::Fail(errors::Errorf("could not encode request body: %w", body.error()));
  http::Request req;
  req.method = "POST";
  req.url = url;
  if (*body) req.body = **body;
  req.headers.Set("Content-Type", "application/json");
  return Send(client, std::move(req));
}

}  // namespace detail
}  // namespace jsonapi
