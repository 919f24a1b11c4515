#include "keys/claude_model_id.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace varnel::keys {
namespace {

struct ParseCase {
    std::string id;
    std::optional<ClaudeModelId> expected;
};

ClaudeModelId id_of(std::string family, std::uint32_t major, std::uint32_t minor, std::uint32_t patch,
                    std::uint32_t date = 0) {
    return ClaudeModelId{std::move(family), {major, minor, patch}, date};
}

TEST(ClaudeModelIdTest, ParsesTheGrammar) {
    const std::vector<ParseCase> cases = {
        {"claude-opus-4", id_of("opus", 4, 0, 0)},
        {"claude-haiku-4.5", id_of("haiku", 4, 5, 0)},
        {"claude-haiku-4-5", id_of("haiku", 4, 5, 0)},
        {"claude-sonnet-4-5-20000101", id_of("sonnet", 4, 5, 0, 20000101)},
        {"claude-fable-1.2.3-20991231", id_of("fable", 1, 2, 3, 20991231)},
        {"claude-opus-999-0-10", id_of("opus", 999, 0, 10)},
        {"claude-opus-0", id_of("opus", 0, 0, 0)},
        // The calendar decides: 2000 and 2024 are leap years, 2100 is out of range anyway.
        {"claude-opus-4-20000229", id_of("opus", 4, 0, 0, 20000229)},
        {"claude-opus-4-20240229", id_of("opus", 4, 0, 0, 20240229)},
        {"claude-opus-4-20230229", std::nullopt},
        {"claude-opus-4-20250230", std::nullopt},
        {"claude-opus-4-20250431", std::nullopt},
        {"claude-opus-4-20250132", std::nullopt},
        {"claude-opus-4-20251301", std::nullopt},
        {"claude-opus-4-20250100", std::nullopt},
        {"claude-opus-4-19991231", std::nullopt},
        {"claude-opus-4-21000101", std::nullopt},
        {"claude-opus-20000101", std::nullopt},
        {"claude-opus-4-20000101-1", std::nullopt},
        {"claude-opus-4-1-2-3", std::nullopt},
        {"claude-opus-04", std::nullopt},
        {"claude-opus-4-1000", std::nullopt},
        {"claude-opus-4-1234567", std::nullopt},
        {"claude-opus-4-123456789", std::nullopt},
        {"claude-opus-4-", std::nullopt},
        {"claude-opus-", std::nullopt},
        {"claude-opus", std::nullopt},
        {"claude-opus-4..5", std::nullopt},
        {"claude-opus-4-latest", std::nullopt},
        {"claude-opus-4-+5", std::nullopt},
        {"claude-3-opus", std::nullopt},
        {"Claude-opus-4", std::nullopt},
        {"claude-Opus-4", std::nullopt},
        {"claude-sonnet4-5", std::nullopt},
        {"", std::nullopt},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.id);
        const std::optional<ClaudeModelId> parsed = parse_claude_model_id(c.id);
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->family, c.expected->family);
        EXPECT_EQ(parsed->version, c.expected->version);
        EXPECT_EQ(parsed->date, c.expected->date);
    }
}

struct PickCase {
    std::string reference;
    std::vector<std::string> candidates;
    std::string expected;
};

TEST(ClaudeModelIdTest, PicksTheNewestOfTheFamily) {
    const std::vector<PickCase> cases = {
        {"claude-opus-4-5", {"claude-opus-4-6", "claude-opus-4-10"}, "claude-opus-4-10"},
        {"claude-opus-4-5", {"claude-opus-4-10", "claude-opus-4-6"}, "claude-opus-4-10"},
        {"claude-sonnet-4-5", {"claude-opus-9", "claude-haiku-9", "gpt-5"}, "claude-sonnet-4-5"},
        {"claude-sonnet-4-5",
         {"claude-sonnet-4.5", "claude-sonnet-4-5-20000101"},
         "claude-sonnet-4-5-20000101"},
        {"claude-sonnet-4-5", {"claude-sonnet-4.5"}, "claude-sonnet-4-5"},
        // Equal candidates: the first one met stays.
        {"claude-sonnet-4", {"claude-sonnet-4-1", "claude-sonnet-4.1"}, "claude-sonnet-4-1"},
        {"claude-opus-4-20250101", {"claude-opus-4-20241231", "claude-opus-4"}, "claude-opus-4-20250101"},
        {"claude-opus-4-1", {"claude-opus-4-1-20250101", "claude-opus-4-2"}, "claude-opus-4-2"},
        {"claude-opus-4", {"claude-opus-04-1", "claude-opus-5-latest"}, "claude-opus-4"},
        {"", {"claude-opus-4"}, ""},
        {"my-model", {"claude-opus-4"}, "my-model"},
    };
    for (const PickCase& c : cases) {
        SCOPED_TRACE(c.reference);
        EXPECT_EQ(pick_newest_family_model(c.reference, c.candidates), c.expected);
    }
}

}  // namespace
}  // namespace varnel::keys
