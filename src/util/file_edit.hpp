#pragma once

// The one way the program writes another program's file (a client's configuration, CC Switch's
// settings, Claude Desktop's library record), whichever operation or way back writes it.
//
// A write is an edit: a function from the file's current text to the text to leave. One round
// reads the file (its identity and its bytes), makes the edit on what it read, tells the record
// ahead, writes the new text to a temporary file beside the target, and right before the rename
// looks at the target again: when its identity (device, inode, size, times) or its bytes are not
// what the edit was made from, another program wrote it meanwhile; the temporary file goes, the
// record is told the write was not made, and the next round reads the file again and makes the
// edit on the new text. After `rounds` such rounds the file is left as it is and the result says
// so (kept_changing): a caller names the file with that reason, never counts it as written.
//
// The new copy is swapped in (atomic_write_checked) and what it replaced is looked at too: a rename
// another program landed after the last look is put back and counts as a change. What this cannot
// close: a program that rewrites the file in place in the microseconds after that check loses that
// write, and one that read the file before the swap and renames its copy after it replaces ours (its
// own race, as between any two writers). Nothing else of the file is lost.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/errors.hpp"
#include "util/atomic_write.hpp"

namespace varnel::util {

// What the edit makes of the text it is given (none: no file there): the whole text to leave, or
// none to leave the file as it is. It may run once per round, each time on a fresh read, so it
// keeps nothing of an earlier round. A failure ends the write with that error, nothing written.
using FileEdit =
    std::function<base::Result<std::optional<std::string>>(const std::optional<std::string>& current)>;

// Told in each round before the temporary file is written: the text the edit was made from and
// the text it leaves. A failure ends the write with that error, nothing written.
using EditAhead =
    std::function<base::Status(const std::optional<std::string>& before, const std::string& after)>;

// Told when the round `ahead` was last told of wrote nothing: the file had changed since it was
// read. What was recorded for that round is no longer so.
using EditNotMade = std::function<base::Status()>;

inline constexpr int default_edit_rounds = 8;

struct GuardedEdit {
    FileEdit edit;
    EditAhead ahead;       // optional
    EditNotMade not_made;  // optional
    // Runs in each round once the temporary file is written, before the last look (a step a test
    // stops at); a failure ends the write, nothing written. Optional.
    BeforeReplace temporary_written;
    // The mode a new file gets; an existing file keeps its own, unless `mode` is given, which the
    // file then ends with whatever it had.
    mode_t new_file_mode = 0600;
    std::optional<mode_t> mode;
    int rounds = default_edit_rounds;
};

enum class EditOutcome {
    written,        // `after` took the file's place; it was made from `before`
    unchanged,      // the edit left the file as `before` holds it: nothing written
    kept_changing,  // another program wrote the file in every round: left as it is
};

struct EditResult {
    EditOutcome outcome = EditOutcome::unchanged;
    std::optional<std::string> before;  // what the last round read (none: no file)
    std::optional<std::string> after;   // what it wrote (written only)
    int rounds = 0;                     // rounds made, the last included
};

// Edits the file at `path` as above. Reads and writes as read_optional_client_file and
// atomic_write do (through links, regular files only, at most 16 MiB); their failures, the edit's
// and the record's end the write with that error, the file as it was.
base::Result<EditResult> edit_client_file(const std::filesystem::path& path, const GuardedEdit& edit);

// The edit that leaves `text` whatever the file holds: a write of a whole file, guarded the same way.
FileEdit whole_text(std::string text);

// The warning a caller names a kept_changing file with, a sentence the page says in its language
// as it says the restore's (restore_warnings.hpp): "未写入 ~/.codex/config.toml：每次即将写入时它都
// 又被其他程序改动，已保持现状。"
std::string kept_changing_message(const std::filesystem::path& path);

}  // namespace varnel::util
