/*
 * Computes retry waits: Base doubles kFirst once per failure beyond the first, up to
 * kMaxDoublings, and Next scales that by a random factor drawn from this instance's own generator.
 */
#include "updatemanager/src/resources/RetrySpacing.h"

#include <algorithm>
#include <cmath>

namespace Norvale {
namespace UpdateManager {

RetrySpacing::RetrySpacing() : mRandom(std::random_device{}()) {}

RetrySpacing::RetrySpacing(uint32_t seed) : mRandom(seed) {}

std::chrono::milliseconds RetrySpacing::Base(int failures)
{
    if (failures <= 0)
        return std::chrono::milliseconds(0);
    // 3 failures give 1000 ms × 4 = 4000 ms; 6 or more stop at 1000 ms × 16.
    return kFirst * (1 << std::min(failures - 1, kMaxDoublings));
}

std::chrono::milliseconds RetrySpacing::Next(int failures)
{
    const std::chrono::milliseconds base = Base(failures);
    if (base.count() == 0)
        return base;
    // The factor lies in [0.8, 1.2), so a 4000 ms base becomes 3200 ms to just under 4800 ms.
    std::uniform_real_distribution<double> factor(1.0 - kJitter, 1.0 + kJitter);
    return std::chrono::milliseconds(std::llround(static_cast<double>(base.count()) * factor(mRandom)));
}

} // namespace UpdateManager
} // namespace Norvale
