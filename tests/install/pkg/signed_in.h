// The publisher services as the package tests use them: serving a content directory, their
// CA trusted and their domain in use, with "tester" signed in.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "harness.h"
#include "install/pkg/pkg.h"
#include "oauth_flow.h"
#include "services/auth/controller.h"
#include "services/endpoints/endpoints.h"
#include "services/oauth/oauth.h"

namespace pkgtest {

struct SignedIn {
  std::unique_ptr<testsupport::DevServicesProcess> services;
  std::unique_ptr<auth::Controller> auth;
  nlohmann::json tokens;
};

// Starts the services over `content` into `out` and signs in to a controller that keeps
// its account in `accountFile`; fails the test (call it under ASSERT_NO_FATAL_FAILURE)
// when either cannot be done.
inline void StartSignedIn(const std::string& content, const std::string& accountFile, SignedIn& out) {
  out.services.reset();
  testsupport::DevServicesOptions opts;
  opts.contentDir = content;
  auto svc = testsupport::DevServicesProcess::Start(opts);
  ASSERT_TRUE(svc.has_value()) << svc.error().Message();
  out.services = std::move(*svc);
  ::setenv("ORLITH_LAUNCHER_CA_BUNDLE", out.services->CaFile().c_str(), 1);
  endpoints::ResetForTest(out.services->Domain());
  pkg::InvalidateVersionManifests();

  out.tokens = devtest::SignInTokens(*out.services, "tester");
  out.auth = std::make_unique<auth::Controller>(accountFile, oauth::DefaultConfig());
  oauth::Token t;
  t.AccessToken = out.tokens["access_token"];
  t.RefreshToken = out.tokens.value("refresh_token", "");
  auto login = out.auth->Login(t);
  ASSERT_TRUE(login.has_value()) << login.error().Message();
}

}  // namespace pkgtest
