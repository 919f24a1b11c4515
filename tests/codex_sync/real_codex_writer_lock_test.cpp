// The real Codex CLI against the program's writer locks, its model requests answered by the fake
// relay: a conversation whose lock the program holds is refused to Codex ("already has an active
// writer") and Codex writes nothing to it, then resumes once the lock is released; and a sync
// refuses while Codex is in the middle of a conversation, changing nothing.
#include <cstdlib>
#include <future>

#include <gtest/gtest.h>

#include "codex_sync/history_command_harness.hpp"
#include "codex_sync/rollout_io.hpp"
#include "codex_sync/thread_writer_locks.hpp"
#include "support/fake_relay.hpp"

namespace varnel::codex_sync {
namespace {

using namespace testing;
using nlohmann::json;
using varnel::testing::FakeAnswer;
using varnel::testing::FakeChunk;
using varnel::testing::FakeRelay;

// Builds one whole streamed answer that ends the turn: the response is announced, its single
// message is delivered finished, then the response is completed with its token counts. The ids are
// the same on each call.
FakeAnswer answer_ok() {
    // The event's name is taken from the `type` in its own data, so the two cannot differ; the
    // blank line at the end is what closes a server-sent event.
    const auto event = [](const json& data) {
        return FakeChunk{"event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n"};
    };
    // The extra braces around `content` make it an array holding one object. `json::array()` is
    // spelled out because empty braces would not give an array.
    const json message = {
        {"type", "message"},
        {"id", "msg_1"},
        {"role", "assistant"},
        {"status", "completed"},
        {"content", {{{"type", "output_text"}, {"text", "OK"}, {"annotations", json::array()}}}}};
    // The total has to stay the sum of the two counts: 5 + 1 = 6.
    const json usage = {{"input_tokens", 5},
                        {"output_tokens", 1},
                        {"total_tokens", 6},
                        {"input_tokens_details", {{"cached_tokens", 0}}},
                        {"output_tokens_details", {{"reasoning_tokens", 0}}}};
    return FakeAnswer::event_stream(
        {event({{"type", "response.created"},
                {"response", {{"id", "resp_1"}, {"status", "in_progress"}, {"output", json::array()}}}}),
         event({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", message}}),
         event(
             {{"type", "response.completed"},
              {"response",
               {{"id", "resp_1"}, {"status", "completed"}, {"output", json::array()}, {"usage", usage}}}})});
}

class RealCodexWriterLock : public HistoryCommandTest<> {
protected:
    // No sample history is built here, so the only conversations in the home are those Codex
    // starts itself. A failed assertion here keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(fs::exists(VARNEL_CODEX_CLI)) << "run npm ci in tests/clients";
        // Codex adds `/responses` to the base URL, which gives the path the tests register. With
        // no retries a failed request is not sent twice, and no approval is asked for, as nobody
        // could give it.
        write_text(home() / "config.toml",
                   "model = \"gpt-test\"\nmodel_provider = \"relay\"\n"
                   "approval_policy = \"never\"\n\n[model_providers.relay]\n"
                   "name = \"Relay\"\nbase_url = \"" +
                       relay_.url("/v1") +
                       "\"\nwire_api = \"responses\"\n"
                       "experimental_bearer_token = \"sk-test\"\n"
                       "request_max_retries = 0\nstream_max_retries = 0\n");
    }

    // Runs `codex exec {arguments}` in the temporary HOME; its exit status, its output in `output`.
    int codex(const std::string& arguments, const fs::path& output) const {
        // The proxy variables are removed so that requests go straight to the relay. `arguments`
        // reaches the shell unquoted, so callers quote their prompts; the paths must hold no
        // single quote.
        const std::string command = "cd '" + root_.string() +
                                    "' && env -u OPENAI_API_KEY -u http_proxy -u https_proxy -u HTTP_PROXY "
                                    "-u HTTPS_PROXY -u ALL_PROXY "
                                    "-u all_proxy timeout 120 '" +
                                    std::string(VARNEL_CODEX_CLI) + "' exec --skip-git-repo-check " +
                                    arguments + " < /dev/null > '" + output.string() + "' 2>&1";
        // This is the raw wait status, not the exit code (on Linux an exit with 1 arrives as 256),
        // so callers compare it only with 0.
        return std::system(command.c_str());
    }

    // The session file of the one conversation Codex has started.
    fs::path only_session() const {
        // An empty path stands for none, several or an archived one, so callers check for it
        // before reading the file.
        const RolloutListing files = list_rollout_files(home());
        return files.sessions.size() == 1 && files.archived_sessions.empty() ? files.sessions.front()
                                                                             : fs::path();
    }

    FakeRelay relay_;
};

TEST_F(RealCodexWriterLock, CodexIsRefusedAConversationWhoseLockTheProgramHoldsAndWritesNothing) {
    // Registered once, this answer serves both the first run and the resumed one.
    relay_.on("POST", "/v1/responses", answer_ok());
    ASSERT_EQ(codex("'Reply with OK.'", root_ / "first.out"), 0) << read_text(root_ / "first.out");
    const fs::path session = only_session();
    ASSERT_FALSE(session.empty());
    const std::optional<std::string> id = session_conversation_id(session);
    ASSERT_TRUE(id);
    const std::string before = read_text(session);

    auto locks = ThreadWriterLocks::acquire(home(), {session}, HistoryChange::sync);
    ASSERT_TRUE(locks) << locks.error().message;
    ASSERT_EQ(locks->size(), 1u);
    EXPECT_NE(codex("resume " + *id + " 'Again.'", root_ / "refused.out"), 0);
    // A non-zero status alone could also come from the timeout or another failure; the text ties
    // it to the lock.
    EXPECT_NE(read_text(root_ / "refused.out").find("thread " + *id + " already has an active writer"),
              std::string::npos)
        << read_text(root_ / "refused.out");
    EXPECT_EQ(read_text(session), before) << "Codex wrote nothing";

    locks->release();
    EXPECT_FALSE(fs::exists(home() / "thread-writer-locks" / (*id + ".lock")));
    ASSERT_EQ(codex("resume " + *id + " 'Again.'", root_ / "resumed.out"), 0)
        << read_text(root_ / "resumed.out");
    EXPECT_GT(read_text(session).size(), before.size()) << "Codex writes once the lock is free";
}

TEST_F(RealCodexWriterLock, ASyncRefusesWhileCodexIsInAConversation) {
    relay_.on("POST", "/v1/responses", answer_ok());
    ASSERT_EQ(codex("'Reply with OK.'", root_ / "first.out"), 0) << read_text(root_ / "first.out");
    const fs::path session = only_session();
    ASSERT_FALSE(session.empty());
    const std::string id = session_conversation_id(session).value_or("");

    // The next answer waits until the test lets it go: Codex is in the conversation meanwhile.
    std::promise<void> answer;
    // Shared, because the handler keeps its own copy and a plain future cannot be copied.
    std::shared_future<void> answered = answer.get_future().share();
    relay_.on("POST", "/v1/responses", [answered](const varnel::testing::ReceivedRequest&) {
        answered.wait();
        return answer_ok();
    });
    // Counted before Codex starts: after one earlier request the wait below is for the second.
    // Counted later, the held request might already be included.
    const std::size_t requests = relay_.request_count();
    auto resumed = std::async(std::launch::async,
                              [&] { return codex("resume " + id + " 'Again.'", root_ / "resumed.out"); });
    ASSERT_TRUE(relay_.wait_for_requests(requests + 1, std::chrono::seconds(120)));
    const std::string before = read_text(session);

    const app::Reply refused = call("sync_codex_history", {{"options", {{"targetProvider", "openai"}}}});
    // Released before any assertion on the reply: a failing one would return while `resumed` still
    // waits for a Codex that has no answer.
    answer.set_value();
    ASSERT_EQ(resumed.get(), 0) << read_text(root_ / "resumed.out");
    ASSERT_FALSE(refused.resolved());
    const std::string message = refused.value()["message"];
    // Codex holds its databases open too: whichever of its files is named first.
    EXPECT_TRUE(message.starts_with("codex (process ")) << message;
    // Only the beginning is compared, since Codex adds to the file once it has its answer.
    EXPECT_EQ(read_text(session).substr(0, before.size()), before) << "the sync changed nothing";
}

}  // namespace
}  // namespace varnel::codex_sync
