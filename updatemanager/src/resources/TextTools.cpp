/*
 * Two small text helpers: a prefix test that ignores case and a reader that gives a POCO
 * exception's display text instead of its bare name.
 */
#include "updatemanager/src/resources/TextTools.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <cctype>

namespace Norvale {
namespace UpdateManager {

bool StartsWithNoCase(const std::string& text, const std::string& prefix)
{
    // Checked first so that std::equal never reads past the end of text.
    if (text.size() < prefix.size())
        return false;
    return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
        // Cast to unsigned char first, because tolower takes only that range or EOF.
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

std::string ExceptionText(const std::exception& e)
{
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&e))
        return poco->displayText();
    return e.what();
}

} // namespace UpdateManager
} // namespace Norvale
