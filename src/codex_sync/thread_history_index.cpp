#include "codex_sync/thread_history_index.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "codex_sync/file_checks.hpp"
#include "codex_sync/rollout_io.hpp"
#include "util/atomic_write.hpp"
#include "util/crypto.hpp"
#include "util/database.hpp"
#include "util/file_io.hpp"
#include "util/file_open.hpp"
#include "util/json_record.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

namespace {

// A byte offset into a session file, by the table and column that hold it.
struct OffsetColumn {
    std::string table;
    std::string column;
};

constexpr std::array<std::pair<const char*, const char*>, 3> known_offset_columns = {{
    {"thread_turns", "rollout_byte_offset"},
    {"thread_turns", "rollout_end_byte_offset"},
    {"thread_history_projection_state", "next_rollout_byte_offset"},
}};

fs::path records_folder(const fs::path& codex_home) {
    return codex_home / "tmp/thread-index-shifts";
}

// Conversation ids are the session file's text: the record's name never is.
fs::path record_path(const fs::path& codex_home, std::string_view thread_id) {
    return records_folder(codex_home) / (util::sha256_hex(thread_id) + ".json");
}

bool has_column(SQLite::Database& db, const std::string& table, std::string_view column) {
    SQLite::Statement info(db, "SELECT name FROM pragma_table_info(?)");
    info.bind(1, table);
    while (info.executeStep()) {
        if (info.getColumn(0).getString() == column) return true;
    }
    return false;
}

std::vector<OffsetColumn> offset_columns_of(SQLite::Database& db) {
    std::vector<OffsetColumn> found;
    for (const auto& [table, column] : known_offset_columns) {
        if (has_column(db, table, "thread_id") && has_column(db, table, column))
            found.push_back({table, column});
    }
    return found;
}

// What the conversation's offsets add up to, and how many lie at or after `from`: a shift by a
// non-zero length changes the sum by exactly count × change, so a record tells whether it is done.
struct OffsetSum {
    std::int64_t sum = 0;
    std::int64_t at_or_after = 0;
};

OffsetSum offset_sum(SQLite::Database& db, const std::vector<OffsetColumn>& columns,
                     const std::string& thread, std::int64_t from) {
    OffsetSum total;
    for (const OffsetColumn& c : columns) {
        SQLite::Statement query(db, "SELECT coalesce(sum(" + c.column + "), 0), count(CASE WHEN " + c.column +
                                        " >= ? THEN 1 END) FROM " + c.table + " WHERE thread_id = ? AND " +
                                        c.column + " IS NOT NULL");
        query.bind(1, from);
        query.bind(2, thread);
        if (query.executeStep()) {
            total.sum += query.getColumn(0).getInt64();
            total.at_or_after += query.getColumn(1).getInt64();
        }
    }
    return total;
}

void shift_offsets(SQLite::Database& db, const std::vector<OffsetColumn>& columns, const std::string& thread,
                   std::int64_t from, std::int64_t by) {
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    for (const OffsetColumn& c : columns) {
        SQLite::Statement update(db, "UPDATE " + c.table + " SET " + c.column + " = " + c.column +
                                         " + ? WHERE thread_id = ? AND " + c.column + " >= ?");
        update.bind(1, by);
        update.bind(2, thread);
        update.bind(3, from);
        update.exec();
    }
    transaction.commit();
}

struct ShiftRecord {
    FirstLineChange change;
    OffsetSum before;
};

std::string write_record_text(const ShiftRecord& record) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["threadId"] = record.change.thread_id;
    value["file"] = record.change.file.string();
    value["oldEnd"] = record.change.old_end;
    value["newEnd"] = record.change.new_end;
    value["offsetSum"] = record.before.sum;
    value["shiftedOffsets"] = record.before.at_or_after;
    return value.dump(2);
}

base::Result<ShiftRecord> read_record(const fs::path& path) {
    auto text = util::read_file(path);
    if (!text) return text.error();
    auto document = util::parse_json_document(*text);
    if (!document) return document.error();
    util::RecordReader r(document->root(), "ThreadIndexShift",
                         {{"threadId"}, {"file"}, {"oldEnd"}, {"newEnd"}, {"offsetSum"}, {"shiftedOffsets"}});
    ShiftRecord record;
    std::string file;
    r.required("threadId", record.change.thread_id);
    r.required("file", file);
    r.required("oldEnd", record.change.old_end);
    r.required("newEnd", record.change.new_end);
    r.required("offsetSum", record.before.sum);
    r.required("shiftedOffsets", record.before.at_or_after);
    if (!r.ok()) return r.error();
    record.change.file = file;
    return record;
}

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

base::CommandError index_failure(const std::exception& error) {
    base::CommandError failure = util::command_error_from_sqlite(error);
    failure.message = "Codex's turn index could not be updated: " + failure.message;
    return failure;
}

}  // namespace

std::optional<std::string> session_meta_thread_id(const nlohmann::json& meta) {
    auto text_at = [](const nlohmann::json& object) -> std::optional<std::string> {
        auto id = object.find("id");
        if (id == object.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
            return std::nullopt;
        return id->get<std::string>();
    };
    if (!meta.is_object()) return std::nullopt;
    auto payload = meta.find("payload");
    if (payload != meta.end() && payload->is_object()) {
        if (auto id = text_at(*payload)) return id;
    }
    return text_at(meta);
}

struct ThreadHistoryIndex::Connection {
    SQLite::Database db;
    std::vector<OffsetColumn> columns;
};

ThreadHistoryIndex::ThreadHistoryIndex(fs::path codex_home) : codex_home_(std::move(codex_home)) {}

ThreadHistoryIndex::~ThreadHistoryIndex() = default;

base::Status ThreadHistoryIndex::open_locked() {
    if (loaded_) return {};
    loaded_ = true;
    const fs::path path = codex_home_ / thread_history_database_name;
    if (!has_metadata(path)) return {};
    auto opened = util::open_database(path, SQLite::OPEN_READWRITE, 5000);
    if (!opened) return opened.error();
    try {
        auto connection = std::make_unique<Connection>(Connection{std::move(opened).value(), {}});
        connection->columns = offset_columns_of(connection->db);
        for (const OffsetColumn& c : connection->columns) {
            SQLite::Statement query(connection->db, "SELECT DISTINCT thread_id FROM " + c.table + " WHERE " +
                                                        c.column + " IS NOT NULL");
            while (query.executeStep()) indexed_threads_.insert(query.getColumn(0).getString());
        }
        if (!connection->columns.empty()) connection_ = std::move(connection);
    } catch (const std::exception& error) {
        return index_failure(error);
    }
    return {};
}

base::Result<bool> ThreadHistoryIndex::prepare(const FirstLineChange& change) {
    if (change.old_end == change.new_end || change.thread_id.empty()) return false;
    std::lock_guard guard(lock_);
    if (auto opened = open_locked(); !opened) return opened.error();
    if (!connection_ || !indexed_threads_.contains(change.thread_id) ||
        claimed_threads_.contains(change.thread_id))
        return false;
    ShiftRecord record{change, {}};
    try {
        record.before = offset_sum(connection_->db, connection_->columns, change.thread_id, change.old_end);
    } catch (const std::exception& error) {
        return index_failure(error);
    }
    if (record.before.at_or_after == 0) return false;
    const fs::path path = record_path(codex_home_, change.thread_id);
    if (auto made = util::create_private_dir(path.parent_path()); !made) return made.error();
    if (auto written = util::atomic_write(path, write_record_text(record)); !written) return written.error();
    claimed_threads_.insert(change.thread_id);
    return true;
}

base::Status ThreadHistoryIndex::shift(const FirstLineChange& change, const StageHook& hook) {
    std::lock_guard guard(lock_);
    if (hook) hook("thread-index-shift");
    try {
        shift_offsets(connection_->db, connection_->columns, change.thread_id, change.old_end,
                      change.new_end - change.old_end);
    } catch (const std::exception& error) {
        // The record stays: the next start finishes the shift.
        return index_failure(error);
    }
    if (hook) hook("thread-index-shifted");
    std::error_code ignored;
    fs::remove(record_path(codex_home_, change.thread_id), ignored);
    return {};
}

void ThreadHistoryIndex::cancel(const FirstLineChange& change) {
    std::lock_guard guard(lock_);
    claimed_threads_.erase(change.thread_id);
    std::error_code ignored;
    fs::remove(record_path(codex_home_, change.thread_id), ignored);
}

bool has_interrupted_index_shifts(const fs::path& codex_home) {
    std::error_code error;
    fs::directory_iterator entries(records_folder(codex_home), error);
    return !error && entries != fs::directory_iterator();
}

namespace {

// Completes one recorded shift where it is still owed; what failed, if anything.
std::optional<std::string> finish_recorded_shift(const fs::path& codex_home, const ShiftRecord& record) {
    const FirstLineChange& change = record.change;
    // The file was never renamed (or was replaced by something else since): nothing is owed.
    if (second_line_start(change.file) != change.new_end) return std::nullopt;
    const fs::path database = codex_home / thread_history_database_name;
    if (!has_metadata(database)) return std::nullopt;
    auto opened = util::open_database(database, SQLite::OPEN_READWRITE, 5000);
    if (!opened) return opened.error().message;
    try {
        const std::vector<OffsetColumn> columns = offset_columns_of(*opened);
        const OffsetSum now = offset_sum(*opened, columns, change.thread_id, change.old_end);
        // Anything but the sum from before the shift means it was done, or Codex rewrote them.
        if (now.sum != record.before.sum) return std::nullopt;
        shift_offsets(*opened, columns, change.thread_id, change.old_end, change.new_end - change.old_end);
    } catch (const std::exception& error) {
        return index_failure(error).message;
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> finish_interrupted_index_shifts(const fs::path& codex_home) {
    std::vector<std::string> failures;
    std::error_code error;
    fs::directory_iterator entries(records_folder(codex_home), error);
    for (auto it = entries; !error && it != fs::directory_iterator(); it.increment(error)) {
        const fs::path path = it->path();
        auto record = read_record(path);
        if (record) {
            if (auto failed = finish_recorded_shift(codex_home, *record)) {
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
