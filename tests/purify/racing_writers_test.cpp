// Another program writing its file every few milliseconds, as Codex writes config.toml (read it,
// add a table, rename a new copy over it), while each operation runs: a clean-up, its undo, the
// undo of that undo, the start's finish of an undo killed before its first write, a restore from
// the backup list and an apply; then the real Codex CLI adding
// MCP servers in a loop through clean-up and undo cycles. Whatever the timing, every write the
// other program made is in the file at the end, or the answer names the file.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/contexts.hpp"
#include "app/startup.hpp"
#include "clients/backups.hpp"
#include "clients/codex_configurator.hpp"
#include "clients/config_service.hpp"
#include "clients/write_recovery.hpp"
#include "codex_reset_fixture.hpp"
#include "purify_fixture.hpp"
#include "support/codex_cli.hpp"
#include "support/eventually.hpp"
#include "support/killed_at_step.hpp"
#include "support/real_codex_config.hpp"
#include "util/crypto.hpp"
#include "util/file_io.hpp"

namespace varnel::purify {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_text;
using testing::write_text;

enum class Format { toml, json };

// The other program: from `start` to `stop`, reads the file, adds the next numbered table (TOML) or
// member (JSON) and renames a new copy over it, about every 2 ms. A round that finds the file
// missing or unreadable writes nothing.
class RacingWriter {
public:
    RacingWriter(fs::path file, Format format) : file_(std::move(file)), format_(format) {}
    ~RacingWriter() { stop(); }

    void start() {
        thread_ = std::thread([this] {
            while (!stopping_.load()) {
                write_next();
                ::usleep(2000);
            }
        });
        // Under way before the operation starts, so that it runs beside the whole operation.
        EXPECT_TRUE(varnel::testing::eventually([&] { return written() > 0; }));
    }

    void stop() {
        stopping_.store(true);
        if (thread_.joinable()) thread_.join();
    }

    int written() const { return written_.load(); }

    // The writes not in the file now.
    std::vector<int> missing() const {
        std::vector<int> lost;
        const std::string text = read_text(file_);
        std::optional<json> members;
        if (format_ == Format::json) members = json::parse(text, nullptr, false);
        for (int n = 1; n <= written(); ++n) {
            const bool there = format_ == Format::toml
                                   ? text.find("\n[writer_" + std::to_string(n) + "]\n") != std::string::npos
                                   : members->is_object() && members->contains("writer_" + std::to_string(n));
            if (!there) lost.push_back(n);
        }
        return lost;
    }

private:
    void write_next() {
        base::Result<std::optional<std::string>> read = util::read_optional_client_file(file_);
        if (!read || !read->has_value()) return;
        const int n = written() + 1;
        std::string text;
        if (format_ == Format::toml) {
            text = **read + "\n[writer_" + std::to_string(n) + "]\nn = " + std::to_string(n) + "\n";
        } else {
            json members = json::parse(**read, nullptr, false);
            if (!members.is_object()) return;
            members["writer_" + std::to_string(n)] = n;
            text = members.dump(2);
        }
        const fs::path temporary = file_.parent_path() / ("." + file_.filename().string() + ".writer");
        write_text(temporary, text);
        fs::rename(temporary, file_);
        written_.store(n);
    }

    fs::path file_;
    Format format_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> written_{0};
};

// Whether an answer's warnings (or an error's text) name the file, as the user reads it.
bool names(const json& warnings, const fs::path& file) {
    for (const json& warning : warnings) {
        if (!warning.is_string()) continue;
        const std::string text = warning.get<std::string>();
        for (const std::string& spelt : {util::shown_path(file), file.string()})
            if (text.find(spelt) != std::string::npos) return true;
    }
    return false;
}

class RacingWriters : public testing::TakenOverHomeCommands {
public:
    void lay_out_afresh() {
        std::error_code none;
        fs::remove_all(clients::config_backups_dir(), none);
        fs::remove_all(cc_switch, none);
        lay_out_everything();
    }

    std::vector<std::string> listed_backups() {
        std::vector<std::string> ids;
        for (const json& entry : answer("list_config_backups", json::object())) ids.push_back(entry["id"]);
        return ids;
    }

    // The backup listed now that `before` did not list.
    std::string backup_made_since(const std::vector<std::string>& before) {
        for (const std::string& id : listed_backups())
            if (std::find(before.begin(), before.end(), id) == before.end()) return id;
        return {};
    }

    // The clean-up of one finding; its backup.
    std::string clean_up(const std::string& finding) {
        return answer("purify_environment", {{"ids", json::array({finding})}}).value("backupId", "");
    }

    // The undo of `backup_id` killed right after it recorded its intent, before its first write;
    // the backup, or none when the undo was not killed there.
    std::string undo_killed_before_its_first_write(const std::string& backup_id) {
        const bool killed = varnel::testing::killed_where(
            [](std::string_view step) { return step == "intent recorded"; },
            [&](const clients::WriteStepObserver& observer) {
                return clients::restore_config_backup(backup_id, std::nullopt, app::backup_owners(), observer)
                    .ok();
            },
            "the undo");
        return killed ? backup_id : std::string();
    }

    // An undo through the list; the safety backup it made.
    std::string undo_listing_safety(const std::string& backup_id) {
        const std::vector<std::string> before = listed_backups();
        undo(backup_id);
        return backup_made_since(before);
    }
};

// One file another program writes, and the clean-up finding that changes it.
struct RacedFile {
    const char* name;
    std::function<fs::path(const RacingWriters&)> path;
    Format format;
    const char* finding;
};

// One operation, run with the writer at work: its answer's warnings, or the error's text as one.
struct RacedOperation {
    const char* name;
    // What comes before the writer starts; its result is handed to `run`.
    std::function<std::string(RacingWriters&, const RacedFile&)> prepare;
    std::function<json(RacingWriters&, const std::string&)> run;
};

// A reply's warnings; a rejection's message counts as one.
json warnings_of(const app::Reply& reply) {
    const json value = json::parse(reply.value().dump());
    if (!reply.resolved())
        return json::array({value.is_object() ? value.value("message", "") : value.dump()});
    return value.value("warnings", json::array());
}

TEST_F(RacingWriters, EveryWriteAnotherProgramMadeIsKeptOrTheFileIsNamed) {
    const std::vector<RacedFile> files = {
        {"config.toml", [](const RacingWriters& t) { return t.codex_config; }, Format::toml,
         "codex:provider:foreign"},
        {"CC Switch's settings.json", [](const RacingWriters& t) { return t.cc_switch / "settings.json"; },
         Format::json, "cc-switch:provider:p1"},
        {"Claude Desktop's _meta.json", [](const RacingWriters& t) { return t.library / "_meta.json"; },
         Format::json, "claude-desktop:entry:aaa"},
    };
    const std::vector<RacedOperation> operations = {
        {"clean-up", [](RacingWriters&, const RacedFile& file) { return std::string(file.finding); },
         [](RacingWriters& t, const std::string& finding) {
             return warnings_of(t.call("purify_environment", {{"ids", json::array({finding})}}));
         }},
        {"undo", [](RacingWriters& t, const RacedFile& file) { return t.clean_up(file.finding); },
         [](RacingWriters& t, const std::string& backup) {
             return warnings_of(t.call("restore_config_backup", {{"id", backup}}));
         }},
        {"undo of an undo",
         [](RacingWriters& t, const RacedFile& file) {
             return t.undo_listing_safety(t.clean_up(file.finding));
         },
         [](RacingWriters& t, const std::string& safety) {
             return warnings_of(t.call("restore_config_backup", {{"id", safety}}));
         }},
        {"the start's finish of a killed undo",
         [](RacingWriters& t, const RacedFile& file) {
             return t.undo_killed_before_its_first_write(t.clean_up(file.finding));
         },
         [](RacingWriters&, const std::string&) {
             app::recover_client_files();
             const std::optional<json> report = clients::take_write_recovery_report();
             EXPECT_TRUE(report.has_value());
             if (!report) return json::array();
             EXPECT_EQ(report->value("outcome", ""), "finished") << report->dump();
             // What the start could not put back is named among its warnings or its failed files.
             json said = report->value("warnings", json::array());
             for (const json& failed : report->value("failed", json::array())) said.push_back(failed);
             return said;
         }},
    };
    for (const RacedFile& file : files) {
        for (const RacedOperation& operation : operations) {
            SCOPED_TRACE(std::string(operation.name) + " of " + file.name);
            lay_out_afresh();
            const std::string prepared = operation.prepare(*this, file);
            ASSERT_FALSE(prepared.empty());
            RacingWriter writer(file.path(*this), file.format);
            writer.start();
            const json warnings = operation.run(*this, prepared);
            writer.stop();
            const std::vector<int> missing = writer.missing();
            const bool named = names(warnings, file.path(*this));
            std::printf("%s of %s: %d writes by the other program, %zu not in the file, file named: %s\n",
                        operation.name, file.name, writer.written(), missing.size(), named ? "yes" : "no");
            EXPECT_TRUE(missing.empty() || named) << missing.size() << " writes lost; " << warnings.dump();
        }
    }
}

// A restore of a client's backup from the list puts the files back whole, over what its safety
// backup keeps; a write another program made after that is never written over.
TEST_F(RacingWriters, ARestoreFromTheListKeepsWhatItsSafetyBackupDoesNotHold) {
    lay_out_afresh();
    const fs::path config = codex_config;
    base::Result<clients::BackupManifest> backup =
        clients::create_config_backup("codex-desktop", {config}, "pre-apply");
    ASSERT_TRUE(backup) << backup.error().message;
    write_text(config, read_text(config) + "\n[model_providers.later]\nname = \"later\"\n");
    const std::vector<std::string> before = listed_backups();
    RacingWriter writer(config, Format::toml);
    writer.start();
    const json warnings = warnings_of(call("restore_config_backup", {{"id", backup->id}}));
    writer.stop();
    const std::string safety = backup_made_since(before);
    // What the restore replaced is in its safety backup; what came later is in the file or named.
    std::string kept;
    if (!safety.empty()) {
        base::Result<clients::BackupManifest> manifest = clients::load_config_backup(safety);
        ASSERT_TRUE(manifest);
        for (const clients::BackupFile& copy : manifest->files)
            if (copy.target == config.string())
                kept = read_text(clients::config_backups_dir() / safety / copy.backup_name);
    }
    int in_safety = 0;
    std::vector<int> lost;
    for (int n : writer.missing()) {
        if (kept.find("\n[writer_" + std::to_string(n) + "]\n") != std::string::npos) {
            ++in_safety;
        } else {
            lost.push_back(n);
        }
    }
    const bool named = names(warnings, config);
    std::printf(
        "restore from the list: %d writes, %d replaced and in the safety backup, %zu lost, named: %s\n",
        writer.written(), in_safety, lost.size(), named ? "yes" : "no");
    EXPECT_TRUE(lost.empty() || named) << lost.size() << " writes lost; " << warnings.dump();
}

// An apply writes what its preview showed, only over the file the preview was made from.
TEST_F(RacingWriters, AnApplyNeverWritesOverAFileChangedSinceItsPreview) {
    lay_out_afresh();
    const fs::path config = codex_config;
    const std::string before = read_text(config);
    base::Result<clients::ConfigPreview> preview = clients::new_config_preview("codex-desktop", 1);
    ASSERT_TRUE(preview);
    preview->files.push_back(clients::PreviewFile{config, before + "\n[ours]\nn = 0\n", "ours",
                                                  util::sha256_hex(before), false, false});
    RacingWriter writer(config, Format::toml);
    writer.start();
    base::Result<clients::ApplyOutcome> applied = clients::apply_config_previews({*preview});
    writer.stop();
    const json warnings = applied ? json::array() : json::array({applied.error().message});
    const std::vector<int> missing = writer.missing();
    const bool named = names(warnings, config);
    std::printf("apply: %d writes, %zu not in the file, named: %s\n", writer.written(), missing.size(),
                named ? "yes" : "no");
    EXPECT_TRUE(missing.empty() || named) << warnings.dump();
}

// The Codex reset and its undo, with Codex writing config.toml all along.
class RacingReset : public CodexReset {};

TEST_F(RacingReset, EveryWriteCodexMadeIsKeptOrTheFileIsNamed) {
    for (const bool undo : {false, true}) {
        SCOPED_TRACE(undo ? "the reset's undo" : "the reset");
        std::error_code none;
        fs::remove_all(clients::config_backups_dir(), none);
        configure_codex();
        PurifyContext reset_context = context();
        std::string backup;
        if (undo) {
            base::Result<CodexResetReport> reset = reset_codex_environment(reset_context);
            ASSERT_TRUE(reset) << reset.error().message;
            backup = reset->backup_id;
        }
        RacingWriter writer(paths.config, Format::toml);
        writer.start();
        json warnings = json::array();
        if (undo) {
            base::Result<CodexResetUndoReport> undone = undo_codex_environment_reset(reset_context, backup);
            warnings = undone ? json(undone->warnings) : json::array({undone.error().message});
        } else {
            base::Result<CodexResetReport> reset = reset_codex_environment(reset_context);
            warnings = reset ? json(reset->warnings) : json::array({reset.error().message});
        }
        writer.stop();
        const std::vector<int> missing = writer.missing();
        const bool named = names(warnings, paths.config);
        std::printf("%s: %d writes, %zu not in the file, named: %s\n", undo ? "reset's undo" : "reset",
                    writer.written(), missing.size(), named ? "yes" : "no");
        EXPECT_TRUE(missing.empty() || named) << warnings.dump();
    }
}

// The real Codex CLI adding a server after server while clean-ups and undos run one after another:
// every server Codex said it added is in config.toml at the end, or an answer named the file.
TEST_F(RacingWriters, TheRealCodexCliAddingServersLosesNone) {
    ASSERT_TRUE(fs::exists(VARNEL_CODEX_CLI)) << "run npm ci in tests/clients";
    lay_out_afresh();
    varnel::testing::name_every_provider(codex_config);
    std::atomic<bool> stopping{false};
    std::atomic<int> added{0};
    std::thread codex([&] {
        while (!stopping.load()) {
            const std::string name = "server-" + std::to_string(added.load() + 1);
            const std::optional<std::string> printed = varnel::testing::run_codex_cli(
                codex_config.parent_path(), {"mcp", "add", name, "--", "/usr/bin/true"});
            if (!printed) break;
            added.fetch_add(1);
        }
    });
    ASSERT_TRUE(varnel::testing::eventually([&] { return added.load() > 0; }, std::chrono::seconds(60)));
    bool named = false;
    // At least six cycles, and on until Codex has added a few servers beside them (it starts slowly).
    int cycles = 0;
    for (; cycles < 6 || (added.load() < 8 && cycles < 400); ++cycles) {
        const app::Reply cleaned =
            call("purify_environment", {{"ids", json::array({"codex:provider:foreign"})}});
        named = named || names(warnings_of(cleaned), codex_config);
        if (!cleaned.resolved()) continue;
        const std::string backup = json::parse(cleaned.value().dump()).value("backupId", "");
        if (backup.empty()) continue;
        named = named || names(warnings_of(call("restore_config_backup", {{"id", backup}})), codex_config);
    }
    stopping.store(true);
    codex.join();
    const std::string config = read_text(codex_config);
    int kept = 0;
    for (int n = 1; n <= added.load(); ++n)
        if (config.find("[mcp_servers.server-" + std::to_string(n) + "]") != std::string::npos) ++kept;
    std::printf(
        "real Codex CLI through %d clean-up and undo cycles: %d servers added, %d in config.toml, "
        "file named: %s\n",
        cycles, added.load(), kept, named ? "yes" : "no");
    EXPECT_TRUE(kept == added.load() || named) << config;
}

}  // namespace
}  // namespace varnel::purify
