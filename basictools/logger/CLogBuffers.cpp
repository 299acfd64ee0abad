#include "basictools/logger/CLogBuffers.h"

#include "basictools/sharedobject.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {
const char kTooManyThreads[] = "WARNING : TOO MANY THREADS ARE WORKING TOGETHER- LOG CAN BE CORRUPTED.\n";
const char kWritingTooFast[] = " [WRITE] Writing too fast, no time to read ! Msg: ";
} // namespace

CLogBuffers::CLogBuffers() : mOwnPath(Norvale::GetDyLibFullPath()), mBlock(new char[kBlockSize]()) {}

CLogBuffers::~CLogBuffers()
{
    StopWorkingThread();
}

void CLogBuffers::WriteToStdout(const char* data, std::size_t length)
{
    if (length > 0)
        std::fwrite(data, 1, length, stdout); // NOLINT(cert-err33-c): the log has nowhere else to write
    std::fflush(stdout);                      // NOLINT(cert-err33-c): as above
}

void CLogBuffers::WriteToStdout(const std::string& text)
{
    WriteToStdout(text.data(), text.size());
}

void CLogBuffers::CopyIntoRing(std::size_t offset, const char* data, std::size_t length)
{
    char* target = mBlock.get() + offset;
    for (std::size_t i = 0; i < length; ++i)
        __atomic_store_n(target + i, data[i], __ATOMIC_RELAXED);
}

void CLogBuffers::CopyFromRing(std::size_t offset, char* target, std::size_t length) const
{
    const char* source = mBlock.get() + offset;
    for (std::size_t i = 0; i < length; ++i)
        target[i] = __atomic_load_n(source + i, __ATOMIC_RELAXED);
}

// A slot is claimed by moving its owner from "nobody" to the calling thread with a
// compare-and-swap, and only then marked in use: two threads that find the same free
// slot cannot both win it, and the loser moves on to the next one.
int CLogBuffers::FindOrClaimSlot(pthread_t self)
{
    for (int i = 0; i < kRingCount; ++i)
    {
        Slot& slot = mSlots[i];
        if (slot.inUse.load(std::memory_order_acquire))
        {
            if (pthread_equal(slot.owner.load(std::memory_order_relaxed), self))
                return i;
            continue;
        }
        pthread_t expected = pthread_t();
        if (slot.owner.compare_exchange_strong(expected, self, std::memory_order_acq_rel))
        {
            slot.inUse.store(true, std::memory_order_release);
            return i;
        }
    }
    return -1;
}

int CLogBuffers::GetOwnSlotIndex() const
{
    const pthread_t self = pthread_self();
    for (int i = 0; i < kRingCount; ++i)
    {
        if (mSlots[i].inUse.load(std::memory_order_acquire) &&
            pthread_equal(mSlots[i].owner.load(std::memory_order_relaxed), self))
            return i;
    }
    return -1;
}

std::uint64_t CLogBuffers::GetWritePosition(int slot) const
{
    return mSlots[slot].writePosition.load(std::memory_order_acquire);
}

std::uint64_t CLogBuffers::GetReadPosition(int slot) const
{
    return mSlots[slot].readPosition.load(std::memory_order_acquire);
}

bool CLogBuffers::IsWriterRunning() const
{
    return mWriterRunning.load(std::memory_order_acquire);
}

void CLogBuffers::WriteDataInBuffer(const char* data, int length)
{
    StartWorkingThread();
    if (data == nullptr || length <= 0)
        return;
    std::size_t count = static_cast<std::size_t>(length);
    if (count >= static_cast<std::size_t>(kRingSize))
        count = kRingSize - 1;

    const int index = FindOrClaimSlot(pthread_self());
    // Text is moved by its length, never up to a zero byte: a logged value may hold one.
    if (index < 0)
    {
        std::string text(kTooManyThreads);
        text.append(data, count);
        text.push_back('\n');
        WriteToStdout(text);
        return;
    }

    Slot& slot = mSlots[index];
    const std::uint64_t w = slot.writePosition.load(std::memory_order_relaxed);
    const std::uint64_t r = slot.readPosition.load(std::memory_order_acquire);
    const std::uint64_t e = w + count;
    // A write that would leave the write position on the read position fills the
    // ring exactly, which the writer could not tell from an empty one: everything
    // unread would vanish. That line goes out with the warning instead of into the
    // ring, which keeps what it holds.
    const std::uint64_t end = e <= static_cast<std::uint64_t>(kRingSize) ? e : e - kRingSize;
    const bool fillsExactly = w != r && end == r;
    if (fillsExactly || (w < r && e > r) || (r < w && e > r + kRingSize))
    {
        std::string text(kWritingTooFast);
        text.append(data, count);
        text.push_back('\n');
        WriteToStdout(text);
        if (fillsExactly)
            return;
    }

    const std::size_t ring = static_cast<std::size_t>(index) * kRingSize;
    if (e <= static_cast<std::uint64_t>(kRingSize))
    {
        CopyIntoRing(ring + w, data, count);
        slot.writePosition.store(e, std::memory_order_release);
    }
    else
    {
        const std::size_t first = kRingSize - w;
        CopyIntoRing(ring + w, data, first);
        CopyIntoRing(ring, data + first, count - first);
        slot.writePosition.store(count - first, std::memory_order_release);
    }
}

void CLogBuffers::WriterLoop()
{
    char* scratch = mBlock.get() + kScratchOffset;
    for (;;)
    {
        const bool stop = mStopRequest.load(std::memory_order_acquire);
        for (int i = 0; i < kRingCount; ++i)
        {
            Slot& slot = mSlots[i];
            if (!slot.inUse.load(std::memory_order_acquire))
                continue;
            const std::uint64_t w = slot.writePosition.load(std::memory_order_acquire);
            const std::uint64_t r = slot.readPosition.load(std::memory_order_relaxed);
            if (w == r)
                continue;
            const std::size_t ring = static_cast<std::size_t>(i) * kRingSize;
            std::size_t copied = 0;
            if (w > r)
            {
                copied = w - r;
                CopyFromRing(ring + r, scratch, copied);
            }
            else
            {
                const std::size_t tail = kRingSize - r;
                CopyFromRing(ring + r, scratch, tail);
                CopyFromRing(ring, scratch + tail, w);
                copied = tail + w;
            }
            slot.readPosition.store(w, std::memory_order_release);
            // Exactly what was copied: a zero byte inside a logged value must not
            // end the output of this pass.
            WriteToStdout(scratch, copied);
        }
        if (stop)
            return;
        std::unique_lock<std::mutex> lock(mWakeMutex);
        mWake.wait_for(lock, std::chrono::milliseconds(kWriterPeriodMs),
                       [this] { return mStopRequest.load(std::memory_order_acquire); });
    }
}

void CLogBuffers::StartWorkingThread()
{
    if (mWriterRunning.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> lock(mThreadMutex);
    if (mWriter.valid())
        return;
    WriteToStdout("LOG - START THREAD " + mOwnPath + "\n");
    mStopRequest.store(false, std::memory_order_release);
    mWriter = std::async(std::launch::async, [this] { WriterLoop(); });
    mWriterRunning.store(true, std::memory_order_release);
}

void CLogBuffers::StopWorkingThread()
{
    if (!mWriterRunning.load(std::memory_order_acquire))
        return;
    std::unique_lock<std::mutex> lock(mThreadMutex);
    if (!mWriter.valid())
        return;
    WriteToStdout("LOG - STOP THREAD asked " + mOwnPath + "\n");
    {
        std::lock_guard<std::mutex> wakeLock(mWakeMutex);
        mStopRequest.store(true, std::memory_order_release);
    }
    mWake.notify_all();
    mWriter.get();
    mWriterRunning.store(false, std::memory_order_release);
    lock.unlock();
    WriteToStdout("LOG FLUSH DONE " + mOwnPath + "\n");
}
