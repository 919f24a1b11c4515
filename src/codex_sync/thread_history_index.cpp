#include "codex_sync/thread_history_index.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "codex_sync/file_checks.hpp"
#include "codex_sync/rollout_io.hpp"
#include "util/database.hpp"
#include "util/file_io.hpp"
#include "util/file_open.hpp"
#include "util/json_record.hpp"
#include "util/time.hpp"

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

// Conversations shifted together share one transaction: the committing thread waits for this
// many (or the end of the run), so each page of the index is written about once per batch.
constexpr std::size_t shifts_per_transaction = 512;

fs::path records_folder(const fs::path& codex_home) {
    return codex_home / "tmp/thread-index-shifts";
}

// A run's journal: one line per conversation. An older version wrote one record per conversation
// (any other name in the folder), which is still read.
constexpr std::string_view journal_extension = ".jsonl";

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

// The statements one conversation's shift runs, prepared once for the connection.
class OffsetStatements {
public:
    OffsetStatements(SQLite::Database& db, const std::vector<OffsetColumn>& columns) {
        for (const OffsetColumn& c : columns) {
            sums_.emplace_back(db, "SELECT coalesce(sum(" + c.column + "), 0), count(CASE WHEN " + c.column +
                                       " >= ? THEN 1 END) FROM " + c.table + " WHERE thread_id = ? AND " +
                                       c.column + " IS NOT NULL");
            updates_.emplace_back(db, "UPDATE " + c.table + " SET " + c.column + " = " + c.column +
                                          " + ? WHERE thread_id = ? AND " + c.column + " >= ?");
            lists_.emplace_back(db, "SELECT " + c.column + " FROM " + c.table + " WHERE thread_id = ? AND " +
                                        c.column + " IS NOT NULL");
        }
    }

    std::vector<std::int64_t> offsets(const std::string& thread) {
        std::vector<std::int64_t> found;
        for (SQLite::Statement& query : lists_) {
            query.reset();
            query.bind(1, thread);
            while (query.executeStep()) found.push_back(query.getColumn(0).getInt64());
            query.reset();
        }
        return found;
    }

    OffsetSum sum(const std::string& thread, std::int64_t from) {
        OffsetSum total;
        for (SQLite::Statement& query : sums_) {
            query.reset();
            query.bind(1, from);
            query.bind(2, thread);
            if (query.executeStep()) {
                total.sum += query.getColumn(0).getInt64();
                total.at_or_after += query.getColumn(1).getInt64();
            }
            query.reset();  // or the connection would keep reading the same snapshot
        }
        return total;
    }

    // Within the caller's transaction.
    void shift(const FirstLineChange& change) {
        for (SQLite::Statement& update : updates_) {
            update.reset();
            update.bind(1, change.new_end - change.old_end);
            update.bind(2, change.thread_id);
            update.bind(3, change.old_end);
            update.exec();
        }
    }

private:
    std::vector<SQLite::Statement> sums_;
    std::vector<SQLite::Statement> updates_;
    std::vector<SQLite::Statement> lists_;
};

struct ShiftRecord {
    FirstLineChange change;
    OffsetSum before;
    bool cancelled = false;
};

std::string record_line(const ShiftRecord& record) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["threadId"] = record.change.thread_id;
    value["file"] = record.change.file.string();
    value["oldEnd"] = record.change.old_end;
    value["newEnd"] = record.change.new_end;
    value["offsetSum"] = record.before.sum;
    value["shiftedOffsets"] = record.before.at_or_after;
    if (record.cancelled) value["cancelled"] = true;
    return value.dump() + "\n";
}

base::Result<ShiftRecord> parse_record(std::string_view text) {
    auto document = util::parse_json_document(text);
    if (!document) return document.error();
    util::RecordReader r(
        document->root(), "ThreadIndexShift",
        {{"threadId"}, {"file"}, {"oldEnd"}, {"newEnd"}, {"offsetSum"}, {"shiftedOffsets"}, {"cancelled"}});
    ShiftRecord record;
    std::string file;
    r.required("threadId", record.change.thread_id);
    r.required("file", file);
    r.required("oldEnd", record.change.old_end);
    r.required("newEnd", record.change.new_end);
    r.required("offsetSum", record.before.sum);
    r.required("shiftedOffsets", record.before.at_or_after);
    r.optional("cancelled", record.cancelled);
    if (!r.ok()) return r.error();
    record.change.file = file;
    return record;
}

// The shifts a journal or an older single record still holds, in the order they were written;
// a cancelled one drops what came before it for its conversation. A line cut short by a kill was
// being written before its file's rename, which then never happened: it is passed over.
base::Result<std::vector<ShiftRecord>> read_records(const fs::path& path) {
    auto text = util::read_file(path);
    if (!text) return text.error();
    std::vector<ShiftRecord> records;
    if (path.extension() != journal_extension) {
        auto record = parse_record(*text);
        if (!record) return record.error();
        records.push_back(std::move(*record));
        return records;
    }
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) break;
        auto record = parse_record(rest.substr(0, end));
        rest.remove_prefix(end + 1);
        if (!record) continue;
        if (record->cancelled) {
            std::erase_if(records, [&](const ShiftRecord& r) {
                return r.change.thread_id == record->change.thread_id;
            });
            continue;
        }
        records.push_back(std::move(*record));
    }
    return records;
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
    std::optional<OffsetStatements> statements;
};

// The run's journal, created with its first line. No line is synced to the disk: a killed
// process loses nothing it handed to write(), so each line is there before its file's rename
// for any next start to read. A power cut could lose lines, but as well the session rewrites
// themselves, renamed without a sync like every rewrite of the sync: what survives a power cut
// is the backup, made durable before the first file changes.
class ThreadHistoryIndex::Journal {
public:
    static base::Result<std::unique_ptr<Journal>> create(const fs::path& codex_home) {
        const fs::path folder = records_folder(codex_home);
        if (auto made = util::create_private_dir(folder); !made) return made.error();
        const std::string stem =
            "shifts-" + std::to_string(::getpid()) + "-" + std::to_string(util::unix_millis(util::utc_now()));
        for (int n = 1;; ++n) {
            const fs::path path =
                folder / (stem + (n == 1 ? "" : "-" + std::to_string(n)) + std::string(journal_extension));
            auto opened = util::open_regular_file(path, util::FileOpening::create_new, 0600);
            if (opened) return std::unique_ptr<Journal>(new Journal(path, std::move(opened).value()));
            if (n == 100 || !has_metadata(path)) return opened.error();
        }
    }

    base::Status append(std::string_view line) {
        while (!line.empty()) {
            const ssize_t n = ::write(fd_.get(), line.data(), line.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const std::error_code error(n < 0 ? errno : EIO, std::generic_category());
                return util::command_error_naming(error, path_);
            }
            line.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    void remove() {
        std::error_code ignored;
        fs::remove(path_, ignored);
    }

private:
    Journal(fs::path path, util::OpenFile fd) : path_(std::move(path)), fd_(std::move(fd)) {}

    fs::path path_;
    util::OpenFile fd_;
};

ThreadHistoryIndex::ThreadHistoryIndex(fs::path codex_home) : codex_home_(std::move(codex_home)) {}

ThreadHistoryIndex::~ThreadHistoryIndex() {
    (void)finish();
}

base::Status ThreadHistoryIndex::open_locked() {
    if (loaded_) return {};
    loaded_ = true;
    const fs::path path = codex_home_ / thread_history_database_name;
    if (!has_metadata(path)) return {};
    // Two connections: the committing thread's, and one that reads the offsets of a conversation
    // (all of them at first, those within a first line later) while a batch is committed.
    auto reading = util::open_database(path, SQLite::OPEN_READWRITE, 5000);
    if (!reading) return reading.error();
    auto writing = util::open_database(path, SQLite::OPEN_READWRITE, 5000);
    if (!writing) return writing.error();
    try {
        auto reader = std::make_unique<Connection>(Connection{std::move(reading).value(), {}, {}});
        reader->columns = offset_columns_of(reader->db);
        if (reader->columns.empty()) return {};
        for (const OffsetColumn& c : reader->columns) {
            SQLite::Statement query(reader->db, "SELECT thread_id, sum(" + c.column + "), count(" + c.column +
                                                    "), min(" + c.column + ") FROM " + c.table + " WHERE " +
                                                    c.column + " IS NOT NULL GROUP BY thread_id");
            while (query.executeStep()) {
                ThreadOffsets& thread = threads_[query.getColumn(0).getString()];
                thread.sum += query.getColumn(1).getInt64();
                thread.count += query.getColumn(2).getInt64();
                thread.lowest = std::min(thread.lowest, query.getColumn(3).getInt64());
            }
        }
        reader->statements.emplace(reader->db, reader->columns);
        auto writer =
            std::make_unique<Connection>(Connection{std::move(writing).value(), reader->columns, {}});
        // A batch's pages stay in memory until its commit instead of spilling into the log early.
        writer->db.exec("PRAGMA cache_size = -32768");
        // A commit waits for no disk flush: in WAL mode a killed process loses nothing committed,
        // and a flush now would wait for every session file written so far. The connection's own
        // setting; Codex's connections keep theirs.
        writer->db.exec("PRAGMA synchronous = NORMAL");
        // A checkpoint waits for the disk: none before the log holds 64 MiB, or the connection closes.
        writer->db.exec("PRAGMA wal_autocheckpoint = 16384");
        writer->statements.emplace(writer->db, writer->columns);
        connection_ = std::move(reader);
        writer_ = std::move(writer);
    } catch (const std::exception& error) {
        return index_failure(error);
    }
    return {};
}

base::Result<bool> ThreadHistoryIndex::prepare(const FirstLineChange& change) {
    if (change.old_end == change.new_end || change.thread_id.empty()) return false;
    std::lock_guard guard(lock_);
    if (auto opened = open_locked(); !opened) return opened.error();
    const auto indexed = threads_.find(change.thread_id);
    if (!connection_ || indexed == threads_.end() || claimed_threads_.contains(change.thread_id))
        return false;
    // Read once for the run: the writer locks keep Codex from changing the conversation's offsets.
    ShiftRecord record{change, {indexed->second.sum, indexed->second.count}};
    // Offsets within the first line are rare: only then is it asked which of them move.
    if (indexed->second.lowest < change.old_end) {
        try {
            record.before = connection_->statements->sum(change.thread_id, change.old_end);
        } catch (const std::exception& error) {
            return index_failure(error);
        }
    }
    if (record.before.at_or_after == 0) return false;
    if (!journal_) {
        auto created = Journal::create(codex_home_);
        if (!created) return created.error();
        journal_ = std::move(created).value();
    }
    if (auto written = journal_->append(record_line(record)); !written) return written.error();
    claimed_threads_.insert(change.thread_id);
    ++unresolved_;
    return true;
}

base::Result<std::vector<std::int64_t>> ThreadHistoryIndex::offsets_of(const std::string& thread_id) {
    std::lock_guard guard(lock_);
    if (auto opened = open_locked(); !opened) return opened.error();
    if (!connection_ || !threads_.contains(thread_id)) return std::vector<std::int64_t>();
    try {
        return connection_->statements->offsets(thread_id);
    } catch (const std::exception& error) {
        return index_failure(error);
    }
}

base::Status ThreadHistoryIndex::shift(const FirstLineChange& change, const StageHook& hook) {
    std::lock_guard guard(lock_);
    announce_locked(hook);
    if (hook) hook("thread-index-shift");
    queued_.push_back(change);
    if (!committer_.joinable()) committer_ = std::thread([this] { commit_queued(); });
    if (queued_.size() >= shifts_per_transaction) wake_.notify_one();
    if (commit_failure_) return *commit_failure_;
    return {};
}

// On its own thread: the renames go on while a batch is committed.
void ThreadHistoryIndex::commit_queued() {
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [&] { return stopping_ || queued_.size() >= shifts_per_transaction; });
        if (queued_.empty()) return;
        const std::vector<FirstLineChange> batch = std::exchange(queued_, {});
        guard.unlock();
        base::Status committed = commit(batch);
        guard.lock();
        if (!committed) {
            if (!commit_failure_) commit_failure_ = committed.error();
            continue;
        }
        unresolved_ -= batch.size();
        unannounced_ += batch.size();
    }
}

base::Status ThreadHistoryIndex::commit(const std::vector<FirstLineChange>& batch) {
    if (batch.empty()) return {};
    try {
        SQLite::Transaction transaction(writer_->db, SQLite::TransactionBehavior::IMMEDIATE);
        for (const FirstLineChange& change : batch) writer_->statements->shift(change);
        transaction.commit();
    } catch (const std::exception& error) {
        // The journal stays: the next start finishes these shifts.
        return index_failure(error);
    }
    return {};
}

// The committing thread never calls the hook: the callers' threads say what it committed.
void ThreadHistoryIndex::announce_locked(const StageHook& hook) {
    for (; unannounced_ > 0; --unannounced_) {
        if (hook) hook("thread-index-shifted");
    }
}

void ThreadHistoryIndex::cancel(const FirstLineChange& change) {
    std::lock_guard guard(lock_);
    claimed_threads_.erase(change.thread_id);
    --unresolved_;
    // Unwritten, the line would only be passed over at the next start, as its file keeps its
    // first line; written, no later file of that name can take its shift.
    if (journal_) (void)journal_->append(record_line(ShiftRecord{change, {}, true}));
}

base::Status ThreadHistoryIndex::finish(const StageHook& hook) {
    std::unique_lock guard(lock_);
    if (committer_.joinable()) {
        stopping_ = true;
        wake_.notify_one();
        guard.unlock();
        committer_.join();
        guard.lock();
        stopping_ = false;
    }
    announce_locked(hook);
    if (commit_failure_) return *commit_failure_;
    if (journal_ && unresolved_ == 0) {
        journal_->remove();
        journal_.reset();
    }
    return {};
}

bool has_interrupted_index_shifts(const fs::path& codex_home) {
    std::error_code error;
    fs::directory_iterator entries(records_folder(codex_home), error);
    return !error && entries != fs::directory_iterator();
}

namespace {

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
        for (const ShiftRecord* record : renamed) {
            const OffsetSum now = statements.sum(record->change.thread_id, record->change.old_end);
            // Anything but the sum from before the shift means it was done, or Codex rewrote them.
            if (now.sum != record->before.sum) continue;
            statements.shift(record->change);
        }
        transaction.commit();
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
        auto records = read_records(path);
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
