#include "codex_sync/thread_index_recovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>

#include <SQLiteCpp/Transaction.h>

#include "codex_sync/file_checks.hpp"
#include "codex_sync/rollout_io.hpp"
#include "codex_sync/thread_index_committer.hpp"
#include "codex_sync/thread_index_journal.hpp"
#include "codex_sync/thread_index_statements.hpp"
#include "util/database.hpp"
#include "util/file_open.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

namespace {

// Just past the file's first line break; nothing when the file cannot be read or has none
// within the bound of a session-meta line.
std::optional<std::int64_t> second_line_start(const fs::path& file) {
    util::OpenFile fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::array<char, 64 * 1024> buffer{};
    for (off_t at = 0; at <= static_cast<off_t>(max_session_meta_bytes + 2);) {
        const ssize_t got = ::pread(fd.get(), buffer.data(), buffer.size(), at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
        if (const std::size_t found = chunk.find('\n'); found != std::string_view::npos)
            return static_cast<std::int64_t>(at) + static_cast<std::int64_t>(found) + 1;
        at += got;
    }
    return std::nullopt;
}

// The rows a record names, each with the index of its column among those the index has; a column
// this index does not have is passed over.
std::vector<RowOffset> recorded_rows(const ShiftRecord& record, const std::vector<OffsetColumn>& columns) {
    std::vector<RowOffset> rows;
    for (const ShiftRecord::Row& row : record.rows) {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (columns[i].name() == row.column) rows.push_back({i, row.row, row.before});
        }
    }
    return rows;
}

void finish_one(OffsetStatements& statements, const ShiftRecord& record) {
    if (!record.sum) {
        for (const RowOffset& row : recorded_rows(record, statements.columns()))
            statements.shift_row(record.change, row);
        return;
    }
    // An older version's record names no rows: anything but the sum from before the shift means
    // it was done, or Codex rewrote them.
    if (statements.sum(record.change.thread_id, record.change.old_end).sum == record.sum->sum)
        statements.shift(record.change);
}

// Completes, in one transaction, each recorded shift still owed; what failed, if anything.
std::optional<std::string> finish_recorded_shifts(const fs::path& codex_home,
                                                  const std::vector<ShiftRecord>& records) {
    // The file was never renamed (or was replaced by something else since): nothing is owed.
    std::vector<const ShiftRecord*> renamed;
    for (const ShiftRecord& record : records) {
        if (second_line_start(record.change.file) == record.change.new_end) renamed.push_back(&record);
    }
    if (renamed.empty()) return std::nullopt;
    const fs::path database = codex_home / thread_history_database_name;
    if (!has_metadata(database)) return std::nullopt;
    auto opened = util::open_database(database, SQLite::OPEN_READWRITE, 5000);
    if (!opened) return opened.error().message;
    try {
        OffsetStatements statements(*opened, offset_columns_of(*opened));
        SQLite::Transaction transaction(*opened, SQLite::TransactionBehavior::IMMEDIATE);
        for (const ShiftRecord* record : renamed) finish_one(statements, *record);
        transaction.commit();
    } catch (const std::exception& error) {
        return index_failure(error).message;
    }
    return std::nullopt;
}

}  // namespace

bool has_interrupted_index_shifts(const fs::path& codex_home) {
    std::error_code error;
    fs::directory_iterator entries(shift_journals_folder(codex_home), error);
    return !error && entries != fs::directory_iterator();
}

std::vector<std::string> finish_interrupted_index_shifts(const fs::path& codex_home) {
    std::vector<std::string> failures;
    std::error_code error;
    fs::directory_iterator entries(shift_journals_folder(codex_home), error);
    for (auto it = entries; !error && it != fs::directory_iterator(); it.increment(error)) {
        const fs::path path = it->path();
        auto records = read_shift_records(path);
        if (records) {
            if (auto failed = finish_recorded_shifts(codex_home, *records)) {
                // Kept for the next start to try again.
                failures.push_back(*failed);
                continue;
            }
        }
        std::error_code ignored;
        fs::remove(path, ignored);
    }
    return failures;
}

}  // namespace varnel::codex_sync
