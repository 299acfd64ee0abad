/*
 * Computes an MD5 digest incrementally. Update buffers input into 64-byte blocks and passes every
 * full block to Blocks, which runs four rounds of sixteen steps over the four-word state in
 * mState. mLength counts every byte seen. Finish pads the message, appends its bit length, writes
 * the state out little-endian and calls Reset, so the object is ready for a new message. Hex
 * renders a digest as lowercase hex.
 */
#include "updatemanager/src/resources/Md5.h"

#include <cstring>

namespace Norvale {
namespace UpdateManager {

namespace {

// Reads a 32-bit word byte by byte, low byte first, so the result depends neither on the host's
// byte order nor on alignment.
inline uint32_t Load(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Writes the word low byte first, the inverse of Load.
inline void Store(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// Every shift the steps use lies between 4 and 23, so both shifts stay below 32.
inline uint32_t Rotate(uint32_t x, int s)
{
    return (x << s) | (x >> (32 - s));
}

// One step is a += f(b, c, d) + word + constant; a = b + (a <<< s), and b is
// the previous step's result, so a step's speed is the length of its chain
// from b. Everything that does not depend on b is added first.
#define NORVALE_MD5_STEP_F(a, b, c, d, k, s, t)                                                                        \
    (a) += Load(p + (k) * sizeof(uint32_t)) + (t);                                                                     \
    (a) += (((c) ^ (d)) & (b)) ^ (d);                                                                                  \
    (a) = Rotate((a), (s)) + (b);
// G = (b & d) | (c & ~d): the two halves never share a bit, so the or is an
// addition, and the half without b joins before b is known.
#define NORVALE_MD5_STEP_G(a, b, c, d, k, s, t)                                                                        \
    (a) += Load(p + (k) * sizeof(uint32_t)) + (t) + ((c) & ~(d));                                                      \
    (a) += (b) & (d);                                                                                                  \
    (a) = Rotate((a), (s)) + (b);
// H is a plain three-way xor; c ^ d is formed first, so b enters last.
#define NORVALE_MD5_STEP_H(a, b, c, d, k, s, t)                                                                        \
    (a) += Load(p + (k) * sizeof(uint32_t)) + (t);                                                                     \
    (a) += ((c) ^ (d)) ^ (b);                                                                                          \
    (a) = Rotate((a), (s)) + (b);
#define NORVALE_MD5_STEP_I(a, b, c, d, k, s, t)                                                                        \
    (a) += Load(p + (k) * sizeof(uint32_t)) + (t);                                                                     \
    (a) += ((b) | ~(d)) ^ (c);                                                                                         \
    (a) = Rotate((a), (s)) + (b);

} // namespace

// Sets the chaining state to its fixed starting values and empties both the length and the pending
// buffer.
void Md5::Reset()
{
    mState[0] = 0x67452301;
    mState[1] = 0xefcdab89;
    mState[2] = 0x98badcfe;
    mState[3] = 0x10325476;
    mLength = 0;
    mPendingSize = 0;
}

void Md5::Blocks(const unsigned char* p, std::size_t count)
{
    // The state stays in locals across all blocks and is written back once at the end.
    uint32_t a = mState[0], b = mState[1], c = mState[2], d = mState[3];
    for (; count > 0; --count, p += kBlockSize)
    {
        // Saved for the addition after the 64 steps, which chains each block onto the previous
        // state.
        const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

        // The step macros read message words through the local p, the current block. Each line
        // rotates the roles of a, b, c and d, so b is always the previous step's result.
        NORVALE_MD5_STEP_F(a, b, c, d, 0, 7, 0xd76aa478)
        NORVALE_MD5_STEP_F(d, a, b, c, 1, 12, 0xe8c7b756)
        NORVALE_MD5_STEP_F(c, d, a, b, 2, 17, 0x242070db)
        NORVALE_MD5_STEP_F(b, c, d, a, 3, 22, 0xc1bdceee)
        NORVALE_MD5_STEP_F(a, b, c, d, 4, 7, 0xf57c0faf)
        NORVALE_MD5_STEP_F(d, a, b, c, 5, 12, 0x4787c62a)
        NORVALE_MD5_STEP_F(c, d, a, b, 6, 17, 0xa8304613)
        NORVALE_MD5_STEP_F(b, c, d, a, 7, 22, 0xfd469501)
        NORVALE_MD5_STEP_F(a, b, c, d, 8, 7, 0x698098d8)
        NORVALE_MD5_STEP_F(d, a, b, c, 9, 12, 0x8b44f7af)
        NORVALE_MD5_STEP_F(c, d, a, b, 10, 17, 0xffff5bb1)
        NORVALE_MD5_STEP_F(b, c, d, a, 11, 22, 0x895cd7be)
        NORVALE_MD5_STEP_F(a, b, c, d, 12, 7, 0x6b901122)
        NORVALE_MD5_STEP_F(d, a, b, c, 13, 12, 0xfd987193)
        NORVALE_MD5_STEP_F(c, d, a, b, 14, 17, 0xa679438e)
        NORVALE_MD5_STEP_F(b, c, d, a, 15, 22, 0x49b40821)

        NORVALE_MD5_STEP_G(a, b, c, d, 1, 5, 0xf61e2562)
        NORVALE_MD5_STEP_G(d, a, b, c, 6, 9, 0xc040b340)
        NORVALE_MD5_STEP_G(c, d, a, b, 11, 14, 0x265e5a51)
        NORVALE_MD5_STEP_G(b, c, d, a, 0, 20, 0xe9b6c7aa)
        NORVALE_MD5_STEP_G(a, b, c, d, 5, 5, 0xd62f105d)
        NORVALE_MD5_STEP_G(d, a, b, c, 10, 9, 0x02441453)
        NORVALE_MD5_STEP_G(c, d, a, b, 15, 14, 0xd8a1e681)
        NORVALE_MD5_STEP_G(b, c, d, a, 4, 20, 0xe7d3fbc8)
        NORVALE_MD5_STEP_G(a, b, c, d, 9, 5, 0x21e1cde6)
        NORVALE_MD5_STEP_G(d, a, b, c, 14, 9, 0xc33707d6)
        NORVALE_MD5_STEP_G(c, d, a, b, 3, 14, 0xf4d50d87)
        NORVALE_MD5_STEP_G(b, c, d, a, 8, 20, 0x455a14ed)
        NORVALE_MD5_STEP_G(a, b, c, d, 13, 5, 0xa9e3e905)
        NORVALE_MD5_STEP_G(d, a, b, c, 2, 9, 0xfcefa3f8)
        NORVALE_MD5_STEP_G(c, d, a, b, 7, 14, 0x676f02d9)
        NORVALE_MD5_STEP_G(b, c, d, a, 12, 20, 0x8d2a4c8a)

        NORVALE_MD5_STEP_H(a, b, c, d, 5, 4, 0xfffa3942)
        NORVALE_MD5_STEP_H(d, a, b, c, 8, 11, 0x8771f681)
        NORVALE_MD5_STEP_H(c, d, a, b, 11, 16, 0x6d9d6122)
        NORVALE_MD5_STEP_H(b, c, d, a, 14, 23, 0xfde5380c)
        NORVALE_MD5_STEP_H(a, b, c, d, 1, 4, 0xa4beea44)
        NORVALE_MD5_STEP_H(d, a, b, c, 4, 11, 0x4bdecfa9)
        NORVALE_MD5_STEP_H(c, d, a, b, 7, 16, 0xf6bb4b60)
        NORVALE_MD5_STEP_H(b, c, d, a, 10, 23, 0xbebfbc70)
        NORVALE_MD5_STEP_H(a, b, c, d, 13, 4, 0x289b7ec6)
        NORVALE_MD5_STEP_H(d, a, b, c, 0, 11, 0xeaa127fa)
        NORVALE_MD5_STEP_H(c, d, a, b, 3, 16, 0xd4ef3085)
        NORVALE_MD5_STEP_H(b, c, d, a, 6, 23, 0x04881d05)
        NORVALE_MD5_STEP_H(a, b, c, d, 9, 4, 0xd9d4d039)
        NORVALE_MD5_STEP_H(d, a, b, c, 12, 11, 0xe6db99e5)
        NORVALE_MD5_STEP_H(c, d, a, b, 15, 16, 0x1fa27cf8)
        NORVALE_MD5_STEP_H(b, c, d, a, 2, 23, 0xc4ac5665)

        NORVALE_MD5_STEP_I(a, b, c, d, 0, 6, 0xf4292244)
        NORVALE_MD5_STEP_I(d, a, b, c, 7, 10, 0x432aff97)
        NORVALE_MD5_STEP_I(c, d, a, b, 14, 15, 0xab9423a7)
        NORVALE_MD5_STEP_I(b, c, d, a, 5, 21, 0xfc93a039)
        NORVALE_MD5_STEP_I(a, b, c, d, 12, 6, 0x655b59c3)
        NORVALE_MD5_STEP_I(d, a, b, c, 3, 10, 0x8f0ccc92)
        NORVALE_MD5_STEP_I(c, d, a, b, 10, 15, 0xffeff47d)
        NORVALE_MD5_STEP_I(b, c, d, a, 1, 21, 0x85845dd1)
        NORVALE_MD5_STEP_I(a, b, c, d, 8, 6, 0x6fa87e4f)
        NORVALE_MD5_STEP_I(d, a, b, c, 15, 10, 0xfe2ce6e0)
        NORVALE_MD5_STEP_I(c, d, a, b, 6, 15, 0xa3014314)
        NORVALE_MD5_STEP_I(b, c, d, a, 13, 21, 0x4e0811a1)
        NORVALE_MD5_STEP_I(a, b, c, d, 4, 6, 0xf7537e82)
        NORVALE_MD5_STEP_I(d, a, b, c, 11, 10, 0xbd3af235)
        NORVALE_MD5_STEP_I(c, d, a, b, 2, 15, 0x2ad7d2bb)
        NORVALE_MD5_STEP_I(b, c, d, a, 9, 21, 0xeb86d391)

        a += a0;
        // Together with the lines around it, adds the block's input state back word by word,
        // modulo 2^32.
        b += b0;
        c += c0;
        d += d0;
    }
    mState[0] = a;
    mState[1] = b;
    mState[2] = c;
    mState[3] = d;
}

#undef NORVALE_MD5_STEP_F
#undef NORVALE_MD5_STEP_G
#undef NORVALE_MD5_STEP_H
#undef NORVALE_MD5_STEP_I

void Md5::Update(const void* bytes, std::size_t size)
{
    auto p = static_cast<const unsigned char*>(bytes);
    // Counts the bytes before any are buffered, so Finish sees the total, including a pending
    // tail.
    mLength += size;
    if (mPendingSize > 0)
    {
        // Takes only what completes the pending block. Example: 50 pending and 100 new bytes take
        // 14 and hash the full block; one more block is then hashed from the remaining 86, and the
        // last 22 stay pending.
        const std::size_t take = size < kBlockSize - mPendingSize ? size : kBlockSize - mPendingSize;
        std::memcpy(mPending + mPendingSize, p, take);
        mPendingSize += take;
        p += take;
        size -= take;
        // Not enough to fill the block: everything went into mPending and nothing is hashed.
        if (mPendingSize < kBlockSize)
            return;
        Blocks(mPending, 1);
        mPendingSize = 0;
    }
    // Whole blocks are hashed straight from the caller's buffer without copying; a count of zero
    // does nothing.
    Blocks(p, size / kBlockSize);
    p += size - size % kBlockSize;
    size %= kBlockSize;
    // Here mPendingSize is 0, so the leftover tail starts the buffer.
    if (size > 0)
    {
        std::memcpy(mPending, p, size);
        mPendingSize = size;
    }
}

Md5::Digest Md5::Finish()
{
    // A 1 bit, zeros up to 56 bytes past a block boundary, then the length in
    // bits, little-endian.
    const uint64_t bits = mLength * 8;
    // Only the first byte is 0x80; the rest start at zero, leaving room for the padding and length
    // to spill into a second block.
    unsigned char tail[2 * kBlockSize] = {0x80};
    // Padding plus the 8 length bytes ends on a block boundary. Example: 10 pending gives 46, and
    // 10 + 46 + 8 = 64; 60 pending gives 60, and 60 + 60 + 8 = 128.
    const std::size_t padding = (mPendingSize < 56 ? 56 : 120) - mPendingSize;
    for (int i = 0; i < 8; ++i)
        tail[padding + i] = static_cast<unsigned char>(bits >> (8 * i));
    // This Update also raises mLength, which is why bits was taken first.
    Update(tail, padding + 8);

    Digest digest;
    // Each state word goes out little-endian, giving the 16 digest bytes in order.
    for (int i = 0; i < 4; ++i)
        Store(digest.data() + i * sizeof(uint32_t), mState[i]);
    // Clears the state, so a following Update starts a new message.
    Reset();
    return digest;
}

std::string Md5::Hex(const Digest& digest)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digest.size());
    for (const unsigned char byte : digest)
    {
        // High nibble first, so a byte 0x3f becomes "3f".
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    return text;
}

} // namespace UpdateManager
} // namespace Norvale
