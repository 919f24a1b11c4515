/*
 * Locks a set of conversations by taking an exclusive flock on one file for each, all or none.
 * acquire turns session files into distinct conversation ids, checks that enough descriptors are
 * free, takes the coordination lock and then tries the conversation locks in parallel; one refusal
 * gives back the whole set. Lock files are opened and unlinked only under the coordination lock,
 * and a device and inode check tells whether a locked file is still the one at its path. release,
 * which the destructor and move assignment also use, takes the coordination lock anew, so it must
 * not run while this process already holds it.
 */
#include "codex_sync/thread_writer_locks.hpp"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "base/place_report.hpp"
#include "codex_sync/file_checks.hpp"
#include "codex_sync/history_holders.hpp"
#include "codex_sync/parallel_files.hpp"
#include "codex_sync/rollout_io.hpp"
#include "platform/file_holders.hpp"
#include "platform/open_file_limit.hpp"
#include "util/file_io.hpp"
#include "util/text.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

namespace {

constexpr const char* locks_folder_name = "thread-writer-locks";
constexpr const char* coordination_name = ".coordination.lock";
// Codex holds `.coordination.lock` only for a few system calls; one held this long is stuck.
constexpr auto coordination_patience = std::chrono::seconds(30);
constexpr auto coordination_retry = std::chrono::milliseconds(2);
// A lock file unlinked by its releaser each time we open it: someone is not following the protocol.
constexpr int reopen_attempts = 10;

base::CommandError errno_error(int error, const fs::path& path) {
    return util::command_error_naming(std::error_code(error, std::generic_category()), path);
}

// The folder as Codex makes it: 0777 less the umask. A link to a folder is followed, as Codex
// follows it, so both take their locks in the same folder.
base::Status make_locks_folder(const fs::path& folder) {
    const base::PlaceStep step("make folder", folder);
    // EEXIST also comes back when the name belongs to something other than a folder, so the stat
    // below decides, and it follows links where lstat would not.
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return errno_error(errno, folder);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return errno_error(errno, folder);
    if (!S_ISDIR(info.st_mode)) return util::not_folder_error(folder, info.st_mode);
    return {};
}

// Waits for `.coordination.lock` as Codex does, retrying a lock that does not wait.
base::Result<util::OpenFile> take_coordination(const fs::path& folder) {
    const fs::path path = folder / coordination_name;
    base::Result<util::OpenFile> opened = util::open_regular_file(path, util::FileOpening::read_write, 0666);
    if (!opened) return opened.error();
    const auto give_up = std::chrono::steady_clock::now() + coordination_patience;
    // The deadline is looked at only after a failed try, so a free lock is taken at once. An
    // interrupted call is repeated without a pause, and an error other than "already locked" ends
    // the wait early.
    while (::flock(opened->get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return errno_error(errno, path);
        if (std::chrono::steady_clock::now() > give_up)
            return base::tool_failure(fmt::format(
                "Another program has held {} for more than {} seconds. Close Codex, then try again.",
                util::shown_path(path), coordination_patience.count()));
        std::this_thread::sleep_for(coordination_retry);
    }
    // The flock lives as long as this open file does: the caller holds the coordination lock until
    // it closes or replaces the returned value.
    return std::move(opened).value();
}

// Compares device and inode, since a file unlinked and made again has the same path but is another
// file. lstat keeps a link at that path from passing as its target, and a failure of either call
// counts as "no longer there".
bool is_still_at(int fd, const fs::path& path) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// The conversation's lock, or nullopt when another process holds it. Only with the coordination
// lock held.
base::Result<std::optional<util::OpenFile>> take_conversation_lock(const fs::path& lock_file,
                                                                   const StageHook& hook) {
    // When the locked file is no longer the one at the path, the end of the pass closes it, which
    // drops its flock, and the next pass opens whatever is there now.
    for (int attempt = 0; attempt < reopen_attempts; ++attempt) {
        base::Result<util::OpenFile> opened =
            util::open_regular_file(lock_file, util::FileOpening::read_write, 0666);
        if (!opened) return opened.error();
        if (hook) hook("writer-lock-opened");
        int locked = 0;
        do {
            locked = ::flock(opened->get(), LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            // An empty optional inside a successful result means "held elsewhere"; it is kept
            // apart from an error so that the caller can go on to look up the holder.
            if (errno == EWOULDBLOCK) return std::optional<util::OpenFile>();
            return errno_error(errno, lock_file);
        }
        // Released and unlinked after our open: a lock on a file nobody else will ever open.
        if (is_still_at(opened->get(), lock_file))
            return std::optional<util::OpenFile>(std::move(opened).value());
    }
    return base::tool_failure("The lock file keeps being replaced: " + util::shown_path(lock_file));
}

// Looks for processes on both the lock file and the session file and names the first one found.
// The search goes by path, so it needs no lock of ours to be held.
base::CommandError held_conversation_error(const fs::path& session_file, const fs::path& lock_file,
                                           HistoryChange change) {
    platform::WatchedFiles watched;
    watched.files = {lock_file, session_file};
    const std::vector<platform::FileHolder> holders = platform::find_file_holders(watched);
    const std::string file = util::shown_path(session_file);
    const bool restore = change == HistoryChange::restore;
    // Each text stands whole, so the page knows it in every language.
    if (holders.empty()) {
        const std::string lock = util::shown_path(lock_file);
        // clang-format off
        if (restore)
            return base::tool_failure(fmt::format(
                "Another program is writing the conversation in {} (it holds {}). Close it, then restore again.", file, lock));
        return base::tool_failure(fmt::format(
            "Another program is writing the conversation in {} (it holds {}). Close it, then synchronize again.", file, lock));
        // clang-format on
    }
    const platform::FileHolder& holder = holders.front();
    if (is_codex_program(holder.program)) {
        if (restore)
            return base::tool_failure(fmt::format(
                "{} (process {}) is writing the conversation in {}. Close Codex, then restore again.",
                holder.program, holder.pid, file));
        return base::tool_failure(fmt::format(
            "{} (process {}) is writing the conversation in {}. Close Codex, then synchronize again.",
            holder.program, holder.pid, file));
    }
    if (restore)
        return base::tool_failure(fmt::format(
            "{} (process {}) is writing the conversation in {}. Close that program, then restore again.",
            holder.program, holder.pid, file));
    return base::tool_failure(fmt::format(
        "{} (process {}) is writing the conversation in {}. Close that program, then synchronize again.",
        holder.program, holder.pid, file));
}

struct Wanted {
    std::string conversation_id;
    fs::path session_file;
};

// One entry per conversation, in the order of the files.
std::vector<Wanted> conversations_of(const std::vector<fs::path>& session_files,
                                     const KnownConversations& known) {
    // Each task writes only its own slot, so the ids need no mutex. Duplicates are dropped in the
    // sequential pass below, which makes the first file of a conversation win whatever order the
    // reads finish in: for files with ids X, none, X, the result is one entry, X with the first
    // file.
    std::vector<std::optional<std::string>> ids(session_files.size());
    for_each_file_index(session_files.size(), [&](std::size_t i) {
        const auto read = known.find(session_files[i].native());
        ids[i] = read != known.end() ? read->second : session_conversation_id(session_files[i]);
    });
    std::vector<Wanted> wanted;
    std::set<std::string, std::less<>> seen;
    for (std::size_t i = 0; i < session_files.size(); ++i) {
        if (!ids[i] || !seen.insert(*ids[i]).second) continue;
        // The set already has its own copy of the id, so the original can be moved out here.
        wanted.push_back({std::move(*ids[i]), session_files[i]});
    }
    return wanted;
}

// Closes each lock and unlinks its file, as long as the file is still the one locked. Only with the
// coordination lock held; the locks are independent of each other, so several go at once.
template <class HeldList>
void close_and_unlink(HeldList& held) {
    // The comparison needs the open descriptor, so it comes before the close. A path that now
    // leads to another file is left alone, as unlinking it would take away a lock file that is not
    // ours. This is a template because the element type is private to ThreadWriterLocks and cannot
    // be named here.
    for_each_file_index(held.size(), [&](std::size_t i) {
        auto& lock = held[i];
        const bool ours = is_still_at(lock.file.get(), lock.lock_file);
        lock.file = util::OpenFile();
        if (ours) ::unlink(lock.lock_file.c_str());
    });
    held.clear();
}

fs::path lock_file_of(const fs::path& folder, const Wanted& conversation) {
    return folder / (conversation.conversation_id + ".lock");
}

}  // namespace

base::Result<ThreadWriterLocks> ThreadWriterLocks::acquire(const fs::path& codex_home,
                                                           const std::vector<fs::path>& session_files,
                                                           HistoryChange change, const StageHook& hook,
                                                           const KnownConversations& known) {
    ThreadWriterLocks locks(codex_home / locks_folder_name);
    const std::vector<Wanted> wanted = conversations_of(session_files, known);
    if (wanted.empty()) {
        // With no conversation to lock, neither the folder nor the coordination file is made, yet
        // the files still count as covered.
        locks.covered_files_.insert(session_files.begin(), session_files.end());
        return locks;
    }

    const std::uint64_t free = platform::free_file_descriptors();
    // Each lock keeps one descriptor open. With 200 conversations, 328 free descriptors are enough
    // and 327 are refused, before anything is created or locked.
    if (wanted.size() + descriptors_kept_free > free) {
        if (change == HistoryChange::restore)
            return base::tool_failure(fmt::format(
                "{} conversations would be locked at once, more than this process may hold open (open-file "
                "limit {}). Raise the limit (ulimit -n), then restore again.",
                wanted.size(), platform::open_file_limit()));
        return base::tool_failure(fmt::format(
            "{} conversations would be locked at once, more than this process may hold open (open-file "
            "limit {}). Raise the limit (ulimit -n), then synchronize again.",
            wanted.size(), platform::open_file_limit()));
    }
    if (base::Status made = make_locks_folder(locks.folder_); !made) return made.error();
    base::Result<util::OpenFile> coordination = take_coordination(locks.folder_);
    if (!coordination) return coordination.error();

    // Each conversation's lock is taken on its own, several at once: the coordination lock is held
    // for a shorter while. The first conversation (by the order of the files) that could not be
    // locked is the one named, as when they are taken one by one.
    std::vector<std::optional<base::Result<std::optional<util::OpenFile>>>> taken(wanted.size());
    // Stops tasks that have not started yet; those under way run to their end and may still take a
    // lock, so the results must all be gathered afterwards.
    std::atomic<bool> refused{false};
    std::mutex hook_lock;
    // The tasks share one caller's hook, so its calls are made one at a time.
    const StageHook locked_hook = [&](std::string_view stage) {
        if (!hook) return;
        std::lock_guard guard(hook_lock);
        hook(stage);
    };
    for_each_file_index(wanted.size(), [&](std::size_t i) {
        if (refused) return;
        taken[i] = take_conversation_lock(lock_file_of(locks.folder_, wanted[i]), locked_hook);
        if (!*taken[i] || !(*taken[i])->has_value()) refused = true;
    });
    locks.held_.reserve(wanted.size());
    std::optional<std::size_t> first_refused;
    // An empty slot was never tried. Locks taken after the refused one are collected too, or they
    // would not be unlinked: if the first and third of three are taken and the second is refused,
    // held_ gets two entries and first_refused is 1.
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (!taken[i]) continue;
        if (*taken[i] && (*taken[i])->has_value()) {
            locks.held_.push_back({wanted[i].conversation_id, lock_file_of(locks.folder_, wanted[i]),
                                   std::move(**(*taken[i]))});
        } else if (!first_refused) {
            first_refused = i;
        }
    }
    if (first_refused) {
        // Calls the helper directly because release() would open the coordination file again and
        // wait for the flock held here, until its patience ran out. It also leaves held_ empty, so
        // the destructor has nothing to do.
        close_and_unlink(locks.held_);
        // Let go before the search for the holder, so that other programs need not wait for it.
        coordination = util::OpenFile();
        const auto& failed = *taken[*first_refused];
        if (!failed) return failed.error();
        const Wanted& conversation = wanted[*first_refused];
        return held_conversation_error(conversation.session_file, lock_file_of(locks.folder_, conversation),
                                       change);
    }
    for (const Held& held : locks.held_) locks.held_ids_.insert(held.conversation_id);
    locks.covered_files_.insert(session_files.begin(), session_files.end());
    return locks;
}

// Reads the file's first line only when the file was not in the list given to acquire. A second
// file of a held conversation is covered through its id. release() leaves both sets filled, so the
// answer means nothing after it.
bool ThreadWriterLocks::covers(const fs::path& session_file) const {
    if (covered_files_.count(session_file) != 0) return true;
    const std::optional<std::string> id = session_conversation_id(session_file);
    return !id || held_ids_.count(*id) != 0;
}

// The locks held so far are released first; a plain member-wise move would close their files
// without unlinking them or taking the coordination lock.
ThreadWriterLocks& ThreadWriterLocks::operator=(ThreadWriterLocks&& other) noexcept {
    if (this != &other) {
        release();
        folder_ = std::move(other.folder_);
        held_ = std::move(other.held_);
        covered_files_ = std::move(other.covered_files_);
        held_ids_ = std::move(other.held_ids_);
    }
    return *this;
}

// May block for as long as coordination_patience when locks are still held and another program
// keeps the coordination lock.
ThreadWriterLocks::~ThreadWriterLocks() {
    release();
}

void ThreadWriterLocks::release() {
    // Makes a repeated call, or destruction after release(), return without touching the
    // coordination lock.
    if (held_.empty()) return;
    base::Result<util::OpenFile> coordination = take_coordination(folder_);
    if (!coordination) {
        // Closing alone gives up the flocks. Unlinking is left out, since it is only done under
        // the coordination lock, where nobody following the protocol can be between opening a lock
        // file and locking it.
        held_.clear();
        return;
    }
    close_and_unlink(held_);
}

}  // namespace varnel::codex_sync
