#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>

// Per-thread rings of log text and the writer thread that drains them to standard
// output. Each ring has exactly one producer (the thread that owns the slot) and one
// consumer (the writer); positions are published with release/acquire stores.
class CLogBuffers
{
public:
    static constexpr int kRingCount = 20;
    static constexpr int kRingSize = 10000;
    static constexpr int kScratchOffset = kRingCount * kRingSize;
    static constexpr int kBlockSize = kScratchOffset + kRingSize;
    static constexpr int kWriterPeriodMs = 200;

    CLogBuffers();
    virtual ~CLogBuffers();

    CLogBuffers(const CLogBuffers&) = delete;
    CLogBuffers& operator=(const CLogBuffers&) = delete;

    // Copies length bytes of data into the calling thread's ring, starting the writer
    // first if none runs. Never blocks on the writer.
    void WriteDataInBuffer(const char* data, int length);

    void StartWorkingThread();
    void StopWorkingThread();

    // Inspection for diagnostics and tests: -1 when the calling thread owns no slot.
    int GetOwnSlotIndex() const;
    std::uint64_t GetWritePosition(int slot) const;
    std::uint64_t GetReadPosition(int slot) const;
    bool IsWriterRunning() const;

protected:
    struct Slot
    {
        std::atomic<pthread_t> owner{pthread_t()};
        std::atomic<bool> inUse{false};
        std::atomic<std::uint64_t> readPosition{0};
        std::atomic<std::uint64_t> writePosition{0};
    };

    static void WriteToStdout(const char* data, std::size_t length);
    static void WriteToStdout(const std::string& text);

    std::string mOwnPath;

private:
    int FindOrClaimSlot(pthread_t self);
    void WriterLoop();
    // Ring bytes are touched with relaxed atomic byte operations: when a ring is
    // overrun the producer overwrites text the writer may be copying, which the
    // engine accepts (with a warning) but which must not be a data race.
    void CopyIntoRing(std::size_t offset, const char* data, std::size_t length);
    void CopyFromRing(std::size_t offset, char* target, std::size_t length) const;

    std::mutex mThreadMutex;
    std::atomic<bool> mStopRequest{true};
    std::future<void> mWriter;
    std::atomic<bool> mWriterRunning{false};
    std::mutex mWakeMutex;
    std::condition_variable mWake;
    std::unique_ptr<char[]> mBlock;
    Slot mSlots[kRingCount];
};
