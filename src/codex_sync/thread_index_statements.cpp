/*
 * Finds which of a fixed list of byte-offset columns a turn index really has, and builds from them
 * the SQL that reads, sums and moves those offsets. The list from offset_columns_of feeds both
 * read_every_offset and OffsetStatements. A RowOffset names its column by position in that list,
 * so it fits only statements built from the same columns in the same order. Table and column names
 * are spliced into the SQL text, while thread ids, row keys and offsets are bound as parameters.
 */
#include "codex_sync/thread_index_statements.hpp"

#include <array>
#include <utility>

namespace varnel::codex_sync {

namespace {

struct KnownColumn {
    const char* table;
    const char* column;
    const char* row_key;
};

constexpr std::array<KnownColumn, 3> known_offset_columns = {{
    {"thread_turns", "rollout_byte_offset", "turn_id"},
    {"thread_turns", "rollout_end_byte_offset", "turn_id"},
    {"thread_history_projection_state", "next_rollout_byte_offset", ""},
}};

// SQLite gives no rows here for a table that does not exist, so a missing table and a missing
// column both come out as false.
bool has_column(SQLite::Database& db, const std::string& table, std::string_view column) {
    SQLite::Statement info(db, "SELECT name FROM pragma_table_info(?)");
    info.bind(1, table);
    while (info.executeStep()) {
        if (info.getColumn(0).getString() == column) return true;
    }
    return false;
}

// " AND {key} = ?" where a conversation has several rows.
std::string row_clause(const OffsetColumn& c) {
    return c.row_key.empty() ? std::string() : " AND " + c.row_key + " = ?";
}

}  // namespace

std::vector<OffsetColumn> offset_columns_of(SQLite::Database& db) {
    std::vector<OffsetColumn> found;
    for (const KnownColumn& known : known_offset_columns) {
        OffsetColumn c{known.table, known.column, known.row_key};
        // The later statements name all of these columns, and preparing one against a missing
        // column would throw, so a partly matching table is left out.
        if (has_column(db, c.table, "thread_id") && has_column(db, c.table, c.column) &&
            (c.row_key.empty() || has_column(db, c.table, c.row_key)))
            found.push_back(std::move(c));
    }
    return found;
}

OffsetsByThread read_every_offset(SQLite::Database& db, const std::vector<OffsetColumn>& columns) {
    OffsetsByThread threads;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const OffsetColumn& c = columns[i];
        // The empty literal stands in for a missing row key, so the value is at result position 2
        // for both kinds of table.
        SQLite::Statement query(db, "SELECT thread_id, " + (c.row_key.empty() ? "''" : c.row_key) + ", " +
                                        c.column + " FROM " + c.table + " WHERE " + c.column +
                                        " IS NOT NULL");
        while (query.executeStep()) {
            threads[query.getColumn(0).getString()].push_back(
                {i, query.getColumn(1).getString(), query.getColumn(2).getInt64()});
        }
    }
    return threads;
}

OffsetStatements::OffsetStatements(SQLite::Database& db, std::vector<OffsetColumn> columns)
    : columns_(std::move(columns)) {
    // Each list gets one statement per column, in the order of columns_; shift_row relies on this
    // when it uses one index for both.
    for (const OffsetColumn& c : columns_) {
        // The sum of no rows is NULL, hence the coalesce. With offsets 100, 250 and 400 and a
        // point of 250, the row is 750 and 2.
        sums_.emplace_back(db, "SELECT coalesce(sum(" + c.column + "), 0), count(CASE WHEN " + c.column +
                                   " >= ? THEN 1 END) FROM " + c.table + " WHERE thread_id = ? AND " +
                                   c.column + " IS NOT NULL");
        // FirstLineChange::moves, as SQL.
        updates_.emplace_back(db, "UPDATE " + c.table + " SET " + c.column + " = " + c.column +
                                      " + ? WHERE thread_id = ? AND " + c.column + " >= ?");
        row_updates_.emplace_back(db, "UPDATE " + c.table + " SET " + c.column + " = ? WHERE thread_id = ?" +
                                          row_clause(c) + " AND " + c.column + " = ?");
        lists_.emplace_back(db, "SELECT " + c.column + " FROM " + c.table + " WHERE thread_id = ? AND " +
                                    c.column + " IS NOT NULL");
    }
}

std::vector<std::int64_t> OffsetStatements::offsets(const std::string& thread) {
    std::vector<std::int64_t> found;
    for (SQLite::Statement& query : lists_) {
        query.reset();
        query.bind(1, thread);
        while (query.executeStep()) found.push_back(query.getColumn(0).getInt64());
        query.reset();
    }
    return found;
}

OffsetSum OffsetStatements::sum(const std::string& thread, std::int64_t from) {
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

// With old_end 500 and a length change of 20, an offset of 499 stays and 500 becomes 520. Nothing
// records that it ran, so a second call adds the change again.
void OffsetStatements::shift(const FirstLineChange& change) {
    for (SQLite::Statement& update : updates_) {
        update.reset();
        update.bind(1, change.length_change());
        update.bind(2, change.thread_id);
        update.bind(3, change.old_end);
        update.exec();
    }
}

// The old value is part of the WHERE clause: once 500 has become 520, a repeat looks for 500 and
// leaves the row alone.
void OffsetStatements::shift_row(const FirstLineChange& change, const RowOffset& before) {
    if (before.column >= columns_.size() || !change.moves(before.value)) return;
    SQLite::Statement& update = row_updates_[before.column];
    update.reset();
    int n = 0;
    update.bind(++n, change.moved(before.value));
    update.bind(++n, change.thread_id);
    if (!columns_[before.column].row_key.empty()) update.bind(++n, before.row);
    update.bind(++n, before.value);
    update.exec();
}

}  // namespace varnel::codex_sync
