#pragma once

#include "tests/support/ChildProcess.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Norvale {
namespace Test {

// Our fault-injecting HTTP server (tools/faultserver/faultserver.py) as a child
// process on 127.0.0.1 and a free port, stopped by the destructor. Each path gets
// a rule, given as the JSON text the server documents in its header; the server
// records every request it receives.
//
//   FaultServer server;
//   server.Route(R"({"path": "/file.bin", "body_file": "/tmp/x/file.bin",
//                    "responses": [{"cut_after": 1000}, {}]})");   // cut the 1st answer only
//   server.Route(R"({"path": "/api/list", "body": "{\"total\": 0}", "length": "chunked"})");
//   ... client.Setup(server.Url("/file.bin")) ...
//   auto requests = server.RequestsFor("/file.bin");
//   EXPECT_EQ(requests[1].Header("Range"), "bytes=1000-");
//
// Other rule fields: status, headers, ranges (false: 200 to a ranged request),
// content_range_416 (text or null), length ("fixed" | "close" | "chunked"),
// content_length, stall_after, stall_header, throttle {bytes, interval_ms},
// auth {user, password}, close, raw, relay ("HOST:PORT": another server's own
// answer, passed on byte for byte; cut_after counts its body bytes) and
// refuse_after_cut (seconds without listening after a cut: a network drop).
class FaultServer
{
public:
    struct Request
    {
        int connection = 0; // numbers the TCP connection the request came on
        int index = 0;      // 1 for the first request to this path, then 2, ...
        std::string method;
        std::string target; // path and query as sent
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers;

        bool Has(const std::string& name) const;
        // The value of a header field (case-insensitive name); "" when absent.
        std::string Header(const std::string& name) const;
    };

    FaultServer();
    ~FaultServer();

    int Port() const { return mPort; }
    // "http://127.0.0.1:<port>" followed by path.
    std::string Url(const std::string& path) const;

    // Sets the rule of one path (a JSON object with "path"); throws on refusal.
    void Route(const std::string& ruleJson);
    // Forgets rules, recorded requests and counters.
    void Reset();
    std::vector<Request> Requests() const;
    std::vector<Request> RequestsFor(const std::string& path) const;

    // JSON string literal for text (quotes and escapes), to build rules.
    static std::string Quote(const std::string& text);

private:
    std::string Control(const std::string& method, const std::string& what, const std::string& body) const;

    std::unique_ptr<ChildProcess> mProcess;
    int mPort = 0;
};

} // namespace Test
} // namespace Norvale
