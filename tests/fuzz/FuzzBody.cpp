// The body framing (fixed length, chunked, up to the close) reading arbitrary
// bytes from one end of a socket pair, as it reads a connection. The first
// bytes of an input pick the framing, the announced length and the sizes of the
// socket reads and of the reader's reads; what the framing delivers, and whether
// it calls the body complete, is checked against a plain decoding of the same bytes.
//
// Input: [mode] [length low] [length high] [receive size] [read size] payload...
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "updatemanager/src/resources/HttpBody.h"

using namespace Norvale::UpdateManager;

namespace {
// What one unix stream socket takes without a reader.
constexpr std::size_t kMaxPayload = 64 * 1024;

class SocketSource : public HttpRawSource
{
public:
    SocketSource(int fd, std::size_t limit) : mFd(fd), mLimit(limit) {}

    int ReadRaw(char* buffer, std::streamsize length) override
    {
        const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(length), mLimit);
        for (;;)
        {
            const ssize_t n = ::recv(mFd, buffer, wanted, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw std::runtime_error("receive failed");
            return static_cast<int>(n);
        }
    }

private:
    int mFd;
    std::size_t mLimit;
};

struct Decoded
{
    std::string data; // what a reader gets, up to a failure
    bool complete = false;
    std::size_t end = 0; // where the body ends in the input, once complete
};

// Chunked transfer coding as the framing reads it: a size line of hex digits
// (anything after them ignored), the data, an empty line; size 0, then trailer
// lines up to an empty one. A line ends at LF, one CR before it is dropped,
// and a line longer than HttpBodyBuf::kMaxLine is no framing.
Decoded DecodeChunked(const std::string& in)
{
    Decoded out;
    std::size_t pos = 0;
    auto line = [&](std::string& text) {
        const std::size_t end = in.find('\n', pos);
        const std::size_t stop = end == std::string::npos ? in.size() : end;
        if (stop - pos > HttpBodyBuf::kMaxLine || end == std::string::npos)
            return false;
        text = in.substr(pos, end - pos);
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        pos = end + 1;
        return true;
    };
    std::string text;
    for (;;)
    {
        if (!line(text))
            return out;
        std::size_t digits = 0;
        uint64_t size = 0;
        while (digits < text.size() && std::isxdigit(static_cast<unsigned char>(text[digits])))
        {
            if (size > (UINT64_MAX >> 4))
                return out;
            size = size * 16 + static_cast<uint64_t>(std::stoi(text.substr(digits, 1), nullptr, 16));
            ++digits;
        }
        if (digits == 0 || size > static_cast<uint64_t>(INT64_MAX))
            return out;
        if (size == 0)
        {
            do
            {
                if (!line(text))
                    return out;
            } while (!text.empty());
            out.complete = true;
            out.end = pos;
            return out;
        }
        const std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(size, in.size() - pos));
        out.data.append(in, pos, take);
        pos += take;
        if (take < size || !line(text) || !text.empty())
            return out;
    }
}

Decoded Decode(HttpBodyBuf::Mode mode, int64_t length, const std::string& in)
{
    Decoded out;
    switch (mode)
    {
    case HttpBodyBuf::Mode::kFixed:
        out.data = in.substr(0, static_cast<std::size_t>(std::min<int64_t>(length, in.size())));
        out.complete = static_cast<int64_t>(in.size()) >= length;
        out.end = out.data.size();
        return out;
    case HttpBodyBuf::Mode::kUntilClose:
        out.data = in;
        out.complete = true;
        out.end = in.size();
        return out;
    case HttpBodyBuf::Mode::kChunked:
        return DecodeChunked(in);
    }
    return out;
}

[[noreturn]] void Mismatch(const char* what)
{
    std::fprintf(stderr, "framing differs from the plain decoding: %s\n", what);
    std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    static const HttpBodyBuf::Mode kModes[] = {HttpBodyBuf::Mode::kFixed, HttpBodyBuf::Mode::kChunked,
                                               HttpBodyBuf::Mode::kUntilClose};
    const HttpBodyBuf::Mode mode = kModes[data[0] % 3];
    const int64_t length = data[1] | (data[2] << 8);
    const std::size_t receiveSize = data[3] == 0 ? HttpBodyBuf::kReceiveSize : data[3];
    const std::size_t readSize = data[4] == 0 ? 8192 : data[4];
    const std::string payload(reinterpret_cast<const char*>(data) + 5, std::min(size - 5, kMaxPayload));

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        std::abort();
    std::size_t sent = 0;
    while (sent < payload.size())
    {
        const ssize_t n = ::send(ends[1], payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            std::abort();
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(ends[1], SHUT_WR);

    // One stream serves every input, as one client's serves every response.
    static HttpBodyStream body;
    SocketSource source(ends[0], receiveSize);
    body.Start(&source, mode, length);
    std::string received;
    std::string buffer(readSize, '\0');
    for (;;)
    {
        body.read(&buffer[0], static_cast<std::streamsize>(readSize));
        const std::streamsize n = body.gcount();
        body.MarkFailure();
        received.append(buffer, 0, static_cast<std::size_t>(n));
        if (!body.good())
            break;
        if (n == 0)
            Mismatch("a good stream delivered nothing");
    }
    // What the framing left on the connection.
    std::string rest;
    for (;;)
    {
        char piece[4096];
        const ssize_t n = ::recv(ends[0], piece, sizeof piece, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        rest.append(piece, static_cast<std::size_t>(n));
    }
    ::close(ends[0]);
    ::close(ends[1]);

    const Decoded expected = Decode(mode, length, payload);
    if (received != expected.data)
        Mismatch("delivered bytes");
    if (body.bad() == expected.complete)
        Mismatch("complete or cut");
    if (expected.complete && !body.eof())
        Mismatch("a complete body does not end at its end");
    // Claiming a clean end means the connection's next byte is the first one
    // after the body; a fixed length never reads past its end.
    const bool exactly = body.ConsumedExactly();
    if (exactly &&
        (!expected.complete || mode == HttpBodyBuf::Mode::kUntilClose || rest != payload.substr(expected.end)))
        Mismatch("what is left for the next response");
    if (!exactly && expected.complete && mode == HttpBodyBuf::Mode::kFixed)
        Mismatch("a fixed length read past its end");
    return 0;
}
