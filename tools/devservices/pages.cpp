/*
 * Builds the sign-in, consent and message pages as complete HTML strings, keeping no state between
 * calls. Each public function assembles an inner fragment and hands it to Frame, which adds the
 * document shell and styles. Frame inserts that fragment unescaped, so every outside value has to
 * go through HtmlEscape while the fragment is built. The two forms carry the challenge in a hidden
 * field, so it comes back with the post.
 */
#include "pages.h"

#include "util.h"

namespace devservices {
namespace {

// Takes title as plain text and escapes it, but body as finished markup. The styles are inline, so
// a page needs no further request.
std::string Frame(const std::string& title, const std::string& body) {
  return R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">
<title>)" +
         HtmlEscape(title) + R"( - Orlith Accounts</title>
<style>
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;
 font-family:system-ui,sans-serif;color:#e8edf5;background:linear-gradient(160deg,#1b2636,#0d131c)}
.card{background:#223047;border-radius:12px;padding:32px 36px;width:360px;box-shadow:0 12px 40px #0008}
h1{font-size:1.4em;margin:0 0 16px}label{display:block;margin:12px 0 4px;font-size:.9em;color:#a9b6c9}
input[type=text],input[type=password]{width:100%;box-sizing:border-box;padding:10px;border-radius:6px;
 border:1px solid #3a4b66;background:#17212f;color:#e8edf5}
button{margin-top:18px;padding:10px 18px;border:0;border-radius:6px;background:#4f8ef7;color:#fff;
 font-weight:600;cursor:pointer}button.secondary{background:#3a4b66}
.error{background:#5c2030;border-radius:6px;padding:8px 10px;margin-bottom:10px}
.hint{font-size:.8em;color:#8d9bb0;margin-top:18px}ul{padding-left:20px}code{color:#c4d4ee}
</style></head><body><main class="card">)" +
         body + "</main></body></html>\n";
}

// An unknown scope comes back unchanged, so the user still sees it. The result is not escaped;
// ConsentPage does that.
std::string ScopeText(const std::string& s) {
  if (s == "openid") return "know who you are";
  if (s == "offline" || s == "offline_access") return "stay signed in on this computer";
  if (s == "auth:launcher") return "install and start Orlith for you";
  return s;
}

}  // namespace

std::string SignInPage(const std::string& challenge, const std::vector<Account>& accounts, const std::string& error,
                       const std::string& accountsFile) {
  std::string body = "<h1>Sign in to Orlith</h1>";
  // An empty error means a first visit or no complaint, and leaves the box out.
  if (!error.empty()) body += "<div class=\"error\" role=\"alert\">" + HtmlEscape(error) + "</div>";
  body += R"(<form method="post" action="/oauth2/auth/login">
<input type="hidden" name="challenge" value=")" +
          HtmlEscape(challenge) + R"(">
<label for="username">Username</label><input id="username" type="text" name="username" autocomplete="username" autofocus>
<label for="password">Password</label><input id="password" type="password" name="password" autocomplete="current-password">
<button type="submit">Sign in</button></form>
<div class="hint">Demo accounts: )";
  // The separator goes before each name but the first, so a and b read "a, b". The std::string is
  // needed because two character pointers can't be added.
  for (size_t i = 0; i < accounts.size(); ++i)
    body += (i ? ", " : "") + std::string("<code>") + HtmlEscape(accounts[i].username) + "</code>";
  body += ". Their passwords are in <code>" + HtmlEscape(accountsFile) + "</code>.</div>";
  return Frame("Sign in", body);
}

std::string ConsentPage(const std::string& challenge, const Account& account, const std::vector<std::string>& scopes) {
  std::string body = "<h1>Allow the Orlith Launcher?</h1><p>Signed in as <strong>" + HtmlEscape(account.username) +
                     "</strong>. The launcher asks to:</p><ul>";
  for (const auto& s : scopes) body += "<li>" + HtmlEscape(ScopeText(s)) + "</li>";
  // Both buttons share the name decision, and a browser sends only the one clicked, so the post
  // holds either allow or deny.
  body +=
      "</ul><form method=\"post\" action=\"/oauth2/auth/consent\"><input type=\"hidden\" name=\"challenge\" value=\"" +
      HtmlEscape(challenge) +
      R"("><button type="submit" name="decision" value="allow">Allow</button>
<button type="submit" name="decision" value="deny" class="secondary">Deny</button></form>)";
  return Frame("Consent", body);
}

// Pass plain text: title is escaped here for the heading and separately by Frame for the document
// title, so text escaped beforehand would show its entities.
std::string MessagePage(const std::string& title, const std::string& text) {
  return Frame(title, "<h1>" + HtmlEscape(title) + "</h1><p>" + HtmlEscape(text) + "</p>");
}

}  // namespace devservices
