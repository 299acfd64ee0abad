#pragma once

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <cstdint>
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

    Check() = delete;
};

} // namespace UpdateManager
} // namespace Norvale
