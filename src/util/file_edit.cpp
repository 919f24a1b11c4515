#include "util/file_edit.hpp"

#include <sys/stat.h>
#include <cerrno>
#include <system_error>
#include <utility>

#include "util/atomic_write.hpp"
#include "util/file_io.hpp"

namespace varnel::util {
namespace {

// Who the file at a path is, links followed as the reader follows them. Two looks that give the
// same identity saw the same file, unwritten in between (a rename gives another inode, a write in
// place other times).
struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    struct timespec changed {};

    bool operator==(const FileIdentity& other) const {
        if (exists != other.exists) return false;
        if (!exists) return true;
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

base::Result<FileIdentity> identity_of(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return FileIdentity{};
        return command_error_naming(std::error_code(errno, std::generic_category()), path);
    }
    return FileIdentity{true, status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

// The file as one round finds it. The identity is taken before the bytes: a write between the two
// makes them disagree, which the last look then finds.
struct ReadState {
    FileIdentity identity;
    std::optional<std::string> text;
};

base::Result<ReadState> read_state(const std::filesystem::path& path) {
    base::Result<FileIdentity> identity = identity_of(path);
    if (!identity) return identity.error();
    base::Result<std::optional<std::string>> text = read_optional_client_file(path);
    if (!text) return text.error();
    return ReadState{*identity, std::move(text).value()};
}

// Whether the file a swap took out of the target's place is the one `read` found: the same inode
// (its times changed with the swap) with the same bytes.
base::Result<bool> is_what_was_read(const std::filesystem::path& replaced, const ReadState& read) {
    base::Result<FileIdentity> identity = identity_of(replaced);
    if (!identity) return identity.error();
    if (!identity->exists || !read.identity.exists || identity->device != read.identity.device ||
        identity->inode != read.identity.inode)
        return false;
    base::Result<std::optional<std::string>> text = read_optional_client_file(replaced);
    if (!text) return text.error();
    return *text == read.text;
}

// Whether the file is still what `read` found.
base::Result<bool> is_still(const std::filesystem::path& path, const ReadState& read) {
    base::Result<FileIdentity> identity = identity_of(path);
    if (!identity) return identity.error();
    if (!(*identity == read.identity)) return false;
    base::Result<std::optional<std::string>> text = read_optional_client_file(path);
    if (!text) return text.error();
    return *text == read.text;
}

enum class RoundEnd { written, unchanged, changed };

base::Result<RoundEnd> edit_round(const std::filesystem::path& path, const GuardedEdit& edit,
                                  EditResult& result) {
    base::Result<ReadState> read = read_state(path);
    if (!read) return read.error();
    result.before = read->text;
    result.after.reset();
    base::Result<std::optional<std::string>> edited = edit.edit(read->text);
    if (!edited) return edited.error();
    if (!edited->has_value() || *edited == read->text) return RoundEnd::unchanged;
    const std::string& after = **edited;
    if (edit.ahead) {
        if (base::Status told = edit.ahead(read->text, after); !told) return told.error();
    }
    bool changed = false;
    const BeforeReplace last_look = [&]() -> base::Status {
        if (edit.temporary_written) {
            if (base::Status going_on = edit.temporary_written(); !going_on) return going_on;
        }
        base::Result<bool> still = is_still(path, *read);
        if (!still) return still.error();
        if (*still) return {};
        changed = true;
        return base::tool_failure(kept_changing_message(path));
    };
    // What the last look cannot see, a rename landing after it, the swap finds: theirs goes back.
    const ReplacedCheck replaced = [&](const std::filesystem::path& taken_out) {
        return is_what_was_read(taken_out, *read);
    };
    bool took_back = false;
    const base::Status written =
        atomic_write_checked(path, after, edit.mode, edit.new_file_mode, last_look, replaced, took_back);
    if (changed || took_back) {
        if (edit.not_made) {
            if (base::Status told = edit.not_made(); !told) return told.error();
        }
        return RoundEnd::changed;
    }
    if (!written) return written.error();
    result.after = std::move(edited).value();
    return RoundEnd::written;
}

}  // namespace

base::Result<EditResult> edit_client_file(const std::filesystem::path& path, const GuardedEdit& edit) {
    EditResult result;
    const int rounds = edit.rounds > 0 ? edit.rounds : 1;
    while (result.rounds < rounds) {
        ++result.rounds;
        base::Result<RoundEnd> end = edit_round(path, edit, result);
        if (!end) return end.error();
        switch (*end) {
            case RoundEnd::written:
                result.outcome = EditOutcome::written;
                return result;
            case RoundEnd::unchanged:
                result.outcome = EditOutcome::unchanged;
                return result;
            case RoundEnd::changed:
                break;
        }
    }
    result.outcome = EditOutcome::kept_changing;
    result.after.reset();
    return result;
}

FileEdit whole_text(std::string text) {
    return [text = std::move(text)](
               const std::optional<std::string>&) -> base::Result<std::optional<std::string>> {
        return std::optional<std::string>(text);
    };
}

std::string kept_changing_message(const std::filesystem::path& path) {
    return "未写入 " + shown_path(path) + "：每次即将写入时它都又被其他程序改动，已保持现状。";
}

}  // namespace varnel::util
