// The commands of App that the interface calls, one line each:
//   shell::Bind(b, "GetChannel", this, &App::GetChannel);
#include "app/app.h"
#include "shell/bind.h"

namespace app {

shell::Bindings App::Commands() {
  shell::Bindings b;
  shell::Bind(b, "CheckNetworkMode", this, &App::CheckNetworkMode);
  shell::Bind(b, "GetNewsFeed", this, &App::GetNewsFeed);
  shell::Bind(b, "GenerateOauthURL", this, &App::GenerateOauthURL);
  shell::Bind(b, "IsUserLoggedIn", this, &App::IsUserLoggedIn);
  shell::Bind(b, "LogoutUser", this, &App::LogoutUser);
  shell::Bind(b, "GetUserProfiles", this, &App::GetUserProfiles);
  shell::Bind(b, "GetUserProfile", this, &App::GetUserProfile);
  shell::Bind(b, "SetUserProfile", this, &App::SetUserProfile);
  shell::Bind(b, "GetUserChannels", this, &App::GetUserChannels);
  shell::Bind(b, "GetChannel", this, &App::GetChannel);
  shell::Bind(b, "SetChannel", this, &App::SetChannel);
  return b;
}

}  // namespace app
