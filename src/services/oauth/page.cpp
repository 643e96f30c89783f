/*
 * Builds the HTML page that the browser shows when a sign-in attempt ends. A fixed head, with its
 * title filled in, is followed by an icon, a heading, a message and the closing tags. The title
 * and messages are constants chosen by the outcome; the error text comes from the caller, so it
 * alone goes through escaping before it joins the page.
 */
#include <string>

#include "services/oauth/oauth.h"

namespace oauth {
namespace {

// Works byte by byte and still keeps multi-byte UTF-8 intact, because the bytes of such a sequence
// are all 0x80 or above and match no case here.
std::string EscapeHtml(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      // HTML text may not hold a NUL, so U+FFFD takes its place, written as its three UTF-8 bytes.
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Ends with the main element still open: RenderResultPage appends the content and closes main,
// body and html, so the two must be changed together.
constexpr std::string_view kHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{TITLE}} - Orlith</title>
<style>
  html, body { height: 100%; margin: 0; }
  body {
    display: flex; align-items: center; justify-content: center;
    font-family: "Inter", "Segoe UI", system-ui, -apple-system, sans-serif;
    color: #e8ecf4;
    background: linear-gradient(160deg, #0b1020 0%, #151d38 55%, #1f1533 100%);
  }
  .card {
    max-width: 28rem; margin: 1.5rem; padding: 2.25rem 2rem; text-align: center;
    background: rgba(18, 24, 44, 0.88); border: 1px solid rgba(255, 255, 255, 0.08);
    border-radius: 14px; box-shadow: 0 18px 48px rgba(0, 0, 0, 0.45);
    animation: rise 0.45s ease-out both;
  }
  .icon { width: 56px; height: 56px; margin: 0 auto 1rem; }
  h1 { font-size: 1.4rem; margin: 0 0 0.75rem; }
  p { line-height: 1.5; margin: 0; color: #b9c2d6; }
  .detail {
    margin-top: 1.25rem; padding: 0.75rem 1rem; text-align: left; font-family: ui-monospace, monospace;
    font-size: 0.85rem; white-space: pre-wrap; word-break: break-word;
    background: rgba(220, 60, 80, 0.12); border: 1px solid rgba(220, 60, 80, 0.35); border-radius: 8px; color: #f3c4cb;
  }
  @keyframes rise { from { opacity: 0; transform: translateY(14px); } to { opacity: 1; transform: none; } }
  @media (prefers-reduced-motion: reduce) { .card { animation: none; } }
</style>
</head>
<body>
<main class="card">
)";

constexpr std::string_view kCheck =
    R"(<svg class="icon" viewBox="0 0 56 56" aria-hidden="true"><circle cx="28" cy="28" r="26" fill="#1f8f5f"/><path d="M16 29l8 8 16-18" fill="none" stroke="#fff" stroke-width="4" stroke-linecap="round" stroke-linejoin="round"/></svg>)";
constexpr std::string_view kCross =
    R"(<svg class="icon" viewBox="0 0 56 56" aria-hidden="true"><circle cx="28" cy="28" r="26" fill="#b23345"/><path d="M19 19l18 18M37 19L19 37" fill="none" stroke="#fff" stroke-width="4" stroke-linecap="round"/></svg>)";

}  // namespace

// On success `error` is ignored; on failure an empty one only leaves out the detail box.
std::string RenderResultPage(bool success, std::string_view error) {
  std::string title = success ? "Authentication Successful" : "Authentication Failed";
  std::string page(kHead);
  // 9 is the length of the placeholder. The placeholder must stay in kHead, since replace throws
  // std::out_of_range when find returns npos.
  page.replace(page.find("{{TITLE}}"), 9, title);
  page += success ? kCheck : kCross;
  page += "\n<h1>" + title + "</h1>\n";
  if (success) {
    page += "<p>You have been logged in successfully. You can now return to the Orlith Launcher.</p>\n";
  } else {
    page += "<p>Something went wrong during authentication. Please close this window and try again.</p>\n";
    if (!error.empty()) page += "<div class=\"detail\">" + EscapeHtml(error) + "</div>\n";
  }
  page += "</main>\n</body>\n</html>\n";
  return page;
}

}  // namespace oauth
