#pragma once

// The SQL of Codex's turn index (thread_history_1.sqlite): which columns hold byte offsets into a
// session file, and the statements that read and move the offsets of one conversation.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "codex_sync/first_line_change.hpp"

namespace varnel::codex_sync {

inline constexpr const char* thread_history_database_name = "thread_history_1.sqlite";

// A column of byte offsets into a session file, and the column that tells a conversation's rows
// apart (none where a conversation has one row).
struct OffsetColumn {
    std::string table;
    std::string column;
    std::string row_key;

    // "{table}.{column}": how a journal names it.
    std::string name() const { return table + "." + column; }
};

// The offset columns this index has, of those this program knows; none for an index from before
// them. Names come only from the known list, never from the database or a journal.
std::vector<OffsetColumn> offset_columns_of(SQLite::Database& db);

// One row's offset: its column (an index into the columns it was read with), the row's key, the value.
struct RowOffset {
    std::size_t column = 0;
    std::string row;
    std::int64_t value = 0;
};

using OffsetsByThread = std::map<std::string, std::vector<RowOffset>, std::less<>>;

// Every offset of every conversation the index holds.
OffsetsByThread read_every_offset(SQLite::Database& db, const std::vector<OffsetColumn>& columns);

// What a conversation's offsets add up to, and how many lie at or after a point.
struct OffsetSum {
    std::int64_t sum = 0;
    std::int64_t at_or_after = 0;
};

// The statements of one conversation, prepared once for the connection.
class OffsetStatements {
public:
    OffsetStatements(SQLite::Database& db, std::vector<OffsetColumn> columns);

    const std::vector<OffsetColumn>& columns() const { return columns_; }
    std::vector<std::int64_t> offsets(const std::string& thread);
    OffsetSum sum(const std::string& thread, std::int64_t from);
    // Every offset of the conversation the change moves. Within the caller's transaction.
    void shift(const FirstLineChange& change);
    // The one row's offset, moved by the change when the row still holds `before`. Within the
    // caller's transaction.
    void shift_row(const FirstLineChange& change, const RowOffset& before);

private:
    std::vector<OffsetColumn> columns_;
    std::vector<SQLite::Statement> sums_;
    std::vector<SQLite::Statement> updates_;
    std::vector<SQLite::Statement> row_updates_;
    std::vector<SQLite::Statement> lists_;
};

}  // namespace varnel::codex_sync
