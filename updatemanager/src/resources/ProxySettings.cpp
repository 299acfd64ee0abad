/*
 * Decides from proxy environment variables whether a connection goes direct or through an HTTP
 * proxy, and which one. For first checks no_proxy (or NO_PROXY) with Bypasses, which splits the
 * list into entries and matches each against the host by name suffix, exact address or address
 * range, with an optional port. Otherwise it takes the first set variable for the scheme, then
 * all_proxy. Parse reads that URL into host, port and percent-decoded credentials, and reports
 * problems in route.error. The variable lookup is a replaceable function; the default one reads
 * the process environment.
 */
#include "updatemanager/src/resources/ProxySettings.h"

#include <Poco/URI.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace Norvale {
namespace UpdateManager {

namespace {

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool AllDigits(const std::string& text)
{
    // At most five digits, so std::stoi on the text cannot overflow an int.
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// An IP address in binary, with its family; false for anything else.
struct Address
{
    int family = 0;
    // Sixteen bytes hold an IPv6 address; an IPv4 address fills only the first four.
    std::array<unsigned char, 16> bytes{};
};

bool ParseAddress(const std::string& text, Address& address)
{
    // inet_pton writes 4 bytes for AF_INET and 16 for AF_INET6 into the same buffer.
    if (inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1)
    {
        address.family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1)
    {
        address.family = AF_INET6;
        return true;
    }
    return false;
}

bool SamePrefix(const Address& a, const Address& b, int bits)
{
    if (a.family != b.family)
        return false;
    // Whole bytes are compared first, then the top bits of the next byte: 20 bits means 2 bytes,
    // then mask 0xF0 on the third. A multiple of 8, such as 32 or 128, returns before reading past
    // the prefix.
    const int full = bits / 8;
    if (std::memcmp(a.bytes.data(), b.bytes.data(), static_cast<std::size_t>(full)) != 0)
        return false;
    const int rest = bits % 8;
    if (rest == 0)
        return true;
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a.bytes[full] & mask) == (b.bytes[full] & mask);
}

// One no_proxy entry split into its host part and its port (0: any port).
bool SplitEntry(const std::string& entry, std::string& host, uint16_t& port)
{
    port = 0;
    // The entry must be non-empty; Bypasses passes only entries with at least one character.
    // Example: "[::1]:8080" gives host "::1" and port 8080.
    if (entry.front() == '[')
    {
        const std::size_t close = entry.find(']');
        if (close == std::string::npos)
            return false;
        host = entry.substr(1, close - 1);
        const std::string rest = entry.substr(close + 1);
        if (rest.empty())
            return true;
        // Anything after ']' other than ":digits" makes the entry unusable.
        if (rest[0] != ':' || !AllDigits(rest.substr(1)))
            return false;
        port = static_cast<uint16_t>(std::stoi(rest.substr(1)));
        return true;
    }
    // "proxy.local:3128" splits into host and port, while "fe80::1" and "fe80::/10" keep their
    // colons in the host.
    const std::size_t colon = entry.rfind(':');
    // More than one colon without brackets is an IPv6 address (or range) alone.
    if (colon != std::string::npos && entry.find(':') == colon && AllDigits(entry.substr(colon + 1)))
    {
        host = entry.substr(0, colon);
        port = static_cast<uint16_t>(std::stoi(entry.substr(colon + 1)));
        return true;
    }
    host = entry;
    return true;
}

bool HostMatches(const std::string& pattern, const std::string& host)
{
    // "*" alone matches every host.
    if (pattern == "*")
        return true;
    const std::size_t slash = pattern.find('/');
    if (slash != std::string::npos)
    {
        Address range;
        Address target;
        const std::string bits = pattern.substr(slash + 1);
        if (!AllDigits(bits) || !ParseAddress(pattern.substr(0, slash), range) || !ParseAddress(host, target))
            return false;
        const int width = std::stoi(bits);
        // A width beyond the family's size fails instead of comparing past the address.
        return width <= (range.family == AF_INET ? 32 : 128) && SamePrefix(range, target, width);
    }
    Address a;
    Address b;
    // A literal address matches only the same address over its full width; the pattern does not
    // fall through to name matching, so a host name never matches it.
    if (ParseAddress(pattern, a))
        return ParseAddress(host, b) && SamePrefix(a, b, a.family == AF_INET ? 32 : 128);

    // "example.com" and ".example.com" match example.com and any subdomain of it; "*.example.com"
    // matches only subdomains.
    std::string suffix = pattern;
    bool subdomainsOnly = false;
    if (suffix.compare(0, 2, "*.") == 0)
    {
        suffix.erase(0, 2);
        subdomainsOnly = true;
    }
    else if (suffix.front() == '.')
    {
        suffix.erase(0, 1);
    }
    if (suffix.empty())
        return false;
    std::string name = host;
    // A single trailing dot of a fully qualified host is ignored.
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    if (!subdomainsOnly && name == suffix)
        return true;
    return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
           name[name.size() - suffix.size() - 1] == '.';
}

} // namespace

std::string ProxyRoute::HostPort() const
{
    // A host with a colon is taken as IPv6 and bracketed, giving "[::1]:8080".
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return shown + ":" + std::to_string(port);
}

ProxySettings::ProxySettings() : mLookup([](const char* name) -> const char* { return std::getenv(name); }) {}

ProxySettings::ProxySettings(Lookup lookup) : mLookup(std::move(lookup)) {}

const char* ProxySettings::Get(const char* name) const
{
    const char* value = mLookup(name);
    // An empty variable counts as unset, so For goes on to the next name.
    return value != nullptr && *value != '\0' ? value : nullptr;
}

bool ProxySettings::Bypasses(const std::string& noProxy, const std::string& host, uint16_t port)
{
    // Host and pattern are both lowercased, so matching ignores case.
    const std::string name = Lower(host);
    std::string entry;
    const auto matches = [&](const std::string& item) {
        std::string pattern;
        uint16_t only = 0;
        if (!SplitEntry(item, pattern, only) || pattern.empty())
            return false;
        // An entry port of 0 means any port; otherwise it must equal the connection's port.
        return (only == 0 || only == port) && HostMatches(Lower(pattern), name);
    };
    // Commas, spaces and tabs all separate entries. The extra pass at i == size stands in a ','
    // that flushes the last entry, and repeated separators leave empty entries that are skipped.
    for (std::size_t i = 0; i <= noProxy.size(); ++i)
    {
        const char c = i < noProxy.size() ? noProxy[i] : ',';
        if (c == ',' || c == ' ' || c == '\t')
        {
            if (!entry.empty() && matches(entry))
                return true;
            entry.clear();
        }
        else
        {
            entry += c;
        }
    }
    return false;
}

ProxyRoute ProxySettings::Parse(const std::string& setting, const std::string& variable)
{
    ProxyRoute route;
    route.direct = false;
    route.variable = variable;
    route.url = setting;
    std::string rest = setting;
    // Without "://" the whole setting is read as host and port, as in "proxy:3128"; any scheme
    // other than http, such as https or socks5, is refused.
    const std::size_t scheme = rest.find("://");
    if (scheme != std::string::npos)
    {
        const std::string name = Lower(rest.substr(0, scheme));
        if (name != "http")
        {
            route.error = "unsupported proxy scheme \"" + name + "\" in " + variable;
            return route;
        }
        rest.erase(0, scheme + 3);
    }
    // Path, query and fragment are dropped.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // The last '@' ends the credentials, so a raw '@' in a password stays in the password; user
    // and password are then percent-decoded.
    const std::size_t at = rest.rfind('@');
    if (at != std::string::npos)
    {
        const std::string userInfo = rest.substr(0, at);
        rest.erase(0, at + 1);
        const std::size_t colon = userInfo.find(':');
        Poco::URI::decode(userInfo.substr(0, colon), route.user);
        if (colon != std::string::npos)
            Poco::URI::decode(userInfo.substr(colon + 1), route.password);
    }
    std::string port;
    // A bracketed IPv6 host may be followed only by ":port"; "[::1]x" is refused.
    if (!rest.empty() && rest.front() == '[')
    {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos)
        {
            route.error = "unreadable proxy address in " + variable;
            return route;
        }
        route.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size())
        {
            if (rest[close + 1] != ':')
            {
                route.error = "unreadable proxy address in " + variable;
                return route;
            }
            port = rest.substr(close + 2);
        }
    }
    else
    {
        // Without brackets the first colon starts the port.
        const std::size_t colon = rest.find(':');
        route.host = rest.substr(0, colon);
        if (colon != std::string::npos)
            port = rest.substr(colon + 1);
    }
    if (route.host.empty())
    {
        route.error = "no proxy host in " + variable;
        return route;
    }
    // No port gives kDefaultPort, while "0", values above 65535 and non-digits set an error.
    if (port.empty())
    {
        route.port = kDefaultPort;
    }
    else if (AllDigits(port) && std::stoi(port) > 0 && std::stoi(port) < 65536)
    {
        route.port = static_cast<uint16_t>(std::stoi(port));
    }
    else
    {
        route.error = "unreadable proxy port in " + variable;
    }
    return route;
}

ProxyRoute ProxySettings::For(const std::string& scheme, const std::string& host, uint16_t port) const
{
    const char* noProxy = Get("no_proxy");
    if (noProxy == nullptr)
        noProxy = Get("NO_PROXY");
    // A bypassed host gets a default-constructed route before any proxy variable is read.
    if (noProxy != nullptr && Bypasses(noProxy, host, port))
        return ProxyRoute();

    std::vector<const char*> names;
    // Plain http consults only the lower-case http_proxy, while https tries both cases; for either
    // scheme the all_proxy variables follow as the fallback.
    if (Lower(scheme) == "https")
        names = {"https_proxy", "HTTPS_PROXY"};
    else
        names = {"http_proxy"};
    names.push_back("all_proxy");
    names.push_back("ALL_PROXY");
    for (const char* name : names)
    {
        // The first set variable wins even if Parse reports an error for it; later names are not
        // tried.
        if (const char* value = Get(name))
            return Parse(value, name);
    }
    return ProxyRoute();
}

} // namespace UpdateManager
} // namespace Norvale
