#pragma once

#include <string>
#include <vector>

namespace Norvale {
namespace stlutils {

// Appends the tokens of text separated by any of the delimiter characters.
// Runs of delimiters count as one; no empty tokens; tokens is not cleared first.
void tokenize(const std::string& text, std::vector<std::string>& tokens, const std::string& delimiters);

} // namespace stlutils
} // namespace Norvale
