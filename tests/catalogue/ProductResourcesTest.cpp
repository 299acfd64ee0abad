/*
 * Tests ProductResources, which takes a parsed resources answer, checks its envelope and keeps the
 * first entry of "resources" for GetProductProperties. The table drives the envelope rules:
 * "total" must read as an integer equal to the number of entries, an empty list is only a warning,
 * and any read error is logged with the property tree's message. Further tests check that the kept
 * entry is a copy, that CreatePath builds the request path, and that Show prints the kept entry.
 */
#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include "tests/catalogue/CatalogueTestSupport.h"
#include "updatemanager/src/resources/ProductResources.h"

using CatalogueTest::LogCapture;
using Norvale::UpdateManager::ProductResources;

namespace {
// Rows must be valid JSON, or read_json throws before ProductResources is reached.
boost::property_tree::ptree Parse(const std::string& json)
{
    std::istringstream in(json);
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

// firstSku is checked only for valid rows, level and logPrefix only for invalid ones.
struct EnvelopeRow
{
    const char* name;
    const char* json;
    bool valid;
    const char* firstSku;  // expected "product_sku" of the kept entry when valid
    const char* level;     // expected log level when invalid
    const char* logPrefix; // expected start of the "update_manager" line when invalid
};

TEST(ProductResources, ChecksTheEnvelope)
{
    // Two entries with total 1 give "got 2 while total indicates 1"; a quoted "1" passes because
    // the tree holds values as text, while 1.0, 4294967297 and the huge number fail to read as the
    // integer total and give a parse error. An empty list warns whatever total says, and a scalar
    // "resources" has no children, so it counts as empty too.
    const EnvelopeRow rows[] = {
        {"one of one", R"({"total": 1, "resources": [{"product_sku": "A"}]})", true, "A", "", ""},
        {"first of two", R"({"total": 2, "resources": [{"product_sku": "A"}, {"product_sku": "B"}]})", true, "A", "",
         ""},
        {"total as a string", R"({"total": "1", "resources": [{"product_sku": "A"}]})", true, "A", "", ""},
        {"extra envelope keys", R"({"x": {}, "total": 1, "resources": [{"product_sku": "A"}], "next": null})", true,
         "A", "", ""},
        {"total below count", R"({"total": 1, "resources": [{}, {}]})", false, "", "error",
         "Invalid resources: got 2 while total indicates 1"},
        {"total above count", R"({"total": 3, "resources": [{}]})", false, "", "error",
         "Invalid resources: got 1 while total indicates 3"},
        {"negative total", R"({"total": -1, "resources": [{}]})", false, "", "error",
         "Invalid resources: got 1 while total indicates -1"},
        {"empty with total 0", R"({"total": 0, "resources": []})", false, "", "warning", "Resource is empty"},
        {"empty with total 5", R"({"total": 5, "resources": []})", false, "", "warning", "Resource is empty"},
        {"empty object", R"({})", false, "", "error", "Error in resource parsing: "},
        {"no resources", R"({"total": 1})", false, "", "error", "Error in resource parsing: "},
        {"no total", R"({"resources": [{}]})", false, "", "error", "Error in resource parsing: "},
        {"total not a number", R"({"total": "one", "resources": [{}]})", false, "", "error",
         "Error in resource parsing: "},
        {"total fractional", R"({"total": 1.0, "resources": [{}]})", false, "", "error", "Error in resource parsing: "},
        {"total beyond 32 bits", R"({"total": 4294967297, "resources": [{}]})", false, "", "error",
         "Error in resource parsing: "},
        {"total huge", R"({"total": 99999999999999999999999999999, "resources": [{}]})", false, "", "error",
         "Error in resource parsing: "},
        {"total is an object", R"({"total": {"n": 1}, "resources": [{}]})", false, "", "error",
         "Error in resource parsing: "},
        {"resources a scalar", R"({"total": 1, "resources": "abc"})", false, "", "warning", "Resource is empty"},
        {"top level array", R"([1, 2])", false, "", "error", "Error in resource parsing: "},
    };
    for (const auto& row : rows)
    {
        LogCapture log({"update_manager"});
        boost::property_tree::ptree tree = Parse(row.json);
        ProductResources resources(tree);
        EXPECT_EQ(resources.IsValidResources(), row.valid) << row.name;
        const auto lines = log.Parsed();
        if (row.valid)
        {
            EXPECT_EQ(resources.GetProductProperties().get<std::string>("product_sku", "?"), row.firstSku) << row.name;
            EXPECT_TRUE(lines.empty()) << row.name;
        }
        else
        {
            // Every invalid case leaves no properties behind, so an empty tree also marks failure.
            EXPECT_TRUE(resources.GetProductProperties().empty()) << row.name;
            ASSERT_EQ(lines.size(), 1u) << row.name;
            EXPECT_EQ(lines[0].category, "update_manager");
            EXPECT_EQ(lines[0].level, row.level) << row.name;
            // rfind from position 0 is a starts-with test.
            EXPECT_EQ(lines[0].body.rfind(row.logPrefix, 0), 0u) << row.name << ": " << lines[0].body;
            if (std::string(row.logPrefix) == "Error in resource parsing: ")
            {
                EXPECT_GT(lines[0].body.size(), std::string(row.logPrefix).size()) << "the reader's message follows";
            }
        }
    }
}

TEST(ProductResources, MissingKeyMessageNamesTheKey)
{
    LogCapture log({"update_manager"});
    // With both keys missing the message names "total", which shows total is read before
    // resources.
    boost::property_tree::ptree tree = Parse("{}");
    ProductResources resources(tree);
    const auto lines = log.Find("update_manager", "Error in resource parsing: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].body.find("total"), std::string::npos) << lines[0].body;
}

TEST(ProductResources, KeepsACopyIndependentOfTheAnswer)
{
    boost::property_tree::ptree tree = Parse(R"({"total": 1, "resources": [{"product_sku": "A", "n": {"m": "1"}}]})");
    ProductResources resources(tree);
    // Clearing the source tree after construction shows the entry, nested child included, was
    // copied.
    tree.clear();
    ASSERT_TRUE(resources.IsValidResources());
    EXPECT_EQ(resources.GetProductProperties().get<std::string>("n.m"), "1");
}

TEST(ProductResources, CreatePathPutsTheTypeBeforeTheSkuAndEscapesNothing)
{
    // The path is /api/resources/ followed by the second, first, third and fourth arguments;
    // nothing is escaped, so the space, slash and "?" pass through and empty arguments leave empty
    // segments.
    EXPECT_EQ(ProductResources::CreatePath("NV-100", "soft", "mac", "latest"), "/api/resources/soft/NV-100/mac/latest");
    EXPECT_EQ(ProductResources::CreatePath("a b/c?d", "firmware", "p", "1.0"), "/api/resources/firmware/a b/c?d/p/1.0");
    EXPECT_EQ(ProductResources::CreatePath("", "", "", ""), "/api/resources////");
}

TEST(ProductResources, ShowDumpsTheKeptEntryAsAnIndentedTree)
{
    boost::property_tree::ptree tree = Parse(R"({"total": 1, "resources": [{"a": "1", "b": {"c": "2"}}]})");
    ProductResources resources(tree);
    testing::internal::CaptureStdout();
    resources.Show();
    // The log writer thread shares standard output; keep only the dump.
    std::istringstream captured(testing::internal::GetCapturedStdout());
    std::string out;
    for (std::string line; std::getline(captured, line);)
        if (line.rfind("[LOG]", 0) != 0)
            out += line + "\n";
    // Each node prints as "+key : value {" and a closing "}", indented one space per depth; the
    // root has an empty key and value.
    EXPECT_EQ(out, "+ :  {\n +a : 1 {\n }\n +b :  {\n  +c : 2 {\n  }\n }\n}\n");
}
} // namespace
