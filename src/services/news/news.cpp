#include "services/news/news.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <memory>

#include "base/errors/format.h"
#include "base/logging/log.h"
#include "net/jsonapi/json.h"
#include "services/endpoints/endpoints.h"

namespace news {
namespace {

struct Wire {
  std::vector<Article> articles;
};
void from_json(const nlohmann::json& j, Wire& w) {
  if (j.contains("articles") && !j["articles"].is_null()) j["articles"].get_to(w.articles);
}

void OptionalString(const nlohmann::json& j, const char* key, std::optional<std::string>& out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<std::string>();
}

// ---- URLs

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;

std::optional<std::string> Part(CURLU* u, CURLUPart part) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, 0) != CURLUE_OK || !v) return std::nullopt;
  std::string s(v);
  curl_free(v);
  return s;
}

struct Url {
  std::string full, scheme, host, port;
  bool SameOrigin(const Url& o) const { return scheme == o.scheme && host == o.host && port == o.port; }
};

// `ref` resolved against `base` (an absolute `ref` stays as it is; without a base it must be
// absolute); nothing when it cannot be parsed or is not http(s).
std::optional<Url> Resolve(const std::optional<std::string>& base, const std::string& ref) {
  UrlPtr u(curl_url());
  if (!u || ref.empty()) return std::nullopt;
  if (base && curl_url_set(u.get(), CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK) return std::nullopt;
  Url out;
  auto full = Part(u.get(), CURLUPART_URL);
  auto scheme = Part(u.get(), CURLUPART_SCHEME);
  auto host = Part(u.get(), CURLUPART_HOST);
  if (!full || !scheme || !host) return std::nullopt;
  if (*scheme != "https" && *scheme != "http") return std::nullopt;
  out.full = *full;
  out.scheme = *scheme;
  out.host = *host;
  out.port = Part(u.get(), CURLUPART_PORT).value_or("");
  return out;
}

// Only https, or the feed's own host: nothing that would send the browser or the launcher to a
// plain-HTTP host of the feed's choosing, or to a file, script or other scheme.
bool Trusted(const Url& link, const Url& feed) { return link.scheme == "https" || link.SameOrigin(feed); }

// ---- pictures

std::optional<std::string> SniffImage(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

std::string Base64(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(n);
  return out;
}

// The picture at `url` as a data: URL; an error when it is too large, not an image we
// show, or does not arrive before `c` ends.
errors::Result<std::string> FetchImage(const std::string& url, size_t maxBytes, const ctx::Context& c) {
  http::Request req;
  req.url = url;
  req.context = c;
  std::string body;
  req.onBody = [&](std::string_view chunk) -> std::optional<errors::Error> {
    if (body.size() + chunk.size() > maxBytes) return errors::Errorf("image larger than %d bytes", maxBytes);
    body.append(chunk);
    return std::nullopt;
  };
  ASSIGN_OR_RETURN(auto resp, http::DefaultClient().Do(std::move(req)));
  if (resp.statusCode != 200) return errors::Fail(jsonapi::MakeStatusError(resp.statusCode, ""));
  auto type = SniffImage(body);
  if (!type) return errors::Fail(errors::New("not a PNG, JPEG, GIF or WebP image"));
  return "data:" + *type + ";base64," + Base64(body);
}

// Every picture of the feed, fetched one after another under one deadline; an article whose
// picture fails keeps no picture.
void EmbedImages(std::vector<Article>& articles, const Limits& limits) {
  auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), limits.imageTimeout);
  size_t fetched = 0;
  for (Article& a : articles) {
    if (!a.ImageURL) continue;
    if (fetched++ >= limits.maxImages) {
      a.ImageURL.reset();
      continue;
    }
    auto data = FetchImage(*a.ImageURL, limits.maxImageBytes, c);
    if (!data) {
      logging::Warn("unable to fetch news image", {{"url", *a.ImageURL}, {"error", data.error()}});
      a.ImageURL.reset();
      continue;
    }
    a.ImageURL = std::move(*data);
  }
  cancel();
}

}  // namespace

void to_json(nlohmann::json& j, const Article& a) {
  j = nlohmann::json{{"title", a.Title}, {"description", a.Description}};
  if (a.Date) j["date"] = *a.Date;
  if (a.ImageURL) j["image_url"] = *a.ImageURL;
  if (a.DestURL) j["dest_url"] = *a.DestURL;
}

void from_json(const nlohmann::json& j, Article& a) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "article is not an object", &j);
  if (auto it = j.find("title"); it != j.end() && !it->is_null()) a.Title = it->get<std::string>();
  if (auto it = j.find("description"); it != j.end() && !it->is_null()) a.Description = it->get<std::string>();
  OptionalString(j, "date", a.Date);
  OptionalString(j, "image_url", a.ImageURL);
  OptionalString(j, "dest_url", a.DestURL);
}

errors::Result<std::vector<Article>> Fetch(const std::string& url, const Limits& limits) {
  ASSIGN_OR_RETURN(Wire wire, jsonapi::Get<Wire>(nullptr, url));
  // The folder of the feed: relative picture links name files inside it.
  std::string folder = url.substr(0, url.rfind('/') + 1);
  auto feed = Resolve(std::nullopt, url);
  for (Article& a : wire.articles) {
    if (a.ImageURL) {
      auto img = Resolve(folder, *a.ImageURL);
      if (img && feed && Trusted(*img, *feed))
        a.ImageURL = img->full;
      else
        a.ImageURL.reset();
    }
    // Passed on unchanged when it is an absolute link the browser may open; dropped otherwise.
    if (a.DestURL) {
      auto dest = Resolve(std::nullopt, *a.DestURL);
      if (!dest || !feed || !Trusted(*dest, *feed)) a.DestURL.reset();
    }
  }
  EmbedImages(wire.articles, limits);
  return wire.articles;
}

bool Cache::StaleLocked(bool force) const { return force || !lastAttempt_ || now_() - *lastAttempt_ >= kMaxAge; }

Feed Cache::Get(bool force) {
  {
    std::shared_lock lk(mu_);
    if (!StaleLocked(force)) return feed_;
  }
  std::unique_lock lk(mu_);
  // Another caller may have fetched while this one waited. A forced call fetches regardless.
  if (!StaleLocked(force)) return feed_;
  auto got = fetch_();
  if (got) {
    feed_.articles = std::move(*got);
    feed_.err.reset();
  } else {
    feed_.err = got.error();
  }
  lastAttempt_ = now_();
  return feed_;
}

Feed GetFeedArticles(bool force) {
  static Cache cache([] { return Fetch(endpoints::NewsFeed()); });
  return cache.Get(force);
}

}  // namespace news
