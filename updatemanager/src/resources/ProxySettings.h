#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace Norvale {
namespace UpdateManager {

// Which proxy, if any, a request goes through: read from the environment as
// curl reads it. http URLs use http_proxy (never HTTP_PROXY: in a CGI program
// a request's "Proxy:" header arrives as that variable); https URLs use
// https_proxy or HTTPS_PROXY; both fall back to all_proxy or ALL_PROXY. The
// lowercase name wins when both are set. no_proxy (or NO_PROXY) lists hosts
// that are reached directly.
struct ProxyRoute
{
    bool direct = true;
    std::string host; // without brackets for an IPv6 address
    uint16_t port = 0;
    std::string user;     // decoded
    std::string password; // decoded
    std::string variable; // the environment variable it came from
    std::string url;      // the setting as written, for log lines (mask it)
    // Set when the variable names no usable proxy: the request must fail
    // rather than go straight to the server behind the user's back.
    std::string error;

    bool HasCredentials() const { return !user.empty() || !password.empty(); }
    // "HOST:PORT", an IPv6 address in brackets.
    std::string HostPort() const;
};

class ProxySettings
{
public:
    using Lookup = std::function<const char*(const char*)>;

    // Reads the process's environment.
    ProxySettings();
    // Reads through lookup (for tests); a null answer is an unset variable.
    explicit ProxySettings(Lookup lookup);

    // The route for a URL's scheme ("http" or "https"), host (IPv6 without
    // brackets) and port.
    ProxyRoute For(const std::string& scheme, const std::string& host, uint16_t port) const;

    // Whether a no_proxy list sends host:port straight to the server. Entries
    // are separated by commas or blanks: "*" (every host), a host name that
    // also covers its subdomains (a leading "." or "*." is the same suffix),
    // an IP address, an address range in CIDR form, each optionally followed
    // by ":PORT" (IPv6 in brackets then) to cover that port only.
    static bool Bypasses(const std::string& noProxy, const std::string& host, uint16_t port);

    // A proxy setting as curl takes it: "[http://][USER[:PASSWORD]@]HOST[:PORT][/]",
    // port 1080 when none is given. Other schemes are refused.
    static ProxyRoute Parse(const std::string& setting, const std::string& variable);

    static constexpr uint16_t kDefaultPort = 1080;

private:
    const char* Get(const char* name) const;

    Lookup mLookup;
};

} // namespace UpdateManager
} // namespace Norvale
