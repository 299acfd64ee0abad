#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>

namespace Norvale {
namespace UpdateManager {

// Where the raw bytes of a response come from once its header has been read.
class HttpRawSource
{
public:
    virtual ~HttpRawSource() = default;
    // Up to length bytes into buffer; 0 or less at the peer's close. May throw
    // on a receive error or time-out.
    virtual int ReadRaw(char* buffer, std::streamsize length) = 0;
};

// The body of one response, framed by us over the connection: a fixed length,
// chunked transfer coding, or up to the peer's close. Failures never escape as
// exceptions: the stream ends and Failed() tells a cut or a receive error from a
// real end, so partial data before a cut still reaches the reader.
class HttpBodyBuf : public std::streambuf
{
public:
    enum class Mode
    {
        kFixed,
        kChunked,
        kUntilClose
    };

    // Large receives let the sender fill the socket while the reader hashes
    // and writes, so the two sides wake each other rarely: at full loopback
    // speed, 2 MiB made a download with its checksum about 10 % faster than
    // 256 KiB (bench/run.sh). Readers still get their data in pieces of their
    // own size, and only what a receive fills is ever touched.
    static constexpr std::size_t kReceiveSize = std::size_t{2} * 1024 * 1024;
    // A chunk-size or trailer line longer than this is no framing.
    static constexpr std::size_t kMaxLine = 4096;

    HttpBodyBuf();

    // length is the announced length for kFixed and ignored otherwise.
    void Start(HttpRawSource* source, Mode mode, int64_t length);

    bool Finished() const { return mFinished; }
    bool Failed() const { return mFailed; }
    // Whether the body ended cleanly and the connection's next byte is the next
    // response's first one.
    bool ConsumedExactly() const;

protected:
    int_type underflow() override;
    std::streamsize xsgetn(char* s, std::streamsize n) override;

private:
    enum class ChunkState
    {
        kSize,
        kData,
        kDataEnd,
        kDone
    };

    bool Fill(std::size_t limit);
    int_type Deliver(std::size_t count);
    int_type UnderflowFixed();
    int_type UnderflowUntilClose();
    int_type UnderflowChunked();
    bool ReadLine(std::string& line);
    int_type Fail();

    HttpRawSource* mSource = nullptr;
    Mode mMode = Mode::kFixed;
    int64_t mRemaining = 0;
    ChunkState mChunkState = ChunkState::kSize;
    std::unique_ptr<char[]> mRaw;
    std::size_t mBegin = 0;
    std::size_t mEnd = 0;
    bool mFinished = false;
    bool mFailed = false;
};

// An input stream over HttpBodyBuf. A read that ran into a cut or a receive
// error leaves the stream bad (after MarkFailure) rather than at its end, so
// nobody takes it for a complete body.
class HttpBodyStream : public std::istream
{
public:
    using Mode = HttpBodyBuf::Mode;

    HttpBodyStream();

    void Start(HttpRawSource* source, Mode mode, int64_t length);
    // Call after every read: turns a failure of the framing into the bad state.
    void MarkFailure();
    bool ConsumedExactly() const { return mBuf.ConsumedExactly(); }

private:
    HttpBodyBuf mBuf;
};

} // namespace UpdateManager
} // namespace Norvale
