/*
 * Drives the key list and key group commands through a scripted relay and checks three things
 * after each call: the reply, the requests that went out, and the rows left in the local SQLite
 * store. Most tests sign in, script the relay's answers, invoke a command and then read the
 * key_metadata table directly. A successful sync replaces that table as a whole, while a failed
 * one must leave the rows of the previous sync. Several tests therefore depend on order: a good
 * sync first sets the rows that a later failure must not change.
 */
#include "keys/key_list.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "keys_fixture.hpp"
#include "relay/local_store.hpp"

namespace varnel::keys {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using testing::KeysTest;

// The total covers this page alone, not the whole list, so a sync that trusted it would stop too
// early. For example, key_page(101, 99) holds ids 101 to 199 and reports 99.
json key_page(int first_id, int count) {
    json list = json::array();
    for (int i = 0; i < count; ++i) {
        list.push_back({{"id", first_id + i},
                        {"key", "sk-secret-key-" + std::to_string(first_id + i)},
                        {"status", "active"}});
    }
    return {{"list", list}, {"total", count}};
}

// Reads the table with plain SQL instead of a command, so the tests see what was stored and not
// what a reply claims.
std::vector<std::int64_t> cached_ids() {
    auto database = relay::open_local_store();
    EXPECT_TRUE(database.ok());
    std::vector<std::int64_t> ids;
    SQLite::Statement query(*database, "SELECT id FROM key_metadata ORDER BY rowid");
    while (query.executeStep()) ids.push_back(query.getColumn(0).getInt64());
    return ids;
}

class KeyListTest : public KeysTest {
protected:
    // Pages 1..n of the given sizes, then no scripted answer.
    void script_pages(const std::vector<int>& sizes) {
        // Both the answers and the request log are cleared, so that leftover answers cannot feed
        // the next case and key_requests() counts that case alone.
        relay.clear_scripts();
        relay.clear_requests();
        // Ids run on across pages: sizes {100, 99} give 1 to 100 and then 101 to 199. Repeating an
        // id would make the cache insert fail and hide what the paging test is after.
        int next_id = 1;
        for (int size : sizes) {
            relay.enqueue("GET", api("keys"), FakeAnswer::envelope(key_page(next_id, size)));
            next_id += size;
        }
    }
    std::size_t key_requests() const { return relay.requests_to("GET", api("keys")).size(); }
};

TEST_F(KeyListTest, SignedOutSendsNothing) {
    json error = rejection(invoke("sync_keys"));
    EXPECT_EQ(error["code"], "session_error");
    EXPECT_EQ(error["message"], "The local session is unavailable.");
    EXPECT_EQ(rejection(invoke("list_key_groups"))["code"], "session_error");
    // Checked after both commands, so neither may contact the relay before it finds the session
    // missing.
    EXPECT_EQ(relay.request_count(), 0u);
}

TEST_F(KeyListTest, PagesUntilAShortPageWithinTheLimit) {
    sign_in();
    struct Case {
        std::string name;
        std::vector<int> pages;
        std::size_t requests;
        std::optional<std::size_t> keys;  // none: the limit refuses the list
    };
    // A page holds up to 100 keys, and a page with fewer ends the list. So {37} takes one request,
    // and {100, 99} takes two.
    const std::vector<Case> cases = {
        {"one short page", {37}, 1, 37},
        {"empty", {0}, 1, 0},
        {"two pages", {100, 99}, 2, 199},
        {"exactly 2000",
         [] {
             // Twenty full pages make 2000 keys, but a full page doesn't show that the list has
             // ended. The sync has to ask for page 21, and its empty answer is what makes exactly
             // 2000 acceptable.
             std::vector<int> pages(20, 100);
             pages.push_back(0);
             return pages;
         }(),
         21, 2000},
        {"twenty-one full pages", std::vector<int>(21, 100), 21, std::nullopt},
        {"2050 keys",
         [] {
             // Here page 21 brings 50 more keys, 2050 in all, so the list is refused even though
             // its last page is short.
             std::vector<int> pages(20, 100);
             pages.push_back(50);
             return pages;
         }(),
         21, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script_pages(c.pages);
        app::Reply reply = invoke("sync_keys");
        // Checked before the outcome, so it also holds for refused lists: they stop after request
        // 21 and don't go on to a page 22.
        EXPECT_EQ(key_requests(), c.requests);
        if (!c.keys) {
            json error = rejection(reply);
            EXPECT_EQ(error["code"], "invalidInput");
            EXPECT_EQ(error["message"], "API key list exceeds the supported limit of 2000 records.");
            continue;
        }
        ASSERT_TRUE(reply.resolved()) << reply.value().dump();
        EXPECT_EQ(reply.value().size(), *c.keys);
        // The sizes go 37, 0, 199, 2000, so the second case also proves that an empty list clears
        // the earlier rows.
        EXPECT_EQ(cached_ids().size(), *c.keys);
    }
    // The refused lists left the cache of the last successful sync alone.
    EXPECT_EQ(cached_ids().size(), 2000u);

    // The log was last cleared for the final case, so these are the 21 requests of the 2050-key
    // list.
    auto requests = relay.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].query, "page=1&page_size=100");
    EXPECT_EQ(requests.back().param("page"), "21");
    EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + testing::access_token);
}

TEST_F(KeyListTest, SummariesNeverCarryKeyTextAndTheCacheMirrorsThem) {
    sign_in();
    // Unlike enqueue, an answer set with on() serves repeated requests. The keys sit under "items"
    // here, where key_page uses "list".
    relay.on("GET", api("keys"),
             FakeAnswer::envelope({{"items",
                                    {{{"id", 5},
                                      {"key", "sk-abcdefghijklmnop"},
                                      {"status", "active"},
                                      {"usable", false},
                                      {"name", "laptop"},
                                      {"quota", 12.5}},
                                     {{"id", 6}, {"masked_key", "relay***"}, {"status", "inactive"}}}}}));
    app::Reply reply = invoke("sync_keys");
    ASSERT_TRUE(reply.resolved()) << reply.value().dump();
    EXPECT_EQ(reply.value()[0]["key"], "");
    // The relay sent no mask for this key, so one is made from the key text: the first six
    // characters, four stars, the last four.
    EXPECT_EQ(reply.value()[0]["maskedKey"], "sk-abc****mnop");
    // The relay sent no usable flag for key 6; its "inactive" status alone makes it unusable.
    EXPECT_EQ(reply.value()[1]["usable"], false);
    // Searches the whole reply, so the key text may not turn up under another member either.
    EXPECT_EQ(reply.value().dump().find("sk-abcdefghijklmnop"), std::string::npos);

    auto database = relay::open_local_store();
    ASSERT_TRUE(database.ok());
    SQLite::Statement query(
        *database,
        "SELECT id, name, masked_key, status, quota, usable, synced_at FROM key_metadata ORDER BY id");
    ASSERT_TRUE(query.executeStep());
    EXPECT_EQ(query.getColumn(1).getString(), "laptop");
    EXPECT_EQ(query.getColumn(2).getString(), "sk-abc****mnop");
    EXPECT_EQ(query.getColumn(3).getString(), "inactive");  // from usable, not the relay's status
    EXPECT_EQ(query.getColumn(4).getDouble(), 12.5);
    EXPECT_EQ(query.getColumn(5).getInt(), 0);
    const std::string synced_at = query.getColumn(6).getString();
    // The fraction may be absent or have three, six or nine digits, but the offset must be written
    // as +00:00, not as Z.
    EXPECT_TRUE(std::regex_match(
        synced_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << synced_at;
    ASSERT_TRUE(query.executeStep());
    EXPECT_EQ(query.getColumn(2).getString(), "relay***");
    // Both rows carry the same time, so the stamp belongs to the sync and not to the single
    // insert.
    EXPECT_EQ(query.getColumn(6).getString(), synced_at);
}

TEST_F(KeyListTest, RelayFailuresFailTheSyncAndKeepTheCache) {
    sign_in();
    // Stores ids 1, 2 and 3, the rows that each failing case below must leave in place.
    script_pages({3});
    ASSERT_TRUE(invoke("sync_keys").resolved());
    struct Case {
        std::string name;
        std::vector<FakeAnswer> pages;
        std::string message;
        bool retryable;
    };
    // In the first case 100 good keys have arrived before page two is refused, and still none may
    // reach the table. The relay's own message is passed on where there is one; a code without a
    // message falls back to text naming the path. Refusals and the 502 can be retried, while an
    // answer of the wrong shape cannot.
    const std::vector<Case> cases = {
        {"second page refused",
         {FakeAnswer::envelope(key_page(1, 100)), FakeAnswer::envelope_error(9, "denied")},
         "denied",
         true},
        {"unreadable page",
         {FakeAnswer::envelope({{"list", {{{"key", "no id"}}}}})},
         "network response could not be read",
         false},
        {"status", {FakeAnswer::json(502, {{"error", "upstream"}})}, "upstream", true},
        {"no data", {FakeAnswer::json(200, {{"code", 0}})}, "response data is missing", false},
        {"code without message", {FakeAnswer::json(200, {{"code", 3}})}, "invalid response: keys", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay.clear_scripts();
        for (const FakeAnswer& page : c.pages) relay.enqueue("GET", api("keys"), page);
        json error = rejection(invoke("sync_keys"));
        EXPECT_EQ(error["code"], "network_error");
        EXPECT_EQ(error["message"], c.message);
        EXPECT_EQ(error["retryable"], c.retryable);
        EXPECT_EQ(cached_ids(), (std::vector<std::int64_t>{1, 2, 3}));
    }
}

TEST_F(KeyListTest, ACacheFailureIsPrintedAndRolledBack) {
    sign_in();
    script_pages({2});
    ASSERT_TRUE(invoke("sync_keys").resolved());

    // Two summaries with one id: the second insert fails and the table keeps the last good sync.
    relay.clear_scripts();
    relay.on("GET", api("keys"), FakeAnswer::envelope({{"keys", {{{"id", 8}}, {{"id", 9}}, {{"id", 8}}}}}));
    ::testing::internal::CaptureStderr();
    app::Reply reply = invoke("sync_keys");
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reply.resolved());
    // The reply still holds all three summaries, the repeated id included, because the cache
    // failure is kept out of the result.
    EXPECT_EQ(reply.value().size(), 3u);
    // rfind with position 0 is a prefix test: the text must start the output, not just occur in
    // it.
    EXPECT_EQ(printed.rfind("key metadata cache failed: ", 0), 0u) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
    // Ids 8 and 9 would be here if the inserts ahead of the duplicate had survived.
    EXPECT_EQ(cached_ids(), (std::vector<std::int64_t>{1, 2}));

    // A database that cannot be opened does not fail the sync either.
    std::filesystem::remove_all(relay::app_data_dir());
    // A plain file is put where the data directory belongs, so the store cannot be created inside
    // it. The parent must exist first, since ofstream makes no directories, and the braces close
    // the file before the sync runs.
    std::filesystem::create_directories(relay::app_data_dir().parent_path());
    { std::ofstream blocker(relay::app_data_dir()); }
    ::testing::internal::CaptureStderr();
    reply = invoke("sync_keys");
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("key metadata cache failed: "),
              std::string::npos);
    EXPECT_TRUE(reply.resolved());
}

TEST_F(KeyListTest, ConcurrentSyncsLeaveOneWholeList) {
    sign_in();
    // Sixty keys are a short page, so each sync needs one request, and the standing answer serves
    // all four threads.
    relay.on("GET", api("keys"), FakeAnswer::envelope(key_page(1, 60)));
    std::vector<std::thread> threads;
    std::atomic<int> resolved = 0;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            if (invoke("sync_keys").resolved()) ++resolved;
        });
    }
    // Joined before the checks, so that the count is final and no sync is still writing when the
    // table is read.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(resolved, 4);
    // Four syncs of the same 60 ids must not add up or collide: overlapping inserts would repeat
    // ids, and a half-finished replacement would show fewer rows.
    EXPECT_EQ(cached_ids().size(), 60u);
}

TEST_F(KeyListTest, GroupsWithTheUsersRates) {
    sign_in();
    // Ids 7 and 70 show that rates are matched on the whole id and not on a prefix. The second
    // group brings its own user rate of 3, which shows what remains when no rate is found.
    const json groups =
        json::array({{{"id", 7}, {"name", "fast"}, {"platform", "openai"}, {"rateMultiplier", 1.5}},
                     {{"id", 70}, {"name", "slow"}, {"platform", "anthropic"}, {"userRateMultiplier", 3}},
                     {{"id", 8}, {"name", "other"}, {"platform", "x"}}});
    relay.on("GET", api("groups/available"), FakeAnswer::envelope(groups));
    struct Case {
        std::string name;
        FakeAnswer rates;
        json user_rates;  // per group, in order
    };
    // A rate found under the group's id replaces the group's own: 70 goes from 3 to 0.25, and "07"
    // does not count as 7. If the rates answer fails or can't be read, the command still succeeds
    // and the groups keep what they came with. The duplicate case is raw text because a json
    // object cannot hold one name twice.
    const std::vector<Case> cases = {
        {"rates", FakeAnswer::envelope({{"7", 0.5}, {"07", 9}, {"70", 0.25}}), {0.5, 0.25, nullptr}},
        {"duplicate member keeps the last",
         FakeAnswer::text(200, R"({"code":0,"data":{"8":1,"8":2}})", "application/json"),
         {nullptr, 3.0, 2.0}},
        {"404", FakeAnswer::json(404, {{"message", "no"}}), {nullptr, 3.0, nullptr}},
        {"not an envelope", FakeAnswer::text(200, "rates!"), {nullptr, 3.0, nullptr}},
        {"refused", FakeAnswer::envelope_error(5, "no"), {nullptr, 3.0, nullptr}},
        {"not numbers", FakeAnswer::envelope({{"7", "fast"}}), {nullptr, 3.0, nullptr}},
        {"empty", FakeAnswer::envelope(json::object()), {nullptr, 3.0, nullptr}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        relay.on("GET", api("groups/rates"), c.rates);
        app::Reply reply = invoke("list_key_groups");
        ASSERT_TRUE(reply.resolved()) << reply.value().dump();
        ASSERT_EQ(reply.value().size(), 3u);
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(reply.value()[i]["userRateMultiplier"], nlohmann::ordered_json(c.user_rates[i])) << i;
        // User rates leave the group's general multiplier alone, and a group sent without one gets
        // null, not 1.
        EXPECT_EQ(reply.value()[0]["rateMultiplier"], 1.5);
        EXPECT_EQ(reply.value()[1]["rateMultiplier"], nullptr);
    }

    relay.clear_requests();
    relay.on("GET", api("groups/available"), FakeAnswer::envelope(json::array()));
    app::Reply empty = invoke("list_key_groups");
    ASSERT_TRUE(empty.resolved());
    EXPECT_EQ(empty.value(), nlohmann::ordered_json::array());
    // The rates are requested even when there are no groups to apply them to.
    EXPECT_EQ(relay.requests_to("GET", api("groups/rates")).size(), 1u);

    // An id sent as a string makes the group list unreadable and fails the command, unlike a bad
    // rates answer, which is tolerated.
    relay.on("GET", api("groups/available"), FakeAnswer::envelope({{{"id", "7"}}}));
    EXPECT_EQ(rejection(invoke("list_key_groups"))["message"], "network response could not be read");
}

}  // namespace
}  // namespace varnel::keys
