/*
 * Tells whether a backed-up session file belongs to a conversation that has since been deleted in
 * Codex. read_conversation_rows is meant to run on the live and the backed-up database, and
 * DeletedConversations compares the two lists. A conversation counts as deleted when the backup
 * has its row and the live database does not. If either list could not be read, the answer is no
 * for every file.
 */
#include "codex_sync/deleted_conversations.hpp"

#include <utility>

#include <SQLiteCpp/Statement.h>

#include "codex_sync/conversation_id.hpp"
#include "codex_sync/history_database.hpp"
#include "codex_sync/restore.hpp"
#include "codex_sync/rollout_io.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

namespace {

// NULL and numbers become an empty text, which the matching below treats as no path.
std::string text_of(const SQLite::Column& column) {
    return column.isText() ? column.getString() : std::string();
}

}  // namespace

std::optional<std::vector<ConversationRow>> read_conversation_rows(const fs::path& database) {
    auto opened = open_history_database_readonly(database);
    if (!opened) return std::nullopt;
    try {
        SQLite::Database& db = **opened;
        // Codex may be writing: wait for it as the restore's own writes do.
        db.setBusyTimeout(5000);
        bool has_rollout_path = false;
        bool has_id = false;
        SQLite::Statement columns(db, "PRAGMA table_info(threads)");
        while (columns.executeStep()) {
            const std::string name = columns.getColumn(1).getString();
            has_id = has_id || name == "id";
            has_rollout_path = has_rollout_path || name == "rollout_path";
        }
        // No value means the question cannot be answered; a table with an id column but no rows
        // gives an empty list, which is an answer.
        if (!has_id) return std::nullopt;
        std::vector<ConversationRow> rows;
        // The NULL stands in for the missing column, so the loop can read two columns either way.
        SQLite::Statement query(
            db, has_rollout_path ? "SELECT id, rollout_path FROM threads" : "SELECT id, NULL FROM threads");
        while (query.executeStep())
            rows.push_back({text_of(query.getColumn(0)), text_of(query.getColumn(1))});
        return rows;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

DeletedConversations::DeletedConversations(fs::path codex_home,
                                           std::optional<std::vector<ConversationRow>> live,
                                           std::optional<std::vector<ConversationRow>> backed_up)
    : codex_home_(std::move(codex_home)), can_tell_(live.has_value() && backed_up.has_value()) {
    if (!can_tell_) return;
    for (ConversationRow& row : *live) live_ids_.insert(std::move(row.id));
    backed_up_ = std::move(*backed_up);
}

bool DeletedConversations::deleted_in_codex(std::string_view relative, const fs::path& copy) const {
    if (!can_tell_) return false;
    // Empty when neither the copy's first line nor its name gives an id; rows can then match by
    // path alone.
    const std::optional<std::string> id = session_conversation_id(copy);
    const std::string absolute = (codex_home_ / relative).string();
    bool found = false;
    for (const ConversationRow& row : backed_up_) {
        // The row's path may be relative to the home or absolute, so both forms are tried.
        const bool names_file = !row.rollout_path.empty() && (same_codex_home(row.rollout_path, relative) ||
                                                              same_codex_home(row.rollout_path, absolute));
        if (!(id && row.id == *id) && !names_file) continue;
        // One living match settles it: if rows A and B both match the file and only A is gone, the
        // file is not deleted. True therefore needs at least one match and no match still alive.
        if (live_ids_.contains(row.id)) return false;
        found = true;
    }
    return found;
}

}  // namespace varnel::codex_sync
