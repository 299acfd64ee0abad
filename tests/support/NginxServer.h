#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <memory>
#include <string>

namespace Norvale {
namespace Test {

// Debian's nginx as a child process on 127.0.0.1, serving documentRoot with a
// configuration of its own in a temporary folder (pid file, logs, temp paths),
// on a free port; stopped by the destructor. Works as root and as another user.
//
//   NginxServer nginx(docs.Path().string());
//   client.Setup(nginx.Url("/file.bin"));
//
// Options: serverExtra is added inside the server block (e.g. a location); with
// tlsCertificate and tlsKey (PEM files) it also listens with TLS on HttpsPort().
class NginxServer
{
public:
    struct Options
    {
        std::string serverExtra;
        std::string tlsCertificate;
        std::string tlsKey;
    };

    explicit NginxServer(const std::string& documentRoot);
    NginxServer(const std::string& documentRoot, const Options& options);
    ~NginxServer();

    int Port() const { return mPort; }
    int HttpsPort() const { return mHttpsPort; }
    // "http://127.0.0.1:<port>" followed by path.
    std::string Url(const std::string& path) const;
    // "https://<host>:<https port>" followed by path.
    std::string HttpsUrl(const std::string& path, const std::string& host = "127.0.0.1") const;
    // The access log so far: one line per request, "$request $status
    // $body_bytes_sent \"$http_range\"". nginx writes a line after the answer
    // has gone out, so a test that just read the answer waits for its line:
    std::string AccessLog() const;
    bool WaitForAccessLog(const std::string& text, int timeoutMs = 10000) const;
    const boost::filesystem::path& Folder() const { return mDir.Path(); }

private:
    bool TryStart(const std::string& documentRoot, const Options& options);

    TempDir mDir;
    int mPort = 0;
    int mHttpsPort = 0;
    std::unique_ptr<ChildProcess> mProcess;
};

} // namespace Test
} // namespace Norvale
