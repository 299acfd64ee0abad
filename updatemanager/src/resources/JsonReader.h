#pragma once

#include <cstddef>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace Norvale::UpdateManager {
// Boost's JSON reader recurses once per nesting level with no limit, so a
// hostile document of nested brackets exhausts the stack. Every JSON that
// comes from the network or from disk goes through these, which refuse such a
// document with the reader's own error type before handing it to the reader.
constexpr std::size_t kMaxJsonNesting = 256;

// As boost::property_tree::read_json on the text; throws json_parser_error.
void ReadJsonText(const std::string& text, boost::property_tree::ptree& result);

// As boost::property_tree::read_json on the file; throws json_parser_error
// (also when the file cannot be opened).
void ReadJsonFile(const std::string& file, boost::property_tree::ptree& result);
} // namespace Norvale::UpdateManager
