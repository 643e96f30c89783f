// OAuth helpers for the devservices tests: PKCE values, the authorisation URL the launcher
// builds, and form posts to the token endpoint.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "harness.h"

namespace devtest {

struct Pkce {
  std::string verifier;
  std::string challenge;
};
Pkce NewPkce();
std::string UrlEncode(const std::string& s);
std::string Base64Url(const std::string& raw, bool pad);

// The launcher's state data: base64url (padded) JSON {"state": inner, "port": "<port>"}.
std::string StateData(const std::string& inner, int port);
// The authorisation URL the launcher opens; `params` override or add query keys.
std::string AuthUrl(const testsupport::DevServicesProcess& s, const std::string& challenge, const std::string& state,
                    const std::map<std::string, std::string>& params = {});

struct Reply {
  int status = 0;
  nlohmann::json body;
};
// POSTs a form to the token endpoint (or `path`) and decodes the JSON answer.
Reply PostForm(const testsupport::DevServicesProcess& s, const std::map<std::string, std::string>& form,
               const std::string& path = "/oauth2/token", const std::string& basicAuth = "");

// Full browser sign-in plus code exchange; returns the token endpoint's JSON.
nlohmann::json SignInTokens(testsupport::DevServicesProcess& s, const std::string& user);

// Value of a query key in a URL ("" when absent).
std::string QueryValue(const std::string& url, const std::string& key);

}  // namespace devtest
