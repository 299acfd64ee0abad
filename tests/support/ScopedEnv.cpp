/*
 * Remembers the variable's value before changing it, then sets or unsets it; the destructor puts
 * the remembered value back, or unsets the variable if it had none.
 */
#include "tests/support/ScopedEnv.h"

#include <cstdlib>

namespace Norvale {
namespace Test {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : mName(std::move(name))
{
    if (const char* old = std::getenv(mName.c_str()))
        mOld = old;
    if (value)
        ::setenv(mName.c_str(), value->c_str(), 1);
    else
        ::unsetenv(mName.c_str());
}

ScopedEnv::~ScopedEnv()
{
    if (mOld)
        ::setenv(mName.c_str(), mOld->c_str(), 1);
    else
        ::unsetenv(mName.c_str());
}

} // namespace Test
} // namespace Norvale
