// The user's language: the languages the interface supports and detection from the locale.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace lang {

// Code → display name.
const std::map<std::string, std::string>& SupportedLanguages();
bool IsSupported(std::string_view code);

// The first of LANG, LANGUAGE, LC_ALL, LC_MESSAGES that is set and not empty, normalised;
// "en" when there is none or its language is not supported.
std::string DetectSystemLanguage();

// "en_US.UTF-8" → "en", "pt-BR" → "pt": underscores become dashes, everything from the first
// dash after the first character is cut, the rest is lower-cased.
std::string normalizeLanguageCode(std::string_view code);

}  // namespace lang
