#include "tests/network/Peers.h"

#include "tests/support/Wait.h"

#include <boost/filesystem/operations.hpp>

#include <stdexcept>

namespace Norvale {
namespace Test {

namespace {

// Starts argv on a port found free, again on another one when the port was
// taken meanwhile; true once it accepts connections.
bool StartOn(std::unique_ptr<ChildProcess>& process, const std::vector<std::string>& argv, const TempDir& dir, int port)
{
    process.reset(new ChildProcess(argv, dir / "stdout.log", dir / "stderr.log"));
    const bool up = WaitFor([&] { return !process->Running() || PortAccepts(port); }, std::chrono::seconds(15));
    if (up && process->Running())
        return true;
    process.reset();
    return false;
}

} // namespace

StaticServer::StaticServer(Kind kind, const std::string& documentRoot) : mDir("norvale-static")
{
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        if (TryStart(kind, documentRoot))
            return;
    }
    throw std::runtime_error(Name(kind) + " did not start:\n" + ReadFile(mDir.Path() / "stderr.log"));
}

StaticServer::~StaticServer() = default;

std::string StaticServer::Name(Kind kind)
{
    switch (kind)
    {
    case Kind::kLighttpd:
        return "lighttpd";
    case Kind::kCaddy:
        return "caddy";
    case Kind::kPythonHttp:
        return "python_http_server";
    }
    return "?";
}

bool StaticServer::TryStart(Kind kind, const std::string& documentRoot)
{
    mPort = FreePort();
    const std::string port = std::to_string(mPort);
    std::vector<std::string> argv;
    switch (kind)
    {
    case Kind::kLighttpd:
        WriteFile(mDir.Path() / "lighttpd.conf",
                  "server.document-root = \"" + documentRoot + "\"\nserver.port = " + port +
                      "\nserver.bind = \"127.0.0.1\"\nserver.errorlog = \"" + mDir / "error.log" + "\"\n");
        argv = {"/usr/sbin/lighttpd", "-D", "-f", mDir / "lighttpd.conf"};
        break;
    case Kind::kCaddy:
        // Caddy keeps its state under the home and data folders: ours.
        argv = {"/usr/bin/env",
                "HOME=" + mDir.Path().string(),
                "XDG_DATA_HOME=" + mDir / "data",
                "XDG_CONFIG_HOME=" + mDir / "config",
                "/usr/bin/caddy",
                "file-server",
                "--root",
                documentRoot,
                "--listen",
                "127.0.0.1:" + port};
        break;
    case Kind::kPythonHttp:
        argv = {NORVALE_PYTHON3, "-m", "http.server", port, "--bind", "127.0.0.1", "--directory", documentRoot};
        break;
    }
    return StartOn(mProcess, argv, mDir, mPort);
}

std::string StaticServer::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(mPort) + path;
}

TinyProxy::TinyProxy(const std::string& user, const std::string& password) : mDir("norvale-tinyproxy")
{
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        if (TryStart(user, password))
            return;
    }
    throw std::runtime_error("tinyproxy did not start:\n" + Log());
}

TinyProxy::~TinyProxy() = default;

bool TinyProxy::TryStart(const std::string& user, const std::string& password)
{
    mPort = FreePort();
    std::string config = "Port " + std::to_string(mPort) +
                         "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 20\nLogLevel Info\n"
                         "LogFile \"" +
                         mDir / "tinyproxy.log" + "\"\n";
    if (!user.empty())
        config += "BasicAuth " + user + " " + password + "\n";
    WriteFile(mDir.Path() / "tinyproxy.conf", config);
    return StartOn(mProcess, {"/usr/bin/tinyproxy", "-d", "-c", mDir / "tinyproxy.conf"}, mDir, mPort);
}

std::string TinyProxy::Url() const
{
    return "http://127.0.0.1:" + std::to_string(mPort);
}

std::string TinyProxy::Log() const
{
    const boost::filesystem::path log = mDir.Path() / "tinyproxy.log";
    return boost::filesystem::exists(log) ? ReadFile(log) : std::string();
}

bool TinyProxy::WaitForLog(const std::string& text) const
{
    return WaitFor([&] { return Log().find(text) != std::string::npos; }, std::chrono::seconds(10));
}

} // namespace Test
} // namespace Norvale
