// The process the crash tests kill: runs a history sync or restore over a Codex home and kills
// itself with SIGKILL the `nth` time the operation reaches the named step, as a machine that loses
// power or an out-of-memory kill would end it. With "codex-write" it plays Codex dying in the
// middle of a large write to a database instead.
//
//   history_crash_child sync <codex home> <step> <nth>
//   history_crash_child restore <codex home> <backup id> <step> <nth>
//   history_crash_child codex-write <database>
//   history_crash_child sync-with-file-limit <codex home> <limit> <raise>
//   history_crash_child restore-with-file-limit <codex home> <backup id> <limit> <raise>
//
// Exits 0 when the operation ended before the step was reached n times, 1 when it failed. With
// "...-with-file-limit" it runs a whole sync (or restore) with the soft open-file limit set to
// <limit>, the hard one too unless <raise> is 1, when it raises the soft one to the hard one as the
// program does at start; a failure's message goes to the standard output.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <SQLiteCpp/SQLiteCpp.h>

#include "codex_sync/provider_sync.hpp"
#include "codex_sync/restore.hpp"
#include "platform/open_file_limit.hpp"

namespace {

using varnel::codex_sync::HistorySyncOptions;
using varnel::codex_sync::StageHook;

StageHook kill_at(std::string step, int nth) {
    return [step = std::move(step), nth, seen = 0](std::string_view reached) mutable {
        if (reached == step && ++seen == nth) raise(SIGKILL);
    };
}

// A transaction that changes every row, with a page cache so small that SQLite writes changed
// pages into the file before the commit: the file is half written and only its rollback journal
// can put it right.
int codex_write(const std::string& database) {
    SQLite::Database db(database, SQLite::OPEN_READWRITE);
    db.exec("PRAGMA cache_size=2");
    db.exec("BEGIN");
    db.exec(
        "UPDATE threads SET model_provider = 'crashed', title = title || ' (edited by a crashed writer)'");
    raise(SIGKILL);
    return 1;
}

// A restore when `backup_id` is not empty, else a sync.
int run_with_file_limit(const std::string& codex_home, const std::string& backup_id, rlim_t limit,
                        bool raise) {
    rlimit now{};
    if (getrlimit(RLIMIT_NOFILE, &now) != 0) return 2;
    const rlimit lowered{limit, raise ? now.rlim_max : limit};
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) return 2;
    if (raise) varnel::platform::raise_open_file_limit();
    std::optional<varnel::base::CommandError> failure;
    if (backup_id.empty()) {
        auto report = varnel::codex_sync::run_provider_sync(codex_home, HistorySyncOptions{});
        if (!report) failure = report.error();
    } else {
        auto restored =
            varnel::codex_sync::restore_history_backup(codex_home, backup_id, HistorySyncOptions{});
        if (!restored) failure = restored.error();
    }
    if (!failure) return 0;
    std::printf("%s\n", failure->message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "sync" && argc == 5) {
        auto report = varnel::codex_sync::run_provider_sync(argv[2], HistorySyncOptions{},
                                                            kill_at(argv[3], std::atoi(argv[4])));
        return report ? 0 : 1;
    }
    if (mode == "restore" && argc == 6) {
        auto restored = varnel::codex_sync::restore_history_backup(argv[2], argv[3], HistorySyncOptions{},
                                                                   kill_at(argv[4], std::atoi(argv[5])));
        return restored ? 0 : 1;
    }
    if (mode == "codex-write" && argc == 3) return codex_write(argv[2]);
    if (mode == "sync-with-file-limit" && argc == 5)
        return run_with_file_limit(argv[2], "", std::strtoul(argv[3], nullptr, 10),
                                   std::string(argv[4]) == "1");
    if (mode == "restore-with-file-limit" && argc == 6)
        return run_with_file_limit(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10),
                                   std::string(argv[5]) == "1");
    std::fprintf(stderr,
                 "usage: history_crash_child "
                 "sync|restore|codex-write|sync-with-file-limit|restore-with-file-limit ...\n");
    return 2;
}
