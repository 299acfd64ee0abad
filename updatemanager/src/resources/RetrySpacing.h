#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace Norvale {
namespace UpdateManager {

// How long to wait before trying a transfer again after failed attempts in a
// row: 1, 2, 4, 8, then 16 s (the most), each moved by up to a fifth either
// way at random, so that a drop of up to about 30 s costs no attempt and many
// clients cut at the same moment do not come back in step.
class RetrySpacing
{
public:
    static constexpr std::chrono::milliseconds kFirst{1000};
    static constexpr int kMaxDoublings = 4;
    static constexpr double kJitter = 0.2;

    RetrySpacing();
    // Seeded, for tests that need the same draws again.
    explicit RetrySpacing(uint32_t seed);

    // The wait after `failures` failed attempts in a row (0: none).
    std::chrono::milliseconds Next(int failures);

    // The wait without its jitter.
    static std::chrono::milliseconds Base(int failures);

private:
    std::mt19937 mRandom;
};

} // namespace UpdateManager
} // namespace Norvale
