#pragma once

// The journal of the turn index shifts a run owes (tmp/thread-index-shifts/): the rename of a
// session file and the commit of its offsets cannot be one step, so a line saying what each moved
// row holds before the shift is written before the rename, for the next start to finish a shift
// the run died before committing.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.hpp"
#include "codex_sync/first_line_change.hpp"
#include "codex_sync/thread_index_statements.hpp"
#include "util/file_open.hpp"

namespace varnel::codex_sync {

std::filesystem::path shift_journals_folder(const std::filesystem::path& codex_home);

// One conversation's shift as written before its file's rename.
struct ShiftRecord {
    // A row the shift moves and the offset it holds before it.
    struct Row {
        std::string column;  // OffsetColumn::name()
        std::string row;     // the row's key; empty where a conversation has one row
        std::int64_t before = 0;
    };
    FirstLineChange change;
    std::vector<Row> rows;
    // An older version named no rows, only what the conversation's offsets added up to.
    std::optional<OffsetSum> sum;
    // The file was not renamed after all: every earlier line of its conversation is void.
    bool cancelled = false;
};

std::string shift_record_line(const ShiftRecord& record);

// The shifts a journal or an older version's single record still holds, in the order they were
// written, the cancelled ones left out. A line cut short by a kill was being written before its
// file's rename, which then never happened: it is passed over.
base::Result<std::vector<ShiftRecord>> read_shift_records(const std::filesystem::path& path);

// A run's journal, created with its first line. No line is synced to the disk: a killed process
// loses nothing it handed to write(), so each line is there before its file's rename for any next
// start to read. A power cut could lose lines, but as well the session rewrites themselves, renamed
// without a sync like every rewrite of the sync: what survives a power cut is the backup, made
// durable before the first file changes.
class ShiftJournal {
public:
    static base::Result<std::unique_ptr<ShiftJournal>> create(const std::filesystem::path& codex_home);
    base::Status append(std::string_view line);
    void remove();

private:
    ShiftJournal(std::filesystem::path path, util::OpenFile fd);

    std::filesystem::path path_;
    util::OpenFile fd_;
};

}  // namespace varnel::codex_sync
