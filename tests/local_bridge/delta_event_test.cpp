// The hot-path reader of delta events: it takes only plain deltas and leaves everything else,
// however slightly unusual, to the full parser that gives the exact messages.

#include "local_bridge/delta_event.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varnel::bridge {
namespace {

TEST(DeltaEventReader, ReadsPlainDeltas) {
    DeltaEventReader reader;
    struct Case {
        const char* name;
        std::string text;
        DeltaEventKind kind;
        std::uint64_t output_index;
        std::uint64_t content_index;
        std::string delta;
    };
    const Case cases[] = {
        {"text", R"({"type":"response.output_text.delta","output_index":2,"content_index":1,"delta":"Hi"})",
         DeltaEventKind::text, 2, 1, "Hi"},
        {"refusal", R"({"type":"response.refusal.delta","output_index":0,"content_index":0,"delta":"no"})",
         DeltaEventKind::refusal, 0, 0, "no"},
        {"tool arguments",
         R"({"type":"response.function_call_arguments.delta","output_index":3,"delta":"{\"a\""})",
         DeltaEventKind::tool_arguments, 3, 0, R"({"a")"},
        {"indices absent", R"({"type":"response.output_text.delta","delta":"x"})", DeltaEventKind::text, 0, 0,
         "x"},
        {"escapes", R"({"delta":"a\nb\u00e9","type":"response.output_text.delta"})", DeltaEventKind::text, 0,
         0, "a\nb\xc3\xa9"},
        {"plain extra members",
         R"({"type":"response.output_text.delta","sequence_number":7,"item_id":"msg_1","logprobs":[],"obfuscation":null,"delta":"y"})",
         DeltaEventKind::text, 0, 0, "y"},
        {"repeated key: the last counts",
         R"({"type":"response.output_text.delta","delta":"first","delta":"last"})", DeltaEventKind::text, 0,
         0, "last"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto event = reader.read(c.text);
        ASSERT_TRUE(event);
        EXPECT_EQ(event->kind, c.kind);
        EXPECT_EQ(event->output_index, c.output_index);
        EXPECT_EQ(event->content_index, c.content_index);
        EXPECT_EQ(event->delta, c.delta);
    }
}

TEST(DeltaEventReader, LeavesEverythingElseToTheFullParser) {
    DeltaEventReader reader;
    const std::pair<const char*, std::string> cases[] = {
        {"another type", R"({"type":"response.output_text.done","text":"x"})"},
        {"no type", R"({"delta":"x"})"},
        {"no delta", R"({"type":"response.output_text.delta"})"},
        {"delta not text", R"({"type":"response.output_text.delta","delta":5})"},
        {"negative index", R"({"type":"response.output_text.delta","output_index":-1,"delta":"x"})"},
        {"fractional index", R"({"type":"response.output_text.delta","output_index":1.5,"delta":"x"})"},
        {"index as text", R"({"type":"response.output_text.delta","content_index":"1","delta":"x"})"},
        {"nested member", R"({"type":"response.output_text.delta","delta":"x","extra":[[1]]})"},
        {"trailing bytes", R"({"type":"response.output_text.delta","delta":"x"} x)"},
        {"not an object", R"(["response.output_text.delta"])"},
        {"cut short", R"({"type":"response.output_text.delta","delta":"x")"},
        {"not UTF-8", "{\"type\":\"response.output_text.delta\",\"delta\":\"\xff\"}"},
        {"empty", ""},
        {"longer than deltas usually are",
         R"({"type":"response.output_text.delta","delta":")" + std::string(70'000, 'x') + R"("})"},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_FALSE(reader.read(text)) << name;
    }
}

}  // namespace
}  // namespace varnel::bridge
