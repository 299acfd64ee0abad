#pragma once

#include <optional>
#include <string>

namespace Norvale {
namespace Platform {

// The text stored under `key` (for example "CFBundleVersion") in the information dictionary of
// the bundle at `bundlePath`. Nothing when the bundle has no readable dictionary, the key is
// absent, or its value is not text. Never throws.
std::optional<std::string> GetBundleInfoString(const std::string& bundlePath, const std::string& key);

} // namespace Platform
} // namespace Norvale
