// The frame decoder as root's helper runs it on what a user sends: bytes arrive in receives of
// any size, some with descriptors, and every descriptor must end up in exactly one frame or be
// closed. The input is a series of receives: a control byte (low 3 bits: descriptors sent with it,
// counted up to one more than a frame may carry), a length byte, then that many bytes.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ipc/linux/Wire.h"

namespace Wire = Norvale::Platform::IPC::Wire;

namespace {

int LowestFreeDescriptor()
{
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(fd);
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const int lowest = LowestFreeDescriptor();
    {
        Wire::Reader reader;
        std::vector<Wire::Frame> frames;
        std::size_t pos = 0;
        bool broken = false;
        while (pos + 2 <= size && !broken)
        {
            const std::size_t count = std::min<std::size_t>(data[pos] & 7, Wire::kMaxDescriptors + 1);
            std::size_t length = data[pos + 1];
            pos += 2;
            length = std::min(length, size - pos);
            std::vector<int> descriptors;
            for (std::size_t i = 0; i < count; ++i)
                descriptors.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            broken = !reader.Append(reinterpret_cast<const char*>(data + pos), length, std::move(descriptors));
            pos += length;
            for (;;)
            {
                Wire::Frame frame;
                const Wire::DecodeResult result = reader.Next(frame);
                if (result == Wire::DecodeResult::kNeedMore)
                    break;
                if (result == Wire::DecodeResult::kMalformed)
                {
                    broken = true;
                    break;
                }
                if (frame.message.DescriptorCount() > Wire::kMaxDescriptors)
                    std::abort();
                frames.push_back(std::move(frame));
            }
        }
        // The bytes alone, as the client end decodes them.
        std::string buffer(reinterpret_cast<const char*>(data), size);
        for (;;)
        {
            Wire::Frame frame;
            if (Wire::Decode(buffer, frame) != Wire::DecodeResult::kFrame)
                break;
            // What decodes re-encodes to a frame that decodes to the same entries.
            std::string again = Wire::Encode(frame.kind, frame.id, frame.message);
            Wire::Frame second;
            if (Wire::Decode(again, second) != Wire::DecodeResult::kFrame || !again.empty() ||
                second.message.Size() != frame.message.Size() || second.id != frame.id)
                std::abort();
        }
    }
    // Every descriptor received was handed to a frame, since destroyed, or closed.
    if (LowestFreeDescriptor() != lowest)
        std::abort();
    return 0;
}
