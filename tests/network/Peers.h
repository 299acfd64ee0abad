#pragma once

// Servers and a proxy that nobody here wrote, from Debian, as child processes
// on loopback with configurations of their own in a temp folder; each is
// stopped by its destructor.
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <memory>
#include <string>
#include <vector>

namespace Norvale {
namespace Test {

// A static file server for one folder, on 127.0.0.1 and a free port.
class StaticServer
{
public:
    enum class Kind
    {
        kLighttpd,
        kCaddy,
        kPythonHttp, // python3 -m http.server: HTTP/1.0, ignores Range
    };

    StaticServer(Kind kind, const std::string& documentRoot);
    ~StaticServer();

    int Port() const { return mPort; }
    std::string Url(const std::string& path) const;
    static std::string Name(Kind kind);

private:
    bool TryStart(Kind kind, const std::string& documentRoot);

    TempDir mDir;
    int mPort = 0;
    std::unique_ptr<ChildProcess> mProcess;
};

// tinyproxy, a forward proxy, on 127.0.0.1: plain requests in absolute form
// and CONNECT tunnels to any port, from 127.0.0.1 only; with a user and
// password it asks for them (basic authentication).
class TinyProxy
{
public:
    TinyProxy(const std::string& user = "", const std::string& password = "");
    ~TinyProxy();

    int Port() const { return mPort; }
    // "http://127.0.0.1:PORT".
    std::string Url() const;
    // The proxy's log: a "Request (file descriptor N): GET http://..." line per
    // request, "CONNECT host:port" for a tunnel.
    std::string Log() const;
    bool WaitForLog(const std::string& text) const;

private:
    bool TryStart(const std::string& user, const std::string& password);

    TempDir mDir;
    int mPort = 0;
    std::unique_ptr<ChildProcess> mProcess;
};

} // namespace Test
} // namespace Norvale
