#include "keys/workspace_cache.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <SQLiteCpp/Statement.h>

#include "keys_fixture.hpp"
#include "relay/local_store.hpp"

namespace varnel::keys {
namespace {

using nlohmann::json;
using testing::KeysTest;

class WorkspaceCacheTest : public KeysTest {
protected:
    void store_row(std::int64_t account_id, const std::string& snapshot_json) {
        auto database = relay::open_local_store();
        ASSERT_TRUE(database.ok());
        SQLite::Statement insert(
            *database,
            "INSERT OR REPLACE INTO workspace_cache (id, account_id, snapshot_json) VALUES (1, ?1, ?2)");
        insert.bind(1, static_cast<int64_t>(account_id));
        insert.bind(2, snapshot_json);
        insert.exec();
    }
};

TEST_F(WorkspaceCacheTest, NullWithoutSessionOrRow) {
    app::Reply signed_out = invoke("load_workspace_cache");
    ASSERT_TRUE(signed_out.resolved());
    EXPECT_EQ(signed_out.value(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(relay::app_data_dir() / relay::local_database_name));

    sign_in(7);
    EXPECT_EQ(invoke("load_workspace_cache").value(), nullptr);
    store_row(8, "{}");
    app::Reply other_account = invoke("load_workspace_cache");
    ASSERT_TRUE(other_account.resolved());
    EXPECT_EQ(other_account.value(), nullptr);
}

TEST_F(WorkspaceCacheTest, ReadsSnapshotsStrictly) {
    sign_in(7);
    const std::string defaults =
        R"({"accountId":7,"snapshot":{"cacheSchemaVersion":1,"workspaceRoots":[],"projectOrder":[],)"
        R"("keys":{"currentKeyId":0,"available":[]},"generatedAt":""}})";
    struct Case {
        std::string stored;
        std::string answer;  // the whole answer, or the start of the error message
        bool resolved;
    };
    const std::vector<Case> cases = {
        {"{}", defaults, true},
        {R"({"workspace_roots":["/a"],"cache_schema_version":3,"extra":{"x":[1]}})", defaults, true},
        {R"({"cacheSchemaVersion":2,"workspaceRoots":["/w"],"projectOrder":["p"],"generatedAt":"t",)"
         R"("keys":{"currentKeyId":4,"available":[{"id":4,"name":"n","maskedKey":"m","status":"active"},[5,"b","c","d"]]}})",
         R"({"accountId":7,"snapshot":{"cacheSchemaVersion":2,"workspaceRoots":["/w"],"projectOrder":["p"],)"
         R"("keys":{"currentKeyId":4,"available":[{"id":4,"name":"n","maskedKey":"m","status":"active"},)"
         R"({"id":5,"name":"b","maskedKey":"c","status":"d"}]},"generatedAt":"t"}})",
         true},
        {R"([2,["/w"]])",
         R"({"accountId":7,"snapshot":{"cacheSchemaVersion":2,"workspaceRoots":["/w"],"projectOrder":[],)"
         R"("keys":{"currentKeyId":0,"available":[]},"generatedAt":""}})",
         true},
        {R"({"keys":{"available":[{"name":"no id"}]}})", "workspace cache is invalid: missing field `id`",
         false},
        {R"({"keys":{"available":[[5,"b"]]}})",
         "workspace cache is invalid: invalid length 2, expected struct WorkspaceKeyInfo with 4 elements",
         false},
        {"not json", "workspace cache is invalid: ", false},
        {R"({"generatedAt":"a","generatedAt":"b"})",
         "workspace cache is invalid: duplicate field `generatedAt`", false},
        {R"({"cacheSchemaVersion":1.0})", "workspace cache is invalid: invalid type: floating point", false},
        {R"({"cacheSchemaVersion":null})", "workspace cache is invalid: invalid type: null", false},
        {R"({"keys":[1,[{"id":1,"name":"x","maskedKey":"y","status":"z"}]]})",
         R"({"accountId":7,"snapshot":{"cacheSchemaVersion":1,"workspaceRoots":[],"projectOrder":[],)"
         R"("keys":{"currentKeyId":1,"available":[{"id":1,"name":"x","maskedKey":"y","status":"z"}]},"generatedAt":""}})",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        store_row(7, c.stored);
        app::Reply reply = invoke("load_workspace_cache");
        ASSERT_EQ(reply.resolved(), c.resolved) << reply.value().dump();
        if (c.resolved) {
            EXPECT_EQ(reply.value().dump(), c.answer);
            continue;
        }
        EXPECT_EQ(reply.value()["code"], "toolOperationFailed");
        const std::string message = reply.value()["message"];
        EXPECT_EQ(message.rfind(c.answer, 0), 0u) << message;
        EXPECT_NE(message.find(" at line "), std::string::npos) << message;
    }
}

TEST_F(WorkspaceCacheTest, AStoredValueThatIsNotTextFails) {
    sign_in(7);
    {
        auto database = relay::open_local_store();
        ASSERT_TRUE(database.ok());
        database->exec("INSERT INTO workspace_cache (id, account_id, snapshot_json) VALUES (1, 7, x'7b7d')");
    }
    json error = rejection(invoke("load_workspace_cache"));
    EXPECT_EQ(error["code"], "toolOperationFailed");
    EXPECT_NE(error["message"].get<std::string>().find("Blob"), std::string::npos) << error;
}

}  // namespace
}  // namespace varnel::keys
