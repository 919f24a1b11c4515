// A Codex home whose config.toml is no file the history sync can take (a FIFO, a link to
// /dev/zero, a folder, more than 16 MiB): the sync answers at once with an error naming the file
// and changes no conversation; the inspection answers without the provider.
#include <gtest/gtest.h>

#include "codex_sync/codex_home_builder.hpp"
#include "codex_sync/inspection.hpp"
#include "codex_sync/provider_sync.hpp"
#include "support/odd_files.hpp"
#include "util/file_io.hpp"

namespace varnel::codex_sync {
namespace {

using namespace testing;
using ::varnel::testing::lay_out_odd_file;
using ::varnel::testing::odd_file_cases;
using ::varnel::testing::OddFileCase;

TEST(UnreadableCodexConfig, TheSyncNamesTheFileAndChangesNoConversation) {
    char pattern[] = "/tmp/varnel-codex-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path root = pattern;
    CodexHomeBuilder builder(root / ".codex");
    builder.database("state_5.sqlite", {{"t1", "openai", 0}}, /*wal=*/false);
    builder.rollout("sessions/2025/09/30/rollout-t1.jsonl", "openai");
    const fs::path config = builder.home() / "config.toml";
    const std::vector<std::string> rows = thread_rows(builder.home() / "state_5.sqlite");

    for (const OddFileCase& odd : odd_file_cases()) {
        SCOPED_TRACE(odd.name);
        lay_out_odd_file(config, odd.kind);
        auto report = run_provider_sync(builder.home(), HistorySyncOptions{});
        ASSERT_FALSE(report.ok());
        EXPECT_EQ(report.error().message, util::shown_path(config) + odd.says);
        EXPECT_EQ(thread_rows(builder.home() / "state_5.sqlite"), rows);

        auto inspection = inspect_codex_history(builder.home(), HistorySyncOptions{});
        ASSERT_TRUE(inspection.ok()) << inspection.error().message;
        EXPECT_FALSE(inspection->current_provider.has_value());
        EXPECT_TRUE(inspection->configured_providers.empty());
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace varnel::codex_sync
