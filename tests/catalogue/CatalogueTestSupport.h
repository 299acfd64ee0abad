#pragma once

#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace CatalogueTest {
using Norvale::Test::LogLine;
// Enables the given categories at debug level and records every emitted line,
// split into category, level and message body.
using LogCapture = Norvale::Test::LogCapture;

// A fresh folder under the system temp folder, removed with its content.
class TempDir : public Norvale::Test::TempDir
{
public:
    TempDir() : Norvale::Test::TempDir("catalogue") {}
};
} // namespace CatalogueTest
