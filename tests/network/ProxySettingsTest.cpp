// Which proxy a URL goes through, read from an environment as curl reads it.
#include "updatemanager/src/resources/ProxySettings.h"

#include <gtest/gtest.h>

#include <map>

using Norvale::UpdateManager::ProxyRoute;
using Norvale::UpdateManager::ProxySettings;

namespace {

ProxySettings From(const std::map<std::string, std::string>& environment)
{
    return ProxySettings([environment](const char* name) -> const char* {
        const auto found = environment.find(name);
        return found == environment.end() ? nullptr : found->second.c_str();
    });
}

struct VariableCase
{
    const char* what;
    std::map<std::string, std::string> environment;
    const char* scheme;
    const char* expected; // the variable used, "" for a direct connection
};

TEST(ProxySettings, EachSchemeReadsItsVariablesInCurlsOrder)
{
    const VariableCase cases[] = {
        {"nothing set", {}, "http", ""},
        {"http_proxy for http", {{"http_proxy", "p:1"}}, "http", "http_proxy"},
        {"HTTP_PROXY is never read", {{"HTTP_PROXY", "p:1"}}, "http", ""},
        {"http_proxy is not for https", {{"http_proxy", "p:1"}}, "https", ""},
        {"https_proxy for https", {{"https_proxy", "p:1"}}, "https", "https_proxy"},
        {"HTTPS_PROXY for https", {{"HTTPS_PROXY", "p:1"}}, "https", "HTTPS_PROXY"},
        {"lowercase first", {{"https_proxy", "p:1"}, {"HTTPS_PROXY", "q:1"}}, "https", "https_proxy"},
        {"all_proxy for http", {{"all_proxy", "p:1"}}, "http", "all_proxy"},
        {"ALL_PROXY for https", {{"ALL_PROXY", "p:1"}}, "https", "ALL_PROXY"},
        {"the scheme's own before all_proxy", {{"all_proxy", "p:1"}, {"http_proxy", "q:1"}}, "http", "http_proxy"},
        {"empty is unset", {{"http_proxy", ""}, {"all_proxy", "p:1"}}, "http", "all_proxy"},
        {"no_proxy sends it straight", {{"http_proxy", "p:1"}, {"no_proxy", "example.com"}}, "http", ""},
        {"NO_PROXY too", {{"http_proxy", "p:1"}, {"NO_PROXY", "example.com"}}, "http", ""},
        {"no_proxy before NO_PROXY",
         {{"http_proxy", "p:1"}, {"no_proxy", "other.org"}, {"NO_PROXY", "*"}},
         "http",
         "http_proxy"},
    };
    for (const auto& c : cases)
    {
        const ProxyRoute route = From(c.environment).For(c.scheme, "www.example.com", 80);
        EXPECT_EQ(route.direct ? "" : route.variable, c.expected) << c.what;
    }
}

struct SettingCase
{
    const char* setting;
    const char* host;
    int port;
    const char* user;
    const char* password;
    const char* error; // start of the refusal, "" when usable
};

TEST(ProxySettings, SettingsAreReadAsCurlReadsThem)
{
    const SettingCase cases[] = {
        {"proxy.example:3128", "proxy.example", 3128, "", "", ""},
        {"http://proxy.example:3128/", "proxy.example", 3128, "", "", ""},
        {"HTTP://proxy.example", "proxy.example", 1080, "", "", ""},
        {"http://bob:s%40cret@10.0.0.1:8080", "10.0.0.1", 8080, "bob", "s@cret", ""},
        {"http://bob@[::1]:3128", "::1", 3128, "bob", "", ""},
        {"[fd00::2]", "fd00::2", 1080, "", "", ""},
        {"socks5://proxy.example:1080", "", 0, "", "", "unsupported proxy scheme \"socks5\""},
        {"https://proxy.example:443", "", 0, "", "", "unsupported proxy scheme \"https\""},
        {"http://proxy.example:99999", "proxy.example", 0, "", "", "unreadable proxy port"},
        {"http://:3128", "", 0, "", "", "no proxy host"},
    };
    for (const auto& c : cases)
    {
        const ProxyRoute route = ProxySettings::Parse(c.setting, "http_proxy");
        SCOPED_TRACE(c.setting);
        EXPECT_FALSE(route.direct);
        EXPECT_EQ(route.error.substr(0, std::string(c.error).size()), c.error) << route.error;
        if (*c.error != '\0')
            continue;
        EXPECT_EQ(route.host, c.host);
        EXPECT_EQ(route.port, c.port);
        EXPECT_EQ(route.user, c.user);
        EXPECT_EQ(route.password, c.password);
    }
}

struct NoProxyCase
{
    const char* list;
    const char* host;
    int port;
    bool direct;
};

TEST(ProxySettings, NoProxyTakesNamesSuffixesAddressesRangesStarsAndPorts)
{
    const NoProxyCase cases[] = {
        {"*", "anything.example", 80, true},
        {"example.com", "example.com", 80, true},
        {"example.com", "www.example.com", 80, true},
        {"example.com", "badexample.com", 80, false},
        {".example.com", "example.com", 80, true},
        {".example.com", "a.b.example.com", 443, true},
        {"*.example.com", "www.example.com", 80, true},
        {"*.example.com", "example.com", 80, false},
        {"EXAMPLE.com", "www.Example.COM", 80, true},
        {"other.org, example.com", "example.com", 80, true},
        {"other.org example.com", "example.com", 80, true},
        {"other.org", "example.com", 80, false},
        {"127.0.0.1", "127.0.0.1", 8080, true},
        {"127.0.0.1", "127.0.0.2", 8080, false},
        {"10.0.0.0/8", "10.20.30.40", 80, true},
        {"10.0.0.0/8", "11.0.0.1", 80, false},
        {"::1", "::1", 80, true},
        {"[::1]", "::1", 80, true},
        {"0:0::1", "::1", 80, true},
        {"fd00::/8", "fd12::5", 80, true},
        {"example.com:8080", "example.com", 8080, true},
        {"example.com:8080", "example.com", 80, false},
        {"127.0.0.1:3000", "127.0.0.1", 3000, true},
        {"127.0.0.1:3000", "127.0.0.1", 3001, false},
        {"[::1]:3000", "::1", 3000, true},
        {"[::1]:3000", "::1", 80, false},
        {"", "example.com", 80, false},
        {"*.", "example.com", 80, false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(ProxySettings::Bypasses(c.list, c.host, static_cast<uint16_t>(c.port)), c.direct)
            << "no_proxy=\"" << c.list << "\" for " << c.host << ":" << c.port;
    }
}

} // namespace
