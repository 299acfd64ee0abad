#pragma once

#include <string>

namespace Norvale {

class SharedObject
{
public:
    // Reads "CFBundleVersion" of the bundle at `bundlePath` and writes it as three or four
    // decimal numbers joined by "." (leading zeros dropped, parts after the fourth ignored).
    // False when the bundle has no such value, the value is 30 bytes or longer, has fewer
    // than three parts, or a part is not a number. If only the fourth part is bad, `version`
    // already holds the first three numbers. Never throws.
    static bool GetBundleVersionMac(const std::string& bundlePath, std::string& version);
};

} // namespace Norvale
