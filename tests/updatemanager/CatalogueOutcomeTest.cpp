// What the manager keeps of each product's last catalogue request, from which
// the window tells the user why the updater cannot start: real answers of our
// fault server on 127.0.0.1, one case per way the request can end.
#include "tests/updatemanager/ManagerTestSupport.h"

#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

using namespace ManagerTest;
using Norvale::Test::FaultServer;

namespace {

class CatalogueOutcomes : public ManagerFixture
{
protected:
    void Route(const std::string& sku, const std::string& fields)
    {
        mServer.Route(R"({"path": )" + FaultServer::Quote(ResourcePath(sku)) + fields + "}");
    }

    CatalogueOutcome Ask(const std::string& sku, const std::string& server = "")
    {
        auto manager = std::make_unique<UpdateManager>("", server.empty() ? mServer.Url("") : server,
                                                       UpdateManager::kNativePlatform);
        const ProductKey key(sku, ProductType::kSoft);
        manager->AddProduct(key, "0.0");
        return manager->GetCatalogueOutcome(key);
    }
};

TEST_F(CatalogueOutcomes, EachWayARequestEndsIsKeptWithItsUrlAndAFewWords)
{
    Release good;
    good.sku = "GOOD";
    good.permalink = mServer.Url("/files/good.dmg");
    Release other = good;
    other.sku = "SOMEONE-ELSE";

    struct Case
    {
        const char* name;
        std::string sku;
        std::function<void()> serve;
        CatalogueOutcome::Kind kind;
        std::string detail; // the start of it; "" when there is none
    };
    const std::vector<Case> cases = {
        {"a usable answer", "GOOD", [&] { Route("GOOD", R"(, "body": )" + FaultServer::Quote(ResourcesAnswer(good))); },
         CatalogueOutcome::kAnswered, ""},
        {"404", "MISSING", [] {}, CatalogueOutcome::kNotFound, "HTTP status 404"},
        {"an empty list", "EMPTY", [&] { Route("EMPTY", R"(, "body": "{\"total\": 0, \"resources\": []}")"); },
         CatalogueOutcome::kNotFound, "the service lists no release"},
        {"another product", "ASKED",
         [&] { Route("ASKED", R"(, "body": )" + FaultServer::Quote(ResourcesAnswer(other))); },
         CatalogueOutcome::kInvalidAnswer, "it describes product \"SOMEONE-ELSE\""},
        {"an entry without its permalink", "PARTIAL",
         [&] {
             Route("PARTIAL", R"(, "body": "{\"total\": 1, \"resources\": [{\"product_sku\": \"PARTIAL\", )"
                              R"(\"name\": \"n\", \"version\": \"1.0\"}]}")");
         },
         CatalogueOutcome::kInvalidAnswer, "the product description is incomplete"},
        {"a count that does not match the list", "COUNT",
         [&] { Route("COUNT", R"(, "body": "{\"total\": 2, \"resources\": [{\"product_sku\": \"COUNT\"}]}")"); },
         CatalogueOutcome::kInvalidAnswer, "malformed resource list"},
        {"not JSON", "GARBLED", [&] { Route("GARBLED", R"(, "body": "{\"total\": 1, \"resou")"); },
         CatalogueOutcome::kInvalidAnswer, "invalid JSON"},
        {"a server error", "BROKEN", [&] { Route("BROKEN", R"(, "status": 500, "body": "oops")"); },
         CatalogueOutcome::kInvalidAnswer, "HTTP status 500"},
        {"an answer over 1 MiB", "HUGE",
         [&] { Route("HUGE", R"(, "body": )" + FaultServer::Quote(std::string(1024 * 1024 + 1, ' '))); },
         CatalogueOutcome::kInvalidAnswer, "the answer is larger than"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        mServer.Reset();
        c.serve();
        const CatalogueOutcome outcome = Ask(c.sku);
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.url, mServer.Url(ResourcePath(c.sku)));
        if (c.detail.empty())
            EXPECT_EQ(outcome.detail, "");
        else
            EXPECT_EQ(outcome.detail.compare(0, c.detail.size(), c.detail), 0) << outcome.detail;
    }
}

TEST_F(CatalogueOutcomes, NobodyListeningIsAnUnreachableServerAndAPasswordIsNotKept)
{
    const std::string server = "http://user:secret@127.0.0.1:" + std::to_string(Norvale::Test::FreePort());
    const CatalogueOutcome outcome = Ask("ANY", server);
    EXPECT_EQ(outcome.kind, CatalogueOutcome::kUnreachable);
    EXPECT_EQ(outcome.url, "http://user:***@127.0.0.1:" + server.substr(server.rfind(':') + 1) + ResourcePath("ANY"));
    EXPECT_NE(outcome.detail, "") << "what the connection said";
}

TEST_F(CatalogueOutcomes, AProductNeverAskedForHasNoOutcome)
{
    UpdateManager manager("", mServer.Url(""), UpdateManager::kNativePlatform);
    EXPECT_EQ(manager.GetCatalogueOutcome(ProductKey("NEVER", ProductType::kSoft)).kind, CatalogueOutcome::kNotAsked);
}

} // namespace
