// The HTML pages of the sign-in flow: the accounts sign-in form, consent, and errors.
#pragma once

#include <string>
#include <vector>

#include "store.h"

namespace devservices {

std::string SignInPage(const std::string& challenge, const std::vector<Account>& accounts, const std::string& error,
                       const std::string& accountsFile);
std::string ConsentPage(const std::string& challenge, const Account& account, const std::vector<std::string>& scopes);
std::string MessagePage(const std::string& title, const std::string& text);

}  // namespace devservices
