#pragma once

// JSON read for trust decisions: a general parser, but one that refuses what a
// lenient reader would quietly settle (a key given twice, where the last one
// would win), with a bound on nesting so a hostile document cannot recurse deep.

#include <nlohmann/json.hpp>

#include <string>

namespace Norvale::Trust {
// Parses `text` as one JSON value; false with a reason for invalid JSON, a key
// given twice in one object, or nesting deeper than `maxDepth`.
bool ParseStrictJson(const std::string& text, nlohmann::json& value, std::string& error, int maxDepth = 16);
} // namespace Norvale::Trust
