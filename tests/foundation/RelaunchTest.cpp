/*
 * Checks how the updater reads its command line and how it relaunches a program. The table tests
 * cover three functions: ParseCommandLine, which yields the sku, the server and the quoted
 * arguments that follow "--"; QuoteRelaunchArgument; and RelaunchProgramPath. The RelaunchExec
 * fixture runs the driver program as a real child process through RunProgram, with options passed
 * in environment variables. After "--" the driver names a recorder program copied into a temporary
 * "My Product.app" directory, whose name contains a space. When the recorder runs, it writes its
 * own path and argv as NUL-separated strings to a record file and exits with a chosen status,
 * which the tests then read back.
 */
#include "updatemanager/src/updater/Relaunch.h"

#include "tests/foundation/ProcessRunner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <iterator>

using Norvale::Updater::CommandLineRequest;
using Norvale::Updater::ParseCommandLine;
using Norvale::Updater::QuoteRelaunchArgument;
using Norvale::Updater::RelaunchProgramPath;
namespace fs = boost::filesystem;

namespace {

// Expected outcome for one argument list; relaunch holds every argument after the separator in
// quoted form.
struct ParseCase
{
    const char* name;
    std::vector<std::string> arguments;
    bool valid;
    std::string sku;
    std::string server;
    std::vector<std::string> relaunch;
};

TEST(CommandLineParse, Table)
{
    // Rules the table pins down: an option takes the next argument as its value whatever it is,
    // even "--"; only a separator outside a value starts the relaunch line; a request is valid
    // only with a non-empty final sku and no --product-sku left waiting for its value, while a
    // dangling --server is tolerated.
    const std::vector<ParseCase> cases = {
        {"no arguments", {}, false, "", "", {}},
        {"sku", {"--product-sku", "abc"}, true, "abc", "", {}},
        {"sku as last argument", {"--product-sku"}, false, "", "", {}},
        {"pending sku after a valid one", {"--product-sku", "abc", "--product-sku"}, false, "abc", "", {}},
        {"empty sku", {"--product-sku", ""}, false, "", "", {}},
        {"later sku replaces earlier", {"--product-sku", "a", "--product-sku", "b"}, true, "b", "", {}},
        {"later empty sku replaces earlier", {"--product-sku", "a", "--product-sku", ""}, false, "", "", {}},
        {"value is the next argument whatever it is", {"--product-sku", "--server"}, true, "--server", "", {}},
        {"server", {"--server", "http://127.0.0.1:8080", "--product-sku", "x"}, true, "x", "http://127.0.0.1:8080", {}},
        {"pending server is not an error", {"--product-sku", "x", "--server"}, true, "x", "", {}},
        {"server alone", {"--server", "s"}, false, "", "s", {}},
        {"equals form is ignored", {"--product-sku=abc"}, false, "", "", {}},
        {"case-sensitive option names", {"--Product-Sku", "abc"}, false, "", "", {}},
        {"unknown arguments ignored", {"-v", "--product-sku", "abc", "extra"}, true, "abc", "", {}},
        {"options after separator are relaunch arguments",
         {"--", "--product-sku", "abc"},
         false,
         "",
         "",
         {"\"--product-sku\"", "\"abc\""}},
        {"separator as sku value", {"--product-sku", "--", "x"}, true, "--", "", {}},
        {"relaunch line quoted",
         {"--product-sku", "p", "--", "/Application/Norvale/My Product.app", "myarg1", "", "--", "\"q\""},
         true,
         "p",
         "",
         {"\"/Application/Norvale/My Product.app\"", "\"myarg1\"", "\"\"", "\"--\"", "\"q\""}},
        {"utf-8 passes through",
         {"--product-sku", "caf\xc3\xa9", "--", "\xe2\x82\xac"},
         true,
         "caf\xc3\xa9",
         "",
         {"\"\xe2\x82\xac\""}},
    };
    // SCOPED_TRACE puts the case name in every failure message from this iteration.
    for (const ParseCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const CommandLineRequest r = ParseCommandLine(c.arguments);
        EXPECT_EQ(r.valid, c.valid);
        EXPECT_EQ(r.sku, c.sku);
        EXPECT_EQ(r.server, c.server);
        EXPECT_EQ(r.relaunchCommandLine, c.relaunch);
    }
}

TEST(CommandLineParse, QuotingRule)
{
    // Each side gets a quote only if it lacks one: "a\"" gains only a leading quote, "\"a" only a
    // trailing one, and a lone quote both begins and ends with one, so it stays as is.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "\"\""},         {"a", "\"a\""},   {"my arg", "\"my arg\""},
        {"\"", "\""}, // begins and ends with a quote: unchanged
        {"\"a\"", "\"a\""},   {"\"a", "\"a\""}, {"a\"", "\"a\""},
        {"a\"b", "\"a\"b\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QuoteRelaunchArgument(c.first), c.second) << "argument [" << c.first << "]";
}

TEST(CommandLineParse, ProgramPathLosesOneQuoteEachSide)
{
    // At most one quote is removed from each end: "\"\"/x\"\"" becomes "\"/x\"", and a lone quote,
    // used as both ends, becomes empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\"/bin/prog\"", "/bin/prog"}, {"\"\"", ""}, {"\"", ""}, {"\"\"/x\"\"", "\"/x\""}, {"/bin/prog", "/bin/prog"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RelaunchProgramPath(c.first), c.second) << "element [" << c.first << "]";
}

// The relaunch for real: the driver execs the recorder, which writes down what it got.
class RelaunchExec : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A unique directory per test keeps the record file and recorder copy apart from other
        // runs.
        mDir = fs::temp_directory_path() / fs::unique_path("relaunch-%%%%-%%%%");
        fs::create_directories(mDir / "My Product.app");
        mRecorder = (mDir / "My Product.app" / "recorder").string();
        fs::copy_file(ARGV_RECORDER_PATH, mRecorder);
        // The copy must be executable, or the exec in the driver fails as in
        // FailedExecEndsWithStatusOne.
        chmod(mRecorder.c_str(), 0755);
        mRecord = (mDir / "record.bin").string();
    }
    void TearDown() override { fs::remove_all(mDir); }

    // Main's end of a run after an install, or, with `relaunch` false, after a run
    // that the window ended for `reason`.
    FoundationTest::RunResult Drive(const std::vector<std::string>& arguments, const std::string& status = "0",
                                    bool relaunch = true, const std::string& reason = "")
    {
        // HOME points at the test directory; the first two variables steer the recorder, the last
        // two tell the driver whether an install happened and why it ended.
        std::vector<std::string> env = FoundationTest::MinimalEnvironment(mDir.string());
        env.push_back("ARGV_RECORD_FILE=" + mRecord);
        env.push_back("ARGV_RECORD_STATUS=" + status);
        env.push_back(std::string("RELAUNCH_DRIVER_RELAUNCH=") + (relaunch ? "1" : "0"));
        env.push_back("RELAUNCH_DRIVER_REASON=" + reason);
        return FoundationTest::RunProgram(RELAUNCH_DRIVER_PATH, arguments, env);
    }

    // The log engine's own lines, all that a run without relaunch writes on standard output.
    static std::string LifecycleLines()
    {
        // The expected lines carry the driver's resolved absolute path, so the macro path is
        // canonicalized to match.
        const std::string path = fs::canonical(RELAUNCH_DRIVER_PATH).string();
        return "#### Log engine initialization.\nLOG - START THREAD " + path + "\nLOG - STOP THREAD asked " + path +
               "\nLOG FLUSH DONE " + path + "\n#### Log engine destruction.\n";
    }

    // Element 0 is the recorder's own executable path, then its argv.
    std::vector<std::string> Recorded() const
    {
        // A missing record file yields no parts, and text after the last NUL is not returned as a
        // part.
        std::ifstream in(mRecord, std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<std::string> parts;
        std::string::size_type start = 0;
        for (std::string::size_type i = 0; i < all.size(); ++i)
        {
            if (all[i] == '\0')
            {
                parts.push_back(all.substr(start, i - start));
                start = i + 1;
            }
        }
        return parts;
    }

    fs::path mDir;
    std::string mRecorder;
    std::string mRecord;
};

TEST_F(RelaunchExec, ArgumentsArriveQuotedAndPathUnquoted)
{
    const auto r =
        Drive({"--product-sku", "p", "--", mRecorder, "myarg1", "with space", "", "\"pre\"", "--server"}, "7");
    ASSERT_TRUE(r.started);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 7) << "the relaunched program's status is the process status";
    EXPECT_EQ(r.err, "") << "a relaunch says nothing";
    // The exec uses the unquoted path, but argv[0] keeps the quoted form, like every other
    // relaunch argument.
    const std::vector<std::string> expected = {
        mRecorder, "\"" + mRecorder + "\"", "\"myarg1\"", "\"with space\"", "\"\"", "\"pre\"", "\"--server\"",
    };
    EXPECT_EQ(Recorded(), expected);
}

TEST_F(RelaunchExec, AlreadyQuotedProgramRunsOnce)
{
    // A path already in quotes is not quoted again, and only its one pair is removed for the exec.
    const auto r = Drive({"--product-sku", "p", "--", "\"" + mRecorder + "\""});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exitStatus, 0);
    const std::vector<std::string> expected = {mRecorder, "\"" + mRecorder + "\""};
    EXPECT_EQ(Recorded(), expected);
}

TEST_F(RelaunchExec, FailedExecEndsWithStatusOne)
{
    // Three ways the exec can fail: a file without execute permission, a path that does not exist,
    // and an empty program name.
    const std::string plainFile = (mDir / "not-a-program").string();
    std::ofstream(plainFile) << "#!/bin/sh\nexit 0\n";
    chmod(plainFile.c_str(), 0644);
    const std::vector<std::string> programs = {plainFile, (mDir / "missing").string(), ""};
    for (const std::string& program : programs)
    {
        SCOPED_TRACE(program);
        const auto r = Drive({"--product-sku", "p", "--", program, "arg"});
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.exitStatus, 1);
        EXPECT_FALSE(fs::exists(mRecord));
        EXPECT_EQ(r.out, "");
        const std::string prefix = "updater: could not relaunch " + program + ": ";
        // Only the start of the message is fixed; the text after the colon is the reason the exec
        // failed.
        EXPECT_EQ(r.err.compare(0, prefix.size(), prefix), 0) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
}

// Without a relaunch, main says why on standard error, and standard output holds
// the log engine's lifecycle lines only.
TEST_F(RelaunchExec, WithoutARelaunchOneLineSaysWhyAndTheLogEngineIsShutDown)
{
    struct Case
    {
        const char* name;
        bool relaunch;
        std::string reason;
        std::vector<std::string> relaunchLine;
        std::string said;
    };
    // A reason is printed after "updater: ", an empty reason gets a default text, and an install
    // with nothing after the separator names why nothing ran.
    const std::vector<Case> cases = {
        {"failed install, then Quit",
         false,
         "install refused or failed: /x/image.dmg",
         {mRecorder, "a"},
         "updater: install refused or failed: /x/image.dmg\n"},
        {"ended without a reason", false, "", {mRecorder}, "updater: ended before the update was installed\n"},
        {"installed, nothing after the separator",
         true,
         "",
         {},
         "updater: the update is installed; nothing to relaunch (no command line after \"--\")\n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The separator is always present; only what follows it varies by case.
        std::vector<std::string> arguments{"--product-sku", "p", "--"};
        arguments.insert(arguments.end(), c.relaunchLine.begin(), c.relaunchLine.end());
        const auto r = Drive(arguments, "0", c.relaunch, c.reason);
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_FALSE(fs::exists(mRecord)) << "nothing was relaunched";
        EXPECT_EQ(r.err, c.said);
        // Output must match the lifecycle lines exactly, so any extra line on standard output
        // fails the case.
        EXPECT_EQ(r.out, LifecycleLines());
    }
}

} // namespace
