/*
 * Runs the updater binary as a child process on rejected and accepted command lines, and checks
 * its exit status, signal and output. SetUp gives each test a fresh temporary home, and TearDown
 * removes it. Run passes that home to the child as its minimal environment. Accepted lines point
 * the updater at a loopback port with no listener, so the run stops at the server step with no
 * outside network involved.
 */
#include "tests/foundation/ProcessRunner.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace fs = boost::filesystem;

namespace {

// Compared whole against standard output, so any change to the usage text must be mirrored here.
const std::string kUsage =
    "Usage: updater --product-sku SKU [-- RELAUNCH_ARG [RELAUNCH_ARG ...]]\n"
    "Example: updater --product-sku myproduct -- \"/Application/Norvale/My Product.app\" myarg1 myarg2\n";

// A loopback port nobody listens on: bound to port 0, then released.
std::string ClosedLoopbackServer()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, and getsockname reads the chosen number back into
    // address.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    // Any failure yields an empty string, which the server test asserts against before using it.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::string();
    // Closing the bound socket frees the port without ever listening, so a connection to it is
    // refused.
    close(fd);
    return "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

class UpdaterCommandLine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each % becomes a random hex digit, keeping concurrent runs from sharing a home.
        mHome = fs::temp_directory_path() / fs::unique_path("updater-cli-%%%%-%%%%");
        fs::create_directories(mHome);
    }
    void TearDown() override { fs::remove_all(mHome); }

    FoundationTest::RunResult Run(const std::vector<std::string>& arguments)
    {
        // canonical turns UPDATER_PATH into an absolute path and throws if no file exists there.
        return FoundationTest::RunProgram(fs::canonical(UPDATER_PATH).string(), arguments,
                                          FoundationTest::MinimalEnvironment(mHome.string()));
    }

    fs::path mHome;
};

struct Case
{
    const char* name;
    std::vector<std::string> arguments;
};

// Usage errors end before anything else starts: exactly the two usage lines, status 1.
TEST_F(UpdaterCommandLine, UsageErrors)
{
    // A trailing --product-sku with no value spoils the line even after a valid one, and words
    // after -- are never read as options.
    const std::vector<Case> cases = {
        {"no arguments", {}},
        {"sku as last argument", {"--product-sku"}},
        {"empty sku", {"--product-sku", ""}},
        {"server only", {"--server", "127.0.0.1:1"}},
        {"equals form", {"--product-sku=abc"}},
        {"wrong case", {"--PRODUCT-SKU", "abc"}},
        {"sku after separator", {"--", "--product-sku", "abc"}},
        {"pending sku after a valid one", {"--product-sku", "abc", "--product-sku"}},
        {"later empty sku", {"--product-sku", "abc", "--product-sku", ""}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto r = Run(c.arguments);
        ASSERT_TRUE(r.started);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.err, "updater: no product SKU given (--product-sku SKU)\n");
    }
}

// An accepted command line goes on to ask the server; with nobody answering, the start
// is refused with status 1, without the usage text, and one line on standard error
// names the address that did not answer.
TEST_F(UpdaterCommandLine, AcceptedLinesGoOnToAskTheServer)
{
    const std::string server = ClosedLoopbackServer();
    ASSERT_FALSE(server.empty());
    // The word after --product-sku is taken as the SKU even when it looks like an option name.
    const std::vector<Case> cases = {
        {"valid sku", {"--server", server, "--product-sku", "abc"}},
        {"option name as sku", {"--server", server, "--product-sku", "--server"}},
        {"unknown arguments ignored", {"-psn_0_1", "--server", server, "--product-sku", "abc", "--verbose"}},
        {"relaunch line, no relaunch", {"--server", server, "--product-sku", "abc", "--", "/bin/true", "x"}},
        {"utf-8 sku", {"--server", server, "--product-sku", "caf\xc3\xa9"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto r = Run(c.arguments);
        ASSERT_TRUE(r.started);
        ASSERT_FALSE(r.timedOut);
        EXPECT_EQ(r.signal, 0);
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_EQ(r.out.find("Usage:"), std::string::npos) << r.out;
        const std::string said = "updater: server unreachable at " + server + "/api/resources/soft/";
        EXPECT_EQ(r.err.compare(0, said.size(), said), 0) << r.err;
        // The only newline must be the last character, so standard error holds exactly one line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
}

} // namespace
