// The install thread: records run one after the other in queue order, come
// back on the output queue, and the idle worker stops promptly.
#include "tests/install/InstallSandbox.h"
#include "tests/support/Wait.h"
#include "updatemanager/src/resources/InstallThread.h"
#include "updatemanager/src/resources/Installer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace InstallTest;
using Norvale::UpdateManager::Installer;
using Norvale::UpdateManager::InstallThread;
using Norvale::UpdateManager::kInstallComplete;
using Norvale::UpdateManager::kInstallInProgress;
using Norvale::UpdateManager::kUpdateNeeded;
using Clock = std::chrono::steady_clock;

namespace {
// Upper limit for each wait in this file; on timeout a check fails instead of the test hanging.
constexpr auto kBound = std::chrono::seconds(60);

bool WaitFor(const std::function<bool()>& condition)
{
    return Norvale::Test::WaitFor(condition, kBound);
}

Installer* WaitForOutput(InstallThread& thread)
{
    // Returns nullptr on timeout, so a missing output fails the comparison rather than blocking.
    if (!WaitFor([&] { return thread.HasOutputCommand(); }))
        return nullptr;
    return thread.PopOutputCommand();
}

// Lets one blocked opener call finish: the opener reads one line from the gate.
bool Release(const fs::path& gate)
{
    int fd = -1;
    if (!WaitFor([&] {
            // Opening a FIFO for writing without blocking fails with ENXIO while no reader has it
            // open, so this polls until the opener script reaches its read; any other error ends
            // the wait and gives false.
            fd = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK);
            return fd >= 0 || errno != ENXIO;
        }) ||
        fd < 0)
        return false;
    // One line satisfies exactly one waiting read in the script.
    const bool written = ::write(fd, "go\n", 3) == 3;
    ::close(fd);
    return written;
}

void Prepare(Installer& record, const fs::path& file)
{
    record.SetURLAndFile("http://127.0.0.1/" + file.filename().string(), file);
    record.SetSilent(false);
    record.SetStatus(kInstallInProgress);
}

TEST(InstallThread, TwoRecordsComeBackInQueueOrder)
{
    InstallSandbox box;
    const fs::path image = box.Downloads() / "First.dmg";
    MakeSampleImage(image, "First.pkg");
    Installer first, second;
    Prepare(first, image);
    // Second.dmg is never created, so its record is expected to end as kUpdateNeeded rather than
    // complete.
    Prepare(second, box.Downloads() / "Second.dmg");

    InstallThread thread;
    thread.ScheduleInstall(&first);
    // The null entry is expected to produce no output, so the second output checked is the second
    // record.
    thread.ScheduleInstall(nullptr);
    thread.ScheduleInstall(&second);

    EXPECT_EQ(WaitForOutput(thread), &first);
    EXPECT_EQ(WaitForOutput(thread), &second);
    EXPECT_EQ(first.GetStatus(), kInstallComplete);
    EXPECT_EQ(second.GetStatus(), kUpdateNeeded);
    thread.ExitAndJoin();
    EXPECT_FALSE(thread.HasOutputCommand());
    EXPECT_EQ(thread.PopOutputCommand(), nullptr);
    EXPECT_TRUE(box.NothingMounted());
}

// Named after the fault: a stop requested right after queuing, before the
// worker looked at its queue again, ended it with the records never installed.
TEST(InstallThread, AStopRequestStillInstallsWhatWasQueued)
{
    InstallSandbox box;
    // Three records built in place; the container never grows, so the addresses handed to the
    // thread stay valid.
    std::deque<Installer> records(3);
    for (std::size_t i = 0; i < records.size(); ++i)
    {
        const fs::path file = box.Downloads() / ("P" + std::to_string(i) + ".pkg");
        WriteFile(file, "package");
        Prepare(records[i], file);
    }

    InstallThread thread;
    for (auto& record : records)
        thread.ScheduleInstall(&record);
    // ExitAndJoin follows the queuing at once, so the checks below show whether the worker drained
    // all three before stopping.
    thread.ExitAndJoin();

    for (auto& record : records)
    {
        EXPECT_EQ(thread.PopOutputCommand(), &record);
        EXPECT_EQ(record.GetStatus(), kInstallComplete);
    }
    EXPECT_EQ(box.Opener().Calls().size(), records.size());
}

// The worker holds the first record inside its opener while 33 more are
// queued: 32 fit, the last is dropped, and the rest run in order.
TEST(InstallThread, AFullQueueDropsTheRecordAndKeepsTheOrder)
{
    InstallSandbox box;
    const fs::path gate = box.Root() / "opened" / "gate";
    // The FIFO sits in the opener's record folder, so every opener call waits for one Release.
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);

    std::deque<Installer> records(34);
    for (std::size_t i = 0; i < records.size(); ++i)
    {
        const fs::path file = box.Downloads() / ("P" + std::to_string(i) + ".pkg");
        WriteFile(file, "package");
        Prepare(records[i], file);
    }

    InstallThread thread;
    thread.ScheduleInstall(&records[0]);
    // Waits until the first record is blocked in the opener, so the 33 later records fill a queue
    // the worker is not draining.
    ASSERT_TRUE(WaitFor([&] { return box.Opener().Calls().size() == 1; }));
    for (std::size_t i = 1; i < records.size(); ++i)
        thread.ScheduleInstall(&records[i]);

    // 33 releases for records 0 to 32; record 33 was dropped and must never reach the opener.
    for (std::size_t i = 0; i + 1 < records.size(); ++i)
    {
        ASSERT_TRUE(Release(gate)) << i;
        ASSERT_EQ(WaitForOutput(thread), &records[i]) << i;
        EXPECT_EQ(records[i].GetStatus(), kInstallComplete) << i;
    }
    thread.ExitAndJoin();
    EXPECT_FALSE(thread.HasOutputCommand());
    EXPECT_EQ(records.back().GetStatus(), kInstallInProgress);
    EXPECT_EQ(box.Opener().Calls().size(), records.size() - 1);
}

TEST(InstallThread, AnIdleWorkerStopsWithinAboutHalfASecond)
{
    LogCapture log;
    auto thread = std::make_unique<InstallThread>();
    // Waits for the start log line so the worker is running and idle before the timer starts.
    ASSERT_TRUE(WaitFor([&] { return log.HasMessage("install", "info", "Start install thread"); }));
    const auto start = Clock::now();
    thread.reset();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_LT(elapsed.count(), 1500) << "the idle loop sleeps 500 ms between looks";
}

TEST(InstallThread, StartInstallQueuesOnTheProcessWideThread)
{
    InstallSandbox box;
    Installer record;
    // The file does not exist, so the run is expected to end as kUpdateNeeded without mounting
    // anything.
    Prepare(record, box.Downloads() / "Missing.dmg");

    record.StartInstall();
    InstallThread* thread = CSingleton<InstallThread>::getInstance();
    EXPECT_EQ(WaitForOutput(*thread), &record);
    EXPECT_EQ(record.GetStatus(), kUpdateNeeded);
    Installer::ExitInstall();
    // Stops the shared worker and destroys the singleton at the end of the test.
    CSingleton<InstallThread>::destroyInstance();
}
} // namespace
