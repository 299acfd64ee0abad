#pragma once

#include <optional>
#include <string>

namespace Norvale {
namespace Test {

// Sets (or, with nullopt, unsets) an environment variable for the scope and
// restores what was there before.
class ScopedEnv
{
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();

    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string mName;
    std::optional<std::string> mOld;
};

} // namespace Test
} // namespace Norvale
