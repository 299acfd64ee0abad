#pragma once

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Norvale {
namespace UpdateManager {

// Stateless verification of a downloaded file.
class Check
{
public:
    // Chunk size in which a file is streamed for its checksum.
    static constexpr std::size_t kMD5BufferSize = 8192;

    // Size in bytes of what exists at file; 0 when nothing does or on a file-system error.
    static int64_t ComputeSize(const boost::filesystem::path& file);

    // MD5 of the file as 32 lower-case hex digits; "" when nothing exists at file
    // or on a file-system error. A file that exists but cannot be opened gives the
    // digest of zero bytes.
    static std::string ComputeChecksum(const boost::filesystem::path& file);

    // The MD5 of bytes given piece by piece, as they are written; the same
    // digest as ComputeChecksum of a file holding them.
    class Digest
    {
    public:
        Digest();
        ~Digest();
        Digest(const Digest&) = delete;
        Digest& operator=(const Digest&) = delete;

        // Starts over with no bytes.
        void Reset();
        void Update(const char* bytes, std::size_t size);
        // Feeds the first `size` bytes of the file; false (and the digest no
        // longer usable) when they cannot all be read.
        bool UpdateFromFile(const boost::filesystem::path& file, int64_t size);
        // Whether every byte given so far went into the digest.
        bool Usable() const { return mUsable; }
        int64_t Bytes() const { return mBytes; }
        // 32 lower-case hex digits of the bytes so far; "" when not usable.
        // Ends the digest: Reset before feeding it again.
        std::string Finish();

    private:
        struct Context;
        std::unique_ptr<Context> mContext;
        int64_t mBytes = 0;
        bool mUsable = true;
    };

    Check() = delete;
};

} // namespace UpdateManager
} // namespace Norvale
