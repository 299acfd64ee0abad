/*
 * Compresses and expands delta file contents as zstd frames. Whole files and patches both go
 * through Compress. For a patch, Compress references the base as a prefix and turns on
 * long-distance matching, with a window sized by WindowLogFor. Expand limits the decoder's window
 * with the same function, so a patch made here for that base and size fits the limit. Every frame
 * records its content size and a checksum. Expand decodes into a buffer one byte past the expected
 * size to catch overrun, and it refuses trailing data, a cut frame and a wrong size.
 */
#include "tools/delta/Patch.h"

#include <zstd.h>

#include <algorithm>
#include <memory>

namespace Norvale::Delta {
namespace {
// These are zstd compression levels. Whole files and patches use the slow, high level. The quick
// level serves only CompressWhole's estimating mode.
constexpr int kWholeLevel = 19;
constexpr int kQuickLevel = 1;
constexpr int kPatchLevel = 19;
// 2 GiB: the largest window zstd takes on every platform it builds for.
constexpr int kMaxWindowLog = 31;

using CContext = std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)>;
using DContext = std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)>;

// A window that reaches from the end of the output back to the start of the base.
int WindowLogFor(uint64_t span)
{
    // The smallest window is 2^10, and each step doubles it until it covers the span or reaches
    // 2^31. For a 1500-byte span, 1024 is too small, so the result is 11 (2048).
    int log = 10;
    while (log < kMaxWindowLog && (uint64_t{1} << log) < span)
        ++log;
    return log;
}

bool Compress(const std::string& content, const std::string* base, int level, std::string& frame, std::string& error)
{
    CContext context(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!context)
    {
        error = "out of memory";
        return false;
    }
    ZSTD_CCtx* c = context.get();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    // The size goes into the frame header, and the checksum set above goes into the frame; the
    // decoder checks both.
    ZSTD_CCtx_setPledgedSrcSize(c, content.size());
    if (base != nullptr)
    {
        // Long-distance matching finds the unchanged stretches however far they moved.
        const int windowLog = WindowLogFor(base->size() + content.size());
        ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog);
        ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
        // The prefix is tied only to the next frame this context compresses, and zstd refers to
        // the caller's bytes, so the base must stay alive until ZSTD_compress2 returns.
        const size_t referenced = ZSTD_CCtx_refPrefix(c, base->data(), base->size());
        if (ZSTD_isError(referenced))
        {
            error = std::string("cannot use the base: ") + ZSTD_getErrorName(referenced);
            return false;
        }
    }
    // compressBound is the worst case, so one ZSTD_compress2 call always has room for the whole
    // frame. The string is then shrunk to the bytes written.
    frame.resize(ZSTD_compressBound(content.size()));
    const size_t written = ZSTD_compress2(c, frame.data(), frame.size(), content.data(), content.size());
    if (ZSTD_isError(written))
    {
        error = std::string("cannot compress: ") + ZSTD_getErrorName(written);
        return false;
    }
    frame.resize(written);
    return true;
}
} // namespace

bool CompressWhole(const std::string& content, std::string& frame, std::string& error, bool quick)
{
    return Compress(content, nullptr, quick ? kQuickLevel : kWholeLevel, frame, error);
}

bool MakePatch(const std::string& base, const std::string& content, std::string& frame, std::string& error)
{
    return Compress(content, &base, kPatchLevel, frame, error);
}

bool Expand(const std::string& frame, const std::string* base, uint64_t size, std::string& content, std::string& error)
{
    DContext context(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!context)
    {
        error = "out of memory";
        return false;
    }
    ZSTD_DCtx* d = context.get();
    // The window the frame may ask for is bounded by what it may produce and refer to.
    const uint64_t span = size + (base != nullptr ? base->size() : 0);
    // A frame that asks for a larger window than this span needs is refused before decoding, which
    // bounds memory. MakePatch sized its window from the same base-plus-content sum.
    ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, WindowLogFor(std::max<uint64_t>(span, 1)));
    if (base != nullptr)
    {
        const size_t referenced = ZSTD_DCtx_refPrefix(d, base->data(), base->size());
        if (ZSTD_isError(referenced))
        {
            error = std::string("cannot use the base: ") + ZSTD_getErrorName(referenced);
            return false;
        }
    }
    // One byte more than allowed: output that reaches it is past the bound.
    content.assign(static_cast<std::size_t>(size) + 1, '\0');
    ZSTD_inBuffer in{frame.data(), frame.size(), 0};
    ZSTD_outBuffer out{content.data(), content.size(), 0};
    // This starts nonzero so the loop runs at least once. An empty frame then makes no progress
    // and is reported as cut.
    size_t left = 1;
    while (in.pos < in.size || left != 0)
    {
        const std::size_t before = out.pos + in.pos;
        left = ZSTD_decompressStream(d, &out, &in);
        if (ZSTD_isError(left))
        {
            error = std::string("damaged: ") + ZSTD_getErrorName(left);
            return false;
        }
        if (out.pos > size)
        {
            error = "it expands past its bound of " + std::to_string(size) + " bytes";
            return false;
        }
        if (left == 0 && in.pos < in.size)
        {
            error = "damaged: data after its frame";
            return false;
        }
        // If no input was consumed and no output was produced, the decoder needs bytes the frame
        // does not have. Without this check the loop would spin forever.
        if (out.pos + in.pos == before)
        {
            error = "damaged: the frame is cut";
            return false;
        }
    }
    // A frame that finishes early ends up here. For example, a frame holding 10 bytes that is
    // checked against a size of 12 fails with "expands to 10 bytes, not 12".
    if (out.pos != size)
    {
        error = "it expands to " + std::to_string(out.pos) + " bytes, not " + std::to_string(size);
        return false;
    }
    content.resize(out.pos);
    return true;
}
} // namespace Norvale::Delta
