/*
 * Decides whether the game needs another build and prepares the way to it. CheckForUpdate compares
 * the recorded build with the newest one on the account's patchline and, when they differ, gets a
 * plan of patch steps through the cache, whose fetch is requestPatchSet. The plan goes into a
 * GameUpdate. As that runs, each step downloads its signature and its patch and keeps the file
 * paths in itself for the apply.
 */
#include <unistd.h>

#include "base/errors/format.h"
#include "base/logging/log.h"
#include "install/pkg/pkg.h"
#include "net/download/download.h"
#include "net/jsonapi/json.h"
#include "services/account/account.h"
#include "services/auth/controller.h"
#include "services/endpoints/endpoints.h"

namespace pkg {

void from_json(const nlohmann::json& j, GamePatch& p) {
  // An absent key takes its default, while a key holding the wrong type, null included, makes
  // value() throw.
  p.From = j.value("from", int64_t{0});
  p.To = j.value("to", int64_t{0});
  p.PatchURL = j.value("pwr", std::string());
  p.SigURL = j.value("sig", std::string());
}

void from_json(const nlohmann::json& j, GamePatchSet& s) {
  s.Steps.clear();
  // Absent or null steps leave the plan empty rather than failing the parse; CheckForUpdate then
  // reports that there are no patches.
  if (auto it = j.find("steps"); it != j.end() && !it->is_null()) s.Steps = it->get<std::vector<GamePatch>>();
}

// The fetch of the plan cache.
errors::Result<GamePatchSet> requestPatchSet(const GamePatchReq& req) {
  logging::Debug("requesting patch set", {{"channel", req.ch}, {"current", req.from}});
  auto set = jsonapi::Get<GamePatchSet>(req.client.get(), endpoints::GamePatchSet(req.ch, req.from));
  if (!set) {
    logging::Error("error getting patches", {{"channel", req.ch}, {"from", req.from}, {"error", set.error()}});
    return errors::Fail(set.error());
  }
  std::vector<std::string> steps;
  for (const auto& s : set->Steps) steps.push_back(strfmt::Sprintf("%d->%d", s.From, s.To));
  logging::Debug("received patch set", {{"channel", req.ch}, {"patches", steps}});
  // The plan names files only: their lengths come from the server, cached with the plan.
  for (auto& s : set->Steps) {
    // A negative patch size means the length is unknown: ensureRoom asks again and counts it as 0
    // if it stays negative.
    s.patchSize = RemoteSize(s.PatchURL);
    s.sigSize = RemoteSize(s.SigURL);
  }
  return set;
}

errors::Result<std::shared_ptr<update::Interface>> Game::CheckForUpdate(const std::shared_ptr<appstate::State>& state,
                                                                        auth::Controller* auth) {
  // Without a controller there is no account, so the check below also guards the later use of
  // auth.
  std::optional<account::Account> acct = auth ? auth->GetAccount() : std::nullopt;
  if (!acct) return errors::Fail(errors::New("no authenticated account available"));
  const std::string& channel = state->Channel();
  auto line = acct->Patchlines.find(channel);
  if (line == acct->Patchlines.end())
    return errors::Fail(errors::Errorf("no patchline available for channel %s", channel));
  const account::Patchline& pl = line->second;
  logging::Debug("patchline index",
                 {{"channel", channel}, {"newest_build", pl.Newest}, {"build_version", pl.BuildVersion}});
  // Must come before the comparison with from: a missing install counts as build 0, and as Newest
  // is above 0 here, the two can't be equal and pass for up to date.
  if (pl.Newest <= 0) return errors::Fail(errors::Errorf("no builds available for channel %s", channel));

  std::optional<GameBuild> curr;
  if (auto dep = state->GetDependency("game")) curr = GameBuild{dep->Build, dep->Version};
  const int64_t from = curr ? curr->build : 0;
  // Lower is a change too: the patchline was rolled back.
  if (pl.Newest == from) return std::shared_ptr<update::Interface>();

  // The client is part of the cache key and then moves into the update, where fallback uses it to
  // request the plan from build 0.
  auto client = auth->GetClient();
  auto plan = GetPatchSet(GamePatchReq{from, channel, client});
  if (!plan) return errors::Fail(errors::Errorf("error getting patch set for channel %s: %w", channel, plan.error()));
  if (plan->Steps.empty())
    return errors::Fail(errors::Errorf("no patches available for channel %s from build %d", channel, from));
  return std::shared_ptr<update::Interface>(std::make_shared<GameUpdate>(
      state, curr, GameBuild{pl.Newest, pl.BuildVersion}, std::move(*plan), std::move(client)));
}

namespace {

// The signatures take the first tenth of a plan's download progress, the patches the rest.
constexpr double kSignatureShare = 0.1;

errors::Result<std::string> Fetch(const ctx::Context& c, const update::Listen& listen, const char* message,
                                  const nlohmann::json& params, double scale, double offset, const std::string& url,
                                  const std::string& owner) {
  update::EventInfo info{.Message = {message, params}, .Scale = scale, .Offset = offset};
  // Sent before the transfer starts, so the message and the bar's position show even while the
  // server has yet to answer.
  listen.Event(update::Event{.Message = info.Message, .Progress = offset, .CancelInfo = update::CancellingUpdates()});
  return KeptDownload(c, url, "", owner, listen, info);
}

}  // namespace

errors::Result<void> GamePatch::downloadSignature(const ctx::Context& c, size_t index, size_t count,
                                                  const update::Listen& listen) {
  // ensureRoom fetches the signatures of all steps up front to learn the tree sizes; when download
  // comes here again for the same step, there is nothing left to do.
  if (!sigFile.empty()) return {};
  const nlohmann::json params = {{"current", index + 1}, {"total", count}};
  const double n = static_cast<double>(count), i = static_cast<double>(index);
  // Each signature gets an equal slice of the first tenth. For the third of four steps (index 2)
  // the scale is 0.1 / 4 = 0.025 and the offset 0.1 * 2 / 4 = 0.05.
  ASSIGN_OR_RETURN(sigFile, Fetch(c, listen, "downloading_patch_signature", params, kSignatureShare / n,
                                  kSignatureShare * i / n, SigURL, keptOwner()));
  logging::Info("downloaded patch signature", {{"from", From}, {"to", To}, {"sig", sigFile}});
  return {};
}

errors::Result<void> GamePatch::download(const ctx::Context& c, size_t index, size_t count,
                                         const update::Listen& listen) {
  // The signature has to be there before the patch: apply hands both files to the patch engine,
  // which validates the result against the signature.
  TRY(downloadSignature(c, index, count, listen));
  const nlohmann::json params = {{"current", index + 1}, {"total", count}};
  const double n = static_cast<double>(count), i = static_cast<double>(index);
  const double share = 1 - kSignatureShare;
  // The patches share the remaining nine tenths. The third of four runs from 0.1 + 0.9 * 2 / 4 =
  // 0.55 over a width of 0.225, ending at 0.775 where the fourth begins. A failed fetch returns
  // here and leaves patchFile unset.
  ASSIGN_OR_RETURN(patchFile, Fetch(c, listen, "downloading_patch", params, share / n, kSignatureShare + share * i / n,
                                    PatchURL, keptOwner()));
  logging::Info("downloaded patch", {{"from", From}, {"to", To}, {"patch", patchFile}});
  return {};
}

std::vector<std::string> GameUpdate::KeptURLs() const {
  std::vector<std::string> urls;
  for (const auto& step : patches.Steps) {
    urls.push_back(step.PatchURL);
    urls.push_back(step.SigURL);
  }
  return urls;
}

void GameUpdate::Populate(update::List& list) const {
  // fallback resets curr, so an update that fell back is listed as an installation from then on.
  list.WithAction(curr ? update::kActionUpdate : update::kActionInstall);
  const std::string& channel = env->Channel();
  // Only the release channel shows a bare version; another channel is put in front, as in
  // "beta/1.2".
  list.GameVersion = channel == "release" ? newest.version : channel + "/" + newest.version;
  for (const auto& step : patches.Steps) {
    list.AddDownload(step.patchSize);
    list.AddDownload(step.sigSize);
  }
}

}  // namespace pkg
