#pragma once

// Shared by the tests that run the real helper program: starting it on a test's folder, and
// signing a package as its publisher would.

#include "tests/support/ChildProcess.h"

#include <boost/filesystem/path.hpp>

#include <memory>
#include <string>
#include <vector>

namespace Norvale::Test {

// The helper `program` started on a test's folder `dir`: its socket in dir/run, its configuration
// dir/helper.conf, its output in dir/helper.log; `extra` goes after those options. Null, with
// `why`, unless it said "ready" within 20 s.
std::unique_ptr<ChildProcess> StartHelperOn(const std::string& program, const boost::filesystem::path& dir,
                                            const std::vector<std::string>& extra, std::string& why);

// Writes PACKAGE.sig, the signature of `package` with the private key in file `privateKey`.
void SignWith(const std::string& privateKey, const boost::filesystem::path& package);

} // namespace Norvale::Test
