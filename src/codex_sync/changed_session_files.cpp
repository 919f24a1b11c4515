/*
 * Works out which session files a sync or a restore would write, without writing any itself. Both
 * public functions examine the files through for_each_file_index, where each call fills only the
 * slot of its own index, and then collect the results in a plain loop, so the output keeps the
 * input order. The decision rests on the first line of each file alone.
 */
#include "codex_sync/changed_session_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "codex_sync/conversation_id.hpp"
#include "codex_sync/parallel_files.hpp"
#include "codex_sync/restore.hpp"
#include "codex_sync/rollout_io.hpp"
#include "util/file_open.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

namespace {

// Uses lstat, so a symbolic link is not a plain file here, whatever it points to.
bool is_plain_file(const fs::path& file) {
    struct stat info {};
    return ::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool sync_rewrites(const fs::path& file, const std::string& target) {
    if (!is_plain_file(file)) return false;
    auto line = read_first_rollout_line(file);
    if (!line || !line->has_value()) return false;
    auto meta = parse_session_meta(**line);
    // Retargets only the parsed copy in memory; the result tells whether the sync would have
    // something to change.
    return meta && retarget_session_meta(*meta, target);
}

// The first line as its bytes, line break included; nullopt when it cannot be read whole, which
// counts as a change.
std::optional<std::string> first_line_bytes(const fs::path& file) {
    // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps a FIFO at this path from
    // blocking it before fstat can turn it down.
    util::OpenFile opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    struct stat info {};
    if (opened.get() < 0 || ::fstat(opened.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::string line;
    if (!read_through_first_line(opened.get(), line, static_cast<std::size_t>(info.st_size)))
        return std::nullopt;
    if (const std::size_t end = line.find('\n'); end != std::string::npos) {
        // The read may go past the line, so the rest is cut: "a\nbc" becomes "a\n". A file with no
        // line break is kept whole unless it exceeds the limit.
        line.resize(end + 1);
    } else if (line.size() > max_session_meta_bytes + 1) {
        return std::nullopt;
    }
    return line;
}

// Whether the restore may write the live file, and the conversations of what it read to tell.
struct RestoreWrite {
    bool writes = false;
    // The outer optional is empty when the first line was not read; the inner one holds what the
    // line gave as its conversation.
    std::optional<std::optional<std::string>> live_conversation;
    std::optional<std::optional<std::string>> copy_conversation;
};

RestoreWrite restore_writes(const fs::path& live, const fs::path& copy) {
    RestoreWrite write;
    struct stat held {};
    // A missing or empty copy leaves nothing to put back, so the live file is not counted.
    if (::lstat(copy.c_str(), &held) != 0 || held.st_size == 0) return write;
    struct stat now {};
    write.writes = true;
    // With no live file the restore has to create it, so it counts as a write, with no
    // conversation recorded for either side.
    if (::lstat(live.c_str(), &now) != 0) return write;
    // A link is left as it is; anything else that is no file refuses the restore before it writes.
    if (!S_ISREG(now.st_mode)) return RestoreWrite{};
    const std::optional<std::string> put_back = first_line_bytes(copy);
    const std::optional<std::string> there = first_line_bytes(live);
    write.writes = !put_back || !there || *put_back != *there;
    if (put_back) write.copy_conversation = session_conversation_id_of_line(*put_back, copy);
    if (there) write.live_conversation = session_conversation_id_of_line(*there, live);
    return write;
}

}  // namespace

std::vector<fs::path> files_a_sync_rewrites(const fs::path& codex_home, const std::string& target) {
    RolloutListing listing = list_rollout_files(codex_home);
    std::vector<fs::path> files = std::move(listing.sessions);
    files.insert(files.end(), listing.archived_sessions.begin(), listing.archived_sessions.end());
    // Chars rather than vector<bool>, whose packed bits would make calls running at the same time
    // write to the same byte.
    std::vector<char> rewritten(files.size(), 0);
    for_each_file_index(files.size(), [&](std::size_t i) { rewritten[i] = sync_rewrites(files[i], target); });
    std::vector<fs::path> out;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (rewritten[i]) out.push_back(std::move(files[i]));
    }
    return out;
}

std::vector<fs::path> files_a_restore_writes(const fs::path& codex_home, const CheckedHistoryBackup& backup,
                                             KnownConversations* read) {
    const std::vector<std::string>& paths = backup.session_paths;
    std::vector<RestoreWrite> writes(paths.size());
    const fs::path copies = backup.folder / "session-files";
    for_each_file_index(paths.size(), [&](std::size_t i) {
        // Never looked up through a link on the way: it may lead onto a file system that hangs.
        if (backup.behind_links.contains(paths[i])) return;
        writes[i] = restore_writes(codex_home / paths[i], copies / flattened_rollout_name(paths[i]));
    });
    std::vector<fs::path> out;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (!writes[i].writes) continue;
        out.push_back(codex_home / paths[i]);
        out.push_back(copies / flattened_rollout_name(paths[i]));
        if (read == nullptr) continue;
        // The live path was pushed just before its copy, so it is second from the end: with two
        // entries, index 0 is the live file and index 1 the copy.
        if (writes[i].live_conversation)
            read->insert_or_assign(out[out.size() - 2].native(), *writes[i].live_conversation);
        if (writes[i].copy_conversation)
            read->insert_or_assign(out.back().native(), *writes[i].copy_conversation);
    }
    return out;
}

}  // namespace varnel::codex_sync
