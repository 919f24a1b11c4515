// Bridge conversion throughput: a long Messages request converted for the Responses endpoint, and
// upstream event streams translated into Messages frames, each next to the cost of merely framing
// and parsing the same events. Prints convert/parse ratios and the heap a stream holds at its peak.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "local_bridge/json_text.hpp"
#include "local_bridge/request.hpp"
#include "local_bridge/signature.hpp"
#include "local_bridge/sse.hpp"
#include "local_bridge/stream_translator.hpp"

// Live heap bytes, for the per-stream memory counter.
namespace {
std::atomic<long long> live_bytes{0};
std::atomic<long long> peak_bytes{0};

void note_allocation(void* p) {
    const long long now = live_bytes += static_cast<long long>(malloc_usable_size(p));
    long long peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
}
}  // namespace

void* operator new(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    note_allocation(p);
    return p;
}
void operator delete(void* p) noexcept {
    if (p == nullptr) return;
    live_bytes -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}

namespace {

using nlohmann::json;
using namespace varnel::bridge;

const ThinkingSignatureContext context{"gpt-5", "https://gateway.example/v1", "sk-bench-route-key"};
constexpr std::size_t chunk_size = 16384;

std::string frame_events(const std::vector<json>& events) {
    std::string stream;
    for (const json& event : events) {
        stream += "event: " + event["type"].get<std::string>() + "\n";
        stream += "data: " + event.dump() + "\n\n";
    }
    return stream;
}

json completed_event(json output) {
    return {{"type", "response.completed"},
            {"response",
             {{"id", "resp_1"},
              {"status", "completed"},
              {"output", std::move(output)},
              {"usage", {{"input_tokens", 1000}, {"output_tokens", 500}}}}}};
}

struct Workload {
    std::string stream;
    std::size_t events = 0;
    std::size_t completion_at = 0;  // where the completed event starts
};

Workload make_workload(const std::vector<json>& events) {
    Workload load;
    load.stream = frame_events(std::vector<json>(events.begin(), events.end() - 1));
    load.completion_at = load.stream.size();
    load.stream += frame_events({events.back()});
    load.events = events.size();
    return load;
}

// (a) one answer of many small text deltas.
Workload text_deltas(std::size_t count) {
    std::vector<json> events;
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string delta = "token " + std::to_string(i % 97) + " ";
        text += delta;
        events.push_back({{"type", "response.output_text.delta"},
                          {"output_index", 0},
                          {"content_index", 0},
                          {"item_id", "msg_1"},
                          {"delta", delta}});
    }
    events.push_back(
        {{"type", "response.output_text.done"}, {"output_index", 0}, {"content_index", 0}, {"text", text}});
    events.push_back(completed_event(json::array(
        {{{"type", "message"}, {"content", json::array({{{"type", "output_text"}, {"text", text}}})}}})));
    return make_workload(events);
}

// The same number of deltas spread over answers' blocks of 100 deltas each, for the memory counter.
Workload many_blocks(std::size_t count) {
    std::vector<json> events;
    json parts = json::array();
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t part = i / 100;
        const std::string delta = "token " + std::to_string(i % 97) + " ";
        text += delta;
        events.push_back({{"type", "response.output_text.delta"},
                          {"output_index", 0},
                          {"content_index", part},
                          {"delta", delta}});
        if (i % 100 == 99 || i + 1 == count) {
            events.push_back({{"type", "response.output_text.done"},
                              {"output_index", 0},
                              {"content_index", part},
                              {"text", text}});
            parts.push_back({{"type", "output_text"}, {"text", text}});
            text.clear();
        }
    }
    events.push_back(completed_event(json::array({{{"type", "message"}, {"content", parts}}})));
    return make_workload(events);
}

// (b) a tool call whose arguments (about 3.5 MiB of JSON) arrive in 16 KiB deltas.
Workload tool_arguments() {
    std::string arguments = "{\"content\":\"";
    while (arguments.size() < 3'500'000) arguments += "line of \\\"file\\\" content\\n";
    arguments += "\"}";
    std::vector<json> events;
    const json item = {
        {"type", "function_call"}, {"id", "fc_1"}, {"call_id", "call_1"}, {"name", "write_file"}};
    events.push_back({{"type", "response.output_item.added"}, {"output_index", 0}, {"item", item}});
    for (std::size_t at = 0; at < arguments.size(); at += 16384) {
        events.push_back({{"type", "response.function_call_arguments.delta"},
                          {"output_index", 0},
                          {"delta", arguments.substr(at, 16384)}});
    }
    events.push_back(
        {{"type", "response.function_call_arguments.done"}, {"output_index", 0}, {"arguments", arguments}});
    json done = item;
    done["arguments"] = arguments;
    events.push_back(completed_event(json::array({done})));
    return make_workload(events);
}

// (c) reasoning items carrying 1 MiB of encrypted content each, then a short answer. Three, because
// the completed event repeats them and one event may hold at most 4 MiB.
Workload reasoning_items() {
    std::vector<json> events;
    json output = json::array();
    for (int i = 0; i < 3; ++i) {
        const std::string id = "rs_" + std::to_string(i);
        std::string encrypted(1'048'576, 'A');
        for (std::size_t k = 0; k < encrypted.size(); ++k)
            encrypted[k] =
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(k * 7 + i) % 64];
        events.push_back({{"type", "response.output_item.added"},
                          {"output_index", i},
                          {"item", {{"type", "reasoning"}, {"id", id}, {"summary", json::array()}}}});
        const json item = {
            {"type", "reasoning"}, {"id", id}, {"summary", json::array()}, {"encrypted_content", encrypted}};
        events.push_back({{"type", "response.output_item.done"}, {"output_index", i}, {"item", item}});
        output.push_back(item);
    }
    events.push_back({{"type", "response.output_text.delta"},
                      {"output_index", 3},
                      {"content_index", 0},
                      {"delta", "Done."}});
    output.push_back(
        {{"type", "message"}, {"content", json::array({{{"type", "output_text"}, {"text", "Done."}}})}});
    events.push_back(completed_event(output));
    return make_workload(events);
}

const Workload& workload(int which) {
    static const std::map<int, Workload> all = {{0, text_deltas(10'000)},
                                                {1, tool_arguments()},
                                                {2, reasoning_items()},
                                                {3, many_blocks(10'000)},
                                                {4, many_blocks(100'000)}};
    return all.at(which);
}

const char* workload_name(int which) {
    static const char* names[] = {"text_deltas_10k", "tool_arguments_3.5MiB", "reasoning_3x1MiB",
                                  "blocks_10k_deltas", "blocks_100k_deltas"};
    return names[which];
}

void set_counters(benchmark::State& state, const Workload& load) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * load.events));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * load.stream.size()));
    state.SetLabel(workload_name(static_cast<int>(state.range(0))));
}

// The floor: cut the stream into events and parse each as JSON, nothing more.
void BM_ParseOnly(benchmark::State& state) {
    const Workload& load = workload(static_cast<int>(state.range(0)));
    SseEventBatch events;
    for (auto _ : state) {
        SseEventReader reader;
        std::size_t parsed = 0;
        for (std::size_t at = 0; at < load.stream.size(); at += chunk_size) {
            events.clear();
            if (!reader.feed(std::string_view(load.stream).substr(at, chunk_size), events)) std::abort();
            for (std::size_t index = 0; index < events.size(); ++index) {
                const std::string_view text = events[index];
                json event = json::parse(text.begin(), text.end(), nullptr, false);
                parsed += event.is_object() ? 1 : 0;
            }
        }
        if (parsed != load.events) std::abort();
        benchmark::DoNotOptimize(parsed);
    }
    set_counters(state, load);
}

// Converts the stream as the pump would. Heap counters: the most the stream held above its start
// while the deltas flowed, and in all (the completed event repeats the whole answer, so its size
// sets the overall peak).
void BM_Convert(benchmark::State& state) {
    const Workload& load = workload(static_cast<int>(state.range(0)));
    long long streaming_peak = 0;
    long long overall_peak = 0;
    for (auto _ : state) {
        const long long start = live_bytes.load();
        peak_bytes = start;
        std::size_t sent_bytes = 0;
        ResponsesStreamTranslator translator("claude-sonnet-4-5", context);
        const FrameSender send = [&](std::string_view frame) {
            sent_bytes += frame.size();
            return true;
        };
        const std::string_view stream(load.stream);
        bool finished = false;
        bool in_completion = false;
        for (std::size_t at = 0; at < stream.size() && !finished;) {
            std::size_t size = std::min(chunk_size, stream.size() - at);
            if (!in_completion && at + size > load.completion_at) size = load.completion_at - at;
            if (!in_completion && at == load.completion_at) {
                streaming_peak = std::max(streaming_peak, peak_bytes.load() - start);
                in_completion = true;
                continue;
            }
            finished = translator.on_chunk(stream.substr(at, size), send) == StreamProgress::finished;
            at += size;
        }
        if (!translator.completed()) std::abort();
        benchmark::DoNotOptimize(sent_bytes);
        overall_peak = std::max(overall_peak, peak_bytes.load() - start);
    }
    set_counters(state, load);
    state.counters["stream_heap_KiB"] = static_cast<double>(streaming_peak) / 1024.0;
    state.counters["peak_heap_KiB"] = static_cast<double>(overall_peak) / 1024.0;
}

// Repeated, and the fastest run kept, so that other work on the machine disturbs the ratio less.
double fastest(const std::vector<double>& times) {
    return *std::min_element(times.begin(), times.end());
}

BENCHMARK(BM_ParseOnly)
    ->DenseRange(0, 4)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ComputeStatistics("min", fastest)
    ->DisplayAggregatesOnly(true);
BENCHMARK(BM_Convert)
    ->DenseRange(0, 4)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ComputeStatistics("min", fastest)
    ->DisplayAggregatesOnly(true);

// A long conversation: 200 turns, each with a signed thinking block, text, a tool call and its result.
json long_conversation() {
    json messages = json::array();
    for (int turn = 0; turn < 200; ++turn) {
        const std::string call_id = "call_" + std::to_string(turn);
        messages.push_back(
            {{"role", "user"}, {"content", "Please look at file number " + std::to_string(turn)}});
        const json reasoning = {{"type", "reasoning"},
                                {"id", "rs_" + std::to_string(turn)},
                                {"encrypted_content", std::string(2048, static_cast<char>('A' + turn % 26))}};
        messages.push_back(
            {{"role", "assistant"},
             {"content",
              json::array(
                  {{{"type", "thinking"},
                    {"thinking", ""},
                    {"signature", *make_thinking_signature(reasoning, &context)}},
                   {{"type", "text"}, {"text", "I will read it."}},
                   {{"type", "tool_use"},
                    {"id", call_id},
                    {"name", "read_file"},
                    {"input", {{"path", "/src/file" + std::to_string(turn) + ".cpp"}, {"limit", 400}}}}})}});
        messages.push_back(
            {{"role", "user"},
             {"content",
              json::array(
                  {{{"type", "tool_result"},
                    {"tool_use_id", call_id},
                    {"content", json::array({{{"type", "text"}, {"text", std::string(1500, 'x')}}})}}})}});
    }
    return {
        {"model", "sonnet"},
        {"max_tokens", 32000},
        {"stream", true},
        {"system", "You are a coding assistant."},
        {"messages", messages},
        {"tools", json::array({{{"name", "read_file"},
                                {"description", "Read a file"},
                                {"input_schema",
                                 {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}}})}};
}

void BM_RequestConversion(benchmark::State& state) {
    const json request = long_conversation();
    const std::string text = request.dump();
    std::size_t restored = 0;
    for (auto _ : state) {
        auto body = messages_to_responses_request(request, "gpt-5", true, &context);
        if (!body) std::abort();
        std::string wire = body.value().dump();
        restored = body.value()["input"].size();
        benchmark::DoNotOptimize(wire);
    }
    if (restored != 200 * 5) std::abort();  // user, reasoning, assistant text, call, result per turn
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 200));  // turns
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.SetLabel("200 turns, request body " + std::to_string(text.size() / 1024) + " KiB");
}

void BM_RequestParseOnly(benchmark::State& state) {
    const std::string text = long_conversation().dump();
    for (auto _ : state) {
        json parsed = json::parse(text.begin(), text.end(), nullptr, false);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_RequestConversion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestParseOnly)->Unit(benchmark::kMillisecond);

// Keeps each run's time so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min") {
                times_[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void print_ratios() const {
        std::printf("\nconvert / parse-only time, fastest of 5 runs each (goal: at most 2.0)\n");
        for (int which = 0; which <= 4; ++which) {
            const std::string suffix = "/" + std::to_string(which);
            const auto parse = times_.find("BM_ParseOnly" + suffix);
            const auto convert = times_.find("BM_Convert" + suffix);
            if (parse == times_.end() || convert == times_.end()) continue;
            std::printf("  %-24s %.2f\n", workload_name(which), convert->second / parse->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                 : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.print_ratios();
    benchmark::Shutdown();
    return 0;
}
