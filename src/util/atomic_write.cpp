#include "util/atomic_write.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "base/place_report.hpp"
#include "util/file_io.hpp"

namespace varnel::util {

namespace {

std::error_code last_error() {
    return std::error_code(errno, std::generic_category());
}

constexpr std::string_view temporary_marker = ".tmp-";
constexpr std::size_t suffix_length = 12;

// ".<name>.tmp-": what every temporary file of the target starts with.
std::string temporary_prefix(const std::filesystem::path& target) {
    return "." + target.filename().string() + std::string(temporary_marker);
}

// A name no one else uses: the target's name with a random suffix, hidden.
std::string temporary_name(const std::filesystem::path& target) {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char digits[] = "0123456789abcdef";
    std::string suffix;
    std::uint64_t bits = generator();
    for (std::size_t i = 0; i < suffix_length; ++i) {
        suffix.push_back(digits[bits & 0xF]);
        bits >>= 4;
    }
    return temporary_prefix(target) + suffix;
}

bool is_hex_suffix(std::string_view text) {
    if (text.size() != suffix_length) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// ".<name>.tmp-<12 hex digits>" for some non-empty name.
bool is_temporary_name(std::string_view name) {
    if (name.size() < 2 + temporary_marker.size() + suffix_length || name.front() != '.') return false;
    const std::string_view head = name.substr(0, name.size() - suffix_length);
    return head.ends_with(temporary_marker) && is_hex_suffix(name.substr(head.size()));
}

bool is_same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the temporary file unless a write holds it. The lock taken here also tells a write that
// opened the file a moment before that it must start again (see open_temporary).
void remove_if_abandoned(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    struct stat opened {};
    struct stat named {};
    // The file may have been renamed over its target since it was opened: then the name is gone
    // or names another file, and nothing is removed.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 &&
        ::lstat(file.c_str(), &named) == 0 && is_same_file(opened, named)) {
        ::unlink(file.c_str());
    }
    ::close(fd);
}

template <typename Matches>
void remove_abandoned_in(const std::filesystem::path& folder, Matches matches) {
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (matches(name)) remove_if_abandoned(entry.path());
    }
}

// A new temporary file for `target`, locked. A clean-up may have removed the name between our
// open and our lock; the file is then no longer the one the name gives, and another is made.
int open_temporary(const std::filesystem::path& folder, const std::filesystem::path& target,
                   std::filesystem::path& temporary, std::error_code& error) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        temporary = folder / temporary_name(target);
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            error = last_error();
            return -1;
        }
        struct stat opened {};
        struct stat named {};
        if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &opened) == 0 &&
            ::lstat(temporary.c_str(), &named) == 0 && is_same_file(opened, named)) {
            return fd;
        }
        ::close(fd);
    }
    error = std::make_error_code(std::errc::file_exists);
    return -1;
}

bool write_all(int fd, std::string_view content) {
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t written = ::write(fd, content.data() + done, content.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

// A folder's entries are durable once the folder itself is flushed. File systems that cannot
// flush a folder say so with EINVAL; that is not a failure of the write.
std::error_code flush_folder(const std::filesystem::path& folder) {
    const base::PlaceStep step("flush", folder);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    std::error_code result;
    if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) result = last_error();
    ::close(fd);
    return result;
}

}  // namespace

base::Result<WriteTarget> resolve_write_target(const std::filesystem::path& path) {
    const base::PlaceStep step("look at", path);
    auto failure = [&](std::error_code error) { return command_error_naming(error, path); };
    WriteTarget target{path, false, false};
    for (int hops = 0;; ++hops) {
        struct stat status {};
        if (::lstat(target.file.c_str(), &status) != 0) {
            if (errno == ENOENT) return target;
            return failure(last_error());
        }
        if (!S_ISLNK(status.st_mode)) {
            target.exists = true;
            return target;
        }
        if (hops == max_link_hops)
            return failure(std::make_error_code(std::errc::too_many_symbolic_link_levels));
        std::error_code error;
        const std::filesystem::path named = std::filesystem::read_symlink(target.file, error);
        if (error) return failure(error);
        // A relative link is read from the folder that holds it, as the system reads it.
        target.file = named.is_absolute() ? named : target.file.parent_path() / named;
        target.through_link = true;
    }
}

bool is_dangling_link(const std::filesystem::path& path) {
    base::Result<WriteTarget> target = resolve_write_target(path);
    return target && target->dangling();
}

std::string dangling_link_message(const std::filesystem::path& link, const std::filesystem::path& missing) {
    return shown_path(link) + " is a link to a missing file: " + shown_path(missing);
}

base::Status check_writable_target(const std::filesystem::path& path) {
    base::Result<bool> regular = has_regular_client_file(path);
    if (!regular) return regular.error();
    return {};
}

namespace {

// The final file of the write, refused when a link names no file or when what is there is no
// regular file: a rename over a FIFO, a device or a socket would replace a node that is not ours.
base::Result<WriteTarget> existing_or_plain_target(const std::filesystem::path& path) {
    base::Result<WriteTarget> target = resolve_write_target(path);
    if (!target) return target;
    if (target->dangling()) return base::tool_failure(dangling_link_message(path, target->file));
    if (target->exists) {
        if (base::Status writable = check_writable_target(path); !writable) return writable.error();
    }
    return target;
}

// What a checked replacement looks at after the swap; none for a plain one.
struct SwapCheck {
    const ReplacedCheck& replaced_check;
    bool& took_back;
};

// Keeps another program's file that a swap took out of its place under a name no clean-up takes,
// and fails naming it: the target was written again before it could go back.
base::Status keep_replaced(const std::filesystem::path& taken_out, const std::filesystem::path& shown) {
    std::filesystem::path kept = taken_out;
    kept += ".replaced";
    if (::rename(taken_out.c_str(), kept.c_str()) != 0) return command_error_naming(last_error(), shown);
    return base::tool_failure(shown_path(shown) +
                              " was written by another program at the moment it was replaced; the version it "
                              "wrote is kept as " +
                              shown_path(kept));
}

// Puts `temporary` in the place of `file`, swapped when `swap` is given (see atomic_write_checked).
// `fd` is the new file, still open. On failure `temporary` names ours or nothing; failures name `shown`.
base::Status put_in_place(const std::filesystem::path& temporary, const std::filesystem::path& file,
                          const std::filesystem::path& shown, int fd, const SwapCheck* swap) {
    auto failure = [&](std::error_code error) { return command_error_naming(error, shown); };
    const auto replaced_meanwhile = [&] {
        return base::tool_failure("replaced by another program while being written: " + shown_path(shown));
    };
    if (swap == nullptr) {
        if (::rename(temporary.c_str(), file.c_str()) != 0) return failure(last_error());
        return {};
    }
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno == ENOENT) {
            // Nothing there to swap with: ours goes in only while that is still so.
            if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE) == 0)
                return {};
            if (errno != EEXIST) return failure(last_error());
            swap->took_back = true;
            return replaced_meanwhile();
        }
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return failure(last_error());
        if (::rename(temporary.c_str(), file.c_str()) != 0) return failure(last_error());
        return {};
    }
    // `temporary` now names the file ours replaced.
    base::Result<bool> expected = swap->replaced_check(temporary);
    if (expected && *expected) {
        ::unlink(temporary.c_str());
        return {};
    }
    struct stat ours {};
    struct stat there {};
    const bool ours_in_place =
        ::fstat(fd, &ours) == 0 && ::lstat(file.c_str(), &there) == 0 && is_same_file(ours, there);
    if (ours_in_place &&
        ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE) == 0) {
        // Theirs is back in place, unless yet another rename landed in the moment before the swap:
        // what came out is then theirs too, and is kept.
        struct stat came_out {};
        if (::lstat(temporary.c_str(), &came_out) == 0 && !is_same_file(ours, came_out))
            return keep_replaced(temporary, shown);
        swap->took_back = true;
        if (!expected) return expected.error();
        return replaced_meanwhile();
    }
    // Replaced yet again meanwhile: the file ours replaced is kept.
    return keep_replaced(temporary, shown);
}

// Replaces `file` (never a link) with what `write_content` writes; failures name `shown`, the
// path the caller gave.
base::Status replace_file(const std::filesystem::path& file, const std::filesystem::path& shown,
                          const WriteContent& write_content, mode_t mode, const BeforeReplace& before_replace,
                          const SwapCheck* swap = nullptr) {
    auto failure = [&](std::error_code error) { return command_error_naming(error, shown); };
    std::filesystem::path folder = file.parent_path();
    if (folder.empty()) folder = ".";

    // The steps say the file; the callers' own work between them (which may wait on other threads)
    // is in none.
    std::optional<base::PlaceStep> step(std::in_place, "write", file);
    // What an earlier write of this file left when its process was killed.
    remove_interrupted_writes_of({file});

    std::filesystem::path temporary;
    std::error_code open_error;
    int fd = open_temporary(folder, file, temporary, open_error);
    step.reset();
    if (fd < 0) return failure(open_error);

    auto fail = [&](std::error_code error) -> base::Status {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        return failure(error);
    };

    // fchmod, not the open mode: the umask must not change the mode the target keeps.
    if (::fchmod(fd, mode) != 0) return fail(last_error());
    if (base::Status written = write_content(fd); !written) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return written;
    }
    step.emplace("write", file);
    if (::fsync(fd) != 0) return fail(last_error());
    step.reset();
    if (before_replace) {
        if (base::Status allowed = before_replace(); !allowed) {
            ::close(fd);
            ::unlink(temporary.c_str());
            return allowed;
        }
    }
    // The lock stays until the rename is done: until then a clean-up must keep the file.
    step.emplace("write", file);
    if (base::Status placed = put_in_place(temporary, file, shown, fd, swap); !placed) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return placed;
    }
    ::close(fd);
    step.reset();

    if (std::error_code error = flush_folder(folder)) return failure(error);
    return {};
}

WriteContent writing(std::string_view content, const std::filesystem::path& shown) {
    return [content, shown](int fd) -> base::Status {
        const base::PlaceStep step("write", shown);
        if (!write_all(fd, content)) return command_error_naming(last_error(), shown);
        return {};
    };
}

// The mode a write leaves: `mode` when given, else the existing file's, else `new_file_mode`.
base::Result<mode_t> final_mode(const WriteTarget& target, const std::filesystem::path& path,
                                std::optional<mode_t> mode, mode_t new_file_mode) {
    if (mode) return *mode;
    struct stat existing {};
    if (::stat(target.file.c_str(), &existing) == 0) return static_cast<mode_t>(existing.st_mode & 07777);
    if (errno != ENOENT) return command_error_naming(last_error(), path);
    return new_file_mode;
}

}  // namespace

base::Status atomic_write(const std::filesystem::path& path, std::string_view content, mode_t new_file_mode,
                          const BeforeReplace& before_replace) {
    base::Result<WriteTarget> target = existing_or_plain_target(path);
    if (!target) return target.error();
    base::Result<mode_t> mode = final_mode(*target, path, std::nullopt, new_file_mode);
    if (!mode) return mode.error();
    return replace_file(target->file, path, writing(content, path), *mode, before_replace);
}

base::Status atomic_write_with_mode(const std::filesystem::path& path, std::string_view content, mode_t mode,
                                    const BeforeReplace& before_replace) {
    base::Result<WriteTarget> target = existing_or_plain_target(path);
    if (!target) return target.error();
    return replace_file(target->file, path, writing(content, path), mode, before_replace);
}

base::Status atomic_write_streamed(const std::filesystem::path& path, const WriteContent& write_content,
                                   std::optional<mode_t> mode) {
    base::Result<WriteTarget> target = existing_or_plain_target(path);
    if (!target) return target.error();
    base::Result<mode_t> chosen = final_mode(*target, path, mode, 0600);
    if (!chosen) return chosen.error();
    return replace_file(target->file, path, write_content, *chosen, {});
}

base::Status atomic_write_checked(const std::filesystem::path& path, std::string_view content,
                                  std::optional<mode_t> mode, mode_t new_file_mode,
                                  const BeforeReplace& before_replace, const ReplacedCheck& replaced_check,
                                  bool& took_back) {
    took_back = false;
    base::Result<WriteTarget> target = existing_or_plain_target(path);
    if (!target) return target.error();
    base::Result<mode_t> chosen = final_mode(*target, path, mode, new_file_mode);
    if (!chosen) return chosen.error();
    const SwapCheck swap{replaced_check, took_back};
    return replace_file(target->file, path, writing(content, path), *chosen, before_replace, &swap);
}

void remove_interrupted_writes(const std::filesystem::path& folder) {
    remove_abandoned_in(folder, is_temporary_name);
}

void remove_interrupted_writes_of(const std::vector<std::filesystem::path>& targets) {
    std::map<std::filesystem::path, std::vector<std::string>> prefixes_by_folder;
    for (const std::filesystem::path& given : targets) {
        // The temporary files of a file written through a link lie beside the file it names.
        base::Result<WriteTarget> resolved = resolve_write_target(given);
        const std::filesystem::path target = resolved ? resolved->file : given;
        std::filesystem::path folder = target.parent_path();
        if (folder.empty()) folder = ".";
        prefixes_by_folder[folder].push_back(temporary_prefix(target));
    }
    for (const auto& entry : prefixes_by_folder) {
        const std::vector<std::string>& prefixes = entry.second;
        remove_abandoned_in(entry.first, [&](std::string_view name) {
            return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& prefix) {
                return name.starts_with(prefix) && is_hex_suffix(name.substr(prefix.size()));
            });
        });
    }
}

base::Status sync_folder(const std::filesystem::path& folder) {
    if (std::error_code error = flush_folder(folder)) return base::command_error_from_io(error);
    return {};
}

}  // namespace varnel::util
