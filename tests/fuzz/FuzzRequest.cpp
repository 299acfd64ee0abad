// The command-line words of a request, as root's helper reads them from any local user: the
// shell-like split, the installer's arguments and the normal form of the paths compared with the
// helper's own. A word in normal form is absolute, has no empty, "." or ".." part, and stays the
// same when put in normal form again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/helper/HelperConfig.h"
#include "tools/helper/HelperRequest.h"
#include "tools/helper/TrustedInstall.h"

namespace Helper = Norvale::Helper;

namespace {

void CheckNormal(const std::string& word)
{
    const std::string normal = Helper::NormalTarget(word);
    if (normal.empty())
        return;
    if (normal[0] != '/' || Helper::NormalTarget(normal) != normal || normal.find("//") != std::string::npos ||
        normal.find("/./") != std::string::npos || normal.find("/../") != std::string::npos ||
        (normal.size() > 1 && normal.back() == '/'))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string line(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> words;
    std::string error;
    if (!Helper::SplitCommandLine(line, words, error))
    {
        if (error.empty())
            std::abort();
        return 0;
    }
    if (words.empty())
        std::abort();
    for (const auto& word : words)
    {
        // Nothing the shell would act on survives the split unquoted: no newline, no zero byte.
        if (word.find('\0') != std::string::npos || word.find('\n') != std::string::npos)
            std::abort();
        CheckNormal(word);
    }
    Helper::InstallCommand command;
    if (Helper::ParseInstallCommand(words, command, error))
    {
        if (command.program != words[0])
            std::abort();
        CheckNormal(command.target);
        CheckNormal(command.package);
    }
    else if (error.empty())
    {
        std::abort();
    }
    return 0;
}
