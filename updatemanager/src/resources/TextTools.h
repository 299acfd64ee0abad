#pragma once

#include <exception>
#include <string>

namespace Norvale {
namespace UpdateManager {

// Whether text begins with prefix, letters compared without regard to case.
bool StartsWithNoCase(const std::string& text, const std::string& prefix);

// What an exception says: POCO's what() is only the exception's name, its
// display text says what failed.
std::string ExceptionText(const std::exception& e);

} // namespace UpdateManager
} // namespace Norvale
