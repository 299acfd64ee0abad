#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <string>

namespace Norvale {

// Replaces each "/./" by "/", scanning left to right once and resuming after the
// inserted "/", so "/a/././b" keeps one of its two steps.
std::string CollapseDotSteps(const std::string& path);

// Turns the image name the loader reported into a full path. The Linux loader
// reports the main program by the name it was started with (argv[0]), which may be
// relative or bare; the running executable's own link is used for that case.
std::string ResolveImagePath(const std::string& imageName);

// Full path of the loaded image that contains this function: the running
// executable. Defined here with internal linkage, so every translation unit asks
// about the image it was linked into.
static inline std::string GetDyLibFullPath()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&GetDyLibFullPath), &info) == 0 || info.dli_fname == nullptr)
    {
        std::fputs("dladdr failed\n", stderr); // NOLINT(cert-err33-c): nowhere else to say it
        return std::string();
    }
    return CollapseDotSteps(ResolveImagePath(info.dli_fname));
}

} // namespace Norvale
