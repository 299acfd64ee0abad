/*
 * Tests the shared basic tools, one section each. CSingleton is checked for a race between two
 * threads on first use, and for a fresh object after destroyInstance. EventSource is checked for
 * its call order, duplicates and removals, and for keeping one list per event type. Further
 * sections cover tokenize, the helpers that find the program's own path, and the messages CTiming
 * logs through a LogCapture observer on the CLog singleton. The last sections check the production
 * server name, the UpdateStatus texts and ProductKey ordering. Counted's counters are static and
 * outlive each test, so the singleton tests compare differences, not absolute counts.
 */
#include "basictools/CSingleton.h"
#include "basictools/CTiming.h"
#include "basictools/eventsystem.h"
#include "basictools/logger/CLog.h"
#include "basictools/server.h"
#include "basictools/sharedobject.h"
#include "basictools/stlutils.h"
#include "tests/foundation/LogTestSupport.h"
#include "updatemanager/src/UpdateManagerEvent.h"
#include "updatemanager/src/UpdateStatus.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <map>
#include <thread>

using Norvale::Test::LogCapture;

namespace {

// ---- CSingleton ------------------------------------------------------------

struct Counted
{
    // Counters persist across rounds and tests, so checks use the change since a saved value.
    static std::atomic<int> sConstructed;
    static std::atomic<int> sDestroyed;
    Counted() : mValue(41)
    {
        ++sConstructed;
        // 41 becomes 42 in the body, so a user reading 42 saw the object after its constructor
        // finished.
        mValue = mValue + 1; // a constructed object is fully visible to every user
    }
    ~Counted() { ++sDestroyed; }
    int mValue;
};
std::atomic<int> Counted::sConstructed{0};
std::atomic<int> Counted::sDestroyed{0};

TEST(Singleton, FirstUseFromTwoThreadsCreatesOneObject)
{
    for (int round = 0; round < 200; ++round)
    {
        const int before = Counted::sConstructed.load();
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        Counted* seen[2] = {nullptr, nullptr};
        int values[2] = {0, 0};
        // Each thread reports ready, then spins on go, so both reach getInstance nearly together;
        // 200 rounds give the race many chances.
        auto user = [&](int i) {
            ++ready;
            while (!go.load())
                std::this_thread::yield();
            seen[i] = CSingleton<Counted>::getInstance();
            values[i] = seen[i]->mValue;
        };
        std::thread a(user, 0);
        std::thread b(user, 1);
        while (ready.load() < 2)
            std::this_thread::yield();
        go = true;
        a.join();
        b.join();
        ASSERT_EQ(Counted::sConstructed.load() - before, 1) << "round " << round;
        ASSERT_EQ(seen[0], seen[1]);
        ASSERT_EQ(values[0], 42);
        ASSERT_EQ(values[1], 42);
        // Dropping the instance each round makes the next round's first use a fresh creation
        // again.
        CSingleton<Counted>::destroyInstance();
    }
}

TEST(Singleton, DestroyThenGetMakesAFreshObject)
{
    // Starting with no instance makes the counts below differences from an empty singleton.
    CSingleton<Counted>::destroyInstance();
    const int constructed = Counted::sConstructed.load();
    const int destroyed = Counted::sDestroyed.load();
    CSingleton<Counted>::destroyInstance(); // nothing there: created, then destroyed
    EXPECT_EQ(Counted::sConstructed.load(), constructed + 1);
    EXPECT_EQ(Counted::sDestroyed.load(), destroyed + 1);
    Counted* p = CSingleton<Counted>::getInstance();
    EXPECT_EQ(Counted::sConstructed.load(), constructed + 2);
    // A second getInstance must return the existing object rather than construct another.
    EXPECT_EQ(p, CSingleton<Counted>::getInstance());
    CSingleton<Counted>::destroyInstance();
    EXPECT_EQ(Counted::sDestroyed.load(), destroyed + 2);
}

// ---- EventSource -----------------------------------------------------------

struct Ping
{
    int n;
};

struct Recorder : Norvale::IEventListener<Ping>
{
    explicit Recorder(std::vector<std::pair<const Recorder*, int>>* log) : mLog(log) {}
    void notify(const Ping& event) override { mLog->push_back({this, event.n}); }
    std::vector<std::pair<const Recorder*, int>>* mLog;
};

TEST(EventSource, NotifiesInAddressOrderOncePerListener)
{
    std::vector<std::pair<const Recorder*, int>> log;
    // Array elements lie at ascending addresses in index order, which the expected order depends
    // on.
    Recorder listeners[4] = {Recorder(&log), Recorder(&log), Recorder(&log), Recorder(&log)};
    Norvale::EventSource<Ping> source;

    source.NotifyListeners(Ping{0});
    EXPECT_TRUE(log.empty());

    // Registered in reverse (and one twice): still called by ascending address, once each.
    source.AddListener(&listeners[3]);
    source.AddListener(&listeners[1]);
    source.AddListener(&listeners[2]);
    source.AddListener(&listeners[0]);
    source.AddListener(&listeners[2]);
    // A null registration is never called: four entries appear, not five, and the duplicate adds
    // no second call.
    source.AddListener(nullptr);
    source.NotifyListeners(Ping{1});
    const std::vector<std::pair<const Recorder*, int>> all = {
        {&listeners[0], 1}, {&listeners[1], 1}, {&listeners[2], 1}, {&listeners[3], 1}};
    EXPECT_EQ(log, all);

    log.clear();
    source.RemoveListener(&listeners[1]);
    // A second removal of the same listener changes nothing.
    source.RemoveListener(&listeners[1]);
    source.NotifyListeners(Ping{2});
    const std::vector<std::pair<const Recorder*, int>> rest = {
        {&listeners[0], 2}, {&listeners[2], 2}, {&listeners[3], 2}};
    EXPECT_EQ(log, rest);
}

struct Both : Norvale::IEventListener<Norvale::UpdateManager::ProductChangedEvent>,
              Norvale::IEventListener<Norvale::UpdateManager::DownloadProgressEvent>
{
    void notify(const Norvale::UpdateManager::ProductChangedEvent& e) override
    {
        changed.push_back(e.sku + "/" + e.type);
    }
    void notify(const Norvale::UpdateManager::DownloadProgressEvent& e) override
    {
        progress.push_back(e.progress);
        finished = e.finished;
    }
    std::vector<std::string> changed;
    std::vector<double> progress;
    bool finished = false;
};

// Each base keeps its own listener list; calls are cast or qualified because the unqualified names
// would be ambiguous.
struct TwoSources : Norvale::EventSource<Norvale::UpdateManager::ProductChangedEvent>,
                    Norvale::EventSource<Norvale::UpdateManager::DownloadProgressEvent>
{};

TEST(EventSource, OneSourcePerEventType)
{
    using namespace Norvale::UpdateManager;
    TwoSources sources;
    Both listener;
    static_cast<Norvale::EventSource<ProductChangedEvent>&>(sources).AddListener(&listener);
    sources.Norvale::EventSource<ProductChangedEvent>::NotifyListeners(ProductChangedEvent{"A", "soft"});
    // This progress event reaches no one, since the listener joined only the product-changed list
    // so far.
    sources.Norvale::EventSource<DownloadProgressEvent>::NotifyListeners(
        DownloadProgressEvent{"A", "soft", 0.5, false});
    EXPECT_EQ(listener.changed, std::vector<std::string>{"A/soft"});
    EXPECT_TRUE(listener.progress.empty());
    static_cast<Norvale::EventSource<DownloadProgressEvent>&>(sources).AddListener(&listener);
    sources.Norvale::EventSource<DownloadProgressEvent>::NotifyListeners(
        DownloadProgressEvent{"A", "soft", 100.0, true});
    EXPECT_EQ(listener.progress, std::vector<double>{100.0});
    EXPECT_TRUE(listener.finished);
}

// ---- tokenize ----------------------------------------------------------------

TEST(Tokenize, Table)
{
    struct Case
    {
        std::string text;
        std::string delimiters;
        std::vector<std::string> tokens;
    };
    // Runs of delimiters and delimiters at either end produce no empty tokens; an empty delimiter
    // set keeps the whole text as one token, and empty text gives none.
    const std::vector<Case> cases = {
        {"  a  b c  ", " ", {"a", "b", "c"}},
        {"10.2.3", ".", {"10", "2", "3"}},
        {"abc", "", {"abc"}},
        {"", " ", {}},
        {"", "", {}},
        {"   ", " ", {}},
        {"a", " ", {"a"}},
        {"a,b;;c", ",;", {"a", "b", "c"}},
        {".1..2.", ".", {"1", "2"}},
        {"no delimiter here", "#", {"no delimiter here"}},
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> tokens;
        Norvale::stlutils::tokenize(c.text, tokens, c.delimiters);
        EXPECT_EQ(tokens, c.tokens) << "[" << c.text << "] by [" << c.delimiters << "]";
    }
}

TEST(Tokenize, AppendsWithoutClearing)
{
    std::vector<std::string> tokens{"kept"};
    // Existing entries stay, and new tokens go after them.
    Norvale::stlutils::tokenize("x y", tokens, " ");
    EXPECT_EQ(tokens, (std::vector<std::string>{"kept", "x", "y"}));
}

// ---- own path ---------------------------------------------------------------

TEST(OwnPath, DotStepsCollapseInOnePass)
{
    // Each "/./" is collapsed once in a left-to-right pass without overlap, so "/a/././b" keeps
    // one; "..", a leading "./" and empty input are left alone.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/usr/./bin/updater", "/usr/bin/updater"},
        {"/a/././b", "/a/./b"},
        {"/a/./b/./c", "/a/b/c"},
        {"/plain/path", "/plain/path"},
        {"./relative", "./relative"},
        {"/a/../b", "/a/../b"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Norvale::CollapseDotSteps(c.first), c.second) << c.first;
}

TEST(OwnPath, IsTheRunningExecutable)
{
    const std::string path = Norvale::GetDyLibFullPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], '/');
    // Equivalence with /proc/self/exe ties the result to the running test binary, whatever form
    // the path takes.
    EXPECT_TRUE(boost::filesystem::equivalent(path, "/proc/self/exe")) << path;
}

TEST(OwnPath, BareOrRelativeNamesResolveToTheExecutable)
{
    // Names without a leading slash, including "./updater" and empty, all resolve to the running
    // executable, while an absolute path is returned unchanged.
    for (const std::string name : {"updater", "./updater", ""})
        EXPECT_TRUE(boost::filesystem::equivalent(Norvale::ResolveImagePath(name), "/proc/self/exe")) << name;
    EXPECT_EQ(Norvale::ResolveImagePath("/opt/x/lib.so"), "/opt/x/lib.so");
}

// ---- CTiming -----------------------------------------------------------------

// Reads the number between `before` and `after`, which must end the line.
bool MessageDuration(const std::string& line, const std::string& before, const std::string& after, long& value)
{
    // Example: "... Refresh : 12 ms\n" with before "Refresh : " and after " ms\n" gives 12; a
    // sign, space or empty number between them fails.
    const auto start = line.find(before);
    if (start == std::string::npos || line.size() < after.size() ||
        line.compare(line.size() - after.size(), after.size(), after) != 0)
        return false;
    const std::string number = line.substr(start + before.size(), line.size() - after.size() - start - before.size());
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stol(number);
    return true;
}

TEST(Timing, LogsNameDurationAndUnitWhenDestroyed)
{
    // Standard output is captured only to keep the engine's own lines out of the test output; the
    // text is discarded below.
    testing::internal::CaptureStdout();
    LogCapture observer(LogCapture::kUnattached);
    CLog* log = CSingleton<CLog>::getInstance();
    log->SetObserver(&observer);
    // At notice level the timing messages pass; raising it to warning keeps "quiet" out, so
    // exactly two lines are expected.
    log->SetLevel("timing", kLogNotice);
    long first = 0;
    long second = 0;
    {
        Norvale::CTiming micros("Complete Scan", false);
        EXPECT_EQ(micros.GetUnit(), "micros");
        Norvale::CTiming millis("Refresh", true);
        EXPECT_EQ(millis.GetUnit(), "ms");
        first = micros.GetDuration();
        second = micros.GetDuration();
        EXPECT_GE(first, 0);
        EXPECT_GE(second, first) << "GetDuration does not restart the timer";
    }
    log->SetLevel("timing", kLogWarning);
    {
        Norvale::CTiming quiet("Below the level", true);
    }
    log->SetObserver(nullptr);
    // The observer is detached and the log singleton destroyed before its lines are read.
    CSingleton<CLog>::destroyInstance();
    testing::internal::GetCapturedStdout();

    const auto lines = observer.Lines();
    ASSERT_EQ(lines.size(), 2u);
    // Destroyed in reverse order of construction.
    long refresh = -1;
    long scan = -1;
    // The category is padded to a fixed width, then level, name, duration and unit follow.
    ASSERT_TRUE(MessageDuration(lines[0], "| timing          | notice | Refresh : ", " ms\n", refresh)) << lines[0];
    ASSERT_TRUE(MessageDuration(lines[1], "| timing          | notice | Complete Scan : ", " micros\n", scan))
        << lines[1];
    // The scan timer ran past both GetDuration calls, so its logged value is at least the later
    // reading.
    EXPECT_GE(scan, second);
    EXPECT_GE(refresh, 0);
}

// ---- server constant ------------------------------------------------------------

TEST(Server, ProductionServerIsABareHostName)
{
    // The name must be a host only: two or more labels of lowercase letters, digits or hyphens, no
    // empty label, so no scheme, port or path.
    const std::string& host = Norvale::UpdateManager::kProdServer;
    std::vector<std::string> labels;
    Norvale::stlutils::tokenize(host, labels, ".");
    EXPECT_GE(labels.size(), 2u) << host;
    EXPECT_EQ(host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-."), std::string::npos) << host;
    EXPECT_EQ(host.find(".."), std::string::npos) << host;
    EXPECT_NE(host.front(), '.');
    EXPECT_NE(host.back(), '.');
}

// ---- update status, product key ----------------------------------------------------

TEST(UpdateStatus, TextOfEveryValue)
{
    using namespace Norvale::UpdateManager;
    // Values 0 to 11 have texts; any other value, negative or far out of range, gives the
    // placeholder.
    const std::map<int, std::string> texts = {
        {0, "unknown"},
        {1, "up-to-date"},
        {2, "update needed"},
        {3, "download in progress"},
        {4, "download paused"},
        {5, "download error"},
        {6, "installer available"},
        {7, "installer start"},
        {8, "install in progress"},
        {9, "install complete"},
        {10, "latest update doesn't support this OS"},
        {11, "error"},
        {12, "<error state unknown>"},
        {255, "<error state unknown>"},
        {-1, "<error state unknown>"},
        {INT32_MIN, "<error state unknown>"},
    };
    for (const auto& t : texts)
        EXPECT_EQ(ToString(static_cast<UpdateStatus>(t.first)), t.second) << t.first;
    EXPECT_EQ(ToString(kOsNotSupported), "latest update doesn't support this OS");
    EXPECT_EQ(ToString(kError), "error");
    // Checked at compile time: the enum must occupy 4 bytes.
    static_assert(sizeof(UpdateStatus) == 4, "stored as a 32-bit integer");
}

TEST(ProductKeyAndType, KeysAreCaseSensitivePairsSkuFirst)
{
    using namespace Norvale::UpdateManager;
    EXPECT_EQ(ProductType::kSoft, "soft");
    EXPECT_EQ(ProductType::kFirmware, "firmware");
    EXPECT_EQ(ProductType::kManual, "manual");
    // Keys compare sku first, then type, by bytes; "A" sorts before "a", and under one sku
    // "firmware" before "soft".
    std::map<ProductKey, int> table;
    table[{"A", ProductType::kSoft}] = 1;
    table[{"A", ProductType::kFirmware}] = 2;
    table[{"a", ProductType::kSoft}] = 3;
    EXPECT_EQ(table.size(), 3u);
    const std::vector<ProductKey> order = {{"A", "firmware"}, {"A", "soft"}, {"a", "soft"}};
    std::vector<ProductKey> keys;
    keys.reserve(table.size());
    for (const auto& entry : table)
        keys.push_back(entry.first);
    EXPECT_EQ(keys, order);
}

} // namespace
