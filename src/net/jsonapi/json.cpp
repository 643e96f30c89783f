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
  if (j.is_number_float() && !std::isfinite(j.get<double>()))
    return strfmt::Sprintf("json: unsupported value: %v", j.get<double>());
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

// Stops reading an error reply once enough of it is kept.
const errors::Error& ErrEnoughOfBody() {
  static const errors::Error e = errors::New("enough of the error reply");
  return e;
}

errors::Result<http::Response> Send(const http::Client* client, http::Request req) {
  const http::Client& c = client ? *client : http::DefaultClient();
  orlith::SetUserAgent(req);
  // A 2xx answer is read whole up to kMaxReplyBody; of any other only the start is kept, so an
  // endless or huge error reply neither fills memory nor hides its status.
  int status = 0;
  std::string body;
  req.onHeaders = [&](const http::Response& r) -> std::optional<errors::Error> {
    // A middleware may send the request again: each reply starts afresh.
    status = r.statusCode;
    body.clear();
    return std::nullopt;
  };
  req.onBody = [&](std::string_view chunk) -> std::optional<errors::Error> {
    bool accepted = status >= 200 && status < 300;
    size_t cap = accepted ? kMaxReplyBody : kMaxErrorBody;
    if (body.size() + chunk.size() <= cap) {
      body.append(chunk);
      return std::nullopt;
    }
    if (accepted) return errors::New("reply body larger than " + std::to_string(kMaxReplyBody) + " bytes");
    body.append(chunk.substr(0, cap - body.size()));
    return ErrEnoughOfBody();
  };
  auto resp = c.Do(std::move(req));
  if (!resp) {
    if (!errors::Is(resp.error(), ErrEnoughOfBody())) return errors::Fail(ClassifyFailure(resp.error()));
    http::Response cut;
    cut.statusCode = status;
    resp = std::move(cut);
  }
  resp->body = std::move(body);
  return resp;
}

}  // namespace

errors::Error MakeStatusError(int statusCode, std::string body) {
  std::string_view quoted(body);
  if (quoted.size() > kMaxQuotedBody) quoted = quoted.substr(0, kMaxQuotedBody);
  std::string text = strfmt::Sprintf("HTTP status: %d (body: %q)", statusCode, quoted);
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
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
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
