// The commands of App that the interface calls, one line each:
//   shell::Bind(b, "GetChannel", this, &App::GetChannel);
#include "app/app/app.h"
#include "app/shell/bind.h"

namespace app {

// Builds the table of App methods that the interface can call, pairing each string name with the
// member function of the same name. The bindings are made with a plain pointer to this App, so it
// must outlive their use. Values and errors go back as the methods' return types, while several
// methods also report through events or notifications. A method that isn't listed here is not
// bound by this function, and a renamed one needs its string kept in step with the interface.
shell::Bindings App::Commands() {
  shell::Bindings b;
  shell::Bind(b, "CheckNetworkMode", this, &App::CheckNetworkMode);
  shell::Bind(b, "GetNewsFeed", this, &App::GetNewsFeed);
  shell::Bind(b, "GenerateOauthURL", this, &App::GenerateOauthURL);
  shell::Bind(b, "IsUserLoggedIn", this, &App::IsUserLoggedIn);
  shell::Bind(b, "LogoutUser", this, &App::LogoutUser);
  shell::Bind(b, "GetUserProfiles", this, &App::GetUserProfiles);
  shell::Bind(b, "GetUserProfile", this, &App::GetUserProfile);
  // May also change the selected channel, when the new profile has no access to the current one.
  shell::Bind(b, "SetUserProfile", this, &App::SetUserProfile);
  shell::Bind(b, "GetUserChannels", this, &App::GetUserChannels);
  // Gives an empty string, not null, when no channel is selected.
  shell::Bind(b, "GetChannel", this, &App::GetChannel);
  shell::Bind(b, "SetChannel", this, &App::SetChannel);
  shell::Bind(b, "CheckForFreestandingLauncherUpdate", this, &App::CheckForFreestandingLauncherUpdate);
  shell::Bind(b, "CheckForUpdates", this, &App::CheckForUpdates);
  shell::Bind(b, "PendingUpdates", this, &App::PendingUpdates);
  shell::Bind(b, "ApplyUpdates", this, &App::ApplyUpdates);
  shell::Bind(b, "CancelUpdates", this, &App::CancelUpdates);
  shell::Bind(b, "PauseUpdates", this, &App::PauseUpdates);
  shell::Bind(b, "GetKeptDownload", this, &App::GetKeptDownload);
  shell::Bind(b, "GetDownloadLimit", this, &App::GetDownloadLimit);
  shell::Bind(b, "SetDownloadLimit", this, &App::SetDownloadLimit);
  shell::Bind(b, "InvalidateVersionManifests", this, &App::InvalidateVersionManifests);
  shell::Bind(b, "GetInstalledGames", this, &App::GetInstalledGames);
  // Takes the list of installs as its argument, so the interface passes in what GetInstalledGames
  // returned.
  shell::Bind(b, "GetInstalledGameDirSizes", this, &App::GetInstalledGameDirSizes);
  shell::Bind(b, "UninstallGame", this, &App::UninstallGame);
  shell::Bind(b, "ValidateGameFiles", this, &App::ValidateGameFiles);
  shell::Bind(b, "RepairGameFiles", this, &App::RepairGameFiles);
  // Returns nothing: a failed launch reaches the interface as a notification.
  shell::Bind(b, "LaunchGame", this, &App::LaunchGame);
  shell::Bind(b, "LaunchLastKnownGood", this, &App::LaunchLastKnownGood);
  // More than a query: it refreshes the user when online, and can notify or switch the launcher to
  // offline mode.
  shell::Bind(b, "HasValidSession", this, &App::HasValidSession);
  shell::Bind(b, "GetGameVersion", this, &App::GetGameVersion);
  shell::Bind(b, "GetLastKnownGoodVersion", this, &App::GetLastKnownGoodVersion);
  shell::Bind(b, "GetLaunchAuthMode", this, &App::GetLaunchAuthMode);
  shell::Bind(b, "GetAnimatedBackground", this, &App::GetAnimatedBackground);
  shell::Bind(b, "SetAnimatedBackground", this, &App::SetAnimatedBackground);
  shell::Bind(b, "GetLanguage", this, &App::GetLanguage);
  shell::Bind(b, "SetLanguage", this, &App::SetLanguage);
  shell::Bind(b, "GetSupportedLanguages", this, &App::GetSupportedLanguages);
  shell::Bind(b, "HasAcceptedEULA", this, &App::HasAcceptedEULA);
  shell::Bind(b, "AcceptEULA", this, &App::AcceptEULA);
  shell::Bind(b, "DeclineEULA", this, &App::DeclineEULA);
  shell::Bind(b, "GetEULA", this, &App::GetEULA);
  shell::Bind(b, "OpenOrlithDir", this, &App::OpenOrlithDir);
  shell::Bind(b, "CanDeleteUserData", this, &App::CanDeleteUserData);
  shell::Bind(b, "DeleteUserData", this, &App::DeleteUserData);
  shell::Bind(b, "ResetGameSettings", this, &App::ResetGameSettings);
  shell::Bind(b, "GetLauncherVersion", this, &App::GetLauncherVersion);
  shell::Bind(b, "GetSendErrorReports", this, &App::GetSendErrorReports);
  shell::Bind(b, "SetSendErrorReports", this, &App::SetSendErrorReports);
  shell::Bind(b, "GetDiagnostics", this, &App::GetDiagnostics);
  shell::Bind(b, "SaveDiagnostics", this, &App::SaveDiagnostics);
  // Keeps returning the same crash until DismissGameCrash marks the run as noticed or the stored
  // run changes.
  shell::Bind(b, "GetLastGameCrash", this, &App::GetLastGameCrash);
  shell::Bind(b, "DismissGameCrash", this, &App::DismissGameCrash);
  return b;
}

}  // namespace app
