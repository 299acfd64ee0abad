// Version texts, checked against a second reading of each part written
// differently (character classes, zero stripping, std::stoul). Boost's
// lexical_cast to a 16-bit number cannot serve: on "6\xae11023" it overflows a
// signed int inside its own conversion.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/os/OsVersion.h"
#include "updatemanager/src/resources/ProductDescription.h"

using Norvale::UpdateManager::ProductDescription;

namespace {
uint64_t Reference(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t dot; (dot = text.find('.', start)) != std::string::npos; start = dot + 1)
        parts.push_back(text.substr(start, dot - start));
    parts.push_back(text.substr(start));
    if (parts.size() < 2)
        return 0;
    uint64_t result = 0;
    for (std::size_t i = 0; i < 4; ++i)
    {
        uint16_t value = 0;
        if (i < parts.size())
        {
            std::string digits = parts[i];
            const bool negative = !digits.empty() && digits[0] == '-';
            if (!digits.empty() && (digits[0] == '-' || digits[0] == '+'))
                digits.erase(0, 1);
            if (digits.empty() ||
                !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
                return 0;
            const std::size_t firstNonZero = digits.find_first_not_of('0');
            digits = firstNonZero == std::string::npos ? "0" : digits.substr(firstNonZero);
            if (digits.size() > 5)
                return 0;
            const unsigned long magnitude = std::stoul(digits);
            if (magnitude > 65535)
                return 0;
            value = static_cast<uint16_t>(negative ? (65536 - magnitude) % 65536 : magnitude);
        }
        result = (result << 16) | value;
    }
    return result;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const uint64_t value = ProductDescription::StringVersionToInt(text);
    if (value != Reference(text))
        abort();

    // The same text as the OS range: whatever it holds, the answer is a plain bool
    // and an OS version that cannot be read admits everything.
    ProductDescription description;
    const std::size_t half = text.find('|');
    description.platformMinVersion = text.substr(0, half);
    description.platformMaxVersion = half == std::string::npos ? std::string() : text.substr(half + 1);
    Norvale::Platform::OverrideOsVersion(Norvale::Platform::OsVersion{static_cast<int32_t>(value >> 48),
                                                                      static_cast<int32_t>((value >> 32) & 0xFFFF),
                                                                      static_cast<int32_t>((value >> 16) & 0xFFFF)});
    (void)description.IsOsSupported();
    Norvale::Platform::OverrideOsVersion(Norvale::Platform::OsVersion{0, 0, 0});
    if (!description.IsOsSupported())
        abort();
    return 0;
}
