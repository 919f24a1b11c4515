#include "codex_sync/rollout_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "codex_sync/conversation_id.hpp"
#include "codex_sync/file_checks.hpp"
#include "codex_sync/parallel_files.hpp"
#include "codex_sync/thread_history_index.hpp"
#include "platform/folder_walk.hpp"
#include "util/file_io.hpp"
#include "util/file_open.hpp"
#include "util/json_nesting.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

namespace {

constexpr const char* provider_keys[] = {"model_provider", "modelProvider", "provider"};
// A file that keeps changing under the rewrite is left alone after this many reads.
constexpr int rewrite_attempts = 5;

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// An open descriptor closed on every path out.
class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

bool read_exact_at(int fd, std::string& out, std::size_t offset, std::size_t count) {
    const std::size_t start = out.size();
    out.resize(start + count);
    std::size_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(fd, out.data() + start + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            out.resize(start + done);
            return n == 0;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

base::CommandError session_meta_too_long() {
    return base::tool_failure("Malformed session metadata: the first line is longer than " +
                              std::to_string(max_session_meta_bytes / (1024 * 1024)) + " MiB");
}

bool is_rollout_name(const fs::path& path) {
    return util::ascii_lower(path.extension().string()) == ".jsonl";
}

// What a walk below a session folder did not enter, as the warning that names it.
std::string unchecked_text(const platform::UnwalkedFolder& folder) {
    const std::string shown = util::shown_path(folder.path);
    switch (folder.reason) {
        case platform::UnwalkedReason::other_file_system:
            return shown + " is on another file system: not checked, its session files are left as they are";
        case platform::UnwalkedReason::link:
            return shown + " is a link: not followed, the session files it leads to are left as they are";
        case platform::UnwalkedReason::not_answering:
            return shown + " does not answer: not checked, its session files are left as they are";
        case platform::UnwalkedReason::too_deep:
            return shown + " is more than " + std::to_string(platform::deepest_walked_folder) +
                   " folders deep: not checked, its session files are left as they are";
    }
    return shown;
}

// Each folder once, a folder's files before the folders below it; `wanted` picks the files (a link
// among them included: it is listed, never followed). What the walk does not enter is named in
// the `listing` when given: folders of another file system, and links that are no wanted file's
// (a link to a folder cannot be told from another without following it).
void walk_folder(const fs::path& folder, std::set<std::pair<dev_t, ino_t>>& visited,
                 std::vector<fs::path>& out, const std::function<bool(const fs::path&)>& wanted,
                 RolloutListing* listing = nullptr) {
    const auto files = [&](const platform::ListedFolder& listed) {
        for (const platform::FolderEntry& entry : listed.entries) {
            if (entry.type == DT_DIR) continue;
            fs::path path = listed.path / entry.name;
            if (wanted(path)) out.push_back(std::move(path));
        }
    };
    const auto named_link = [&](const std::string& name) { return !wanted(fs::path(name)); };
    const std::vector<platform::UnwalkedFolder> unwalked =
        platform::walk_folder_tree(folder, visited, files, named_link);
    if (listing == nullptr) return;
    for (const platform::UnwalkedFolder& left : unwalked) {
        listing->unchecked.push_back(unchecked_text(left));
        listing->unchecked_folders.push_back(left.path);
    }
}

bool has_parent_component(const fs::path& path) {
    for (const auto& part : path) {
        if (part == "..") return true;
    }
    return false;
}

bool replace_provider_keys(nlohmann::json& object, const std::string& target) {
    bool replaced = false;
    for (const char* key : provider_keys) {
        auto found = object.find(key);
        if (found != object.end()) {
            *found = target;
            replaced = true;
        }
    }
    return replaced;
}

// The rest of the file after its first line, every line ending in "\n".
void append_remaining_lines(std::string& out, std::string_view rest) {
    if (rest.find('\r') == std::string_view::npos) {
        out.append(rest);
        if (!rest.empty() && rest.back() != '\n') out.push_back('\n');
        return;
    }
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.append(line);
        out.push_back('\n');
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
}

enum class RewriteOutcome { unchanged, rewritten, skipped, changed_meanwhile, not_regular };

// Opened without blocking, so that a FIFO or a device where a session file should be cannot hold
// the pass; the caller reads only what fstat shows to be a regular file.
int open_session_file(const fs::path& path) {
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

struct RewriteStep {
    RewriteOutcome outcome = RewriteOutcome::unchanged;
    RolloutSkipReason skip_reason = RolloutSkipReason::unreadable;  // when skipped
    std::optional<std::string> provider;
    bool encrypted_reasoning = false;
};

RewriteStep skipped_step(RolloutSkipReason reason) {
    RewriteStep step;
    step.outcome = RewriteOutcome::skipped;
    step.skip_reason = reason;
    return step;
}

// Codex writes a reasoning item's encrypted content as a JSON string member; a text that merely
// quotes the name has its quotes escaped.
bool holds_encrypted_reasoning(std::string_view lines) {
    return lines.find("\"encrypted_content\":\"") != std::string_view::npos;
}

// The file as the rewrite reads it: its descriptor, what fstat showed, and its bytes (a dry pass
// reads through the first line only).
struct ReadSessionFile {
    explicit ReadSessionFile(int fd) : file(fd) {}
    FileHandle file;
    struct stat before {};
    std::string content;
};

// Opens and reads the file; a step when it is to be left (unreadable, or no regular file).
std::variant<std::unique_ptr<ReadSessionFile>, RewriteStep> read_session_file(const fs::path& path,
                                                                              bool dry_run) {
    auto read = std::make_unique<ReadSessionFile>(open_session_file(path));
    if (!read->file.valid() || ::fstat(read->file.get(), &read->before) != 0)
        return skipped_step(RolloutSkipReason::unreadable);
    // Made a FIFO or a device since the listing: left exactly as it is.
    if (!S_ISREG(read->before.st_mode)) {
        RewriteStep step;
        step.outcome = RewriteOutcome::not_regular;
        return step;
    }
    const auto size = static_cast<std::size_t>(read->before.st_size);
    if (!(dry_run ? read_through_first_line(read->file.get(), read->content, size)
                  : read_exact_at(read->file.get(), read->content, 0, size)))
        return skipped_step(RolloutSkipReason::unreadable);
    return read;
}

// The new text: the new first line, then the rest as it was; only a rest with "\r" or without a
// final line break is rebuilt. `lines_kept` says whether every later line keeps its bytes (a last
// line cut short by a kill only gets its line break, after every line start).
struct RewrittenText {
    std::string head;
    std::string_view rest;
    std::string rebuilt;
    bool lines_kept = false;
};

void lay_out_rest(const std::string& content, std::size_t first_end, RewrittenText& text) {
    if (first_end == std::string::npos) return;
    text.rest = std::string_view(content).substr(first_end + 1);
    text.lines_kept = text.rest.find('\r') == std::string_view::npos;
    if (!text.lines_kept || (!text.rest.empty() && text.rest.back() != '\n')) {
        append_remaining_lines(text.rebuilt, text.rest);
        text.rest = text.rebuilt;
    }
}

// The new content in a sibling of the file, ready to be renamed over it.
base::Status write_sibling(const fs::path& sibling, const RewrittenText& text, mode_t mode) {
    ::unlink(sibling.c_str());
    base::Result<util::OpenFile> out = util::open_regular_file(sibling, util::FileOpening::create_new, mode);
    if (!out) return base::tool_failure(out.error().message + ". Safety backup: none");
    if (!write_all(out->get(), text.head) || !write_all(out->get(), text.rest)) {
        const int error = errno;
        ::unlink(sibling.c_str());
        return base::tool_failure(errno_text(error) + ". Safety backup: none");
    }
    return {};
}

// The old content stays beside the file under a second name: the old file itself, since the
// rename that follows never touches it; a copy of its own where no second name can be made.
base::Result<fs::path> keep_old_content(const fs::path& path, const std::string& content, mode_t mode) {
    // Two rewrites of one file within a millisecond: the second takes the next free name.
    const std::string safety_stem =
        path.string() + ".history-management-" + std::to_string(util::unix_millis(util::utc_now()));
    fs::path safety = safety_stem;
    bool linked = ::link(path.c_str(), safety.c_str()) == 0;
    for (int n = 2; !linked && errno == EEXIST && n <= 100; ++n) {
        safety = safety_stem + "-" + std::to_string(n);
        linked = ::link(path.c_str(), safety.c_str()) == 0;
    }
    if (linked) return safety;
    // A fresh file of its own: whatever bears the name already is never written through.
    base::Result<util::OpenFile> copy = util::open_regular_file(safety, util::FileOpening::create_new, mode);
    if (!copy) return base::tool_failure(copy.error().message + ". Safety backup: none");
    if (!write_all(copy->get(), content)) {
        const int error = errno;
        ::unlink(safety.c_str());
        return base::tool_failure(errno_text(error) + ". Safety backup: none");
    }
    return safety;
}

// Codex's turn index moves with the lines after the first; a rest written back otherwise
// ("\r\n" endings) moves by more than the first line's change and is left to Codex.
base::Result<std::optional<FirstLineChange>> prepare_index_shift(ThreadHistoryIndex* index,
                                                                 const nlohmann::json& meta,
                                                                 const fs::path& path, std::size_t first_end,
                                                                 const RewrittenText& text) {
    if (index == nullptr || !text.lines_kept) return std::optional<FirstLineChange>();
    std::optional<std::string> thread = session_conversation_id(meta, path);
    if (!thread) return std::optional<FirstLineChange>();
    FirstLineChange change{*thread, path, static_cast<std::int64_t>(first_end + 1),
                           static_cast<std::int64_t>(text.head.size())};
    auto prepared = index->prepare(change);
    if (!prepared) return prepared.error();
    if (!*prepared) return std::optional<FirstLineChange>();
    return std::optional<FirstLineChange>(std::move(change));
}

// Whether the file is still what was read: Codex may have appended a line since.
bool is_as_read(const fs::path& path, const struct stat& before) {
    struct stat now {};
    return ::stat(path.c_str(), &now) == 0 && now.st_ino == before.st_ino && now.st_dev == before.st_dev &&
           now.st_size == before.st_size && now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
}

// Lines appended between the check and the rename went to the old file: carried over.
void carry_over_appended_lines(const ReadSessionFile& read, const fs::path& path) {
    struct stat after {};
    if (::fstat(read.file.get(), &after) != 0 || after.st_size <= read.before.st_size) return;
    std::string tail;
    const auto extra = static_cast<std::size_t>(after.st_size - read.before.st_size);
    if (!read_exact_at(read.file.get(), tail, static_cast<std::size_t>(read.before.st_size), extra)) return;
    base::Result<util::OpenFile> append = util::open_regular_file(path, util::FileOpening::append_existing);
    if (append) (void)write_all(append->get(), tail);
}

// The new content written beside the file, the old kept, the index prepared, then the rename.
base::Result<RewriteStep> replace_session_file(const fs::path& path, ReadSessionFile& read,
                                               const nlohmann::json& meta, std::size_t first_end,
                                               const RewrittenText& text, ThreadHistoryIndex* index,
                                               const StageHook& hook) {
    const mode_t mode = read.before.st_mode & 07777;
    const fs::path sibling = path.string() + rollout_rewrite_suffix;
    if (base::Status written = write_sibling(sibling, text, mode); !written) return written.error();
    base::Result<fs::path> safety = keep_old_content(path, read.content, mode);
    if (!safety) {
        ::unlink(sibling.c_str());
        return safety.error();
    }
    auto indexed = prepare_index_shift(index, meta, path, first_end, text);
    if (!indexed) {
        ::unlink(sibling.c_str());
        ::unlink(safety->c_str());
        return base::tool_failure(indexed.error().message + ". Safety backup: none");
    }

    if (hook) hook("rollout-file-read");
    RewriteStep step;
    if (!is_as_read(path, read.before)) {
        ::unlink(sibling.c_str());
        ::unlink(safety->c_str());
        if (*indexed) index->cancel(**indexed);
        step.outcome = RewriteOutcome::changed_meanwhile;
        return step;
    }
    if (hook) hook("rollout-file");
    if (::rename(sibling.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(sibling.c_str());
        if (*indexed) index->cancel(**indexed);
        return base::tool_failure(errno_text(error) +
                                  "; previous state restored. Safety backup: " + safety->string());
    }
    if (*indexed) {
        if (auto shifted = index->shift(**indexed, hook); !shifted)
            return base::tool_failure(shifted.error().message + ". Safety backup: " + safety->string());
    }
    carry_over_appended_lines(read, path);
    step.outcome = RewriteOutcome::rewritten;
    if (first_end != std::string::npos)
        step.encrypted_reasoning =
            holds_encrypted_reasoning(std::string_view(read.content).substr(first_end + 1));
    return step;
}

// One read-and-rewrite attempt of one file.
base::Result<RewriteStep> rewrite_once(const fs::path& path, const std::string& target, bool dry_run,
                                       ThreadHistoryIndex* index, const StageHook& hook,
                                       const SessionFileFilter& may_change) {
    auto opened = read_session_file(path, dry_run);
    if (RewriteStep* left = std::get_if<RewriteStep>(&opened)) return *left;
    ReadSessionFile& read = *std::get<std::unique_ptr<ReadSessionFile>>(opened);
    RewriteStep step;
    const std::string& content = read.content;
    if (content.empty()) return step;
    const std::size_t first_end = content.find('\n');
    std::string_view first(content.data(), first_end == std::string::npos ? content.size() : first_end);
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    if (first.size() > max_session_meta_bytes || !util::is_valid_utf8(first))
        return skipped_step(RolloutSkipReason::malformed_metadata);
    auto meta = parse_session_meta(first);
    if (!meta) return skipped_step(RolloutSkipReason::malformed_metadata);
    step.provider = session_meta_provider(*meta);
    if (!retarget_session_meta(*meta, target)) return step;
    // Asked only of a file the rewrite is due for, judged on the bytes it would be written from; a
    // dry pass asks too, so that the rows of the files a run will leave stay as they are.
    if (may_change && !may_change(path)) return skipped_step(RolloutSkipReason::in_use);
    if (dry_run) return step;

    RewrittenText text;
    try {
        text.head = meta->dump();
    } catch (const nlohmann::json::exception&) {
        // A line we cannot write back is left as it stands and counted as skipped.
        return skipped_step(RolloutSkipReason::malformed_metadata);
    }
    text.head.push_back('\n');
    lay_out_rest(content, first_end, text);
    auto replaced = replace_session_file(path, read, *meta, first_end, text, index, hook);
    if (replaced) replaced->provider = step.provider;
    return replaced;
}

}  // namespace

RolloutListing list_rollout_files(const fs::path& codex_home) {
    RolloutListing listing;
    std::set<std::pair<dev_t, ino_t>> visited;
    walk_folder(codex_home / "sessions", visited, listing.sessions, is_rollout_name, &listing);
    walk_folder(codex_home / "archived_sessions", visited, listing.archived_sessions, is_rollout_name,
                &listing);
    return listing;
}

std::vector<fs::path> list_rollout_siblings(const fs::path& codex_home,
                                            const std::vector<std::string>& suffixes) {
    const auto wanted = [&](const fs::path& path) {
        const std::string name = path.filename().string();
        for (const std::string& suffix : suffixes) {
            if (name.size() > suffix.size() && name.ends_with(suffix) &&
                is_rollout_name(name.substr(0, name.size() - suffix.size()))) {
                return true;
            }
        }
        return false;
    };
    std::vector<fs::path> found;
    std::set<std::pair<dev_t, ino_t>> visited;
    walk_folder(codex_home / "sessions", visited, found, wanted);
    walk_folder(codex_home / "archived_sessions", visited, found, wanted);
    return found;
}

base::Result<std::optional<std::string>> read_first_rollout_line(const fs::path& path) {
    FileHandle file(open_session_file(path));
    if (!file.valid())
        return util::command_error_naming(std::error_code(errno, std::generic_category()), path);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        return util::command_error_naming(std::error_code(errno, std::generic_category()), path);
    if (!S_ISREG(info.st_mode)) return util::not_regular_file_error(path, info.st_mode);
    std::string line;
    // Most session-meta lines fit the first small read; long ones are read on in larger steps,
    // never beyond the bound of a session-meta line.
    char buffer[64 * 1024];
    std::size_t step = 4096;
    for (;;) {
        ssize_t n = ::read(file.get(), buffer, step);
        step = sizeof buffer;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return util::command_error_naming(std::error_code(errno, std::generic_category()), path);
        if (n == 0) break;
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        std::size_t end = chunk.find('\n');
        line.append(chunk.substr(0, end));
        // One byte of slack for the "\r" of a CRLF line ending.
        if (line.size() > max_session_meta_bytes + 1) return session_meta_too_long();
        if (end != std::string_view::npos) break;
    }
    if (line.empty() && info.st_size == 0) return std::optional<std::string>();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > max_session_meta_bytes) return session_meta_too_long();
    if (!util::is_valid_utf8(line)) {
        return base::tool_failure("stream did not contain valid UTF-8");
    }
    return std::optional<std::string>(std::move(line));
}

base::Result<nlohmann::json> parse_session_meta(std::string_view line) {
    if (util::json_nests_too_deeply(line)) {
        return base::tool_failure("Malformed session metadata: nested more than " +
                                  std::to_string(util::max_json_nesting) + " levels deep");
    }
    try {
        return nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception& error) {
        return base::tool_failure(std::string("Malformed session metadata: ") + error.what());
    }
}

std::optional<std::string> session_meta_provider(const nlohmann::json& meta) {
    auto look = [](const nlohmann::json& object) -> std::optional<std::string> {
        for (const char* key : provider_keys) {
            auto found = object.find(key);
            if (found != object.end() && found->is_string() &&
                !util::is_blank(found->get_ref<const std::string&>())) {
                return found->get<std::string>();
            }
        }
        return std::nullopt;
    };
    if (!meta.is_object()) return std::nullopt;
    if (auto provider = look(meta)) return provider;
    auto payload = meta.find("payload");
    if (payload != meta.end() && payload->is_object()) return look(*payload);
    return std::nullopt;
}

bool retarget_session_meta(nlohmann::json& meta, const std::string& target) {
    const std::optional<std::string> provider = session_meta_provider(meta);
    if (provider && *provider == target) return false;
    bool replaced = meta.is_object() && replace_provider_keys(meta, target);
    if (meta.is_object()) {
        auto payload = meta.find("payload");
        if (payload != meta.end() && payload->is_object())
            replaced = replace_provider_keys(*payload, target) || replaced;
    }
    return replaced;
}

std::optional<std::string> rollout_file_provider(const fs::path& path) {
    auto line = read_first_rollout_line(path);
    if (!line || !line->has_value()) return std::nullopt;
    auto meta = parse_session_meta(**line);
    if (!meta) return std::nullopt;
    return session_meta_provider(*meta);
}

std::string rollout_relative_path(const fs::path& codex_home, const fs::path& path) {
    const std::string home = codex_home.string();
    const std::string full = path.string();
    if (full.size() > home.size() && full.compare(0, home.size(), home) == 0) {
        std::size_t start = home.size();
        if (home.back() != '/') {
            if (full[start] != '/') return full;
            ++start;
        }
        return full.substr(start);
    }
    return full;
}

std::string flattened_rollout_name(std::string_view relative_path) {
    std::string name(relative_path);
    for (char& c : name) {
        if (c == '/' || c == '\\') c = '_';
    }
    const std::size_t start = name.find_first_not_of('_');
    return start == std::string::npos ? std::string() : name.substr(start);
}

base::Result<RolloutSyncResult> sync_rollout_providers(const fs::path& codex_home, const std::string& target,
                                                       bool dry_run, const StageHook& hook,
                                                       const SessionFileFilter& may_change) {
    base::Result<RolloutSyncResult> result =
        rewrite_rollout_providers(codex_home, target, dry_run, hook, may_change);
    if (result && result->stopped_at_link)
        return base::tool_failure(links_refused_text(*result->stopped_at_link));
    return result;
}

std::string links_refused_text(const fs::path& link) {
    return "Links are not allowed in managed history paths: " + link.string();
}

base::Status refuse_links_below(const fs::path& codex_home, const fs::path& relative) {
    fs::path step = codex_home;
    for (const fs::path& part : relative) {
        step /= part;
        if (is_link(step)) return base::tool_failure(links_refused_text(step));
    }
    return {};
}

base::Result<RolloutSyncResult> rewrite_rollout_providers(const fs::path& codex_home,
                                                          const std::string& target, bool dry_run,
                                                          const StageHook& hook,
                                                          const SessionFileFilter& may_change,
                                                          ThreadHistoryIndex* index) {
    std::optional<ThreadHistoryIndex> own_index;
    if (dry_run)
        index = nullptr;
    else if (index == nullptr)
        index = &own_index.emplace(codex_home);
    // Read beside the listing and the checks below, not by the first file to shift while the
    // others wait on it.
    std::jthread loading([index] {
        if (index) index->load();
    });
    RolloutListing listing = list_rollout_files(codex_home);
    RolloutSyncResult result;
    result.session_files = listing.sessions.size();
    result.archived_session_files = listing.archived_sessions.size();
    result.unchecked = std::move(listing.unchecked);
    result.unchecked_folders = std::move(listing.unchecked_folders);
    std::vector<fs::path> files = std::move(listing.sessions);
    files.insert(files.end(), listing.archived_sessions.begin(), listing.archived_sessions.end());
    // Every path is checked before the first file is rewritten, so a refused path leaves all
    // files as they were. What is no regular file (a FIFO, a device) is never opened for reading
    // nor replaced: it is named and left as it is.
    std::vector<RewriteStep> steps(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        const fs::path& path = files[i];
        if (has_parent_component(path)) return base::tool_failure("Parent traversal is forbidden");
        // A link is never followed: what it leads to may be a hung mount.
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) continue;
        if (S_ISLNK(info.st_mode)) {
            result.stopped_at_link = path;
            result.skipped_files = 1;
            result.skipped.push_back({util::shown_path(path), RolloutSkipReason::link});
            result.left_files = std::move(files);
            return result;
        }
        if (!S_ISREG(info.st_mode)) steps[i].outcome = RewriteOutcome::not_regular;
    }

    std::mutex lock;  // guards the hook's calls and the first failure
    std::optional<std::pair<std::size_t, base::CommandError>> failure;
    std::atomic<bool> stop{false};
    const StageHook locked_hook = [&](std::string_view stage) {
        if (!hook) return;
        std::lock_guard guard(lock);
        hook(stage);
    };
    for_each_file_index(files.size(), [&](std::size_t i) {
        if (stop || steps[i].outcome == RewriteOutcome::not_regular) return;
        for (int attempt = 0; attempt < rewrite_attempts; ++attempt) {
            auto done = rewrite_once(files[i], target, dry_run, index, locked_hook, may_change);
            if (!done) {
                std::lock_guard guard(lock);
                if (!failure || i < failure->first) failure.emplace(i, std::move(done).error());
                stop = true;
                return;
            }
            steps[i] = std::move(done).value();
            if (steps[i].outcome != RewriteOutcome::changed_meanwhile) break;
        }
    });
    // The shifts still queued go in before the run reports: a failure leaves them to the next start.
    if (index) {
        if (auto finished = index->finish(locked_hook); !finished && !failure) return finished.error();
    }
    if (failure) return std::move(failure->second);

    for (std::size_t i = 0; i < steps.size(); ++i) {
        const RewriteStep& step = steps[i];
        if (step.outcome == RewriteOutcome::not_regular) {
            ++result.skipped_files;
            struct stat info {};
            const mode_t mode = ::lstat(files[i].c_str(), &info) == 0 ? info.st_mode : S_IFIFO;
            result.not_regular_files.push_back(util::not_regular_file_error(files[i], mode).message);
            result.skipped.push_back({util::shown_path(files[i]), RolloutSkipReason::not_regular});
            result.left_files.push_back(files[i]);
            continue;
        }
        // A file Codex never stopped writing is left alone, like a locked one.
        if (step.outcome == RewriteOutcome::skipped || step.outcome == RewriteOutcome::changed_meanwhile) {
            ++result.skipped_files;
            const RolloutSkipReason reason = step.outcome == RewriteOutcome::changed_meanwhile
                                                 ? RolloutSkipReason::kept_changing
                                                 : step.skip_reason;
            result.skipped.push_back({util::shown_path(files[i]), reason});
            result.left_files.push_back(files[i]);
            continue;
        }
        if (step.outcome == RewriteOutcome::rewritten) {
            ++result.rewritten_files;
            if (step.encrypted_reasoning) ++result.rewritten_with_encrypted_reasoning;
        }
        if (step.provider) {
            bool seen = false;
            for (const auto& name : result.rollout_providers) seen = seen || name == *step.provider;
            if (!seen) result.rollout_providers.push_back(*step.provider);
        }
    }
    return result;
}

const char* rollout_skip_reason_name(RolloutSkipReason reason) {
    switch (reason) {
        case RolloutSkipReason::in_use:
            return "inUse";
        case RolloutSkipReason::kept_changing:
            return "keptChanging";
        case RolloutSkipReason::unreadable:
            return "unreadable";
        case RolloutSkipReason::malformed_metadata:
            return "malformedMetadata";
        case RolloutSkipReason::not_regular:
            return "notRegular";
        case RolloutSkipReason::link:
            return "link";
        case RolloutSkipReason::not_backed_up:
            return "notBackedUp";
    }
    return "unreadable";
}

bool read_through_first_line(int fd, std::string& out, std::size_t size) {
    const std::size_t bound = std::min(size, max_session_meta_bytes + 2);
    std::size_t step = 4096;
    while (out.size() < bound) {
        const std::size_t from = out.size();
        if (!read_exact_at(fd, out, from, std::min(step, bound - from))) return false;
        if (out.size() == from || out.find('\n', from) != std::string::npos) break;
        step *= 4;
    }
    return true;
}

std::string rewritten_rollout_rest(std::string_view rest) {
    std::string out;
    append_remaining_lines(out, rest);
    return out;
}

}  // namespace varnel::codex_sync
