// SharedQueue and ActiveDownloader with real threads.
#include "updatemanager/src/resources/Active.h"
#include "updatemanager/src/resources/SharedQueue.h"

#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using Norvale::UpdateManager::ActiveDownloader;
using Norvale::UpdateManager::SharedQueue;
using namespace Norvale::Test;

namespace {

// Pop on an empty queue must do nothing; after three pushes, Pop drops 1, and WaitAndPop returns 2
// and then 3.
TEST(SharedQueue, KeepsOrderAndPopDropsTheFront)
{
    SharedQueue<int> queue;
    EXPECT_TRUE(queue.Empty());
    queue.Pop(); // nothing to drop
    for (int i = 1; i <= 3; ++i)
        queue.Push(i);
    EXPECT_FALSE(queue.Empty());
    queue.Pop();
    int value = 0;
    queue.WaitAndPop(value);
    EXPECT_EQ(value, 2);
    queue.WaitAndPop(value);
    EXPECT_EQ(value, 3);
    EXPECT_TRUE(queue.Empty());
}

// The promise shows the consumer thread has started. The 50 ms timeout then shows it is waiting,
// not finished, before anything is pushed.
TEST(SharedQueue, WaitAndPopBlocksUntilAPush)
{
    SharedQueue<int> queue;
    std::promise<void> waiting;
    auto popped = std::async(std::launch::async, [&] {
        waiting.set_value();
        int value = 0;
        queue.WaitAndPop(value);
        return value;
    });
    waiting.get_future().wait();
    // The consumer is blocked: nothing is there for it.
    EXPECT_EQ(popped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    queue.Push(42);
    ASSERT_EQ(popped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(popped.get(), 42);
}

// Four producers push disjoint ranges of 5000 values each. value / perThread recovers the
// producer, so each producer's values must arrive in increasing order, and exactly 20000 pops
// drain the queue.
TEST(SharedQueue, ManyProducersOneConsumerLoseNothing)
{
    SharedQueue<int> queue;
    const int perThread = 5000;
    std::vector<std::thread> producers;
    producers.reserve(4);
    for (int t = 0; t < 4; ++t)
        producers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                queue.Push(t * perThread + i);
        });
    std::vector<int> last(4, -1);
    for (int n = 0; n < 4 * perThread; ++n)
    {
        int value = 0;
        queue.WaitAndPop(value);
        const int t = value / perThread;
        EXPECT_GT(value, last[t]); // each producer's order is kept
        last[t] = value;
    }
    for (auto& p : producers)
        p.join();
    EXPECT_TRUE(queue.Empty());
}

// The first task blocks the worker until release, so all later tasks queue behind it. Leaving the
// scope destroys the downloader, which must still run every queued task before it logs its exit
// line.
TEST(ActiveDownloader, DestructionRunsEveryQueuedTaskInOrderBeforeTheExitLine)
{
    LogCapture log({"download"});
    std::vector<int> ran; // written by the worker only; read after join
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    {
        auto active = ActiveDownloader::createActive("worker-A");
        active->Send([released] { released.wait(); }); // holds the queue up
        for (int i = 0; i < 100; ++i)
            active->Send([&ran, i] { ran.push_back(i); });
        // Queued between real tasks; the count of 100 and the "last task ran" line show that it
        // neither runs nor stops the worker.
        active->Send(std::function<void()>()); // an empty task is skipped
        active->Send([] { CSingleton<CLog>::getInstance()->buildLog("download", kLogDebug, "last task ran"); });
        release.set_value();
    } // joins here
    ASSERT_EQ(ran.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(ran[i], i);

    const auto messages = log.Messages();
    // Index of the first captured message that contains text, or -1 if none does, so the order of
    // log lines can be compared.
    auto at = [&](const std::string& text) {
        for (std::size_t i = 0; i < messages.size(); ++i)
            if (messages[i].find(text) != std::string::npos)
                return static_cast<long>(i);
        return -1L;
    };
    EXPECT_TRUE(log.HasMessage("download", "debug", "ActiveDownloader Start Threadworker-A"));
    EXPECT_TRUE(log.HasMessage("download", "debug", "ActiveDownloader Exit Threadworker-A"));
    EXPECT_GE(at("last task ran"), 0);
    // at() gives -1 for a missing line; the EXPECT_GE above rules that out for the task line.
    EXPECT_LT(at("last task ran"), at("ActiveDownloader Exit Threadworker-A"));
}

// Waits for the start line before destruction, so the test checks a worker that really started and
// then ended with an empty queue.
TEST(ActiveDownloader, OneThatNeverGotATaskStartsAndEnds)
{
    LogCapture log({"download"});
    {
        auto active = ActiveDownloader::createActive("idle");
        ASSERT_TRUE(log.WaitForLine("ActiveDownloader Start Threadidle"));
    }
    EXPECT_TRUE(log.HasMessage("download", "debug", "ActiveDownloader Exit Threadidle"));
}

// running counts tasks in progress, so any value above zero on entry means two tasks overlapped.
// The senders use values 0..299 and 1000..1299, so each value shows which sender it came from.
TEST(ActiveDownloader, TasksFromTwoThreadsNeverOverlapAndKeepEachThreadsOrder)
{
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::mutex orderMutex;
    std::vector<int> order;
    {
        auto active = ActiveDownloader::createActive("shared");
        auto sender = [&](int base) {
            for (int i = 0; i < 300; ++i)
            {
                active->Send([&, value = base + i] {
                    if (running.fetch_add(1) != 0)
                        ++overlaps;
                    std::this_thread::yield(); // widen the window an overlap would need
                    {
                        std::lock_guard<std::mutex> lock(orderMutex);
                        order.push_back(value);
                    }
                    running.fetch_sub(1);
                });
            }
        };
        std::thread a(sender, 0);
        std::thread b(sender, 1000);
        a.join();
        b.join();
    }
    EXPECT_EQ(overlaps.load(), 0);
    ASSERT_EQ(order.size(), 600u);
    // lastB starts at 999 so B's first value, 1000, passes the check.
    int lastA = -1;
    int lastB = 999;
    for (const int v : order)
    {
        if (v < 1000)
        {
            EXPECT_GT(v, lastA);
            lastA = v;
        }
        else
        {
            EXPECT_GT(v, lastB);
            lastB = v;
        }
    }
}

// The future is read before active is destroyed at the end of the test, so the id compared is the
// worker's id while the worker is still running.
TEST(ActiveDownloader, TasksRunOnTheWorkerNotOnTheSender)
{
    std::promise<std::thread::id> where;
    auto future = where.get_future();
    auto active = ActiveDownloader::createActive("where");
    active->Send([&] { where.set_value(std::this_thread::get_id()); });
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());
}

} // namespace
