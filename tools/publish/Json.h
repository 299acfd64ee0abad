#pragma once

#include <cstdio>
#include <string>

namespace Norvale::Publish {
// A JSON string literal of UTF-8 text: quotes, backslashes and control
// characters escaped, everything else as it is.
inline std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text)
    {
        switch (c)
        {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
            {
                char escaped[8];
                // NOLINTNEXTLINE(cert-err33-c): 6 characters always fit
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            }
            else
                out += c;
        }
    }
    return out + "\"";
}
} // namespace Norvale::Publish
