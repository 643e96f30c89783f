// Get and Post against real loopback HTTPS servers using the build directory's test CA.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "base/ctx/ctx.h"
#include "net/http/client.h"
#include "net/jsonapi/json.h"
#include "net/net/mode.h"
#include "support/env.h"
#include "support/server.h"
#include "system/build/build.h"

namespace {

using testsupport::HttpServer;
using testsupport::RawServer;

// Checks how jsonapi::Get and Post turn HTTP replies into records or errors, and how the client
// beneath them treats redirects, stalls, cancelling, certificates and offline mode. The fixture
// starts a TLS server for each test, with routes that answer, fail or hang on purpose; several of
// them store the request, so a test can check what was really sent, or that nothing was. Tests
// that need broken replies or plain HTTP bring their own servers. Error types and message prefixes
// are both checked, since they tell a status error, a decode error and a transport error apart.
struct Record {
  std::string name;
  int count = 0;
};
// at throws when a key is missing, and get_to when a value has the wrong type; other keys are
// ignored, such as "unknown" in the server's answer.
void from_json(const nlohmann::json& j, Record& r) {
  j.at("name").get_to(r.name);
  j.at("count").get_to(r.count);
}

struct Seen {
  std::string method, target, body;
  httplib::Headers headers;
};

// Each test has its own server and its own seen_ list, which therefore starts empty. Routes that
// do not call Remember, such as /hang and /not-found, leave no trace in it.
class JsonRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_.caBundle = testsupport::CaFile();
    auto& r = server_.Routes();
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      Remember(req);
      res.set_content(R"({"name":"orlith","count":3,"unknown":[1,2]})", "application/json");
    };
    r.Get("/record", record);
    r.Post("/record", record);
    r.Get("/status/(\\d+)", [this](const httplib::Request& req, httplib::Response& res) {
      Remember(req);
      res.status = std::stoi(req.matches[1]);
      // A 204 reply has no body by definition. The other codes get a valid record, so when one is
      // refused the cause is the status and not the content.
      if (res.status != 204) res.set_content(R"({"name":"x","count":1})", "application/json");
    });
    r.Post("/status/(\\d+)", [this](const httplib::Request& req, httplib::Response& res) {
      Remember(req);
      res.status = std::stoi(req.matches[1]);
      // With ?empty, a status other than 204 comes without a body.
      if (res.status != 204)
        res.set_content(req.has_param("empty") ? "" : R"({"name":"made","count":7})", "application/json");
    });
    r.Get("/not-found", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("no \"such\" thing\n", "text/plain");
    });
    r.Get("/garbage-json",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("{\"name\": ", "application/json"); });
    r.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/record", 302); });
    r.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      // Holds the handler, so that the client sees no headers before its own time-out or cancel.
      server_.Hang();
      res.set_content("{}", "application/json");
    });
    r.Get("/hang-body", [this](const httplib::Request&, httplib::Response& res) {
      // Declares 100 bytes but sends 8: the first call writes at offset 0, the next comes at
      // offset 8 and hangs. The client has its headers by then and waits for the rest of the body.
      res.set_content_provider(100, "application/json", [this](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("{\"name\":", 8);
          return true;
        }
        server_.Hang();
        return false;
      });
    });
    ASSERT_GT(server_.Start(), 0);
    base_ = server_.Url("account-data.localhost");
  }
  // The mode is global; without this the offline test would leave later tests unable to connect.
  void TearDown() override { net::SetMode(net::kUnknown); }

  void Remember(const httplib::Request& req) {
    // Handlers run on the server's threads while the test reads on its own, so mu_ guards seen_ on
    // both sides, and SeenRequests returns a copy made under the lock.
    std::lock_guard lk(mu_);
    seen_.push_back({req.method, req.target, req.body, req.headers});
  }
  std::vector<Seen> SeenRequests() {
    std::lock_guard lk(mu_);
    return seen_;
  }

  HttpServer server_;
  http::Client client_;
  std::string base_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST_F(JsonRequestTest, GetDecodesTheAnswerAndSendsOnlyTheIdentificationHeaders) {
  auto got = jsonapi::Get<Record>(&client_, base_ + "/record");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->name, "orlith");
  EXPECT_EQ(got->count, 3);

  auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/record");  // no "?" without parameters
  auto header = [&](const char* name) {
    auto it = seen[0].headers.find(name);
    return it == seen[0].headers.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(header("User-Agent"), "orlith-launcher/" + build::Branch() + "/" + build::Version());
  EXPECT_EQ(header("X-Orlith-Launcher-Version"), build::Version());
  EXPECT_EQ(header("X-Orlith-Launcher-Branch"), build::Branch());
  EXPECT_EQ(header("Accept"), "<none>");
  EXPECT_EQ(header("Authorization"), "<none>");
  EXPECT_EQ(header("Content-Type"), "<none>");
}

TEST_F(JsonRequestTest, QueryKeysAreSortedEscapedAndRepeated) {
  testsupport::LogCapture logs;
  jsonapi::Params params{{"os", {"linux"}}, {"arch", {"amd64"}}, {"q", {"a b&c=d/é"}}, {"tag", {"x", "y"}}};
  ASSERT_TRUE(jsonapi::Get<Record>(&client_, base_ + "/record", params));
  ASSERT_TRUE(jsonapi::Post<Record>(&client_, base_ + "/record"));
  auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 2u);
  // A space becomes +, the characters & = / become %26 %3D %2F, and é goes out as its two UTF-8
  // bytes. A key with two values is repeated, with the values in their given order.
  EXPECT_EQ(seen[0].target, "/record?arch=amd64&os=linux&q=a+b%26c%3Dd%2F%C3%A9&tag=x&tag=y");
  // The log names the URL without its query; the parameters go in their own key.
  EXPECT_EQ(logs.Matching({"level=DEBUG", "msg=\"fetching URL\"", "url=" + base_ + "/record ",
                           "params=\"map[arch:[amd64] os:[linux] q:[a b&c=d/é] tag:[x y]]\""})
                .size(),
            1u);
  EXPECT_EQ(logs.Matching({"level=DEBUG", "msg=\"posting to URL\"", "url=" + base_ + "/record"}).size(), 1u);
}

TEST_F(JsonRequestTest, GetAcceptsOnly200) {
  // The 301 has no Location header, so there is nothing to follow and the status itself is the
  // error.
  for (int code : {201, 202, 204, 301, 401, 500}) {
    auto got = jsonapi::Get<Record>(&client_, base_ + "/status/" + std::to_string(code));
    ASSERT_FALSE(got) << code;
    const auto* se = errors::As<jsonapi::StatusError>(got.error());
    ASSERT_NE(se, nullptr) << got.error().Message();
    EXPECT_EQ(se->StatusCode, code);
  }
}

TEST_F(JsonRequestTest, StatusErrorQuotesTheWholeBody) {
  auto got = jsonapi::Get<Record>(&client_, base_ + "/not-found");
  ASSERT_FALSE(got);
  // The message escapes the quotes and the newline, which keeps it on one line; Body, checked
  // below, holds the text as it came.
  EXPECT_EQ(got.error().Message(), "HTTP status: 404 (body: \"no \\\"such\\\" thing\\n\")");
  // As looks through the %w wrapping, so a caller can add context and the status can still be
  // found.
  auto wrapped = errors::Errorf("unable to fetch news: %w", got.error());
  const auto* se = errors::As<jsonapi::StatusError>(wrapped);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->Body, "no \"such\" thing\n");
}

TEST_F(JsonRequestTest, PostDecodes200And201AndGivesNothingFor204) {
  for (int code : {200, 201}) {
    auto got = jsonapi::Post<Record>(&client_, base_ + "/status/" + std::to_string(code));
    ASSERT_TRUE(got) << got.error().Message();
    // There are two layers: the Result tells whether the call failed, the optional inside it
    // whether there was an answer to decode.
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->name, "made");
  }
  auto none = jsonapi::Post<Record>(&client_, base_ + "/status/204");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(none->has_value());

  // 202 is refused although its body is a valid record.
  auto accepted = jsonapi::Post<Record>(&client_, base_ + "/status/202");
  ASSERT_FALSE(accepted);
  ASSERT_NE(errors::As<jsonapi::StatusError>(accepted.error()), nullptr);
  EXPECT_EQ(errors::As<jsonapi::StatusError>(accepted.error())->StatusCode, 202);

  // A missing body means "no answer" with 204; with 201 it is a decode error.
  auto empty = jsonapi::Post<Record>(&client_, base_ + "/status/201?empty=1");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Message().starts_with("could not decode response: ")) << empty.error().Message();
}

TEST_F(JsonRequestTest, PostSendsHtmlEscapedJsonWithATrailingNewline) {
  nlohmann::json body = {{"html", "<a href=\"x\">&</a>"}, {"sep", "\u2028"}, {"n", 1}};
  ASSERT_TRUE(jsonapi::Post<Record>(&client_, base_ + "/record", body));
  ASSERT_TRUE(jsonapi::Post<Record>(&client_, base_ + "/record"));
  auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body,
            "{\"html\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\",\"n\":1,\"sep\":\"\\u2028\"}\n");
  EXPECT_EQ(seen[0].headers.find("Content-Type")->second, "application/json");
  // Without a body argument nothing is encoded, not even the newline, but the content type still
  // goes out.
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].headers.find("Content-Length")->second, "0");
  EXPECT_EQ(seen[1].headers.find("Content-Type")->second, "application/json");
}

TEST_F(JsonRequestTest, UnencodableBodyIsNotSent) {
  // The library's own dump would write NaN as null and so change the value silently; here it has
  // to be an error before the request is sent.
  nlohmann::json body = {{"ratio", std::numeric_limits<double>::quiet_NaN()}};
  auto got = jsonapi::Post<Record>(&client_, base_ + "/record", body);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "could not encode request body: json: unsupported value: NaN");
  EXPECT_TRUE(SeenRequests().empty());
}

TEST_F(JsonRequestTest, MalformedJsonIsADecodeError) {
  auto got = jsonapi::Get<Record>(&client_, base_ + "/garbage-json");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("could not decode response: ")) << got.error().Message();
  EXPECT_EQ(errors::As<jsonapi::StatusError>(got.error()), nullptr);
}

TEST_F(JsonRequestTest, RedirectsAreFollowedUnlessTheClientRefusesThem) {
  auto followed = jsonapi::Get<Record>(&client_, base_ + "/redirect");
  ASSERT_TRUE(followed) << followed.error().Message();
  EXPECT_EQ(followed->name, "orlith");

  // Works on a copy, so the fixture's client keeps following redirects. With them off, the 302 is
  // the reply itself, and Get refuses it like other statuses that are not 200.
  http::Client noRedirect = client_;
  noRedirect.followRedirects = false;
  auto stopped = jsonapi::Get<Record>(&noRedirect, base_ + "/redirect");
  ASSERT_FALSE(stopped);
  ASSERT_NE(errors::As<jsonapi::StatusError>(stopped.error()), nullptr);
  EXPECT_EQ(errors::As<jsonapi::StatusError>(stopped.error())->StatusCode, 302);
}

TEST(ClientRedirects, NeverLeaveHttps) {
  // Counts the requests that reach /record on the plain server; those to its /to route are not
  // counted, since two of the cases start there.
  std::atomic<int> plainHits{0};
  auto routes = [&](HttpServer& srv, bool plain) {
    srv.Routes().Get("/to", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect(req.get_param_value("url"), 302);
    });
    // plain is copied because the handler runs after the call to routes has returned and its
    // parameter is gone; plainHits belongs to the test and can be taken by reference.
    srv.Routes().Get("/record", [&, plain](const httplib::Request&, httplib::Response& res) {
      if (plain) plainHits++;
      res.set_content("landed", "text/plain");
    });
  };
  HttpServer tls;
  HttpServer plain(HttpServer::Tls::Off);
  routes(tls, false);
  routes(plain, true);
  ASSERT_GT(tls.Start(), 0);
  ASSERT_GT(plain.Start(), 0);
  const std::string secure = tls.Url("account-data.localhost");
  const std::string insecure = plain.Url("127.0.0.1");
  const std::string insecureHost = "127.0.0.1:" + std::to_string(plain.Port());

  http::Client client;
  client.caBundle = testsupport::CaFile();
  struct Case {
    std::string from, to;
    bool refused;
  };
  // The refused cases are a direct downgrade, one with the scheme in capitals, and one at the
  // second hop. The others are a relative target, which stays on https, and redirects that start
  // from plain HTTP.
  for (const Case& c : std::vector<Case>{
           {secure, insecure + "/record", true},
           {secure, "HTTP://" + insecureHost + "/record", true},
           {secure, secure + "/to?url=" + httplib::detail::encode_query_param(insecure + "/record"), true},
           {secure, "/record", false},
           {insecure, secure + "/record", false},  // plain HTTP only ever reaches test servers
           {insecure, insecure + "/record", false},
       }) {
    plainHits = 0;
    http::Request req;
    // The target is encoded once more here, and each /to takes off one layer. In the two-hop case
    // the first redirect leads to /to on the same server, and that one points to plain HTTP.
    req.url = c.from + "/to?url=" + httplib::detail::encode_query_param(c.to);
    auto resp = client.Do(req);
    if (c.refused) {
      ASSERT_FALSE(resp) << c.to;
      // The error names the URL first asked for, not the hop that was refused.
      EXPECT_EQ(resp.error().Message(),
                "Get \"" + req.url + "\": refusing redirect from HTTPS to insecure host " + insecureHost);
      EXPECT_EQ(plainHits, 0) << "nothing was sent in the clear";
    } else {
      ASSERT_TRUE(resp) << c.to << ": " << resp.error().Message();
      EXPECT_EQ(resp->body, "landed") << c.to;
    }
  }
}

TEST_F(JsonRequestTest, StalledRepliesEndAtTheClientTimeOut) {
  http::Client quick = client_;
  // One time-out covers both stalls; the start of the message tells whether the reply broke off
  // before its headers or inside its body.
  quick.timeout = std::chrono::milliseconds(300);

  auto noHeaders = jsonapi::Get<Record>(&quick, base_ + "/hang");
  ASSERT_FALSE(noHeaders);
  const auto* te = errors::As<http::TransportError>(noHeaders.error());
  ASSERT_NE(te, nullptr) << noHeaders.error().Message();
  EXPECT_TRUE(te->timedOut);
  EXPECT_TRUE(noHeaders.error().Message().starts_with("Get \"" + base_ + "/hang\": ")) << noHeaders.error().Message();

  auto midBody = jsonapi::Get<Record>(&quick, base_ + "/hang-body");
  ASSERT_FALSE(midBody);
  EXPECT_TRUE(midBody.error().Message().starts_with("could not read response body: ")) << midBody.error().Message();
  te = errors::As<http::TransportError>(midBody.error());
  ASSERT_NE(te, nullptr);
  EXPECT_TRUE(te->timedOut);
}

TEST_F(JsonRequestTest, CancellingTheContextAbortsATransferAtOnce) {
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  http::Request req;
  req.url = base_ + "/hang";
  req.context = c;
  auto got = client_.Do(req);  // the default client: no time-out of its own
  // Joined before the assertions: a failed ASSERT returns at once, and destroying a std::thread
  // that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ctx::ErrCanceled()));
  EXPECT_EQ(got.error().Message(), "Get \"" + base_ + "/hang\": context canceled");
}

TEST_F(JsonRequestTest, MiddlewareCanAuthoriseAndRetry) {
  std::atomic<int> calls{0};
  server_.Stop();
  HttpServer guarded;
  guarded.Routes().Get("/me", [&](const httplib::Request& req, httplib::Response& res) {
    calls++;
    if (req.get_header_value("Authorization") != "Bearer fresh") {
      res.status = 401;
      return;
    }
    res.set_content(R"({"name":"me","count":1})", "application/json");
  });
  ASSERT_GT(guarded.Start(), 0);

  std::string token = "stale";
  http::Client authed = client_;
  // Middleware wraps the round trip and may call next more than once. Here "Bearer stale" gets a
  // 401, so the token is replaced and the same request goes out again. token is captured by
  // reference, so it must outlive the client's use, and a later request would start with the fresh
  // value.
  authed.middleware = [&token](http::Request& req, const http::RoundTrip& next) {
    req.headers.Set("Authorization", "Bearer " + token);
    auto resp = next(req);
    if (resp && resp->statusCode == 401) {
      token = "fresh";
      req.headers.Set("Authorization", "Bearer " + token);
      resp = next(req);
    }
    return resp;
  };
  auto got = jsonapi::Get<Record>(&authed, guarded.Url("account-data.localhost") + "/me");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->name, "me");
  // One call for the 401 and one for the 200. Get judges the reply that the middleware returns, so
  // the 401 does not become a StatusError.
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(JsonRequestTest, CertificatesAreAlwaysVerified) {
  // Unset before the client is made, as a value from the environment could make it accept the test
  // CA.
  testsupport::ScopedEnv noCa("ORLITH_LAUNCHER_CA_BUNDLE", std::nullopt);
  http::Client systemCas;  // trusts only the system's authorities
  auto untrusted = jsonapi::Get<Record>(&systemCas, base_ + "/record");
  ASSERT_FALSE(untrusted);
  EXPECT_NE(errors::As<http::TransportError>(untrusted.error()), nullptr);

  // A name the certificate does not list.
  auto wrongName = jsonapi::Get<Record>(&client_, server_.Url("other.localhost") + "/record");
  ASSERT_FALSE(wrongName);
  EXPECT_NE(errors::As<http::TransportError>(wrongName.error()), nullptr);
  // Both attempts failed while the secure connection was being set up, so no request reached a
  // route.
  EXPECT_TRUE(SeenRequests().empty());
}

TEST_F(JsonRequestTest, OfflineModeRefusesWithoutConnecting) {
  std::atomic<int> connections{0};
  RawServer raw([&](int) { connections++; });
  net::SetMode(net::kOffline);
  // The refusal is the same with a null client and with the fixture's, for Get and Post, and for
  // plain and TLS addresses.
  auto get = jsonapi::Get<Record>(nullptr, raw.Url() + "/record");
  auto post = jsonapi::Post<Record>(nullptr, raw.Url() + "/record", nlohmann::json{{"a", 1}});
  auto tls = jsonapi::Get<Record>(&client_, base_ + "/record");
  ASSERT_FALSE(get);
  ASSERT_FALSE(post);
  ASSERT_FALSE(tls);
  for (const auto* r : {&get.error(), &post.error(), &tls.error()}) {
    EXPECT_TRUE(errors::Is(*r, net::ErrOffline()));
    EXPECT_EQ(r->Message(), "offline");
  }
  // Gives a stray connection time to be accepted and counted before the check for 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(connections.load(), 0);
  EXPECT_TRUE(SeenRequests().empty());
}

// Replies no well-behaved server sends, over plain HTTP on a raw socket.
TEST(JsonRequestRaw, BrokenRepliesAreTransportOrBodyErrors) {
  struct Case {
    const char* name;
    std::string reply;
    // True where the headers arrive and the body breaks off: the message then has a prefix in
    // front of the method and URL.
    bool bodyError;
  };
  const Case cases[] = {
      {"garbage instead of a status line", "garbage\r\n\r\n", false},
      {"closed before any reply", "", false},
      {"closed in the middle of the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"name\":", true},
  };
  for (const auto& c : cases) {
    RawServer raw([&](int fd) {
      RawServer::ReadRequestHead(fd);
      RawServer::WriteAll(fd, c.reply);
    });
    auto got = jsonapi::Get<Record>(nullptr, raw.Url() + "/record");
    ASSERT_FALSE(got) << c.name;
    const auto& msg = got.error().Message();
    // Both checks compare with bodyError, so exactly one of the two prefixes must match.
    EXPECT_EQ(msg.starts_with("could not read response body: Get \""), c.bodyError) << c.name << ": " << msg;
    EXPECT_EQ(msg.starts_with("Get \"" + raw.Url() + "/record\": "), !c.bodyError) << c.name << ": " << msg;
    EXPECT_NE(errors::As<http::TransportError>(got.error()), nullptr) << c.name;
    EXPECT_EQ(errors::As<jsonapi::StatusError>(got.error()), nullptr) << c.name;
  }
}

// A reply of 200 MB: an error keeps its status and quotes a few hundred bytes; an accepted
// answer that large is refused rather than read into memory.
TEST(JsonRequestRaw, HugeRepliesAreCutOrRefused) {
  struct Case {
    int status;
    const char* reason;
  };
  for (const Case c : {Case{500, "Internal Server Error"}, Case{200, "OK"}}) {
    SCOPED_TRACE(c.status);
    RawServer raw([&](int fd) {
      RawServer::ReadRequestHead(fd);
      RawServer::WriteAll(
          fd, "HTTP/1.1 " + std::to_string(c.status) + " " + c.reason + "\r\nContent-Length: 209715200\r\n\r\n");
      const std::string piece(64 << 10, 'e');
      // 3200 pieces of 65536 bytes make up the declared 209715200. send fails once the client has
      // hung up, which ends the loop early.
      for (int i = 0; i < 3200; i++) {
        if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) return;
      }
    });
    auto got = jsonapi::Get<Record>(nullptr, raw.Url() + "/record");
    ASSERT_FALSE(got);
    const auto& msg = got.error().Message();
    // An accepted status needs the whole body, so its size is an error; there is no StatusError to
    // look at in this case.
    if (c.status == 200) {
      EXPECT_TRUE(msg.starts_with("could not read response body: ")) << msg.substr(0, 300);
      EXPECT_NE(msg.find("larger than"), std::string::npos) << msg.substr(0, 300);
      continue;
    }
    const auto* se = errors::As<jsonapi::StatusError>(got.error());
    ASSERT_NE(se, nullptr) << msg.substr(0, 300);
    EXPECT_EQ(se->StatusCode, 500);
    // Two limits apart from each other: kMaxErrorBody bounds what Body keeps, kMaxQuotedBody what
    // the message shows. The letter e needs no escaping, so the quote is exactly that many
    // characters long.
    EXPECT_LE(se->Body.size(), jsonapi::kMaxErrorBody);
    EXPECT_EQ(msg, "HTTP status: 500 (body: \"" + std::string(jsonapi::kMaxQuotedBody, 'e') + "\")");
  }
}

TEST(JsonRequestRaw, ConnectionRefusedIsReturnedUnchanged) {
  int port;
  {
    // Lives just long enough to be given a port; once it is gone nothing listens there and the
    // connection is refused.
    RawServer raw([](int) {});
    port = raw.Port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto got = jsonapi::Post<Record>(nullptr, url);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("Post \"" + url + "\": ")) << got.error().Message();
  const auto* te = errors::As<http::TransportError>(got.error());
  ASSERT_NE(te, nullptr);
  // No reply had begun, unlike a failure in the middle of a body.
  EXPECT_FALSE(te->afterHeaders);
}

}  // namespace
