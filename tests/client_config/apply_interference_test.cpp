// An apply meeting the world around it: another program writing a client's file in the moment
// between our new copy reaching the disk and its taking the file's place, and a process killed
// anywhere between putting a loopback route into service and writing the files that point at it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "app/startup.hpp"
#include "bridge_support/bridge_harness.hpp"
#include "client_config/config_fixture.hpp"
#include "clients/backups.hpp"
#include "clients/codex_configurator.hpp"
#include "clients/config_service.hpp"
#include "clients/preview_apply.hpp"
#include "clients/write_intent.hpp"
#include "clients/write_recovery.hpp"
#include "local_bridge/credentials.hpp"
#include "local_bridge/registry.hpp"
#include "platform/private_bus.hpp"
#include "support/test_child.hpp"

extern char** environ;

namespace varnel::clients::testing {
namespace {

namespace fs = std::filesystem;
using FileSet = std::map<std::string, std::optional<std::string>>;

const std::string users_config = "# mine\napproval_policy = \"never\"\nmodel = \"o4-mini\"\n";
const std::string users_auth = R"({"auth_mode":"chatgpt","tokens":{"id_token":"user-token"}})";
const std::string others_bytes = "# written by another program\nmodel = \"theirs\"\n";

// The apply command's own state, as the program holds it, with one preview cached.
class ApplyCommand {
public:
    explicit ApplyCommand(const ConfigPreview& preview)
        : previews_{{preview.id, to_cached_preview(preview)}} {}

    base::Result<ApplyOutcome> apply(const std::string& id, const WriteStepObserver& observer) {
        ConfigCommandContext command{endpoints_,
                                     bridge_,
                                     previews_lock_,
                                     previews_,
                                     ConfigOperation{operation_lock_, session_},
                                     [](std::int64_t) { return base::Result<std::string>(std::string()); },
                                     {}};
        return apply_client_configs(command, {id}, observer);
    }

private:
    relay::Endpoints endpoints_;
    bridge::BridgeState bridge_;
    std::mutex previews_lock_;
    std::map<std::string, CachedPreview> previews_;
    std::mutex operation_lock_;
    std::optional<keys::KeyImportContext> session_;
};

class ApplyInterferenceTest : public ClientFilesTest {
protected:
    CodexPaths paths = codex_home_paths();

    FileSet codex_files() const {
        FileSet set;
        for (const fs::path& path : {paths.config, paths.auth, paths.model_catalog}) {
            set[path.filename().string()] = fs::exists(path) ? std::optional(read_text(path)) : std::nullopt;
        }
        return set;
    }

    // Every file under Claude Desktop's two folders, by path.
    FileSet claude_files() const {
        FileSet set;
        for (const char* name : {"Claude", "Claude-3p"}) {
            const fs::path folder = home.config_home() / name;
            if (!fs::exists(folder)) continue;
            for (const auto& entry : fs::recursive_directory_iterator(folder)) {
                if (entry.is_regular_file()) set[entry.path().string()] = read_text(entry.path());
            }
        }
        return set;
    }

    static std::vector<std::string> temporary_files_in(const fs::path& folder) {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().filename().string().find(".tmp-") != std::string::npos)
                found.push_back(entry.path().filename());
        }
        return found;
    }
};

// The last check of each file comes once its new copy is on disk, just before the copy takes its
// place; another program writing the file up to that moment is never overwritten. What the refusal
// says, and what is left, depends on what the batch had written by then.
TEST_F(ApplyInterferenceTest, AWriteLandingJustBeforeTheReplacementIsNeverLost) {
    const struct {
        const char* name;
        int lands_at;                      // the nth file of the batch about to be replaced
        std::vector<std::string> changed;  // what the other program writes then
        std::string refused;               // the file the apply names
        std::string note;                  // how the message ends
        FileSet left;                      // the files afterwards
        bool backup_kept;
    } cases[] = {
        {"before the batch's first replacement",
         1,
         {"config.toml"},
         "config.toml",
         "；本批未写入任何文件",
         {{"config.toml", others_bytes}, {"auth.json", users_auth}, {"model-catalog.json", std::nullopt}},
         false},
        {"after the batch replaced a file, which is undone",
         2,
         {"auth.json"},
         "auth.json",
         "；已撤销本批写入",
         {{"config.toml", users_config}, {"auth.json", others_bytes}, {"model-catalog.json", std::nullopt}},
         false},
        {"over a file the batch replaced, which cannot be undone",
         2,
         {"config.toml", "auth.json"},
         "auth.json",
         "；请核对配置备份：" + paths.config.string(),
         {{"config.toml", others_bytes}, {"auth.json", others_bytes}, {"model-catalog.json", std::nullopt}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(paths.home);
        fs::remove_all(config_backups_dir());
        write_text(paths.config, users_config);
        write_text(paths.auth, users_auth);
        const ConfigPreview preview = preview_of(codex_desktop_configurator(), context());
        ASSERT_EQ(preview.files.size(), 3u);

        int about_to_replace = 0;
        const WriteStepObserver other_program = [&](std::string_view step) {
            if (step != "temporary file written" || ++about_to_replace != c.lands_at) return;
            for (const std::string& name : c.changed) write_text(paths.home / name, others_bytes);
        };
        ApplyCommand command(preview);
        base::Result<ApplyOutcome> applied = command.apply(preview.id, other_program);
        ASSERT_FALSE(applied.ok()) << "no success for a write that would have been lost";
        EXPECT_EQ(applied.error().code, base::ErrorCode::configuration);
        EXPECT_EQ(applied.error().message,
                  (paths.home / c.refused).string() + " changed after preview; review it again" + c.note);
        EXPECT_EQ(codex_files(), c.left);
        EXPECT_EQ(list_config_backup_summaries().size(), c.backup_kept ? 1u : 0u)
            << "a backup only where the apply left something to undo";
        EXPECT_FALSE(fs::exists(write_intent_path()));
        EXPECT_EQ(temporary_files_in(paths.home), std::vector<std::string>{});
    }
}

// A write the apply logged ahead and then did not make (another program wrote the file first) is
// taken out of its record again: a start after a kill takes back only what the apply wrote.
TEST_F(ApplyInterferenceTest, AWriteNotMadeLeavesNoEntryInTheApplysRecord) {
    for (int lands_at : {1, 2}) {
        SCOPED_TRACE(lands_at);
        fs::remove_all(paths.home);
        write_text(paths.config, users_config);
        write_text(paths.auth, users_auth);
        const std::vector<ConfigPreview> batch = {preview_of(codex_desktop_configurator(), context())};
        WriteIntent intent = batch_write_intent(batch, {}, {});
        ASSERT_TRUE(record_write_intent(intent).ok());
        const fs::path refused = lands_at == 1 ? paths.config : paths.auth;
        int about_to_replace = 0;
        const WriteStepObserver other_program = [&](std::string_view step) {
            if (step == "temporary file written" && ++about_to_replace == lands_at)
                write_text(refused, others_bytes);
        };
        BatchRollback rollback;
        ASSERT_FALSE(write_config_batch(batch, other_program, rollback, apply_record_ahead(intent)).ok());
        base::Result<std::optional<WriteIntent>> recorded = read_write_intent();
        ASSERT_TRUE(recorded.ok() && recorded->has_value());
        EXPECT_FALSE((*recorded)->changes.contains(refused.string())) << (*recorded)->changes.dump();
        EXPECT_EQ((*recorded)->changes.contains(paths.config.string()), lands_at == 2)
            << "the file it did write stays recorded";
        EXPECT_EQ(read_text(refused), others_bytes);
        ASSERT_TRUE(clear_write_intent().ok());
    }
}

// Runs the apply of a parked route in a child process killed at its `kill_at`th step; the name of
// that step, or none when the apply ended first.
std::optional<std::string> run_apply_child(const bridge::BridgeRoute& route, int kill_at,
                                           const fs::path& steps_file) {
    fs::remove(steps_file);
    std::vector<std::string> args = {APPLY_CRASH_CHILD, route.record.id,         route.upstream_key,
                                     route.local_token, std::to_string(kill_at), steps_file.string()};
    const pid_t child = varnel::testing::spawn_test_child(args);
    if (child < 0) {
        ADD_FAILURE() << "the child could not be started";
        return std::nullopt;
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFSIGNALED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the apply itself failed";
        return std::nullopt;
    }
    std::ifstream steps(steps_file);
    std::string line;
    std::string last;
    while (std::getline(steps, line)) last = line;
    return last;
}

// A kill between the route's activation and the files' writing once left the route's two secrets
// (one a copy of the relay key) in the keyring and the route registered, with no file pointing at
// it. Killed at every step in turn, then started again: either the files point at the route and it
// is registered with both secrets, or the files are as before and nothing of the route is left.
TEST_F(ApplyInterferenceTest, AnApplyKilledAtAnyStepLeavesNoRouteNorSecretWithoutItsFiles) {
    VARNEL_REQUIRE_PRIVATE_SECRET_SERVICE();
    varnel::testing::SharedKeyringLock keyring;
    const bridge::BridgeRoute route =
        varnel::testing::make_route("https://api.relay.test/v1", "openai_responses", {"up"});
    const fs::path steps_file = home.root() / "steps.txt";
    write_text(home.config_home() / "Claude" / "claude_desktop_config.json", R"({"mcpServers":{}})");
    const FileSet before = claude_files();

    auto registered = [&] {
        base::Result<std::optional<bridge::Registry>> registry = bridge::load_bridge_registry();
        EXPECT_TRUE(registry.ok());
        if (!registry.ok() || !registry->has_value()) return false;
        for (const bridge::RouteRecord& record : (*registry)->routes) {
            if (record.id == route.record.id) return true;
        }
        return false;
    };
    auto secret = [&](const char* kind) {
        return bridge::bridge_credential_entry(route.record.id, kind)->read();
    };

    std::set<std::string> killed_at;
    std::optional<FileSet> applied;
    for (int step = 1;; ++step) {
        ASSERT_LT(step, 80);
        for (const auto& [path, content] : claude_files()) fs::remove(path);
        for (const auto& [path, content] : before) write_text(path, *content);
        fs::remove_all(config_backups_dir());
        fs::remove(bridge::bridge_registry_path());
        bridge::delete_bridge_credentials(route.record.id);

        const std::optional<std::string> killed = run_apply_child(route, step, steps_file);
        const std::string trial =
            killed ? "killed at step " + std::to_string(step) + ": " + *killed : "not killed";
        SCOPED_TRACE(trial);
        if (killed) killed_at.insert(*killed);
        app::recover_client_files();
        (void)take_write_recovery_report();
        EXPECT_FALSE(fs::exists(write_intent_path()));

        const FileSet now = claude_files();
        if (now == before) {
            EXPECT_FALSE(registered()) << "a route no file points at";
            EXPECT_EQ(secret(bridge::upstream_kind), std::nullopt) << "the relay key stored for it";
            EXPECT_EQ(secret(bridge::token_kind), std::nullopt);
        } else {
            if (!applied) applied = now;
            EXPECT_EQ(now, *applied) << "every file from the applied state";
            EXPECT_TRUE(registered());
            EXPECT_EQ(secret(bridge::upstream_kind), route.upstream_key);
            EXPECT_EQ(secret(bridge::token_kind), route.local_token);
        }
        if (!killed) break;
    }
    EXPECT_TRUE(applied.has_value()) << "the apply itself succeeds";
    for (const char* step :
         {"intent recorded", "routes activated", "temporary file written", "file written"}) {
        EXPECT_EQ(killed_at.count(step), 1u) << "never killed at " << step;
    }
    bridge::delete_bridge_credentials(route.record.id);
}

}  // namespace
}  // namespace varnel::clients::testing
