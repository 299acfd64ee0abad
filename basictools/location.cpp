/*
 * Expands a folder token at the start of a location string. GetTokenReplacement maps each token to
 * its prefix. ReplaceKnownLocation finds the token, substitutes that prefix and turns a leading
 * "~" into the home folder.
 */
#include "basictools/location.h"

#include <cstdlib>

namespace Norvale {
namespace Location {

const std::string kProgramFiles86 = "<pf86>";
const std::string kProgramFiles64 = "<pf64>";
const std::string kData = "<data>";
const std::string kUser = "<user>";

bool GetTokenReplacement(const std::string& token, std::string& replacement)
{
    // Program folders have no separate prefix on this platform: the path after them is absolute.
    if (token == kProgramFiles86 || token == kProgramFiles64)
        replacement.clear();
    else if (token == kData)
        replacement = "/Library/";
    else if (token == kUser)
        replacement = "~/";
    else
        return false;
    return true;
}

std::string ReplaceKnownLocation(std::string location)
{
    if (location.empty() || location.front() != '<')
        return location;

    const std::string::size_type close = location.find('>');
    if (close == std::string::npos)
        return location;

    std::string replacement;
    // The token passed on includes both brackets: for "<data>/x", close is 5, the token is
    // "<data>" and the result is "/Library/x".
    if (!GetTokenReplacement(location.substr(0, close + 1), replacement))
        return location;

    if (!replacement.empty() && replacement.front() == '~')
    {
        // Without HOME the "~" stays as it is.
        if (const char* home = std::getenv("HOME"))
            replacement.replace(0, 1, home);
    }

    // A program-folder token has an empty replacement, so "<pf64>/opt" becomes "/opt".
    location.replace(0, close + 1, replacement);
    return location;
}

} // namespace Location
} // namespace Norvale
