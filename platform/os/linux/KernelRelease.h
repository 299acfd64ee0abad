#pragma once

#include <string>

#include "platform/os/OsVersion.h"

namespace Norvale::Platform {
// Reads the leading "major.minor.patch" of a kernel release such as
// "6.1.0-18-amd64"; missing minor/patch are 0. A release that does not start
// with a number, or whose numbers do not fit, gives all zeros.
OsVersion ParseKernelRelease(const std::string& release);
} // namespace Norvale::Platform
