#pragma once

// Codex's session rollout files: finding them, reading the provider their first (session-meta)
// line names, and rewriting that line to the target provider.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "codex_sync/stage_hook.hpp"

namespace varnel::codex_sync {

class ThreadHistoryIndex;

// The sibling a rewritten rollout file is written to before it is renamed over the file.
inline constexpr const char* rollout_rewrite_suffix = ".history-sync-tmp";

struct RolloutListing {
    std::vector<std::filesystem::path> sessions;
    std::vector<std::filesystem::path> archived_sessions;
    // What the listing did not enter, each as a warning that names it: "{folder} is on another
    // file system: not checked, …", "{link} is a link: not followed, …".
    std::vector<std::string> unchecked;
    // The same places as paths.
    std::vector<std::filesystem::path> unchecked_folders;
};

// Why a sync left a session file as it is.
enum class RolloutSkipReason {
    in_use,              // Codex holds its conversation's writer lock
    kept_changing,       // Codex kept writing it while it was read
    unreadable,          // it could not be opened or read
    malformed_metadata,  // its first line is no session metadata the sync can rewrite
    not_regular,         // no regular file (a FIFO, a device)
    link,                // a link, never followed: it stops the rewrite before its first write
    not_backed_up,       // its copy into the run's backup failed: the backup could not put it back
};

// The reply's word for the reason ("inUse", "keptChanging", ...).
const char* rollout_skip_reason_name(RolloutSkipReason reason);

struct SkippedRolloutFile {
    std::string path;  // as util::shown_path shows it
    RolloutSkipReason reason = RolloutSkipReason::unreadable;
};

struct RolloutSyncResult {
    std::vector<std::string> rollout_providers;
    std::uint64_t session_files = 0;
    std::uint64_t archived_session_files = 0;
    std::uint64_t skipped_files = 0;  // not_regular_files among them
    // Each skipped file with its reason, in listing order.
    std::vector<SkippedRolloutFile> skipped;
    // Files whose first line the sync rewrote, and those among them whose later lines hold
    // encrypted reasoning: the sync leaves that with the provider that made it.
    std::uint64_t rewritten_files = 0;
    std::uint64_t rewritten_with_encrypted_reasoning = 0;
    // "{file} is not a regular file" for each file left as it is because it is no regular file
    // (a FIFO, a device), in listing order.
    std::vector<std::string> not_regular_files;
    std::vector<std::string> unchecked;  // as RolloutListing's: nothing below them was changed
    std::vector<std::filesystem::path> unchecked_folders;
    // The link that stopped the rewrite before its first write: every listed file is then left.
    std::optional<std::filesystem::path> stopped_at_link;
    // Every file the rewrite left as it is for a reason of its own (the skipped ones, or all of them
    // when a link stopped it): their conversations are not the sync's to move.
    std::vector<std::filesystem::path> left_files;
};

// The longest session-meta line read; a longer one counts as malformed metadata.
inline constexpr std::size_t max_session_meta_bytes = 4 * 1024 * 1024;

// Every ".jsonl" file (any ASCII case) below `sessions`, then below `archived_sessions`, each
// folder's files in directory order before the folders below it, each folder at most once. The
// walk never waits on another file system: it follows no link below those two folders (a link
// named as a session file is listed as one, for the sync to refuse) and enters no folder where a
// file system other than theirs is mounted; it names those in `unchecked`. Never fails.
RolloutListing list_rollout_files(const std::filesystem::path& codex_home);

// Files below `sessions` and `archived_sessions` named as a rollout file (".jsonl", any ASCII
// case) followed by one of `suffixes`: what a rewrite or a restore of a rollout file leaves
// beside it when it is cut short. Walked as list_rollout_files walks. Never fails.
std::vector<std::filesystem::path> list_rollout_siblings(const std::filesystem::path& codex_home,
                                                         const std::vector<std::string>& suffixes);

// The file's first line without its line break ("\r\n" or "\n"), read without the rest of the
// file and never beyond max_session_meta_bytes; nullopt for an empty file. Fails when the file is
// no regular file ("{file} is not a regular file"; it is opened without blocking, so a FIFO never
// holds the reader), cannot be read, its line is longer than the bound ("Malformed session
// metadata: ...") or is not UTF-8.
base::Result<std::optional<std::string>> read_first_rollout_line(const std::filesystem::path& path);

// The line as JSON: "Malformed session metadata: {reader's text}".
base::Result<nlohmann::json> parse_session_meta(std::string_view line);

// The first non-blank text among `model_provider`, `modelProvider`, `provider` at the top
// level, then the same inside `payload`.
std::optional<std::string> session_meta_provider(const nlohmann::json& meta);

// Names `target` in every provider key of the line, as a sync writes it; false when a sync leaves
// the line as it is (it names `target` already, or has no provider key).
bool retarget_session_meta(nlohmann::json& meta, const std::string& target);

// The provider of the file's session-meta line, or nullopt when it has none or cannot be read.
std::optional<std::string> rollout_file_provider(const std::filesystem::path& path);

// The path relative to the Codex home (the full path when it is not under it), as text.
std::string rollout_relative_path(const std::filesystem::path& codex_home, const std::filesystem::path& path);
// The relative path with "/" and "\" as "_" and leading "_" removed: the name of its copy.
std::string flattened_rollout_name(std::string_view relative_path);

// The lines after a rewritten file's first line as the rewrite writes them: each "\r\n" as "\n",
// and a final line break when there is none.
std::string rewritten_rollout_rest(std::string_view rest);

// "Links are not allowed in managed history paths: {link}", what a sync says of a session file that
// is a link.
std::string links_refused_text(const std::filesystem::path& link);

// Refuses, naming it, a link at any step from the Codex home (which may itself be a link) down to
// `relative`: the program's own files there (backups, settings) are never written through a link.
base::Status refuse_links_below(const std::filesystem::path& codex_home,
                                const std::filesystem::path& relative);

// Whether a sync may change a session file: false for one whose conversation Codex may be writing
// (its writer lock is not ours).
using SessionFileFilter = std::function<bool(const std::filesystem::path&)>;

// Rewrites the session-meta line of every file whose provider differs from `target`, after
// checking every path (no "..", no link: a link is refused, never followed) before the first
// write. A file that is no regular file is neither read nor written, and is named in the result. Each file
// is rewritten through a sibling file renamed over it, with the old content kept beside it as
// "{file}.history-management-{millis}" ("-2", "-3", ... added when that name is taken); a file that grows
// while it is rewritten is read again, and lines appended after the rename are carried over. In a preview
// nothing is written. A file due for a rewrite that `may_change` turns down is left as it is and
// counted as skipped.
// As sync_rollout_providers, except that a link among the session files is no failure: the rewrite
// stops before its first write, and the result names the link (`stopped_at_link`, and among the
// skipped files with the reason `link`), with every listed file left. `index`: Codex's turn index
// to shift, when the caller closes it itself (one of its own otherwise).
base::Result<RolloutSyncResult> rewrite_rollout_providers(const std::filesystem::path& codex_home,
                                                          const std::string& target, bool dry_run,
                                                          const StageHook& hook = {},
                                                          const SessionFileFilter& may_change = {},
                                                          ThreadHistoryIndex* index = nullptr);

// Appends to `out` the bytes of `fd` (a file of `size` bytes) up to and with its first line break,
// reading on only while none has come, and never more than the longest first line a rewrite
// takes; false when a read fails.
bool read_through_first_line(int fd, std::string& out, std::size_t size);

base::Result<RolloutSyncResult> sync_rollout_providers(const std::filesystem::path& codex_home,
                                                       const std::string& target, bool dry_run,
                                                       const StageHook& hook = {},
                                                       const SessionFileFilter& may_change = {});

}  // namespace varnel::codex_sync
