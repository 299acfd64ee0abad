/*
 * Frames the body of one HTTP response over a raw byte source and serves it as an input stream.
 * HttpBodyBuf receives into one buffer, where mBegin..mEnd holds bytes received but not yet handed
 * out. Deliver lends a slice of that buffer as the get area, so reads copy straight from it.
 * underflow picks the framing by mode: a fixed length that never reads past the body, chunked
 * coding driven by a small state machine, or everything up to the peer's close. A cut or receive
 * error sets mFailed and ends the stream, and HttpBodyStream::MarkFailure turns that into badbit
 * after a read.
 */
#include "updatemanager/src/resources/HttpBody.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <limits>

namespace Norvale {
namespace UpdateManager {

HttpBodyBuf::HttpBodyBuf() : mRaw(new char[kReceiveSize]) {}

void HttpBodyBuf::Start(HttpRawSource* source, Mode mode, int64_t length)
{
    mSource = source;
    mMode = mode;
    // Chunked framing sets mRemaining per chunk, so only kFixed starts with the announced length.
    mRemaining = mode == Mode::kFixed ? length : 0;
    mChunkState = ChunkState::kSize;
    mBegin = mEnd = 0;
    mFinished = false;
    mFailed = false;
    // An empty get area makes the first read call underflow.
    setg(mRaw.get(), mRaw.get(), mRaw.get());
    // A fixed body of length 0 or less ends at once, without touching the source.
    if (mode == Mode::kFixed && length <= 0)
        mFinished = true;
}

bool HttpBodyBuf::ConsumedExactly() const
{
    // kUntilClose never qualifies, since it ends only at the close. Leftover bytes (mBegin !=
    // mEnd) belong to whatever follows, so they also rule it out.
    return mFinished && !mFailed && mMode != Mode::kUntilClose && mBegin == mEnd;
}

HttpBodyBuf::int_type HttpBodyBuf::underflow()
{
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    if (mFinished || mFailed || !mSource)
        return traits_type::eof();
    try
    {
        switch (mMode)
        {
        case Mode::kFixed:
            return UnderflowFixed();
        case Mode::kChunked:
            return UnderflowChunked();
        case Mode::kUntilClose:
            return UnderflowUntilClose();
        }
    }
    catch (const std::exception&)
    {
        // A throw from ReadRaw, such as a time-out, becomes a failure instead of reaching the
        // reader.
        mFailed = true;
    }
    return traits_type::eof();
}

std::streamsize HttpBodyBuf::xsgetn(char* s, std::streamsize n)
{
    std::streamsize done = 0;
    while (done < n)
    {
        std::streamsize available = egptr() - gptr();
        if (available == 0)
        {
            // A read larger than the current slice loops over underflow. A short count means the
            // body ended or failed.
            if (traits_type::eq_int_type(underflow(), traits_type::eof()))
                break;
            available = egptr() - gptr();
        }
        const std::streamsize take = std::min(available, n - done);
        std::memcpy(s + done, gptr(), static_cast<std::size_t>(take));
        gbump(static_cast<int>(take));
        done += take;
    }
    return done;
}

// Receives more raw bytes behind those not yet consumed; false at the peer's close.
bool HttpBodyBuf::Fill(std::size_t limit)
{
    // Once everything was handed out, the whole buffer is free again from its front.
    if (mBegin == mEnd)
        mBegin = mEnd = 0;
    else if (mEnd == kReceiveSize)
    {
        std::memmove(mRaw.get(), mRaw.get() + mBegin, mEnd - mBegin);
        mEnd -= mBegin;
        mBegin = 0;
    }
    std::size_t room = kReceiveSize - mEnd;
    // A limit of 0 means no limit beyond the free room.
    if (limit > 0 && limit < room)
        room = limit;
    const int n = mSource->ReadRaw(mRaw.get() + mEnd, static_cast<std::streamsize>(room));
    if (n <= 0)
        return false;
    mEnd += static_cast<std::size_t>(n);
    return true;
}

HttpBodyBuf::int_type HttpBodyBuf::Deliver(std::size_t count)
{
    char* begin = mRaw.get() + mBegin;
    // The slice points into mRaw itself, so it is valid only until the next Fill moves or
    // overwrites the buffer.
    setg(begin, begin, begin + count);
    mBegin += count;
    return traits_type::to_int_type(*begin);
}

HttpBodyBuf::int_type HttpBodyBuf::UnderflowFixed()
{
    if (mRemaining <= 0)
    {
        mFinished = true;
        return traits_type::eof();
    }
    // Never ask for more than the body holds: what follows belongs to the
    // connection's next response.
    if (mBegin == mEnd &&
        !Fill(static_cast<std::size_t>(std::min<int64_t>(mRemaining, static_cast<int64_t>(kReceiveSize)))))
        return Fail(); // the peer closed before the announced length
    // With 5 MiB announced, the first Fill asks for at most 2 MiB. If 64 KiB arrive, those are
    // delivered and 5 MiB - 64 KiB remain.
    const std::size_t count =
        static_cast<std::size_t>(std::min<int64_t>(mRemaining, static_cast<int64_t>(mEnd - mBegin)));
    mRemaining -= static_cast<int64_t>(count);
    return Deliver(count);
}

HttpBodyBuf::int_type HttpBodyBuf::UnderflowUntilClose()
{
    if (mBegin == mEnd && !Fill(0))
    {
        mFinished = true;
        return traits_type::eof();
    }
    return Deliver(mEnd - mBegin);
}

// One line of the chunked framing, without its CR LF; false on a cut or a line
// too long to be framing.
bool HttpBodyBuf::ReadLine(std::string& line)
{
    line.clear();
    for (;;)
    {
        while (mBegin < mEnd)
        {
            const char c = mRaw[mBegin++];
            if (c == '\n')
            {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                return true;
            }
            line.push_back(c);
            // A line past kMaxLine fails rather than growing without bound.
            if (line.size() > kMaxLine)
                return false;
        }
        if (!Fill(0))
            return false;
    }
}

HttpBodyBuf::int_type HttpBodyBuf::UnderflowChunked()
{
    std::string line;
    for (;;)
    {
        switch (mChunkState)
        {
        case ChunkState::kSize:
        {
            if (!ReadLine(line))
                return Fail();
            std::size_t used = 0;
            uint64_t size = 0;
            // Only the leading hex digits count, so "1A;x" gives 26 and the extension after them
            // is ignored.
            for (; used < line.size() && std::isxdigit(static_cast<unsigned char>(line[used])); ++used)
            {
                // Testing before the shift by four keeps size from wrapping around.
                if (size > (std::numeric_limits<uint64_t>::max() >> 4))
                    return Fail();
                const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[used])));
                size = size * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
            }
            // A line with no digit, or a size too large for int64_t, is no framing.
            if (used == 0 || size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                return Fail();
            if (size == 0)
            {
                // Trailer fields up to the empty line end the body.
                do
                {
                    if (!ReadLine(line))
                        return Fail();
                } while (!line.empty());
                mChunkState = ChunkState::kDone;
                mFinished = true;
                return traits_type::eof();
            }
            mRemaining = static_cast<int64_t>(size);
            mChunkState = ChunkState::kData;
            break;
        }
        case ChunkState::kData:
        {
            if (mBegin == mEnd && !Fill(0))
                return Fail();
            const std::size_t count =
                static_cast<std::size_t>(std::min<int64_t>(mRemaining, static_cast<int64_t>(mEnd - mBegin)));
            mRemaining -= static_cast<int64_t>(count);
            // After a chunk's last byte, the CR LF that closes it is still to be read.
            if (mRemaining == 0)
                mChunkState = ChunkState::kDataEnd;
            return Deliver(count);
        }
        case ChunkState::kDataEnd:
            // The CR LF after the data must read as an empty line; anything else is broken
            // framing.
            if (!ReadLine(line) || !line.empty())
                return Fail();
            mChunkState = ChunkState::kSize;
            break;
        case ChunkState::kDone:
            mFinished = true;
            return traits_type::eof();
        }
    }
}

HttpBodyBuf::int_type HttpBodyBuf::Fail()
{
    mFailed = true;
    return traits_type::eof();
}

HttpBodyStream::HttpBodyStream() : std::istream(nullptr)
{
    // mBuf is built only after the istream base, so it is attached here in the body.
    rdbuf(&mBuf);
}

void HttpBodyStream::Start(HttpRawSource* source, Mode mode, int64_t length)
{
    mBuf.Start(source, mode, length);
    // Clears the eof or bad state left by the previous body.
    clear();
}

void HttpBodyStream::MarkFailure()
{
    // Only a framing failure sets badbit. A clean end keeps the eof the read already set.
    if (mBuf.Failed())
        clear(std::ios::badbit);
}

} // namespace UpdateManager
} // namespace Norvale
