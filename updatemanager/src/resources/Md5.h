#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Norvale {
namespace UpdateManager {

// MD5 (RFC 1321) of bytes given piece by piece.
//
// Our own rather than the crypto library's: on one core the checksum is most
// of a download's cost, and this form hashed the same buffer about 6 % faster
// than OpenSSL's assembly on our machines. The digest is only the catalogue's
// integrity check; what is trusted rests on the publisher's signature, not on
// MD5.
class Md5
{
public:
    static constexpr std::size_t kDigestSize = 16;
    using Digest = std::array<unsigned char, kDigestSize>;

    Md5() { Reset(); }

    void Reset();
    void Update(const void* bytes, std::size_t size);
    // The digest of every byte given since the last Reset; Reset before
    // feeding it again.
    Digest Finish();

    // 32 lower-case hex digits.
    static std::string Hex(const Digest& digest);

private:
    static constexpr std::size_t kBlockSize = 64;

    void Blocks(const unsigned char* p, std::size_t count);

    uint32_t mState[4];
    uint64_t mLength;
    unsigned char mPending[kBlockSize];
    std::size_t mPendingSize;
};

} // namespace UpdateManager
} // namespace Norvale
