/*
 * Guards Boost's recursive JSON reader with one non-recursive scan. The scan counts bracket depth
 * outside strings and throws json_parser_error once the depth passes kMaxJsonNesting. Only text
 * that passes the scan is parsed. A file is scanned through a stream of its own, then read again
 * by read_json.
 */
#include "updatemanager/src/resources/JsonReader.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>

namespace Norvale::UpdateManager {
namespace {
// Throws when brackets outside strings nest deeper than kMaxJsonNesting.
template <class Iterator>
void CheckNesting(Iterator it, Iterator end, const std::string& file)
{
    std::size_t depth = 0;
    unsigned long line = 1;
    bool inString = false;
    // Tracks a backslash inside a string, so an escaped quote does not end the string.
    bool escaped = false;
    for (; it != end; ++it)
    {
        const char c = *it;
        if (c == '\n')
            ++line;
        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
        {
            inString = true;
        }
        else if (c == '[' || c == '{')
        {
            // Example: 257 opening brackets in a row throw on the 257th, naming the line reached
            // so far.
            if (++depth > kMaxJsonNesting)
                throw boost::property_tree::json_parser_error(
                    "nesting deeper than " + std::to_string(kMaxJsonNesting) + " levels", file, line);
        }
        else if ((c == ']' || c == '}') && depth > 0)
        {
            --depth;
        }
    }
}
} // namespace

void ReadJsonText(const std::string& text, boost::property_tree::ptree& result)
{
    // Text has no file name, so the error names none.
    CheckNesting(text.begin(), text.end(), std::string());
    std::istringstream stream(text);
    boost::property_tree::read_json(stream, result);
}

void ReadJsonFile(const std::string& file, boost::property_tree::ptree& result)
{
    {
        std::ifstream stream(file, std::ios::in | std::ios::binary);
        if (!stream)
            throw boost::property_tree::json_parser_error("cannot open file", file, 0);
        CheckNesting(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>(), file);
    }
    boost::property_tree::read_json(file, result);
}
} // namespace Norvale::UpdateManager
