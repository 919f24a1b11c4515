/*
 * Pins down how key records, key summaries, key groups and key lists are read from JSON text and
 * written back, and how key text is masked. Most cases pass a short JSON text through a reader and
 * its writer and check one member of the result, so a case can fail on either side. The readers
 * accept two spellings of many names and an array form by position, while the writers use
 * camelCase in a fixed order. The rest build structs directly to check the steps that turn records
 * into summaries without key text.
 */
#include "keys/key_records.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "util/json_record.hpp"

namespace varnel::keys {
namespace {

using nlohmann::json;

// A record read from the text by its reader and written back; nothing when it does not read.
using ReadAndWrite = std::optional<nlohmann::ordered_json> (*)(const std::string& text);

// T is deduced from the reader and the writer together, so a pair for different types does not
// compile. Text that isn't JSON and JSON that the reader refuses both come back as nullopt, so a
// test using this cannot tell them apart.
template <typename T>
std::optional<nlohmann::ordered_json> read_then_write(const std::string& text,
                                                      base::Result<T> (*read)(const util::JsonNode&),
                                                      nlohmann::ordered_json (*write)(const T&)) {
    // Parsed with the project's own parser because the readers take its nodes. It also lets the
    // tests below feed in repeated names, which a json object could not hold.
    auto document = util::parse_json_document(text);
    if (!document) return std::nullopt;
    base::Result<T> value = read(document->root());
    if (!value) return std::nullopt;
    return write(*value);
}

std::optional<nlohmann::ordered_json> record_written(const std::string& text) {
    return read_then_write(text, read_key_record, write_key_record);
}

std::optional<nlohmann::ordered_json> summary_written(const std::string& text) {
    return read_then_write(text, read_key_summary, write_key_summary);
}

// Keeps the error, unlike read_then_write, because the list test compares its message.
base::Result<KeyListData> list_data_from(const std::string& text) {
    auto document = util::parse_json_document(text);
    if (!document) return std::move(document).error();
    return read_key_list_data(document->root());
}

TEST(MaskApiKeyTest, MasksByCharacters) {
    struct Case {
        std::string key;
        std::string masked;
    };
    // Up to 12 characters the whole key is hidden. From 13 on, the first six and last four show,
    // so 13 leaves three hidden and the star count says nothing about the length. Counting is by
    // character and not by byte: the twelve Japanese characters take 36 bytes and are still hidden
    // completely.
    const std::vector<Case> cases = {
        {"", "****"},
        {"abcdefghijkl", "****"},             // 12 characters
        {"abcdefghijklm", "abcdef****jklm"},  // 13: three hidden
        {"sk-0123456789abcdef", "sk-012****cdef"},
        {" abcdefghijk ", " abcde****ijk "},   // white space counts
        {"ääääääöööööüü", "ääääää****ööüü"},   // 13 two-byte characters, never split
        {"日本語日本語日本語日本語", "****"},  // 12 three-byte characters
        {"😀😀😀😀😀😀a😀😀😀😀😀😀", "😀😀😀😀😀😀****😀😀😀😀"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(mask_api_key(c.key), c.masked);
    }
}

// Every member with a second spelling reads the same under either, and refuses both at once.
TEST(KeyRecordTest, ReadsBothSpellingsOfEveryMember) {
    struct Case {
        ReadAndWrite read;
        std::string camel;
        std::string snake;
        json value;
    };
    // quotaUsed appears twice for records because they accept used_quota as a further spelling.
    // Summaries don't know that name, so it has no row among theirs.
    const std::vector<Case> cases = {
        {record_written, "groupId", "group_id", 7},
        {record_written, "groupName", "group_name", "g"},
        {record_written, "quotaUsed", "quota_used", 1.5},
        {record_written, "quotaUsed", "used_quota", 2.5},
        {record_written, "expiresAt", "expires_at", "2030-01-01"},
        {record_written, "lastUsedAt", "last_used_at", "yesterday"},
        {record_written, "rateLimit5h", "rate_limit_5h", 5},
        {record_written, "rateLimit1d", "rate_limit_1d", 6},
        {record_written, "rateLimit7d", "rate_limit_7d", 7},
        {record_written, "ipWhitelist", "ip_whitelist", json::array({"1.2.3.4"})},
        {record_written, "ipBlacklist", "ip_blacklist", json::array({"5.6.7.8"})},
        {summary_written, "maskedKey", "masked_key", "sk-***"},
        {summary_written, "groupId", "group_id", 7},
        {summary_written, "groupName", "group_name", "g"},
        {summary_written, "compatibleClientIds", "compatible_client_ids", json::array({"codex-desktop"})},
        {summary_written, "quotaUsed", "quota_used", 1.5},
        {summary_written, "totalActualCost", "total_actual_cost", 3.25},
        {summary_written, "expiresAt", "expires_at", "2030-01-01"},
        {summary_written, "lastUsedAt", "last_used_at", "yesterday"},
        {summary_written, "rateLimit5h", "rate_limit_5h", 5},
        {summary_written, "rateLimit1d", "rate_limit_1d", 6},
        {summary_written, "rateLimit7d", "rate_limit_7d", 7},
        {summary_written, "rateMultiplier", "rate_multiplier", 1.25},
        {summary_written, "ipWhitelist", "ip_whitelist", json::array({"1.2.3.4"})},
        {summary_written, "ipBlacklist", "ip_blacklist", json::array({"5.6.7.8"})},
    };
    for (const Case& c : cases) {
        // The function pointer tells which reader a row uses, since groupId and other names occur
        // for both.
        SCOPED_TRACE((c.read == record_written ? "record " : "summary ") + c.snake);
        // The id is always included because neither reader accepts a record without one.
        auto from_camel = c.read(json({{"id", 1}, {c.camel, c.value}}).dump());
        auto from_snake = c.read(json({{"id", 1}, {c.snake, c.value}}).dump());
        ASSERT_TRUE(from_camel && from_snake);
        EXPECT_EQ(*from_camel, *from_snake);
        // Looks the value up by its camelCase name, so it also proves that the writer uses that
        // spelling whichever one was read.
        EXPECT_EQ((*from_camel)[c.camel], nlohmann::ordered_json(c.value));
        // Both spellings together are refused even with equal values, so the reader never has to
        // choose between them.
        EXPECT_FALSE(c.read(json({{"id", 1}, {c.camel, c.value}, {c.snake, c.value}}).dump()));
    }
    // The two snake_case spellings also clash with each other, without quotaUsed being present.
    EXPECT_FALSE(record_written(R"({"id":1,"quota_used":1,"used_quota":2})"));
}

TEST(KeyRecordTest, AbsentNullAndWrongTypes) {
    // Rows that must not read leave out member and expected, which are looked at only after a
    // successful read.
    struct Case {
        ReadAndWrite read;
        std::string text;
        bool reads;
        std::string member = {};
        json expected = {};
    };
    const ReadAndWrite record = record_written;
    const ReadAndWrite summary = summary_written;
    // Null counts as absent for usable, groupId, expires_at and ipWhitelist, but is refused for
    // names such as key, status and platform. An array is read by position in the writer's order:
    // [3,"sk-a",4] sets id, key and groupId and leaves the rest at their defaults, while 17 values
    // are one too many for a record's 16 members. Ids must be JSON integers, so 5.0 and "5" fail,
    // as does 9223372036854775808, one above the 64-bit maximum; quotas also take whole numbers.
    // For a summary, used_quota is an unknown name and is ignored, so it cannot clash with
    // quotaUsed.
    const std::vector<Case> cases = {
        {record, R"({"id":1})", true, "usable", true},
        {record, R"({"id":1,"usable":null})", true, "usable", true},
        {record, R"({"id":1,"usable":false})", true, "usable", false},
        {record, R"({"id":1,"groupId":null})", true, "groupId", 0},
        {record, R"({"id":1,"expires_at":null})", true, "expiresAt", ""},
        {record, R"({"id":1,"ipWhitelist":null})", true, "ipWhitelist", json::array()},
        {record, R"({"id":1,"quota":12})", true, "quota", 12.0},
        {record, R"({"id":1,"used_quota":4})", true, "quotaUsed", 4.0},
        {record, R"({"id":1,"key":" sk "})", true, "key", " sk "},
        {record, R"({"id":1,"unknown":{"x":1}})", true, "id", 1},
        {record, R"([3,"sk-a",4])", true, "groupId", 4},
        {record, R"({"id":1,"key":null})", false},
        {record, R"({"id":1,"status":null})", false},
        {record, R"({"id":1,"groupName":null})", false},
        {record, R"({"id":1,"platform":null})", false},
        {record, R"({"id":null})", false},
        {record, R"({"key":"sk"})", false},
        {record, R"({"id":5.0})", false},
        {record, R"({"id":"5"})", false},
        {record, R"({"id":9223372036854775808})", false},
        {record, R"({"id":1,"quota":"3"})", false},
        {record, R"({"id":1,"ipWhitelist":["a",null]})", false},
        {record, R"({"id":1,"id":2})", false},
        {record, R"({"id":1,"quotaUsed":1,"quota_used":2})", false},
        {record, R"({"id":1,"expiresAt":"a","expires_at":"b"})", false},
        {record, R"([1,"a",2,"g","p",1,1,"","",1,1,1,[],[],"s",true,"extra"])", false},
        {record, R"("record")", false},
        {summary, R"({"id":1})", true, "rateMultiplier", 0.0},
        {summary, R"({"id":1,"used_quota":4})", true, "quotaUsed", 0.0},
        {summary, R"({"id":1,"used_quota":4,"quotaUsed":2})", true, "quotaUsed", 2.0},
        {summary, R"({"id":1,"ipWhitelist":null})", true, "ipWhitelist", json::array()},
        {summary, R"({"id":1,"groupId":null})", true, "groupId", 0},
        {summary, R"({"id":1,"usable":null})", true, "usable", true},
        {summary, R"([1,"m***"])", true, "maskedKey", "m***"},
        {summary, R"({"id":1,"rateMultiplier":null})", false},
        {summary, R"({"id":1,"compatibleClientIds":null})", false},
        {summary, R"({"id":1,"name":null})", false},
        {summary, R"({"id":1,"description":null})", false},
        {summary, R"({"id":1,"maskedKey":null})", false},
        {summary, R"({"id":5.0})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto written = c.read(c.text);
        // Must be an ASSERT: a row that wrongly fails to read would otherwise skip the member
        // check and show just this one difference.
        ASSERT_EQ(written.has_value(), c.reads);
        if (written) {
            EXPECT_EQ((*written)[c.member], c.expected);
        }
    }
}

TEST(KeyListDataTest, TriesListThenKeysThenItems) {
    struct Case {
        std::string text;
        bool reads;
        KeyListData::Form form = KeyListData::Form::list;
        std::size_t count = 0;
    };
    // The first form that reads completely wins, and the others are not merged in: one key under
    // "list" beats two under "items". A form that is null, or holds an entry without an id, is
    // passed over, so a bad "list" next to a good "keys" gives keys. An empty "list" does count as
    // a match. A bare array is refused even if its entries are good.
    const std::vector<Case> cases = {
        {R"({"list":[]})", true, KeyListData::Form::list, 0},
        {R"({"list":[{"id":1},{"id":2}],"total":2})", true, KeyListData::Form::list, 2},
        {R"({"list":null,"items":[{"id":1}]})", true, KeyListData::Form::items, 1},
        {R"({"list":[{"id":1}],"items":[{"id":2},{"id":3}]})", true, KeyListData::Form::list, 1},
        {R"({"keys":[{"id":1}],"items":[{"id":2},{"id":3}]})", true, KeyListData::Form::keys, 1},
        {R"({"list":[{"key":"x"}],"keys":[{"id":9}]})", true, KeyListData::Form::keys, 1},
        {R"({"list":[{"key":"x"}]})", false},
        {R"({"list":{"id":1}})", false},
        {R"({})", false},
        {R"([])", false},
        {R"([{"id":1}])", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto read = list_data_from(c.text);
        ASSERT_EQ(read.ok(), c.reads);
        if (!read.ok()) {
            // The message is the same whatever went wrong, since by then all three forms have been
            // tried and none is named.
            EXPECT_EQ(read.error().message, key_list_data_mismatch);
            continue;
        }
        EXPECT_EQ(read->form, c.form);
        // Callers get the summaries the same way for each form, without having to look at the form
        // themselves.
        EXPECT_EQ(key_list_summaries(*read).size(), c.count);
    }
}

TEST(KeySummaryTest, NormalizingClearsKeysAndMarksInactiveKeys) {
    KeySummary inactive;
    inactive.status = "inactive";
    inactive.key = "sk-abcdefghijklmnop";
    KeySummary other_case;
    // The status is compared with its case, so "Inactive" does not switch the key off.
    other_case.status = "Inactive";
    other_case.masked_key = "relay-mask";
    other_case.key = "sk-abcdefghijklmnop";
    KeySummary blank;
    // A mask of one space is not empty, so it is kept as it is and no new mask is made from the
    // key.
    blank.masked_key = " ";
    blank.key = "\t";

    // The first summary has a key but no mask, so its mask must be made before the key text is
    // cleared; the other order would mask an empty string and give "****".
    auto normalized = normalize_key_summaries({inactive, other_case, blank});
    ASSERT_EQ(normalized.size(), 3u);
    EXPECT_FALSE(normalized[0].usable);
    EXPECT_EQ(normalized[0].masked_key, "sk-abc****mnop");
    EXPECT_TRUE(normalized[1].usable);
    EXPECT_EQ(normalized[1].masked_key, "relay-mask");
    EXPECT_EQ(normalized[2].masked_key, " ");
    for (const KeySummary& s : normalized) EXPECT_TRUE(s.key.empty());
}

TEST(KeySummaryTest, FromRecordDropsTheKeyText) {
    KeyRecord record;
    record.id = 4;
    record.key = "sk-abcdefghijklmnop";
    record.status = "inactive";
    // Set against the status on purpose: an inactive status wins over a usable flag of true.
    record.usable = true;
    record.quota = 10;
    record.ip_whitelist = {"1.1.1.1"};
    KeySummary summary = key_summary_from_record(record);
    EXPECT_EQ(summary.id, 4);
    EXPECT_EQ(summary.masked_key, "sk-abc****mnop");
    EXPECT_TRUE(summary.key.empty());
    EXPECT_FALSE(summary.usable);
    // A summary made from a record starts at a multiplier of 1.0, whereas one read from JSON
    // without the member gets 0.0.
    EXPECT_EQ(summary.rate_multiplier, 1.0);
    EXPECT_EQ(summary.total_actual_cost, 0.0);
    EXPECT_EQ(summary.ip_whitelist, record.ip_whitelist);

    // With no key text the mask is still "****" and not empty, the same result as for a short key.
    record.key.clear();
    record.status = "active";
    summary = key_summary_from_record(record);
    EXPECT_EQ(summary.masked_key, "****");
    EXPECT_TRUE(summary.usable);
    EXPECT_EQ(write_key_summary(summary).dump().find("sk-abcdefghijklmnop"), std::string::npos);
}

TEST(KeyGroupTest, ReadsAndWrites) {
    // The second group mixes both spellings in one object, which is allowed as long as they belong
    // to different members. Its null description reads as empty text, though a key summary refuses
    // null there.
    auto document = util::parse_json_document(
        R"([{"id":1,"name":"a","platform":"openai"},
            {"id":2,"name":"b","description":null,"platform":"x","rate_multiplier":1.5,"userRateMultiplier":0.8}])");
    ASSERT_TRUE(document.ok());
    auto groups = read_key_groups(document->root());
    ASSERT_TRUE(groups.ok()) << groups.error().message;
    // Missing multipliers are written as null and not left out or set to 1, so a reader can tell
    // "not given" from a real rate. ordered_json also compares the order of the members, so this
    // fixes the order in which they are written.
    EXPECT_EQ(write_key_groups(*groups), nlohmann::ordered_json::parse(
                                             R"([{"id":1,"name":"a","description":"","platform":"openai",
                                                 "rateMultiplier":null,"userRateMultiplier":null},
                                                {"id":2,"name":"b","description":"","platform":"x",
                                                 "rateMultiplier":1.5,"userRateMultiplier":0.8}])"));

    // One bad group fails the whole list: the rows are an object in place of an array, a group
    // without an id and a group with a null platform.
    for (const char* bad : {R"({"id":1})", R"([{"name":"a"}])", R"([{"id":1,"platform":null}])"}) {
        auto doc = util::parse_json_document(bad);
        ASSERT_TRUE(doc.ok());
        EXPECT_FALSE(read_key_groups(doc->root()).ok()) << bad;
    }
}

TEST(KeyRecordTest, WritersKeepTheTableOrderAndWriteNonFiniteNumbersAsNull) {
    KeyRecord record;
    // JSON has no way to write infinity or NaN, so the writers must put null in their place.
    // Between them the two structs cover both infinities and NaN.
    record.quota = std::numeric_limits<double>::infinity();
    record.rate_limit_1d = std::numeric_limits<double>::quiet_NaN();
    KeySummary summary;
    summary.rate_multiplier = -std::numeric_limits<double>::infinity();
    summary.total_actual_cost = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        nlohmann::ordered_json written;
        std::vector<std::string> names;
        std::vector<std::string> null_members;
    };
    // The order matters beyond looks, because the array form is read by position: in a record the
    // third place is groupId, in a summary the second is maskedKey. A new member put in the middle
    // would shift the places after it.
    const std::vector<Case> cases = {
        {write_key_record(record),
         {"id", "key", "groupId", "groupName", "platform", "quota", "quotaUsed", "expiresAt", "lastUsedAt",
          "rateLimit5h", "rateLimit1d", "rateLimit7d", "ipWhitelist", "ipBlacklist", "status", "usable"},
         {"quota", "rateLimit1d"}},
        {write_key_summary(summary),
         {"id",
          "maskedKey",
          "key",
          "groupId",
          "status",
          "groupName",
          "compatibleClientIds",
          "quota",
          "quotaUsed",
          "totalActualCost",
          "expiresAt",
          "lastUsedAt",
          "usable",
          "rateLimit5h",
          "rateLimit1d",
          "rateLimit7d",
          "name",
          "description",
          "platform",
          "rateMultiplier",
          "ipWhitelist",
          "ipBlacklist"},
         {"totalActualCost", "rateMultiplier"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> names;
        std::vector<std::string> nulls;
        // ordered_json iterates in the order of insertion; plain json would sort the names and
        // hide a change of order.
        for (auto it = c.written.begin(); it != c.written.end(); ++it) {
            names.push_back(it.key());
            if (it.value().is_null()) nulls.push_back(it.key());
        }
        EXPECT_EQ(names, c.names);
        // Compares the full list of nulls, so it also fails if a member with a normal default
        // value is written as null.
        EXPECT_EQ(nulls, c.null_members);
    }
}

}  // namespace
}  // namespace varnel::keys
