#pragma once

// Conversations deleted in Codex since a backup. Codex's delete removes a conversation's session
// file and its row of `threads` in state_5.sqlite; a restore leaves such a conversation deleted
// instead of bringing its file back, after which Codex would list it again. A file that is gone
// while its row stays was lost some other way, and comes back.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::codex_sync {

// The database whose rows Codex's delete removes.
inline constexpr const char* conversation_database_name = "state_5.sqlite";

struct ConversationRow {
    std::string id;
    std::string rollout_path;  // empty when the table has no such column or the row none
};

// Every row of `threads` in the database; nothing when it is gone, cannot be read or has no
// such table, so that nobody can tell from it what was deleted.
std::optional<std::vector<ConversationRow>> read_conversation_rows(const std::filesystem::path& database);

class DeletedConversations {
public:
    // `live`: the rows of the Codex home's database before the restore; `backed_up`: those of the
    // backup's copy of it. Without either, nothing counts as deleted.
    DeletedConversations(std::filesystem::path codex_home, std::optional<std::vector<ConversationRow>> live,
                         std::optional<std::vector<ConversationRow>> backed_up);

    // Whether the conversation of the session file at `relative` (to the Codex home), whose
    // backup copy is `copy`, was deleted in Codex: a row of the backup's database is the file's
    // (its id is the one the copy's first line names, or its rollout_path names the file), and
    // the live database holds none of those rows any more.
    bool deleted_in_codex(std::string_view relative, const std::filesystem::path& copy) const;

private:
    std::filesystem::path codex_home_;
    bool can_tell_ = false;
    std::set<std::string, std::less<>> live_ids_;
    std::vector<ConversationRow> backed_up_;
};

}  // namespace varnel::codex_sync
