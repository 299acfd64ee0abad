/*
 * Starts nginx as a child process with a generated configuration whose pid file, logs and temp
 * folders all live in a private temporary folder. The constructor calls TryStart up to eight
 * times; each attempt picks fresh ports, writes nginx.conf, launches nginx and waits until it
 * accepts connections or exits. After eight failures it throws and includes the error log. Url,
 * HttpsUrl and AccessLog read back the chosen ports and the logged requests.
 */
#include "tests/support/NginxServer.h"

#include "tests/support/Wait.h"

#include <boost/filesystem/operations.hpp>

#include <stdexcept>

#ifndef NORVALE_NGINX_EXECUTABLE
#define NORVALE_NGINX_EXECUTABLE "/usr/sbin/nginx"
#endif

namespace Norvale {
namespace Test {

NginxServer::NginxServer(const std::string& documentRoot) : NginxServer(documentRoot, Options{}) {}

// mDir is created before any attempt, so the config and log paths exist.
NginxServer::NginxServer(const std::string& documentRoot, const Options& options) : mDir("norvale-nginx")
{
    // A port found free may be taken by a parallel test before nginx binds it: retry.
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        if (TryStart(documentRoot, options))
            return;
    }
    // The error log is read into the exception so a failed start shows nginx's reason.
    throw std::runtime_error("nginx did not start; see " + (mDir.Path() / "error.log").string() + ":\n" +
                             ReadFile(mDir.Path() / "error.log"));
}

NginxServer::~NginxServer()
{
    mProcess.reset();
}

bool NginxServer::TryStart(const std::string& documentRoot, const Options& options)
{
    // Drops a previous attempt's process before picking new ports.
    mProcess.reset();
    const std::string dir = mDir.Path().string();
    mPort = FreePort();
    const bool tls = !options.tlsCertificate.empty();
    // Without TLS, HttpsPort() reports 0.
    mHttpsPort = tls ? FreePort() : 0;

    std::string config;
    // Running in the foreground as a single process keeps the tracked pid the server itself, so
    // ChildProcess can stop and reap it.
    config += "daemon off;\nmaster_process off;\nworker_processes 1;\n";
    config += "pid " + dir + "/nginx.pid;\n";
    config += "error_log " + dir + "/error.log info;\n";
    config += "events { worker_connections 64; }\n";
    config += "http {\n";
    config += "  log_format withrange '$request $status $body_bytes_sent \"$http_range\"';\n";
    config += "  access_log " + dir + "/access.log withrange;\n";
    // Points every temp path into the folder, so nginx writes nothing outside it.
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
        config += std::string("  ") + temp + "_temp_path " + dir + "/" + temp + ";\n";
    config += "  types { application/octet-stream bin dmg; application/json json; text/plain txt; }\n";
    config += "  default_type application/octet-stream;\n";
    config += "  sendfile on;\n";
    config += "  server {\n";
    config += "    listen 127.0.0.1:" + std::to_string(mPort) + ";\n";
    if (tls)
    {
        config += "    listen 127.0.0.1:" + std::to_string(mHttpsPort) + " ssl;\n";
        config += "    ssl_certificate " + options.tlsCertificate + ";\n";
        config += "    ssl_certificate_key " + options.tlsKey + ";\n";
    }
    config += "    server_name localhost;\n";
    config += "    root " + documentRoot + ";\n";
    config += "    location / { }\n";
    // serverExtra is inserted verbatim inside the server block.
    config += options.serverExtra + "\n";
    config += "  }\n}\n";
    WriteFile(mDir.Path() / "nginx.conf", config);

    mProcess.reset(new ChildProcess(
        {NORVALE_NGINX_EXECUTABLE, "-p", dir + "/", "-e", dir + "/error.log", "-c", dir + "/nginx.conf"},
        dir + "/stdout.log", dir + "/stderr.log"));
    // The wait ends early if nginx exits, for example when another process took the port, so a
    // failed attempt costs little.
    const bool up =
        WaitFor([&] { return !mProcess->Running() || (PortAccepts(mPort) && (!tls || PortAccepts(mHttpsPort))); },
                std::chrono::seconds(10));
    // Running is checked again because the wait's condition is also true when nginx has exited.
    if (up && mProcess->Running())
        return true;
    mProcess.reset();
    return false;
}

std::string NginxServer::Url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(mPort) + path;
}

std::string NginxServer::HttpsUrl(const std::string& path, const std::string& host) const
{
    return "https://" + host + ":" + std::to_string(mHttpsPort) + path;
}

std::string NginxServer::AccessLog() const
{
    return ReadFile(mDir.Path() / "access.log");
}

bool NginxServer::WaitForAccessLog(const std::string& text, int timeoutMs) const
{
    // Re-reads the whole log on each poll until text appears or the time runs out.
    return WaitFor([&] { return AccessLog().find(text) != std::string::npos; }, std::chrono::milliseconds(timeoutMs));
}

} // namespace Test
} // namespace Norvale
