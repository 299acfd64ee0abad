#pragma once

#include <string>

namespace Norvale {
namespace Location {

// Tokens that a location may start with, standing for well-known folders.
extern const std::string kProgramFiles86; // "<pf86>": removed
extern const std::string kProgramFiles64; // "<pf64>": removed
extern const std::string kData;           // "<data>": "/Library/"
extern const std::string kUser;           // "<user>": "~/", with "~" as the value of "HOME" when set

// The replacement for a token (exact, case-sensitive match), or false when the token is not known.
bool GetTokenReplacement(const std::string& token, std::string& replacement);

// Expands the known token at the very start of `location`. A location without a leading token,
// with an unknown one, or without a closing ">" is returned unchanged; nothing after the token
// is touched.
std::string ReplaceKnownLocation(std::string location);

} // namespace Location
} // namespace Norvale
