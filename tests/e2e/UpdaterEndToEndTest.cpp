// The whole program: the real updater binary against a local resources
// service with fault injection (our fault server on 127.0.0.1), a real disk
// image holding a real package, the Linux helper tool, and the relaunch of
// the sample product. Every run gets its own sandbox; the test binary runs on
// a private X server, so windows can be watched and grabbed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <set>
#include <sstream>

#include "platform/ipc/linux/UnixService.h"
#include "tests/e2e/E2eSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FaultServer.h"
#include "tests/support/ScopedEnv.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

#ifndef SAMPLE_PRODUCT_PATH
#error "SAMPLE_PRODUCT_PATH must name the new sample product"
#endif
#ifndef HELPER_PATH
#error "HELPER_PATH must name the helper tool"
#endif
#ifndef MAKE_SAMPLE_DMG
#error "MAKE_SAMPLE_DMG must name the disk image builder"
#endif

namespace Norvale::E2E {
namespace {

using Test::FaultServer;
namespace Support = Norvale::Test;

// The SKU names the product in the catalogue path, in the answer's product_sku field and in the
// updater's --product-sku argument, so a run only succeeds when all three agree.
const std::string kSku = "E2E-SAMPLE";
// The catalogue path the updater asks for this SKU; the tests route it on the fault server and
// count the requests made to it.
const std::string kResourcePath = "/api/resources/soft/" + kSku + "/mac/latest";
const std::string kImageName = "SampleProduct_2_0_0.dmg";
// The answer's permalink points at this path, and the updater saves the image in Downloads under
// kImageName, which is the path DownloadedImage builds.
const std::string kImagePath = "/downloads/" + kImageName;
// The title of the updater's window: WindowShown, WaitFor and Showing all match windows by this
// exact name.
const std::string kTitle = "Auto Update";

// Used as a test's first statement: GTEST_SKIP returns from the test body, so nothing after it
// runs unless the process is root. The tests that end before an install leave it out and run as
// any user.
#define REQUIRE_ROOT()                                                                                                 \
    if (::geteuid() != 0)                                                                                              \
    GTEST_SKIP() << "the install runs through the privileged helper, which only root can "                             \
                    "start without an administrator's password"

// A disk image and what the resources service says about it.
struct Image
{
    std::string file;
    // The whole image read into memory; its size is the "size" in the answer and the base for
    // every cut and stall offset below.
    std::string bytes;
    // Hex MD5 of bytes, the checksum Publish puts in the answer unless a test passes another one.
    std::string md5;
};

// The published images, built once for all tests.
class Images
{
public:
    // The static is built on the first call, and every later test in the process shares the same
    // two images. If a build throws, the exception leaves that first call.
    static const Images& Get()
    {
        static Images images;
        return images;
    }

    Image good;    // a package holding the sample product 2.0.0
    Image damaged; // a package the package installer refuses

private:
    // mDir is built before the body runs, so the images, the payload trees and the build logs all
    // live in one temp folder for the life of the process.
    Images() : mDir("norvale-e2e-images")
    {
        // The payload tree mirrors the install root's layout, so the package puts the program at
        // the same relative path that Sandbox::ProductProgram names.
        const fs::path payload = mDir.Path() / "payload";
        const fs::path program = payload / "opt/norvale/SampleProduct/SampleProduct";
        fs::create_directories(program.parent_path());
        fs::copy_file(SAMPLE_PRODUCT_PATH, program);
        // Enough bytes for a download that can be cut several times.
        Support::WriteFile(program.parent_path() / "Resources.bin", Support::PatternBytes(96 * 1024, 7));
        {
            // Published as the publisher does: the package signed beside it in the image.
            const Support::ScopedEnv signing("NORVALE_SIGNING_KEY", PublisherKeys::Get().privateKey);
            // These variables are set only for this block, so the builder sees them and the later
            // damaged-image build does not.
            const Support::ScopedEnv sku("SAMPLE_SKU", kSku);
            const Support::ScopedEnv version("SAMPLE_VERSION", std::string("2.0.0"));
            good = Build("good.dmg",
                         {MAKE_SAMPLE_DMG, (mDir.Path() / "good.dmg").string(), "SampleProduct.pkg", payload.string()});
        }

        // The damaged image holds a text file under the package's name. Download and checksum
        // still pass, since Publish uses the image's own md5, but the install step refuses it.
        const fs::path broken = mDir.Path() / "broken";
        fs::create_directories(broken);
        Support::WriteFile(broken / "SampleProduct.pkg", "this is not a package\n");
        // mksquashfs builds the image from the folder. -noappend writes a new image rather than
        // appending to an existing one, and -all-root makes root the owner of every file inside.
        damaged = Build("damaged.dmg", {"mksquashfs", broken.string(), (mDir.Path() / "damaged.dmg").string(),
                                        "-noappend", "-no-progress", "-quiet", "-all-root"});
    }

    // argv is taken by value so its first element can be rewritten. Run returns -1 when the
    // builder did not exit normally, so a crash throws just like a nonzero status, with the
    // builder's log in the message.
    Image Build(const std::string& name, std::vector<std::string> argv)
    {
        // For example "mksquashfs" becomes "/usr/bin/mksquashfs", while a path such as
        // MAKE_SAMPLE_DMG's is run as given.
        if (argv[0].find('/') == std::string::npos)
            argv[0] = "/usr/bin/" + argv[0];
        const int status = Run(argv, mDir.Path() / (name + ".log"));
        if (status != 0)
            throw std::runtime_error("building " + name +
                                     " failed: " + Support::ReadFile(mDir.Path() / (name + ".log")));
        Image image;
        image.file = (mDir.Path() / name).string();
        // The md5 is computed from the bytes read back from disk, so the answer describes exactly
        // the file the server sends.
        image.bytes = Support::ReadFile(image.file);
        image.md5 = Support::Md5Hex(image.bytes);
        return image;
    }

    Support::TempDir mDir;
};

// The resources service's answer for the sample product.
std::string Answer(const FaultServer& server, const Image& image, const std::string& checksum,
                   const std::string& extra = "")
{
    std::ostringstream json;
    // Quote escapes the string values, and size is written as a bare number. extra is spliced in
    // before the closing brace, so it must start with a comma, as the callers' R"(, ...)" strings
    // do.
    json << R"({"total": 1, "resources": [{"product_sku": )" << FaultServer::Quote(kSku)
         << R"(, "name": "Sample Product", "version": "2.0.0", "permalink": )"
         << FaultServer::Quote(server.Url(kImagePath))
         << R"(, "resources_site_link": "http://127.0.0.1/sample", "size": )" << image.bytes.size()
         << R"(, "checksum": )" << FaultServer::Quote(checksum) << extra << "}]}";
    return json.str();
}

// Each test gets its own server, sandbox and window watch. Members are built in declaration order,
// server first, and destroyed in reverse, so the watch stops before the sandbox and the server go.
class UpdaterEndToEnd : public testing::Test
{
protected:
    // Routes two paths: the catalogue path answers with Answer's JSON, and the image path serves
    // the file. imageRule is appended inside the image route's object, so it too must begin with a
    // comma. An empty checksum stands for the image's real md5.
    void Publish(const Image& image, const std::string& imageRule = "", const std::string& extra = "",
                 const std::string& checksum = "")
    {
        mServer.Route(R"({"path": )" + FaultServer::Quote(kResourcePath) + R"(, "body": )" +
                      FaultServer::Quote(Answer(mServer, image, checksum.empty() ? image.md5 : checksum, extra)) + "}");
        mServer.Route(R"({"path": )" + FaultServer::Quote(kImagePath) + R"(, "body_file": )" +
                      FaultServer::Quote(image.file) + imageRule + "}");
    }

    std::vector<std::string> Arguments(const std::vector<std::string>& relaunch) const
    {
        // Example: Arguments({program, "plain"}) gives --product-sku E2E-SAMPLE --server <base
        // URL> -- program plain. Everything after "--" is the command the updater relaunches.
        std::vector<std::string> args{"--product-sku", kSku, "--server", mServer.Url(""), "--"};
        args.insert(args.end(), relaunch.begin(), relaunch.end());
        return args;
    }

    // Every request the server logged for the image path, in arrival order, resumptions included.
    std::vector<FaultServer::Request> ImageRequests() const { return mServer.RequestsFor(kImagePath); }

    bool WindowShown() const
    {
        // Scans every window mapped since the watch started, so a window that had already closed
        // when the run ended still counts.
        for (const auto& w : mWatch.Mapped())
        {
            if (w.name == kTitle)
                return true;
        }
        return false;
    }

    void ExpectNoRelaunch(const RunResult& run) const
    {
        // ProductVersion is "" when the relaunched product never printed, so this check and the
        // empty argument list both show that no relaunch took place.
        EXPECT_EQ(run.ProductVersion(), "") << run.out;
        EXPECT_TRUE(run.ProductArguments().empty());
    }

    // A run that ends without a relaunch says why in one line on standard error.
    static void ExpectReason(const RunResult& run, const std::string& reason)
    {
        // An exact match of the reason plus one newline, so any other text on standard error fails
        // the check.
        EXPECT_EQ(run.err, "updater: " + reason + "\n") << run.out;
    }

    // The same when only the start of the line is known (it ends with what the system said).
    static void ExpectReasonStartingWith(const RunResult& run, const std::string& start)
    {
        const std::string said = "updater: " + start;
        // compare returns 0 when err starts with the expected text. find gives the first newline,
        // so a second line, or none at all, makes it differ from the last index.
        EXPECT_EQ(run.err.compare(0, said.size(), said), 0) << run.err;
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    }

    fs::path DownloadedImage() const { return mSandbox.Downloads() / kImageName; }

    FaultServer mServer;
    Sandbox mSandbox;
    MapWatch mWatch;
};

TEST_F(UpdaterEndToEnd, UpdatesThenRelaunchesTheProductInPlaceWithItsArguments)
{
    REQUIRE_ROOT();
    const Image& image = Images::Get().good;
    Publish(image);
    // The old product is put in place first, so reading the program afterwards shows whether the
    // package replaced it.
    mSandbox.InstallOldProduct();
    const std::string program = mSandbox.ProductProgram().string();

    // The argument with a space and the empty argument check that each argument reaches the
    // relaunched program unchanged and separate.
    const RunResult run = RunUpdater(mSandbox, Arguments({program, "plain", "two words", ""}));

    ASSERT_TRUE(run.finished) << run.out;
    EXPECT_EQ(run.ExitCode(), 0) << run.out;
    EXPECT_EQ(run.ProductVersion(), "2.0.0") << run.out;
    // execv: the product took over the updater's process.
    EXPECT_EQ(run.ProductPid(), static_cast<long>(run.pid));
    EXPECT_EQ(run.err, "") << "a relaunch says nothing";
    // ProductArguments yields each argument in the double quotes the product printed it with, so
    // "" appears as a pair of quotes and "two words" stays one element.
    const std::vector<std::string> expected{"\"" + program + "\"", "\"plain\"", "\"two words\"", "\"\""};
    EXPECT_EQ(run.ProductArguments(), expected);

    EXPECT_EQ(Support::ReadFile(mSandbox.ProductProgram()), Support::ReadFile(SAMPLE_PRODUCT_PATH))
        << "the package's program is installed";
    EXPECT_TRUE(mSandbox.DownloadedFiles().empty()) << "the image and its .confirm file are removed";
    EXPECT_TRUE(mSandbox.Mounts().empty()) << "the image is detached";
    EXPECT_TRUE(WindowShown());

    const auto requests = ImageRequests();
    // A single request with no Range header: the image was fetched from the start, not resumed.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].Has("Range")) << "a forced download starts from the first byte";
}

TEST_F(UpdaterEndToEnd, ResumesADownloadCutThreeTimesWithTheRightRangeAndInstalls)
{
    REQUIRE_ROOT();
    const Image& image = Images::Get().good;
    // cut must equal the cut_after values in the rule below. The assertion keeps the image longer
    // than four cuts, so the last, uncut answer still has bytes to send.
    const std::size_t cut = 8000;
    ASSERT_GT(image.bytes.size(), 4 * cut);
    // The server answers the image's requests with these responses in turn: three answers cut
    // after 8000 bytes, then a whole one.
    Publish(image, R"(, "responses": [{"cut_after": 8000}, {"cut_after": 8000}, {"cut_after": 8000}, {}])");
    const std::string program = mSandbox.ProductProgram().string();

    const RunResult run = RunUpdater(mSandbox, Arguments({program, "after-cuts"}));

    ASSERT_TRUE(run.finished) << run.out;
    EXPECT_EQ(run.ExitCode(), 0) << run.out;
    EXPECT_EQ(run.ProductVersion(), "2.0.0") << run.out;
    const std::vector<std::string> expected{"\"" + program + "\"", "\"after-cuts\""};
    EXPECT_EQ(run.ProductArguments(), expected);

    const auto requests = ImageRequests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_FALSE(requests[0].Has("Range"));
    // Each cut adds 8000 bytes, so request i resumes at i*8000: bytes=8000-, then bytes=16000-,
    // then bytes=24000-.
    for (std::size_t i = 1; i < 4; ++i)
        EXPECT_EQ(requests[i].Header("Range"), "bytes=" + std::to_string(i * cut) + "-") << "request " << i + 1;
    EXPECT_TRUE(mSandbox.DownloadedFiles().empty());
}

// No root check: this run ends before any install.
TEST_F(UpdaterEndToEnd, GivesUpAfterSixPausesInARowWithoutRelaunch)
{
    const Image& image = Images::Get().good;
    // Six cuts of 4000 bytes must stop short of the end of the image, or one of the resumptions
    // could complete it.
    ASSERT_GT(image.bytes.size(), 7 * 4000u);
    // Every answer is cut: the first and all the resumed ones.
    Publish(image, R"(, "responses": [{"cut_after": 4000}])");
    mSandbox.InstallOldProduct();

    const RunResult run = RunUpdater(mSandbox, Arguments({mSandbox.ProductProgram().string(), "x"}));

    ASSERT_TRUE(run.finished) << run.out;
    // Giving up on the download still ends with status 0, unlike the cases without a usable
    // product, which end with 1.
    EXPECT_EQ(run.ExitCode(), 0) << run.out;
    ExpectNoRelaunch(run);
    EXPECT_TRUE(WindowShown());
    // The reason names the URL and then what the system said in parentheses. That text varies, so
    // only the start of the line is compared.
    ExpectReasonStartingWith(run, "download failed after 6 attempts: " + mServer.Url(kImagePath) + " (");
    const auto requests = ImageRequests();
    // Request i resumes at i*4000, so the sixth and last one asks for bytes=20000-.
    ASSERT_EQ(requests.size(), 6u) << "the first download and five resumptions";
    for (std::size_t i = 1; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].Header("Range"), "bytes=" + std::to_string(i * 4000) + "-");
}

// Also the default standard output of a real run: with no log category enabled,
// the log engine's own lines and nothing else.
TEST_F(UpdaterEndToEnd, ADownloadWithAWrongChecksumIsNeitherInstalledNorRelaunched)
{
    const Image& image = Images::Get().good;
    // The answer carries the md5 of another string, so the downloaded bytes never match it. The
    // size is still right, which is why the reason names the checksum.
    Publish(image, "", "", Support::Md5Hex("something else"));
    mSandbox.InstallOldProduct();
    // nullopt unsets UPDATER_LOG until the test ends, so no log category is enabled and standard
    // output holds only LifecycleLines.
    const Support::ScopedEnv noLog("UPDATER_LOG", std::nullopt);

    const RunResult run = RunUpdater(mSandbox, Arguments({mSandbox.ProductProgram().string()}));

    ASSERT_TRUE(run.finished) << run.out;
    EXPECT_EQ(run.ExitCode(), 0) << run.out;
    EXPECT_EQ(run.out, LifecycleLines());
    ExpectReason(run, "checksum or size mismatch: " + DownloadedImage().string() + " (checksum mismatch)");
    ExpectNoRelaunch(run);
    EXPECT_TRUE(WindowShown());
    // The old program is still in place, because the mismatch stops the run before any install.
    EXPECT_EQ(Support::ReadFile(mSandbox.ProductProgram()), Support::ReadFile(SAMPLE_PRODUCT_OLD_PATH))
        << "nothing was installed";
    EXPECT_EQ(ImageRequests().size(), 1u);
}

TEST_F(UpdaterEndToEnd, EndsWithStatusOneAndNoWindowWithoutAUsableProduct)
{
    const Image& image = Images::Get().good;
    // Each case prepares the server and then runs once. Every case is checked the same way: status
    // 1, a one-line reason, no window, and no image request.
    struct Case
    {
        const char* name;
        std::function<void()> setUp;
        bool unreachable;
        std::string reason; // the start of the line on standard error
    };
    // A port from FreePort serves as the unreachable server. Only the first case points the
    // updater at it, and the other cases use mServer.
    const int closedPort = Support::FreePort();
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(closedPort);
    const std::string asked = mServer.Url(kResourcePath);
    const std::vector<Case> cases = {
        {"server unreachable", [] {}, true, "server unreachable at " + unreachable + kResourcePath},
        {"unsupported OS", [&] { Publish(image, "", R"(, "platform_min_version": "10.16")"); }, false,
         "OS not supported: " + kSku + " 2.0.0 runs on OS 10.16 or later, this is 10.15.7\n"},
        {"OS newer than supported", [&] { Publish(image, "", R"(, "platform_max_version": "10.14")"); }, false,
         "OS not supported: " + kSku + " 2.0.0 runs on OS up to 10.14, this is 10.15.7\n"},
        {"product missing (404)", [&] { mServer.Reset(); }, false, "no such product: " + kSku},
        {"product missing (empty list)",
         [&] {
             // The answer's JSON is escaped by hand inside the rule: an empty release list.
             mServer.Route(R"({"path": )" + FaultServer::Quote(kResourcePath) +
                           R"(, "body": "{\"total\": 0, \"resources\": []}"})");
         },
         false, "no such product: " + kSku + " (the service lists no release)\n"},
        {"another product's answer",
         [&] {
             std::string answer = Answer(mServer, image, image.md5);
             // Replaces the first occurrence of the SKU, which is the product_sku value in
             // Answer's text, so only that field names the other product.
             answer.replace(answer.find(kSku), kSku.size(), "OTHER-SKU");
             mServer.Route(R"({"path": )" + FaultServer::Quote(kResourcePath) + R"(, "body": )" +
                           FaultServer::Quote(answer) + "}");
         },
         false, "invalid answer from " + asked + " (it describes product \"OTHER-SKU\")\n"},
        {"invalid answer",
         [&] {
             // A truncated body that does not parse as the answer.
             mServer.Route(R"({"path": )" + FaultServer::Quote(kResourcePath) +
                           R"(, "body": "{\"total\": 1, \"resou"})");
         },
         false, "invalid answer from " + asked},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Reset clears the previous case's routes and request log, so the counts below belong to
        // this case alone. The 404 case relies on this: its own Reset leaves nothing routed.
        mServer.Reset();
        c.setUp();
        // Mapped counts windows since the fixture started, so the count taken before this run is
        // what the later check compares against.
        const std::size_t mappedBefore = mWatch.Mapped().size();
        std::vector<std::string> args{"--product-sku",
                                      kSku,
                                      "--server",
                                      c.unreachable ? unreachable : mServer.Url(""),
                                      "--",
                                      mSandbox.ProductProgram().string()};

        const RunResult run = RunUpdater(mSandbox, args);

        ASSERT_TRUE(run.finished) << run.out;
        EXPECT_EQ(run.ExitCode(), 1) << run.out;
        // Some expected reasons end with "\n", and for those this checks the whole line.
        ExpectReasonStartingWith(run, c.reason);
        ExpectNoRelaunch(run);
        EXPECT_EQ(mWatch.Mapped().size(), mappedBefore) << "no window was shown";
        EXPECT_TRUE(ImageRequests().empty()) << "nothing was downloaded";
        EXPECT_TRUE(mSandbox.DownloadedFiles().empty());
        // With the unreachable server nothing reaches mServer, so the single-request count applies
        // only to the other cases.
        if (!c.unreachable)
        {
            EXPECT_EQ(mServer.RequestsFor(kResourcePath).size(), 1u);
        }
    }
}

// Every path under root, relative to it.
std::set<std::string> PathsUnder(const fs::path& root)
{
    std::set<std::string> paths;
    // The iterator visits everything below root but not root itself, and each path is made
    // relative so two snapshots can be compared.
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it)
        paths.insert(fs::relative(it->path(), root).string());
    return paths;
}

// Regression: without a display the window's Init crashed (a null primary
// display) after the catalogue request, leaving an empty file in the download
// folder. Now nothing is asked and nothing written: one line says why, status 1.
// Nor is anything written in the user's home: with a display named but out of
// reach, the framework used to ask the desktop's settings for a scale and so
// leave a settings cache behind.
TEST_F(UpdaterEndToEnd, WithoutADisplayItSaysSoAndEndsBeforeAnyRequest)
{
    Publish(Images::Get().good);
    // Each case pairs a DISPLAY value with the start of the expected reason. nullopt unsets the
    // variable and "" sets it empty, and both give the same reason.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "no display: DISPLAY is not set; "},
        {std::string(""), "no display: DISPLAY is not set; "},
        // A display number no X server here serves.
        {std::string(":4093"), "no display: cannot open display :4093; "},
    };
    for (const auto& [display, reason] : cases)
    {
        // value_or gives the unset case a label in failure traces.
        SCOPED_TRACE(display.value_or("unset"));
        const std::size_t mappedBefore = mWatch.Mapped().size();
        const fs::path home = mSandbox.Root() / "home";
        // A snapshot of the home taken before the run, compared after it to show the run wrote
        // nothing there.
        const std::set<std::string> homeBefore = PathsUnder(home);
        RunResult run;
        {
            // DISPLAY is changed only inside this block, so it is put back before the checks and
            // before the next case.
            const Support::ScopedEnv noDisplay("DISPLAY", display);
            run = RunUpdater(mSandbox, Arguments({mSandbox.ProductProgram().string()}));
        }
        EXPECT_EQ(PathsUnder(home), homeBefore) << "nothing is written in the user's home";
        ASSERT_TRUE(run.finished) << run.out;
        EXPECT_EQ(run.ExitCode(), 1) << run.out << run.err;
        ExpectReasonStartingWith(run, reason);
        EXPECT_EQ(run.out, "") << "not even the log engine started";
        // Requests covers every path, so this also shows the catalogue was never asked.
        EXPECT_TRUE(mServer.Requests().empty()) << "no request was sent";
        EXPECT_TRUE(mSandbox.DownloadedFiles().empty()) << "no file was written";
        EXPECT_EQ(mWatch.Mapped().size(), mappedBefore);
        ExpectNoRelaunch(run);
    }
}

TEST_F(UpdaterEndToEnd, ShowsTheMessageAndTheDownloadProgressInItsWindow)
{
    const Image& image = Images::Get().good;
    // About half the image, then nothing: the window must sit at that
    // fraction. The client moves the body in whole 8192-byte pieces, so the
    // stall comes at a piece's end.
    const std::size_t piece = 8192;
    // Rounds half the size down to whole pieces. For example, a 300000-byte image gives 150000,
    // which is 18 pieces, so half is 147456.
    const std::size_t half = image.bytes.size() / 2 / piece * piece;
    ASSERT_GT(half, 0u);
    // The first answer stalls after half bytes for 60 seconds, long enough for the grabs. The
    // second answer, with no rule, is whole.
    Publish(image, R"(, "responses": [{"stall_after": )" + std::to_string(half) + R"(, "stall_seconds": 60}, {}])");

    // This text stays unless the callback reaches WaitForState, so a window that never appears
    // fails the check at the end.
    std::string shown = "window never mapped";
    // The callback runs while the updater does. It ends the run itself with SIGTERM once the state
    // has been checked, which is why finished is not asserted.
    const RunResult run = RunUpdater(mSandbox, Arguments({mSandbox.ProductProgram().string()}), [&](pid_t pid) {
        const auto window = mWatch.WaitFor(kTitle, std::chrono::seconds(30));
        if (!window)
            return;
        ParkPointer();
        // The fraction the bar should show, bytes sent over total. In the example above that is
        // 147456/300000, about 0.49.
        const double fraction = static_cast<double>(half) / static_cast<double>(image.bytes.size());
        shown = WaitForState(mWatch, kTitle, mSandbox.Root(), {"Downloading latest version...", fraction, false});
        ::kill(pid, SIGTERM);
    });

    EXPECT_EQ(shown, "") << run.out;
    ExpectNoRelaunch(run);
}

TEST_F(UpdaterEndToEnd, AFailedInstallKeepsTheWindowWithTwoButtonsAndQuitEndsWithoutRelaunch)
{
    Publish(Images::Get().damaged);
    mSandbox.InstallOldProduct();

    std::string shown = "window never mapped";
    // Set inside the callback and checked only after the run has ended.
    bool stayed = false;
    bool clicked = false;
    const RunResult run = RunUpdater(mSandbox, Arguments({mSandbox.ProductProgram().string()}), [&](pid_t pid) {
        const auto window = mWatch.WaitFor(kTitle, std::chrono::seconds(30));
        if (!window)
            return;
        ParkPointer();
        // The manual state shows the two buttons instead of the bar, so its progress value is
        // ignored.
        const WindowState failed{"Install failed.", 0.0, true};
        shown = WaitForState(mWatch, kTitle, mSandbox.Root(), failed);
        if (!shown.empty())
            return;
        // Still there and unchanged over several more grabs (each spans
        // ticks of its 50 ms timer).
        stayed = true;
        // The loop stops at the first grab that fails or differs, or as soon as the process is
        // gone. kill with signal 0 only tests that the pid still exists.
        for (int i = 0; i < 5 && stayed; ++i)
        {
            const auto now = mWatch.Showing(kTitle);
            // With no window shown, the grab is nullopt, which leaves stayed false.
            const auto grab = now ? GrabWindow(now->id, mSandbox.Root()) : std::nullopt;
            stayed = grab && CompareWithState(*grab, failed).empty() && ::kill(pid, 0) == 0;
        }
        const auto now = mWatch.Showing(kTitle);
        // The point is relative to the window. The test expects Quit to end the run with status 0
        // and no relaunch.
        clicked = now && ClickInWindow(now->id, 225, 63); // "Quit"
    });

    EXPECT_EQ(shown, "") << run.out;
    EXPECT_TRUE(stayed);
    EXPECT_TRUE(clicked);
    ASSERT_TRUE(run.finished) << run.out;
    EXPECT_EQ(run.ExitCode(), 0) << run.out;
    ExpectReason(run, "install refused or failed: " + DownloadedImage().string());
    ExpectNoRelaunch(run);
    // The refused package left the old program in place.
    EXPECT_EQ(Support::ReadFile(mSandbox.ProductProgram()), Support::ReadFile(SAMPLE_PRODUCT_OLD_PATH));
    EXPECT_TRUE(mSandbox.Mounts().empty());
}

TEST_F(UpdaterEndToEnd, LaunchInstallerAfterAFailedInstallOpensThePackageThenRelaunches)
{
    Publish(Images::Get().damaged);
    mSandbox.InstallOldProduct();
    const std::string program = mSandbox.ProductProgram().string();

    std::string shown = "window never mapped";
    const RunResult run = RunUpdater(mSandbox, Arguments({program, "manual"}), [&](pid_t) {
        const auto window = mWatch.WaitFor(kTitle, std::chrono::seconds(30));
        if (!window)
            return;
        ParkPointer();
        shown = WaitForState(mWatch, kTitle, mSandbox.Root(), {"Install failed.", 0.0, true});
        const auto now = mWatch.Showing(kTitle);
        // Clicks only when the failed state was seen and the window is still shown. Otherwise the
        // run ends on its bound and the checks below fail.
        if (shown.empty() && now)
            ClickInWindow(now->id, 75, 63); // "Launch Installer"
    });

    EXPECT_EQ(shown, "") << run.out;
    ASSERT_TRUE(run.finished) << run.out;
    EXPECT_EQ(run.ExitCode(), 0) << run.out;
    // The opener was handed the package from the mounted image; once it
    // returned, the install counts as done and the product is relaunched.
    const std::string opened = fs::exists(mSandbox.OpenerLog()) ? Support::ReadFile(mSandbox.OpenerLog()) : "";
    EXPECT_NE(opened.find("SampleProduct.pkg"), std::string::npos) << opened;
    // The relaunched program is still the old one: the opener only recorded the package, yet its
    // return counts as an install done.
    EXPECT_EQ(run.ProductVersion(), "1.0.0") << run.out;
    EXPECT_EQ(run.err, "") << "a relaunch says nothing";
    const std::vector<std::string> expected{"\"" + program + "\"", "\"manual\""};
    EXPECT_EQ(run.ProductArguments(), expected);
    EXPECT_TRUE(mSandbox.DownloadedFiles().empty());
}

// The helper as an installed system runs it: started by root, serving whoever asks.
class RootHelper
{
public:
    // The helper is started on the sandbox's service folder and helper configuration, the way the
    // installed system starts it.
    explicit RootHelper(const Sandbox& sandbox)
        : mProcess({HELPER_PATH, "--service-dir", sandbox.ServiceDir().string(), "--config",
                    sandbox.HelperConfig().string()},
                   "", sandbox.HelperLog().string(), true)
    {
        std::string line;
        // mReady is true only if the helper's first line is exactly "ready". A timeout or any
        // other first line leaves it false, and the tests then assert on it and show the helper's
        // log.
        mReady = mProcess.ReadLine(line, 20000) && line == "ready";
    }
    bool Ready() const { return mReady; }
    pid_t Pid() const { return mProcess.Pid(); }

private:
    Support::ChildProcess mProcess;
    bool mReady = false;
};

// /dev/fuse opened to every user for the test's duration, as on a desktop, and put back after.
class FuseForEveryone
{
public:
    FuseForEveryone()
    {
        // info is zero-initialised. When stat fails, mMode therefore becomes 0, but it is never
        // used because mSaved is false.
        struct stat info
        {};
        mSaved = ::stat("/dev/fuse", &info) == 0;
        // Keeps only the permission bits, setuid, setgid and sticky included, which is the form
        // chmod takes back.
        mMode = info.st_mode & 07777;
        // chmod is tried only when stat worked. Mode 0666 lets every user read and write the
        // device.
        mOpened = mSaved && ::chmod("/dev/fuse", 0666) == 0;
    }
    ~FuseForEveryone()
    {
        // The mode is put back only if stat had read it, so the default 0600 never reaches chmod.
        if (mSaved)
            ::chmod("/dev/fuse", mMode);
    }
    bool Opened() const { return mOpened; }

private:
    bool mSaved = false;
    bool mOpened = false;
    mode_t mMode = 0600;
};

// Makes the sandbox's home and mount base those of `uid`, as a desktop user's are.
void GiveToUser(const Sandbox& sandbox, uid_t uid)
{
    ::chmod(sandbox.Root().c_str(), 0755);
    // Where every user finds the helper's socket (the socket itself admits everyone).
    ::chmod(sandbox.ServiceDir().c_str(), 0755);
    // Each folder is created if missing, and its whole tree and then the folder itself are given
    // to uid, with the gid equal to the uid. lchown changes links themselves rather than their
    // targets.
    for (const fs::path& own : {sandbox.Root() / "home", sandbox.Root() / "Volumes"})
    {
        fs::create_directories(own);
        for (fs::recursive_directory_iterator it(own), end; it != end; ++it)
            ::lchown(it->path().c_str(), uid, uid);
        ::lchown(own.c_str(), uid, uid);
    }
    // The product's relaunch writes nowhere; its output goes through the updater's.
}

// The parameter chooses how the user's run reaches the image: true opens /dev/fuse to every user,
// and false asks for extraction through NORVALE_DISKIMAGE_EXTRACT.
class DesktopUser : public UpdaterEndToEnd, public testing::WithParamInterface<bool>
{};

TEST_P(DesktopUser, AnOrdinaryUserUpdatesThroughTheRootHelperToTheRelaunch)
{
    REQUIRE_ROOT();
    const bool fuse = GetParam();
    // Only one of the two is emplaced, and it lives to the end of the test, past the run.
    std::optional<FuseForEveryone> openFuse;
    std::optional<Support::ScopedEnv> extract;
    if (fuse)
    {
        openFuse.emplace();
        ASSERT_TRUE(openFuse->Opened());
    }
    else
    {
        extract.emplace("NORVALE_DISKIMAGE_EXTRACT", std::string("1"));
    }
    // The test checks the helper's log for this uid as the one that asked for the install.
    const uid_t nobody = 65534;
    Publish(Images::Get().good);
    mSandbox.InstallOldProduct();
    // The sandbox is handed over before the helper starts and before the run, so the user's run
    // can write its home and mount base.
    GiveToUser(mSandbox, nobody);
    // The helper runs as root for the rest of the test, and the updater, running as nobody,
    // installs through it.
    RootHelper helper(mSandbox);
    ASSERT_TRUE(helper.Ready()) << Support::ReadFile(mSandbox.HelperLog());
    const std::string program = mSandbox.ProductProgram().string();

    const RunResult run =
        RunUpdater(mSandbox, Arguments({program, "as", "a user"}), {}, std::chrono::seconds(120), nobody);

    ASSERT_TRUE(run.finished) << run.out << Support::ReadFile(mSandbox.HelperLog());
    EXPECT_EQ(run.ExitCode(), 0) << run.out << Support::ReadFile(mSandbox.HelperLog());
    EXPECT_EQ(run.ProductVersion(), "2.0.0") << run.out << Support::ReadFile(mSandbox.HelperLog());
    const std::vector<std::string> expected{"\"" + program + "\"", "\"as\"", "\"a user\""};
    EXPECT_EQ(run.ProductArguments(), expected);
    EXPECT_TRUE(mSandbox.DownloadedFiles().empty());
    EXPECT_TRUE(mSandbox.Mounts().empty());
    const std::string log = Support::ReadFile(mSandbox.HelperLog());
    EXPECT_NE(log.find("request from uid 65534"), std::string::npos) << log;
    // The image was mounted by the user (root may not read that mount) or extracted for the user.
    EXPECT_NE(run.out.find(fuse ? "/dev/fuse\t" : "copy\t"), std::string::npos) << run.out;
}

// Names the two instances WithFuse and WithoutFuse.
INSTANTIATE_TEST_SUITE_P(FuseUsableOrNot, DesktopUser, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
    return info.param ? std::string("WithFuse") : std::string("WithoutFuse");
});

TEST_F(UpdaterEndToEnd, TwoUsersInTurnInstallThroughOneRunningHelper)
{
    REQUIRE_ROOT();
    Publish(Images::Get().good);
    RootHelper helper(mSandbox);
    ASSERT_TRUE(helper.Ready()) << Support::ReadFile(mSandbox.HelperLog());
    const std::string program = mSandbox.ProductProgram().string();
    // The helper's socket in the service folder, probed after both runs to ask who serves it.
    const std::string socket = (mSandbox.ServiceDir() / "com.Norvale.UpdaterHelper").string();

    // Each user gets the old product back and the sandbox handed to them, so the second run also
    // has an update to do.
    for (const uid_t user : {uid_t(65534), uid_t(65533)})
    {
        mSandbox.InstallOldProduct();
        GiveToUser(mSandbox, user);
        const RunResult run = RunUpdater(mSandbox, Arguments({program}), {}, std::chrono::seconds(120), user);
        ASSERT_TRUE(run.finished) << run.out << Support::ReadFile(mSandbox.HelperLog());
        EXPECT_EQ(run.ProductVersion(), "2.0.0") << user << "\n" << run.out << Support::ReadFile(mSandbox.HelperLog());
    }
    Platform::IPC::PeerCredentials peer;
    // With a peer given, ProbeService fills in the serving process's credentials. The same pid as
    // the helper the test started means neither run spawned another helper.
    ASSERT_TRUE(Platform::IPC::ProbeService(socket, true, std::chrono::seconds(2), &peer));
    EXPECT_EQ(peer.pid, helper.Pid()) << "one helper served both";
    const std::string log = Support::ReadFile(mSandbox.HelperLog());
    EXPECT_NE(log.find("request from uid 65534"), std::string::npos) << log;
    EXPECT_NE(log.find("request from uid 65533"), std::string::npos) << log;
}

// The networks users have. A download cut, then every new connection refused
// for a while (a Wi-Fi hand-over, a VPN reconnecting): the spaced attempts
// ride it out and the update completes with the same bytes.
class DroppedNetwork : public UpdaterEndToEnd, public testing::WithParamInterface<int>
{};

TEST_P(DroppedNetwork, ADownloadCutThenRefusedForAWhileStillInstalls)
{
    REQUIRE_ROOT();
    const Image& image = Images::Get().good;
    // After 8000 bytes the connection is cut and new connections are refused for GetParam seconds.
    // The second answer has no rule, so it is whole.
    Publish(image,
            R"(, "responses": [{"cut_after": 8000, "refuse_after_cut": )" + std::to_string(GetParam()) + "}, {}]");
    const std::string program = mSandbox.ProductProgram().string();

    const RunResult run = RunUpdater(mSandbox, Arguments({program, "after-a-drop"}));

    ASSERT_TRUE(run.finished) << run.out;
    // An empty standard error means the run ended in a relaunch, since any other ending prints a
    // reason there.
    EXPECT_EQ(run.err, "") << run.out;
    EXPECT_EQ(run.ProductVersion(), "2.0.0") << run.out;
    EXPECT_EQ(Support::ReadFile(mSandbox.ProductProgram()), Support::ReadFile(SAMPLE_PRODUCT_PATH));
    const auto requests = ImageRequests();
    // Refused connections never reach the request log, so only the cut request and the one
    // resuming at 8000 count.
    ASSERT_EQ(requests.size(), 2u) << "the refused attempts never reached the server";
    EXPECT_EQ(requests[1].Header("Range"), "bytes=8000-");
    // "Waiting " in the output shows the updater spaced its attempts rather than giving up.
    EXPECT_NE(run.out.find("Waiting "), std::string::npos) << run.out;
}

// Parameters 5 and 20 give the instances RefusedFor5s and RefusedFor20s.
INSTANTIATE_TEST_SUITE_P(Seconds, DroppedNetwork, testing::Values(5, 20), [](const testing::TestParamInfo<int>& info) {
    return "RefusedFor" + std::to_string(info.param) + "s";
});

// Object stores and release hosts answer the permalink with a redirect: it is
// followed, and the file in Downloads keeps the permalink's name.
TEST_F(UpdaterEndToEnd, AnImageBehindARedirectIsDownloadedUnderThePermalinksNameAndInstalled)
{
    REQUIRE_ROOT();
    const Image& image = Images::Get().good;
    Publish(image);
    // The blob path serves the image file. The test expects the redirected request, query and all,
    // to count once under the bare path.
    mServer.Route(R"({"path": "/objects/blob", "body_file": )" + FaultServer::Quote(image.file) + "}");
    // Routed after Publish's route for the same path. The test relies on this redirect being what
    // the image path answers.
    mServer.Route(R"({"path": )" + FaultServer::Quote(kImagePath) +
                  R"(, "status": 302, "headers": [["Location", "/objects/blob?signature=abc"]]})");
    const std::string program = mSandbox.ProductProgram().string();

    const RunResult run = RunUpdater(mSandbox, Arguments({program}));

    ASSERT_TRUE(run.finished) << run.out;
    EXPECT_EQ(run.ProductVersion(), "2.0.0") << run.out;
    // The output line ending in -> "<path>" shows the file was saved under the permalink's name,
    // not under the blob's.
    EXPECT_NE(run.out.find(" -> \"" + DownloadedImage().string() + "\""), std::string::npos) << run.out;
    EXPECT_EQ(mServer.RequestsFor("/objects/blob").size(), 1u);
    EXPECT_TRUE(mSandbox.DownloadedFiles().empty());
}

TEST_F(UpdaterEndToEnd, AnUnreachableProxyIsNamedOnStandardError)
{
    Publish(Images::Get().good);
    const std::string proxy = "127.0.0.1:" + std::to_string(Support::FreePort());
    // The proxy URL carries a user and a password, and the checks at the end require that the
    // password is printed nowhere.
    const Support::ScopedEnv env("http_proxy", "http://someone:pa55@" + proxy);

    const RunResult run = RunUpdater(mSandbox, Arguments({mSandbox.ProductProgram().string()}));

    ASSERT_TRUE(run.finished) << run.out;
    EXPECT_EQ(run.ExitCode(), 1) << run.out;
    ExpectReasonStartingWith(run, "proxy unreachable at " + proxy + " (");
    // No request reached the service directly, so the updater did not go around the unreachable
    // proxy.
    EXPECT_TRUE(mServer.Requests().empty()) << "nothing went around the proxy";
    EXPECT_EQ(run.out.find("pa55"), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("pa55"), std::string::npos) << run.err;
}

} // namespace
} // namespace Norvale::E2E
