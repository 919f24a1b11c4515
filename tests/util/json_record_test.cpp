#include "util/json_record.hpp"

#include <gtest/gtest.h>

namespace varnel::util {
namespace {

using nlohmann::json;

// A record shaped like the relay's user and token records.
struct User {
    std::int64_t id = 0;
    std::string email;
    double balance = 0;
    std::optional<std::string> scope;
};

base::Result<User> read_user(const JsonNode& node) {
    RecordReader r(node, "UserSummary", {{"id"}, {"email", "e_mail"}, {"balance"}, {"scope"}},
                   ArrayForm::accepted);
    User u;
    r.required("id", u.id);
    r.optional("email", u.email);
    r.optional("balance", u.balance);
    r.optional("scope", u.scope);
    if (!r.ok()) return r.error();
    return u;
}

struct Holder {
    std::optional<User> user;
    std::vector<User> users;
    std::vector<std::string> tags;
};

base::Result<Holder> read_holder(const JsonNode& node) {
    RecordReader r(node, "Holder", {{"user"}, {"users"}, {"tags"}});
    Holder h;
    r.optional("user", h.user, read_user);
    r.optional_list("users", h.users, read_user);
    r.optional("tags", h.tags);
    if (!r.ok()) return r.error();
    return h;
}

// The message of reading `text` as a User, from the text (with positions) and from the value.
std::pair<std::string, std::string> user_errors(const std::string& text) {
    auto document = parse_json_document(text);
    if (!document) return {"parse: " + document.error().message, ""};
    auto positioned = read_user(document->root());
    auto plain = read_user(JsonNode(document->value()));
    return {positioned ? "ok" : positioned.error().message, plain ? "ok" : plain.error().message};
}

TEST(JsonRecordTest, RecordErrorTexts) {
    struct Case {
        std::string text;
        std::string with_position;
        std::string without_position;
    };
    const Case cases[] = {
        {R"({"id":1})", "ok", "ok"},
        {R"({"id":1,"unknown":[1,{"x":null}]})", "ok", "ok"},
        {R"({"id":"12"})", "invalid type: string \"12\", expected i64 at line 1 column 10",
         "invalid type: string \"12\", expected i64"},
        {R"({"id":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 9",
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"id":1.0})", "invalid type: floating point `1.0`, expected i64 at line 1 column 9",
         "invalid type: floating point `1.0`, expected i64"},
        {R"({"id":1e3})", "invalid type: floating point `1000.0`, expected i64 at line 1 column 9",
         "invalid type: floating point `1000.0`, expected i64"},
        {R"({"id":-0})", "invalid type: floating point `-0.0`, expected i64 at line 1 column 8",
         "invalid type: floating point `-0.0`, expected i64"},
        {R"({"id":9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"id":-9223372036854775808})", "ok", "ok"},
        {R"({"id":null})", "invalid type: null, expected i64 at line 1 column 10",
         "invalid type: null, expected i64"},
        {R"({"id":[1]})", "invalid type: sequence, expected i64 at line 1 column 6",
         "invalid type: sequence, expected i64"},
        {R"({"id":{}})", "invalid type: map, expected i64 at line 1 column 6",
         "invalid type: map, expected i64"},
        {R"({"id":true})", "invalid type: boolean `true`, expected i64 at line 1 column 10",
         "invalid type: boolean `true`, expected i64"},
        {R"({"a":1})", "missing field `id` at line 1 column 7", "missing field `id`"},
        {"{\n  \"balance\": 1\n}", "missing field `id` at line 3 column 1", "missing field `id`"},
        {R"({"id":1,"email":"x","e_mail":"y"})", "duplicate field `email` at line 1 column 28",
         "duplicate field `email`"},
        {R"({"id":1,"email":null})", "invalid type: null, expected a string at line 1 column 20",
         "invalid type: null, expected a string"},
        {R"({"id":1,"scope":null})", "ok", "ok"},
        {R"({"id":1,"scope":5})", "invalid type: integer `5`, expected a string at line 1 column 17",
         "invalid type: integer `5`, expected a string"},
        {R"({"id":1,"balance":"1"})", "invalid type: string \"1\", expected f64 at line 1 column 21",
         "invalid type: string \"1\", expected f64"},
        {R"("x")", "invalid type: string \"x\", expected struct UserSummary at line 1 column 3",
         "invalid type: string \"x\", expected struct UserSummary"},
        {R"(null)", "invalid type: null, expected struct UserSummary at line 1 column 4",
         "invalid type: null, expected struct UserSummary"},
        // The array form, by position.
        {R"([7])", "ok", "ok"},
        {R"([7,"a@b",1.5,null])", "ok", "ok"},
        {R"([])", "invalid length 0, expected struct UserSummary with 4 elements at line 1 column 2",
         "invalid length 0, expected struct UserSummary with 4 elements"},
        {R"([7,"a",1,null,0])", "trailing characters at line 1 column 15",
         "invalid length 5, expected fewer elements in array"},
        {R"(["7"])", "invalid type: string \"7\", expected i64 at line 1 column 4",
         "invalid type: string \"7\", expected i64"},
    };
    for (const Case& c : cases) {
        auto [positioned, plain] = user_errors(c.text);
        EXPECT_EQ(positioned, c.with_position) << c.text;
        EXPECT_EQ(plain, c.without_position) << c.text;
    }
}

TEST(JsonRecordTest, ReadsValuesOfBothSpellings) {
    for (const char* text : {R"({"id":5,"email":"a@b","balance":2,"scope":"s"})",
                             R"({"id":5,"e_mail":"a@b","balance":2.0,"scope":"s","extra":1})"}) {
        auto document = parse_json_document(text);
        ASSERT_TRUE(document);
        auto user = read_user(document->root());
        ASSERT_TRUE(user) << user.error().message;
        EXPECT_EQ(user->id, 5);
        EXPECT_EQ(user->email, "a@b");
        EXPECT_EQ(user->balance, 2.0);
        EXPECT_EQ(user->scope, "s");
    }
    // Texts are taken as received.
    auto user = read_user(json::parse(R"({"id":1,"email":"  x "})"));
    ASSERT_TRUE(user);
    EXPECT_EQ(user->email, "  x ");
}

TEST(JsonRecordTest, ArrayFormIsRefusedUnlessAccepted) {
    auto read = [](const JsonNode& node) {
        RecordReader r(node, "Options", {{"enabled"}});
        bool enabled = false;
        r.required("enabled", enabled);
        return r.status();
    };
    auto result = read(json::parse("[true]"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "invalid type: sequence, expected struct Options");
    EXPECT_EQ(base::error_code_text(result.error().code), "configurationError");
    EXPECT_TRUE(read(json::parse(R"({"enabled":true})")));
}

TEST(JsonRecordTest, NestedErrorsCarryTheirOwnPositions) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {R"({"user":{"id":"1"}})", "invalid type: string \"1\", expected i64 at line 1 column 17"},
        {R"({"user":null,"users":[{"id":1},{}]})", "missing field `id` at line 1 column 33"},
        {R"({"users":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
        {R"({"tags":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 14"},
        {R"({"user":"x"})", "invalid type: string \"x\", expected struct UserSummary at line 1 column 11"},
        // The first failure in the text wins, whatever the order of the getters.
        {R"({"tags":[1],"user":{"id":"x"}})",
         "invalid type: integer `1`, expected a string at line 1 column 10"},
        {R"({"users":[{}],"tags":[1]})", "missing field `id` at line 1 column 12"},
    };
    for (const Case& c : cases) {
        auto document = parse_json_document(c.text);
        ASSERT_TRUE(document) << c.text;
        auto holder = read_holder(document->root());
        ASSERT_FALSE(holder) << c.text;
        EXPECT_EQ(holder.error().message, c.error) << c.text;
    }
    auto ok = read_holder(json::parse(R"({"user":{"id":3},"users":[[4],{"id":5}],"tags":["t"]})"));
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->user->id, 3);
    ASSERT_EQ(ok->users.size(), 2u);
    EXPECT_EQ(ok->users[1].id, 5);
    EXPECT_EQ(ok->tags, std::vector<std::string>{"t"});
}

TEST(JsonRecordTest, ParseRefusesRepeatedKeysAnywhere) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {R"({"id":1,"id":2})", "duplicate field `id` at line 1 column 12"},
        {R"({"a":{"b":1,"b" :2}})", "duplicate field `b` at line 1 column 16"},
        {R"([{"x":1},{"x":1,"x":1}])", "duplicate field `x` at line 1 column 19"},
    };
    for (const Case& c : cases) {
        auto document = parse_json_document(c.text);
        ASSERT_FALSE(document) << c.text;
        EXPECT_EQ(document.error().message, c.error);
        EXPECT_EQ(base::error_code_text(document.error().code), "configurationError");
        auto value = parse_json_strict(c.text);
        ASSERT_FALSE(value) << c.text;
        EXPECT_EQ(value.error().message, c.error);
    }
    EXPECT_TRUE(parse_json_document(R"([{"x":1},{"x":1}])"));
}

TEST(JsonRecordTest, SyntaxErrorsNameLineAndColumn) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {R"({"id":1)", "EOF while parsing an object at line 1 column 7"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {R"({"id":1} x)", "trailing characters at line 1 column 10"},
        {"{\"id\":1}\n\n[", "trailing characters at line 3 column 1"},
        {R"({"id":1,})", "trailing comma at line 1 column 9"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {R"({"id" 1})", "expected `:` at line 1 column 7"},
        {R"({1:2})", "key must be a string at line 1 column 2"},
        {R"("abc)", "EOF while parsing a string at line 1 column 4"},
        {R"({"id":1e400})", "number out of range at line 1 column 11"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    };
    for (const Case& c : cases) {
        auto document = parse_json_document(c.text);
        ASSERT_FALSE(document) << c.text;
        EXPECT_EQ(document.error().message, c.error) << testing::PrintToString(c.text);
    }
    // Whatever the wording, every syntax error names its place.
    for (const char* text :
         {"{\"a\":tru}", "\"\\x\"", "\"a\x01\"", "[01]", "{\"a\":1 \"b\":2}", "\"\xFF\""}) {
        auto document = parse_json_document(text);
        ASSERT_FALSE(document) << text;
        EXPECT_NE(document.error().message.find(" at line 1 column "), std::string::npos)
            << document.error().message;
    }
}

TEST(JsonRecordTest, NulByteIsNeverTheEndOfTheText) {
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"{\"a\":1}\0{\"not json"s, "NUL byte at line 1 column 8"},
        {"{\"a\":1}\0"s, "NUL byte at line 1 column 8"},
        {"{\"a\":1}\n\0\0"s, "NUL byte at line 2 column 1"},
        {"[1,\0 2]"s, "NUL byte at line 1 column 4"},
        {"{\"a\":\"x\0y\"}"s, "NUL byte at line 1 column 8"},
        {"\0"s, "NUL byte at line 1 column 1"},
        // A fault before the NUL byte is the one reported.
        {"{\"a\" 1}\0"s, "expected `:` at line 1 column 6"},
    };
    for (const Case& c : cases) {
        auto document = parse_json_document(c.text);
        ASSERT_FALSE(document) << testing::PrintToString(c.text);
        EXPECT_EQ(document.error().message, c.error) << testing::PrintToString(c.text);
        auto value = parse_json_strict(c.text);
        ASSERT_FALSE(value) << testing::PrintToString(c.text);
        EXPECT_EQ(value.error().message, c.error) << testing::PrintToString(c.text);
    }
}

TEST(JsonRecordTest, NestingIsBounded) {
    std::string deep_ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(parse_json_document(deep_ok));
    std::string too_deep = std::string(128, '[') + std::string(128, ']');
    auto refused = parse_json_document(too_deep);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "recursion limit exceeded at line 1 column 128");
    EXPECT_FALSE(parse_json_document(std::string(100000, '[')));
}

TEST(JsonRecordTest, IntegerRangesAreExact) {
    struct Case {
        std::string text;
        base::Result<std::int64_t> (*read)(const JsonNode&);
        std::string error;  // empty: read
    };
    auto i32 = [](const JsonNode& n) -> base::Result<std::int64_t> {
        auto r = read_i32(n);
        if (!r) return r.error();
        return std::int64_t(*r);
    };
    auto u16 = [](const JsonNode& n) -> base::Result<std::int64_t> {
        auto r = read_u16(n);
        if (!r) return r.error();
        return std::int64_t(*r);
    };
    auto u64 = [](const JsonNode& n) -> base::Result<std::int64_t> {
        auto r = read_u64(n);
        if (!r) return r.error();
        return std::int64_t(*r);
    };
    const Case cases[] = {
        {"2147483647", i32, ""},
        {"-2147483648", i32, ""},
        {"2147483648", i32, "invalid value: integer `2147483648`, expected i32"},
        {"-2147483649", i32, "invalid value: integer `-2147483649`, expected i32"},
        {"65535", u16, ""},
        {"65536", u16, "invalid value: integer `65536`, expected u16"},
        {"-1", u16, "invalid value: integer `-1`, expected u16"},
        {"-1", u64, "invalid value: integer `-1`, expected u64"},
        {"18446744073709551616", u64, "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {"1e20", read_i64, "invalid type: floating point `1e20`, expected i64"},
        {"0.0001", read_i64, "invalid type: floating point `0.0001`, expected i64"},
        {"0.00001", read_i64, "invalid type: floating point `0.00001`, expected i64"},
        {"0.000001", read_i64, "invalid type: floating point `1e-6`, expected i64"},
        {"123456789012345680000", read_i64,
         "invalid type: floating point `1.2345678901234568e20`, expected i64"},
        {"1234567890123456.7", read_i64, "invalid type: floating point `1234567890123456.8`, expected i64"},
        {"-12.25", read_i64, "invalid type: floating point `-12.25`, expected i64"},
        {"\"a\\\"b\\n\\u0001\"", read_i64, "invalid type: string \"a\\\"b\\n\\u{1}\", expected i64"},
    };
    for (const Case& c : cases) {
        json value = json::parse(c.text);
        auto result = c.read(value);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << c.text;
        } else {
            ASSERT_FALSE(result) << c.text;
            EXPECT_EQ(result.error().message, c.error);
        }
    }
    auto u8 = read_u8(json(255));  // a signed integer built in code
    ASSERT_TRUE(u8);
    EXPECT_EQ(*u8, 255);
    EXPECT_FALSE(read_u8(json(256)));
    EXPECT_FALSE(read_u8(json(-1)));
    EXPECT_FALSE(read_u32(json(4294967296ULL)));
    EXPECT_EQ(*read_f64(json(3)), 3.0);
    EXPECT_FALSE(read_bool(json(1)));
}

TEST(JsonRecordTest, VariantsAndMaps) {
    struct Case {
        std::vector<std::string_view> variants;
        std::string error;
    };
    const Case cases[] = {
        {{"a"}, "unknown variant `x`, expected `a`"},
        {{"a", "b"}, "unknown variant `x`, expected `a` or `b`"},
        {{"a", "b", "c"}, "unknown variant `x`, expected one of `a`, `b`, `c`"},
        {{}, "unknown variant `x`, there are no variants"},
    };
    for (const Case& c : cases) {
        auto result = read_variant(json("x"), c.variants);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.error);
    }
    EXPECT_EQ(*read_variant(json("b"), {"a", "b"}), "b");

    auto map = read_string_map(json::parse(R"({"k":"v","j":"w"})"));
    ASSERT_TRUE(map);
    EXPECT_EQ(map->at("j"), "w");
    auto document = parse_json_document(R"({"z":1,"a":2})");
    auto bad = read_string_map(document->root());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invalid type: integer `1`, expected a string at line 1 column 6");
}

TEST(JsonRecordTest, DocumentsOutliveMovesAndGiveTheirValue) {
    auto document = parse_json_document(" {\"id\": 4} ");
    ASSERT_TRUE(document);
    JsonDocument moved = std::move(document).value();
    auto user = read_user(moved.root());
    ASSERT_TRUE(user);
    EXPECT_EQ(user->id, 4);
    auto value = parse_json_strict("[1, -0, 2.5, \"\\u00e9\"]");
    ASSERT_TRUE(value);
    EXPECT_TRUE((*value)[1].is_number_float());
    EXPECT_EQ((*value)[3], "é");
}

}  // namespace
}  // namespace varnel::util
