// The Codex history sync and its restore side by side with `cp -r` of the same Codex home, in one run.
//
// Generates a Codex home of rollout files with realistic session-meta first lines, two history
// databases and Codex's turn index (two turns of every conversation), then times `cp -r` of the tree, the
// inspection, a full sync (its backup included) and the restore of that sync's backup (its safety
// backup included), each in a child process whose peak memory is read back. The inspection, the
// sync and the restore run in the history worker process, as the program runs them.
// Every figure runs until what it wrote is on the disk: `cp -r` is followed by a sync(), as the sync is (its
// backup is made durable before the first file changes, the rewritten files by the same sync()).
//
// Each figure is the median of VARNEL_HISTORY_BENCH_RUNS runs (default 3), each sync on the copy
// just made, each restore on the home that sync just left.
// Size: VARNEL_HISTORY_BENCH_FILES (default 10000 rollout files), VARNEL_HISTORY_BENCH_MB
// (default 1024, the rollout files together), VARNEL_HISTORY_BENCH_THREADS (default 10000 rows
// per database); the tree goes under VARNEL_HISTORY_BENCH_DIR (default the temporary folder).
// VARNEL_HISTORY_BENCH_INDEX=0 leaves the turn index out, for its share of the figures.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "codex_sync/codex_home_builder.hpp"
#include "codex_sync/history_worker.hpp"
#include "codex_sync/management.hpp"
#include "platform/open_file_limit.hpp"
#include "platform/process_environment.hpp"
#include "util/database.hpp"

namespace fs = std::filesystem;
using namespace varnel::codex_sync;
using namespace varnel::codex_sync::testing;

namespace {

std::size_t env_size(const char* name, std::size_t fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

struct Run {
    double seconds = 0;
    long peak_kib = 0;
    bool ok = false;
};

// Runs `work` in a child process; its wall time, up to the moment all it wrote is on disk, and
// its peak resident memory. Timing the write-back as well keeps a run that writes more than the
// page cache holds comparable with one that fits in it.
Run in_child(const std::function<bool()>& work) {
    std::fflush(stdout);  // or the child would print what is still buffered a second time
    ::sync();
    const auto begin = std::chrono::steady_clock::now();
    pid_t child = fork();
    if (child == 0) {
        const bool ok = work();
        std::fflush(stdout);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    ::sync();
    Run run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    run.peak_kib = usage.ru_maxrss;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// The run of median time; failed when any run failed.
Run median(std::vector<Run> runs) {
    const bool all_ok = std::all_of(runs.begin(), runs.end(), [](const Run& run) { return run.ok; });
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
    Run middle = runs[runs.size() / 2];
    middle.ok = all_ok;
    return middle;
}

bool copy_tree(const fs::path& from, const fs::path& to) {
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        execlp("cp", "cp", "-r", from.c_str(), to.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Codex's turn index of every generated conversation: two turns, the first of the file's second
// and third lines, the second of the lines after, and where the next line goes.
class TurnIndex {
public:
    TurnIndex(const fs::path& home, const std::string& body)
        : db_((home / "thread_history_1.sqlite").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE) {
        create_thread_history_tables(db_);
        transaction_.emplace(db_);
        turn_.emplace(db_,
                      "INSERT INTO thread_turns VALUES (?, ?, ?, 'completed', NULL, 1797395621, 1797395622, "
                      "1120, NULL, NULL, ?, ?, ?, ?)");
        state_.emplace(db_, "INSERT INTO thread_history_projection_state VALUES (?, ?, ?)");
        for (std::size_t at = 0; at < body.size(); at = body.find('\n', at) + 1)
            body_lines_.push_back(static_cast<std::int64_t>(at));
    }

    // A conversation whose file has its first line of `meta_end` bytes, then `body_bytes` of the body.
    void add(const std::string& thread, std::int64_t meta_end, std::size_t body_bytes) {
        const auto end = meta_end + static_cast<std::int64_t>(body_bytes);
        auto line = [&](std::size_t n) {
            return n < body_lines_.size() ? std::min(meta_end + body_lines_[n], end) : end;
        };
        add_turn(thread, 1, line(0), line(2));
        add_turn(thread, 3, line(2), end);
        state_->bind(1, thread);
        state_->bind(2, end);
        state_->bind(3, static_cast<std::int64_t>(body_lines_.size()));
        state_->exec();
        state_->reset();
    }

    void commit() { transaction_->commit(); }

private:
    void add_turn(const std::string& thread, int ordinal, std::int64_t start, std::int64_t end) {
        const std::string id = thread + "-turn-" + std::to_string(ordinal);
        turn_->bind(1, thread);
        turn_->bind(2, id);
        turn_->bind(3, ordinal);
        turn_->bind(4, start);
        turn_->bind(5, ordinal + 1);
        turn_->bind(6, end);
        turn_->bind(7, id);
        turn_->exec();
        turn_->reset();
    }

    SQLite::Database db_;
    std::optional<SQLite::Transaction> transaction_;
    std::optional<SQLite::Statement> turn_;
    std::optional<SQLite::Statement> state_;
    std::vector<std::int64_t> body_lines_;
};

void generate(const fs::path& home, std::size_t files, std::size_t total_bytes, std::size_t threads,
              bool with_index) {
    CodexHomeBuilder builder(home);
    builder.config("morvale");
    std::vector<ThreadRow> rows;
    rows.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        rows.push_back(
            {"0199a1b2-c3d4-7e5f-8a9b-" + std::to_string(100000000000 + i), i % 7 ? "openai" : "", 0});
    }
    builder.database("state_5.sqlite", rows, /*wal=*/true);
    builder.database("history.sqlite", rows);
    const std::size_t per_file = total_bytes / std::max<std::size_t>(files, 1);
    std::string body;
    // Whole lines, as Codex writes them: a file cut inside a line would have its rest rewritten.
    for (std::size_t line = 0;; ++line) {
        std::string next = response_line(line, 2048) + "\n";
        if (!body.empty() && body.size() + next.size() > per_file) break;
        body += next;
    }
    std::optional<TurnIndex> index;
    if (with_index) index.emplace(home, body);
    for (std::size_t i = 0; i < files; ++i) {
        const std::string id = "0199a1b2-c3d4-7e5f-8a9b-" + std::to_string(100000000000 + i);
        const std::string day = std::to_string(10 + i % 18);
        const fs::path relative = i % 10 == 9 ? fs::path("archived_sessions") /
                                                    ("rollout-2025-09-" + day + "T08-12-44-" + id + ".jsonl")
                                              : fs::path("sessions/2025/09") / day /
                                                    ("rollout-2025-09-" + day + "T08-12-44-" + id + ".jsonl");
        fs::create_directories((home / relative).parent_path());
        std::ofstream out(home / relative, std::ios::binary);
        const std::string meta = session_meta_line(id, "openai");
        out << meta << '\n';
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
        if (index) index->add(id, static_cast<std::int64_t>(meta.size() + 1), body.size());
    }
    if (index) index->commit();
}

}  // namespace

int main(int argc, char** argv) {
    // As the program does at start: the sync holds one writer lock per conversation.
    varnel::platform::raise_open_file_limit();
    // The history work runs in a worker process, as the program starts it: this program again.
    if (argc == 2 && std::string_view(argv[1]) == history_worker_flag) {
        varnel::util::install_sqlite_file_layer();
        return serve_history_request(std::cin, std::cout);
    }
    HistoryWorker worker;
    worker.command = {"/proc/self/exe", history_worker_flag};
    worker.environment = varnel::platform::ProcessEnvironment().entries();
    const std::size_t files = env_size("VARNEL_HISTORY_BENCH_FILES", 10000);
    const std::size_t megabytes = env_size("VARNEL_HISTORY_BENCH_MB", 1024);
    const std::size_t threads = env_size("VARNEL_HISTORY_BENCH_THREADS", 10000);
    const char* dir = std::getenv("VARNEL_HISTORY_BENCH_DIR");
    const fs::path root = fs::path(dir != nullptr && *dir ? dir : fs::temp_directory_path().c_str()) /
                          ("varnel-history-bench-" + std::to_string(getpid()));
    const fs::path home = root / "codex";
    const bool with_index = env_size("VARNEL_HISTORY_BENCH_INDEX", 1) != 0;
    std::printf("Codex history sync beside cp -r: %zu rollout files, %zu MB, %zu threads per database, %s\n",
                files, megabytes, threads,
                with_index ? "a turn index of every conversation" : "no turn index");
    generate(home, files, megabytes << 20, threads, with_index);

    // The first copy only brings the tree into the page cache, as the other runs will find it.
    copy_tree(home, root / "warm");
    fs::remove_all(root / "warm");
    // Each figure is the median of a few runs: on a shared machine a single one can land in a
    // burst of someone else's write-back. Every sync runs on the copy just timed, so each one
    // finds the same fresh tree.
    const std::size_t runs = std::max<std::size_t>(1, env_size("VARNEL_HISTORY_BENCH_RUNS", 3));
    std::vector<Run> copies;
    std::vector<Run> inspections;
    std::vector<Run> syncs;
    std::vector<Run> restores;
    // VARNEL_HISTORY_BENCH_STAGES=1 prints when the first sync and restore reach each of their stages.
    const bool show_stages = env_size("VARNEL_HISTORY_BENCH_STAGES", 0) != 0;
    // Only the first run is timed with them, in this process, where they can be seen; the others
    // run in the worker, as the program runs them.
    auto stages = [&](std::size_t n, std::set<std::string, std::less<>>& seen,
                      std::chrono::steady_clock::time_point begin) -> StageHook {
        if (!show_stages || n != 0) return {};
        return [&seen, begin](std::string_view stage) {
            if (!seen.insert(std::string(stage)).second) return;
            std::printf("  %-30s first reached at %.3f s\n", std::string(stage).c_str(),
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        };
    };
    for (std::size_t n = 0; n < runs; ++n) {
        const fs::path copied = root / "copy";
        copies.push_back(in_child([&] { return copy_tree(home, copied); }));
        inspections.push_back(in_child([&] {
            return static_cast<bool>(run_history_work(worker, {"inspect", home}));
        }));
        syncs.push_back(in_child([&] {
            std::set<std::string, std::less<>> seen;
            auto report =
                run_history_work(worker, {"sync", copied}, stages(n, seen, std::chrono::steady_clock::now()));
            return report && report->value("sqliteRowsUpdated", 0) > 0;
        }));
        // The sync's own backup, the one a user restores after it.
        const std::vector<std::string> backups = list_history_backups(copied);
        restores.push_back(in_child([&] {
            if (backups.size() != 1) return false;
            std::set<std::string, std::less<>> seen;
            auto result = run_history_work(worker, {"restore", copied, {{"backupId", backups.front()}}},
                                           stages(n, seen, std::chrono::steady_clock::now()));
            if (!result) std::printf("restore failed: %s\n", result.error().message.c_str());
            return result && result->value("restoredSessionFiles", std::size_t{0}) == files;
        }));
        fs::remove_all(copied);
    }
    const Run copy = median(copies);
    const Run inspect = median(inspections);
    const Run sync = median(syncs);
    const Run restore = median(restores);

    std::printf("\nmedian of %zu runs each\n", runs);
    std::printf("%-30s %10s %12s %14s %8s\n", "operation", "seconds", "peak KiB", "x cp -r", "goal");
    std::printf("%-30s %10.3f %12ld %14s %8s\n", "cp -r (the floor)", copy.seconds, copy.peak_kib, "1.00",
                "");
    std::printf("%-30s %10.3f %12ld %14.2f %8s%s\n", "inspect_codex_history", inspect.seconds,
                inspect.peak_kib, inspect.seconds / copy.seconds, "<= 0.2", inspect.ok ? "" : "  (failed)");
    std::printf("%-30s %10.3f %12ld %14.2f %8s%s\n", "sync with backup", sync.seconds, sync.peak_kib,
                sync.seconds / copy.seconds, "<= 2.0", sync.ok ? "" : "  (failed)");
    std::printf("%-30s %10.3f %12ld %14.2f %8s%s%s\n", "restore with safety backup", restore.seconds,
                restore.peak_kib, restore.seconds / copy.seconds, "<= 1.8", restore.ok ? "" : "  (failed)",
                restore.seconds / copy.seconds > 1.8 ? "  (above its goal)" : "");
    fs::remove_all(root);
    return copy.ok && inspect.ok && sync.ok && restore.ok ? 0 : 1;
}
