/*
 * Tests the log engine CLog end to end by capturing standard output and, where set, an observer,
 * then comparing what they get with the fixed lines the engine prints at construction, writer
 * start, writer stop, flush and destruction. Helpers build those lifecycle lines from the
 * library's own path and move the STOP line so whole outputs can be compared. The tests cover the
 * line format, filtering by category and level, parsing levels from the environment, the
 * per-thread ring of 10000 bytes with its wrap and overrun, the bypass once every ring is taken,
 * restarting the writer, the final flush, cutting long lines and recreating the singleton. Each
 * test builds its CLog inside its own scope, so the closing lines are printed before the captured
 * output is read.
 */
#include "basictools/logger/CLog.h"

#include "basictools/sharedobject.h"
#include "tests/foundation/LogTestSupport.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <set>
#include <sstream>

using FoundationTest::CountOf;
using FoundationTest::SplitLines;
using FoundationTest::WaitDrained;
using FoundationTest::WaitFor;
using Norvale::Test::LogCapture;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

// The first and last lines of one engine lifetime, as these tests expect them.
const std::string kInit = "#### Log engine initialization.";
const std::string kDestruction = "#### Log engine destruction.";

// Lifecycle lines end with the full path of the loaded library, so the expected text is built at
// run time.
std::string OwnPath()
{
    return Norvale::GetDyLibFullPath();
}
// Printed each time the writer starts, so a restarted writer prints it a second time.
std::string StartLine()
{
    return "LOG - START THREAD " + OwnPath();
}
std::string StopLine()
{
    return "LOG - STOP THREAD asked " + OwnPath();
}
std::string FlushLine()
{
    return "LOG FLUSH DONE " + OwnPath();
}
// "Drained" means the writer took the text, not that it has printed it yet, and
// the stopping thread prints its STOP line itself: the two may come out in either
// order. The STOP line must still follow the last START line and precede FLUSH;
// this moves it to just before FLUSH so that outputs compare whole.
std::string StopLineBeforeFlush(std::string out)
{
    // The newline is included so that erasing removes the whole line.
    const std::string stop = StopLine() + "\n";
    // The last FLUSH closes the final lifecycle, so only that cycle is adjusted; earlier cycles
    // after a restart are left as they are.
    const auto flushAt = out.rfind(FlushLine() + "\n");
    // With no FLUSH the output is left unchanged, and the comparison then fails and shows it.
    if (flushAt == std::string::npos)
        return out;
    // Both searches stop at the FLUSH line, so they only find START and STOP lines that come
    // before it.
    const auto startAt = out.rfind(StartLine() + "\n", flushAt);
    const auto stopAt = out.rfind(stop, flushAt);
    // The text is left as it is if STOP is missing, if it comes before the last START, or if the
    // match starts in the middle of a line, for example after a cut line that has no newline.
    if (startAt == std::string::npos || stopAt == std::string::npos || stopAt < startAt ||
        (stopAt > 0 && out[stopAt - 1] != '\n'))
        return out;
    // Because stopAt is before flushAt, the erase moves FLUSH back by stop.size(). With STOP at
    // 100, a size of 50 and FLUSH at 300, FLUSH moves to 250 and the insert goes there.
    out.erase(stopAt, stop.size());
    out.insert(flushAt - stop.size(), stop);
    return out;
}

// This is the exact stdout of one engine lifetime around the logged text; a non-empty middle must
// end with its own newline.
std::string Lifecycle(const std::string& middle)
{
    return kInit + "\n" + StartLine() + "\n" + middle + StopLine() + "\n" + FlushLine() + "\n" + kDestruction + "\n";
}

class LogEngine : public ::testing::Test
{
protected:
    // The constructor reads this variable, so clearing it makes each test's levels come only from
    // its SetLevel calls.
    void SetUp() override { unsetenv(kLogLevelsVariable); }
};

TEST_F(LogEngine, LineFormatAndLifecycleLines)
{
    // The observer receives each emitted line in full with its newline, as checked at the end of
    // the test.
    LogCapture observer(LogCapture::kUnattached);
    CaptureStdout();
    {
        CLog log;
        log.SetObserver(&observer);
        log.SetLevel("update_manager", kLogInfo);
        log.buildLog("update_manager", kLogInfo, " Initialize UpdateManager");
        ASSERT_TRUE(WaitDrained(log));
    }
    // Six lines are expected: the five lifecycle lines with the one logged line at index 2.
    const std::vector<std::string> lines = SplitLines(StopLineBeforeFlush(GetCapturedStdout()));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], kInit);
    EXPECT_EQ(lines[1], StartLine());
    EXPECT_EQ(lines[3], StopLine());
    EXPECT_EQ(lines[4], FlushLine());
    EXPECT_EQ(lines[5], kDestruction);

    const std::string& line = lines[2];
    std::ostringstream handle;
    // NOLINTNEXTLINE(performance-no-int-to-ptr): printed as the log engine prints it
    handle << reinterpret_cast<const void*>(pthread_self());
    ASSERT_GE(line.size(), 12u);
    EXPECT_EQ(line.substr(0, 6), "[LOG] ");
    // The elapsed field is six characters: it must start with a digit, and anything after the
    // digits is spaces, as in "12    ".
    const std::string elapsed = line.substr(6, 6);
    const auto digits = elapsed.find_first_not_of("0123456789");
    EXPECT_NE(digits, 0u) << line;
    EXPECT_TRUE(digits == std::string::npos || elapsed.find_first_not_of(' ', digits) == std::string::npos) << line;
    // The category is padded to 15 characters and the level to 6. "update_manager" has 14
    // characters, giving "update_manager  |". The message, including its leading space, follows "|
    // " as given.
    EXPECT_EQ(line.substr(12), " | " + handle.str() + " | update_manager  | info   |  Initialize UpdateManager");
    ASSERT_EQ(observer.Lines().size(), 1u);
    // The observer gets the same text as stdout, plus the newline.
    EXPECT_EQ(observer.Lines()[0], line + "\n");
}

TEST_F(LogEngine, ValuesAreConcatenatedAndLongFieldsWrittenWhole)
{
    CaptureStdout();
    LogCapture observer(LogCapture::kUnattached);
    {
        CLog log;
        log.SetObserver(&observer);
        // The 30-character category, like the 7-character "warning", is wider than its field and
        // must be printed whole, not cut.
        log.SetLevel("a_category_longer_than_fifteen", kLogDebug);
        log.SetLevel("x", kLogDebug);
        // Values are streamed one after another with no separators: "n=", 42, ' ', 2.5 and " s"
        // give "n=42 2.5 s".
        log.buildLog("a_category_longer_than_fifteen", kLogWarning, "n=", 42, ' ', 2.5, std::string(" s"));
        // With no values the message is empty, but the line still ends with "| " and a newline.
        log.buildLog("x", kLogDebug);
    }
    // The stdout is discarded here because only the observer's lines are checked.
    GetCapturedStdout();
    const auto lines = observer.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" | a_category_longer_than_fifteen | warning | n=42 2.5 s\n"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(" | x               | debug  | \n"), std::string::npos) << lines[1];
}

TEST_F(LogEngine, FiltersByCategoryAndMinimumLevel)
{
    LogCapture observer(LogCapture::kUnattached);
    CaptureStdout();
    {
        CLog log;
        log.SetObserver(&observer);
        log.SetLevel("download", kLogWarning);
        struct Case
        {
            const char* category;
            ELogLevel level;
            bool emitted;
        };
        // Only the exact category "download" at warning or above passes. Names are case-sensitive,
        // and both an unset category and the empty name are off.
        const Case cases[] = {
            {"download", kLogDebug, false}, {"download", kLogNotice, false}, {"download", kLogWarning, true},
            {"download", kLogAssert, true}, {"web", kLogAssert, false},      {"Download", kLogError, false},
            {"", kLogError, false},
        };
        for (const Case& c : cases)
        {
            EXPECT_EQ(log.IsEnabled(c.category, c.level), c.emitted) << c.category << " " << c.level;
            // DicoLog maps the level to its name, so a passing case ends as for example "case
            // download/warning".
            log.buildLog(c.category, c.level, "case ", c.category, "/", DicoLog[c.level]);
        }
        // Clearing the category removes its level, so even assert is dropped from then on.
        log.ClearLevel("download");
        EXPECT_FALSE(log.IsEnabled("download", kLogAssert));
        log.buildLog("download", kLogAssert, "after clear");
        ASSERT_TRUE(WaitDrained(log));
    }
    const std::string out = StopLineBeforeFlush(GetCapturedStdout());
    const auto lines = observer.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("| case download/warning\n"), std::string::npos);
    EXPECT_NE(lines[1].find("| case download/assert\n"), std::string::npos);
    // Stdout holds the two emitted lines, in order, between the lifecycle lines.
    EXPECT_EQ(out, Lifecycle(lines[0] + lines[1]));
}

TEST_F(LogEngine, WithoutLevelsOnlyLifecycleLinesReachStdout)
{
    CaptureStdout();
    {
        CLog log;
        // This loop relies on the levels being numbered contiguously from kLogDebug to kLogAssert.
        // With no level set, none of these lines pass.
        for (int level = kLogDebug; level <= kLogAssert; ++level)
            for (const char* category : {"update_manager", "install", "download", "web", "description", "timing"})
                log.buildLog(category, static_cast<ELogLevel>(level), "dropped");
    }
    EXPECT_EQ(GetCapturedStdout(), Lifecycle(""));
}

TEST_F(LogEngine, LevelsComeFromTheEnvironment)
{
    // The entries "bogus" (no colon), "web:loud" (unknown level) and ":info" (empty category) are
    // rejected. The space before "download:error" is trimmed.
    setenv(kLogLevelsVariable, "update_manager:debug, download:error,bogus,web:loud,:info", 1);
    CaptureStdout();
    {
        CLog log;
        // Levels are taken when the engine is constructed, so clearing the variable here does not
        // change the checks that follow.
        unsetenv(kLogLevelsVariable);
        EXPECT_TRUE(log.IsEnabled("update_manager", kLogDebug));
        EXPECT_FALSE(log.IsEnabled("download", kLogWarning));
        EXPECT_TRUE(log.IsEnabled("download", kLogError));
        EXPECT_FALSE(log.IsEnabled("web", kLogAssert));
        EXPECT_FALSE(log.IsEnabled("bogus", kLogAssert));
        // Only the two accepted entries remain in the map.
        const CLog::LevelMap expected = {{"update_manager", kLogDebug}, {"download", kLogError}};
        EXPECT_EQ(log.GetLevels(), expected);
    }
    // Bad entries are reported on standard error; standard output stays as it is.
    EXPECT_EQ(GetCapturedStdout(), Lifecycle(""));
}

TEST(LogLevelParsing, Table)
{
    struct Case
    {
        std::string text;
        CLog::LevelMap levels;
        std::vector<std::string> rejected;
    };
    // A later entry for the same category replaces an earlier one. Blanks around entries are
    // trimmed and empty entries are skipped without being rejected. Level names match only in
    // lowercase. The text splits at the last colon, so "ns:sub:info" keeps "ns:sub". Rejected
    // entries are reported as written.
    const std::vector<Case> cases = {
        {"", {}, {}},
        {"download:debug,web:info", {{"download", kLogDebug}, {"web", kLogInfo}}, {}},
        {"a:debug,a:assert", {{"a", kLogAssert}}, {}},
        {" timing:notice ,,install:except", {{"timing", kLogNotice}, {"install", kLogExcept}}, {}},
        {"x:warning,y:error,z:assert", {{"x", kLogWarning}, {"y", kLogError}, {"z", kLogAssert}}, {}},
        {"download", {}, {"download"}},
        {"download:", {}, {"download:"}},
        {":debug", {}, {":debug"}},
        {"download:DEBUG", {}, {"download:DEBUG"}},
        {"ns:sub:info", {{"ns:sub", kLogInfo}}, {}},
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> rejected;
        EXPECT_EQ(CLog::ParseLevels(c.text, &rejected), c.levels) << "[" << c.text << "]";
        EXPECT_EQ(rejected, c.rejected) << "[" << c.text << "]";
    }
}

// A ring of 10000 bytes: a line that ends exactly at its end does not wrap; the next
// one wraps with an empty first part; a line across the end comes out whole, tail first.
TEST_F(LogEngine, RingEndsExactlyAtItsSizeThenWraps)
{
    // a is 6000 bytes and b is 4000, so together they fill the ring exactly and leave the write
    // position at 10000 rather than 0.
    const std::string a = std::string(5999, 'a') + "\n";
    const std::string b = std::string(3999, 'b') + "\n";
    // c is 50 bytes: it wraps with an empty first part and leaves the write position at 50.
    const std::string c = std::string(49, 'c') + "\n";
    // d is 9980 bytes written from 50, so 9950 bytes fit before the end and 30 follow the wrap.
    // That is why index 9960 lands after the wrap.
    std::string d = std::string(9979, 'd') + "\n";
    d[0] = 'D';    // lands before the end of the ring ...
    d[9960] = 'E'; // ... and after the wrap
    CaptureStdout();
    {
        CLog log;
        log.WriteDataInBuffer(a.data(), static_cast<int>(a.size()));
        ASSERT_TRUE(WaitDrained(log));
        log.WriteDataInBuffer(b.data(), static_cast<int>(b.size()));
        ASSERT_TRUE(WaitDrained(log));
        // This is the ring index of the calling thread; its positions can be read through the
        // accessors below.
        const int slot = log.GetOwnSlotIndex();
        EXPECT_EQ(log.GetWritePosition(slot), 10000u);
        log.WriteDataInBuffer(c.data(), static_cast<int>(c.size()));
        EXPECT_EQ(log.GetWritePosition(slot), 50u);
        ASSERT_TRUE(WaitDrained(log));
        log.WriteDataInBuffer(d.data(), static_cast<int>(d.size()));
        EXPECT_EQ(log.GetWritePosition(slot), 30u);
        ASSERT_TRUE(WaitDrained(log));
    }
    EXPECT_EQ(StopLineBeforeFlush(GetCapturedStdout()), Lifecycle(a + b + c + d));
}

// The writer is held inside its output call (we own the stdout lock), so the ring
// cannot be drained: the second 6000-byte line overruns the unread first one.
TEST_F(LogEngine, OverrunIsReportedAndUnreadTextOverwritten)
{
    const std::string first = "first line\n";
    const std::string b1 = std::string(5999, 'x') + "\n";
    const std::string b2 = std::string(5999, 'y') + "\n";
    CaptureStdout();
    {
        CLog log;
        // The test thread owns the stdout lock, so its own prints, such as the overrun warning,
        // still go through while the writer thread blocks.
        flockfile(stdout);
        log.WriteDataInBuffer(first.data(), static_cast<int>(first.size()));
        // Drained here means the writer has taken "first" and is now blocked printing it, with the
        // read position at 11.
        const bool drained = WaitDrained(log);
        log.WriteDataInBuffer(b1.data(), static_cast<int>(b1.size()));
        // b1 occupies 11 to 6011; b2 needs 6000 more bytes, wraps to 2011 and overwrites unread
        // bytes of b1, so b2 is reported instead.
        log.WriteDataInBuffer(b2.data(), static_cast<int>(b2.size()));
        funlockfile(stdout);
        // These assertions come after the unlock, so that a failure cannot leave stdout locked.
        ASSERT_TRUE(drained);
        ASSERT_TRUE(WaitDrained(log));
    }
    const std::string out = GetCapturedStdout();
    const std::string warning = " [WRITE] Writing too fast, no time to read ! Msg: " + b2 + "\n";
    EXPECT_EQ(CountOf(out, " [WRITE] Writing too fast"), 1u);
    const auto warningAt = out.find(warning);
    ASSERT_NE(warningAt, std::string::npos);
    EXPECT_LT(warningAt, out.find(first)) << "the warning goes out while the writer is held";
    EXPECT_EQ(out.find(b1), std::string::npos) << "the unread line was overwritten";
}

// Regression: the writer printed what it took up to the first zero byte, so a value
// carrying one (server text can) lost the rest of its line and every line taken
// after it in the same pass. The writer is held while both lines are buffered, so
// that one pass takes them together.
TEST_F(LogEngine, AZeroByteInAValueNeitherCutsItsLineNorSwallowsTheNextOnes)
{
    const std::string first = "first line\n";
    // The explicit length of 24 keeps the zero byte and everything after it.
    const std::string zero("server said \0 then more\n", 24);
    const std::string next = "the next line\n";
    CaptureStdout();
    {
        CLog log;
        flockfile(stdout);
        log.WriteDataInBuffer(first.data(), static_cast<int>(first.size()));
        const bool drained = WaitDrained(log);
        log.WriteDataInBuffer(zero.data(), static_cast<int>(zero.size()));
        log.WriteDataInBuffer(next.data(), static_cast<int>(next.size()));
        funlockfile(stdout);
        ASSERT_TRUE(drained);
        ASSERT_TRUE(WaitDrained(log));
    }
    // The zero byte must reach stdout as it is, and the next line must follow intact.
    EXPECT_EQ(StopLineBeforeFlush(GetCapturedStdout()), Lifecycle(first + zero + next));
}

// Regression: text that fills the ring exactly up to the unread position left the
// write position equal to the read position, which reads as an empty ring: 10000
// bytes vanished without a warning. Now the line that would fill it goes out with
// the overrun warning instead, and what was buffered before it is still written.
TEST_F(LogEngine, ARingFilledExactlyToTheReadPositionLosesNothing)
{
    const std::string first = "first line\n";              // read position 11 once taken
    const std::string big = std::string(9989, 'x') + "\n"; // 11 + 9990 wraps to 1
    const std::string last("last\0line\n", 10);            // 1 + 10 would end at 11
    CaptureStdout();
    {
        CLog log;
        flockfile(stdout);
        log.WriteDataInBuffer(first.data(), static_cast<int>(first.size()));
        const bool drained = WaitDrained(log);
        log.WriteDataInBuffer(big.data(), static_cast<int>(big.size()));
        // The writer is blocked, so these positions stay stable while they are sampled.
        const int slot = log.GetOwnSlotIndex();
        const auto afterBig = log.GetWritePosition(slot);
        log.WriteDataInBuffer(last.data(), static_cast<int>(last.size()));
        const auto read = log.GetReadPosition(slot);
        const auto afterLast = log.GetWritePosition(slot);
        funlockfile(stdout);
        ASSERT_TRUE(drained);
        EXPECT_EQ(afterBig, 1u);
        EXPECT_EQ(read, 11u);
        EXPECT_NE(afterLast, read) << "the ring would read as empty";
        ASSERT_TRUE(WaitDrained(log));
    }
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(CountOf(out, big), 1u) << "the buffered text was written";
    EXPECT_EQ(CountOf(out, " [WRITE] Writing too fast, no time to read ! Msg: " + last + "\n"), 1u);
    // "last" appears only once, inside the warning, so it was not buffered as well.
    EXPECT_EQ(CountOf(out, last), 1u);
}

TEST_F(LogEngine, TwentyFirstThreadBypassesTheRings)
{
    LogCapture observer(LogCapture::kUnattached);
    // Each of kRingCount threads logs once, so every ring is taken before the extra thread logs.
    constexpr int kThreads = CLogBuffers::kRingCount;
    std::mutex mutex;
    std::condition_variable changed;
    int logged = 0;
    bool go = false;
    bool release = false;
    int slots[kThreads];
    std::string lastLine;
    int lastSlot = 0;

    CaptureStdout();
    {
        CLog log;
        log.SetObserver(&observer);
        log.SetLevel("download", kLogDebug);
        std::vector<std::thread> threads;
        threads.reserve(kThreads);
        for (int i = 0; i < kThreads; ++i)
        {
            threads.emplace_back([&, i] {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    // All threads are held here until go is set, so they log together and each
                    // gets its own ring.
                    changed.wait(lock, [&] { return go; });
                }
                log.buildLog("download", kLogInfo, "thread ", i);
                slots[i] = log.GetOwnSlotIndex();
                std::unique_lock<std::mutex> lock(mutex);
                ++logged;
                changed.notify_all();
                // Stay alive: a finished thread's handle may be reused by the next one.
                changed.wait(lock, [&] { return release; });
            });
        }
        {
            std::unique_lock<std::mutex> lock(mutex);
            go = true;
            changed.notify_all();
            // The 30-second limit turns a hang into a failure.
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return logged == kThreads; }));
        }
        // The extra thread finds no free ring: it gets slot -1, and its line goes straight to
        // stdout after the warning.
        std::thread extra([&] {
            log.buildLog("download", kLogError, "twenty-first");
            lastSlot = log.GetOwnSlotIndex();
            lastLine = observer.Lines().back();
        });
        extra.join();
        {
            std::lock_guard<std::mutex> lock(mutex);
            release = true;
            changed.notify_all();
        }
        for (std::thread& t : threads)
            t.join();
    }
    const std::string out = GetCapturedStdout();
    // The slots must be distinct and cover 0 to kRingCount-1.
    const std::set<int> distinct(slots, slots + kThreads);
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads)) << "two threads shared a slot";
    EXPECT_EQ(*distinct.begin(), 0);
    EXPECT_EQ(*distinct.rbegin(), kThreads - 1);
    EXPECT_EQ(lastSlot, -1);
    EXPECT_NE(lastLine.find("twenty-first"), std::string::npos);
    EXPECT_EQ(
        CountOf(out, "WARNING : TOO MANY THREADS ARE WORKING TOGETHER- LOG CAN BE CORRUPTED.\n" + lastLine + "\n"), 1u);
    EXPECT_EQ(CountOf(out, "twenty-first"), 1u) << "nothing of it was buffered";
    for (int i = 0; i < kThreads; ++i)
        EXPECT_EQ(CountOf(out, "| thread " + std::to_string(i) + "\n"), 1u) << i;
}

TEST_F(LogEngine, StopTwiceThenALogCallRestartsTheWriter)
{
    CaptureStdout();
    std::string line;
    {
        CLog log;
        log.SetLevel("web", kLogInfo);
        EXPECT_TRUE(log.IsWriterRunning());
        log.StopWorkingThread();
        EXPECT_FALSE(log.IsWriterRunning());
        // The second stop must print nothing more; nine lines are expected in total.
        log.StopWorkingThread();
        log.buildLog("web", kLogInfo, "after stop");
        EXPECT_TRUE(log.IsWriterRunning());
        ASSERT_TRUE(WaitDrained(log));
    }
    const std::vector<std::string> lines = SplitLines(StopLineBeforeFlush(GetCapturedStdout()));
    ASSERT_EQ(lines.size(), 9u);
    const std::vector<std::string> expectedLifecycle = {kInit,    StartLine(), StopLine(),  FlushLine(), StartLine(),
                                                        "<line>", StopLine(),  FlushLine(), kDestruction};
    for (std::size_t i = 0; i < lines.size(); ++i)
    {
        // Index 5 is the logged line, whose time and thread prefix vary.
        if (i == 5)
            EXPECT_NE(lines[i].find("| web             | info   | after stop"), std::string::npos) << lines[i];
        else
            EXPECT_EQ(lines[i], expectedLifecycle[i]) << i;
    }
}

// No waiting here: the last pass of the stopping writer must take everything.
TEST_F(LogEngine, EverythingBufferedIsWrittenBeforeFlushDone)
{
    // 120 lines are logged with no wait, so the writer's last pass during destruction must take
    // them all.
    constexpr int kThreads = 3;
    constexpr int kLines = 40;
    CaptureStdout();
    {
        CLog log;
        log.SetLevel("install", kLogDebug);
        std::vector<std::thread> threads;
        threads.reserve(kThreads);
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&log, t] {
                for (int i = 0; i < kLines; ++i)
                    log.buildLog("install", kLogDebug, "t", t, " line ", i, ";");
            });
        for (std::thread& t : threads)
            t.join();
    }
    const std::string out = GetCapturedStdout();
    const auto flushAt = out.find(FlushLine());
    ASSERT_NE(flushAt, std::string::npos);
    EXPECT_EQ(out.substr(flushAt), FlushLine() + "\n" + kDestruction + "\n");
    for (int t = 0; t < kThreads; ++t)
    {
        std::string::size_type previous = 0;
        for (int i = 0; i < kLines; ++i)
        {
            const std::string text = "| t" + std::to_string(t) + " line " + std::to_string(i) + ";\n";
            const auto at = out.find(text);
            ASSERT_NE(at, std::string::npos) << text;
            EXPECT_LT(at, flushAt);
            EXPECT_GE(at, previous) << "lines of one thread keep their order";
            previous = at;
        }
    }
}

TEST_F(LogEngine, LongLineIsCutTo9999Bytes)
{
    LogCapture observer(LogCapture::kUnattached);
    CaptureStdout();
    {
        CLog log;
        log.SetObserver(&observer);
        log.SetLevel("description", kLogDebug);
        // The observer sees the whole line of more than 12000 bytes, while the ring takes only
        // 9999 bytes from position 0.
        log.buildLog("description", kLogDebug, std::string(12000, 'z'), "END");
        ASSERT_TRUE(WaitDrained(log));
        EXPECT_EQ(log.GetWritePosition(log.GetOwnSlotIndex()), 9999u);
    }
    const std::string out = StopLineBeforeFlush(GetCapturedStdout());
    ASSERT_EQ(observer.Lines().size(), 1u);
    const std::string full = observer.Lines()[0];
    EXPECT_GT(full.size(), 12000u);
    // The cut text has no newline, so STOP follows it on the same line and stays unmoved;
    // Lifecycle expects exactly that.
    EXPECT_EQ(out, Lifecycle(full.substr(0, 9999)));
}

TEST_F(LogEngine, SingletonDestroyedAndCreatedAgain)
{
    CaptureStdout();
    // With no instance yet, this call creates one just to destroy it, which gives the first of
    // three lifetimes.
    CSingleton<CLog>::destroyInstance(); // none yet: created only to be destroyed
    CLog* first = CSingleton<CLog>::getInstance();
    EXPECT_EQ(first, CSingleton<CLog>::getInstance());
    CSingleton<CLog>::destroyInstance();
    CSingleton<CLog>::getInstance();
    CSingleton<CLog>::destroyInstance();
    // Each creation prints one full lifecycle, three in all.
    EXPECT_EQ(GetCapturedStdout(), Lifecycle("") + Lifecycle("") + Lifecycle(""));
}

} // namespace
