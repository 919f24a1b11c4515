/*
 * Writes, reads back and removes the JSON lines that say which index rows a run is about to move.
 * ShiftJournal owns one newly created file and appends the lines shift_record_line() makes; after
 * a run that died, read_shift_records() parses them and returns the shifts not cancelled. Writer
 * and parser must agree on the field names and on the order of values within a row.
 */
#include "codex_sync/thread_index_journal.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "codex_sync/file_checks.hpp"
#include "util/file_io.hpp"
#include "util/json_record.hpp"
#include "util/time.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

namespace {

// A run's journal: one line per conversation. An older version wrote one record per conversation
// (any other name in the folder), which is still read.
constexpr std::string_view journal_extension = ".jsonl";

// The writer puts a row down as a bare array such as ["c", "", 500], so the fields listed here
// must stay in the order column, row, before.
base::Result<ShiftRecord::Row> read_row(const util::JsonNode& node) {
    util::RecordReader r(node, "ThreadIndexShiftRow", {{"column"}, {"row"}, {"before"}},
                         util::ArrayForm::accepted);
    ShiftRecord::Row row;
    r.required("column", row.column);
    r.required("row", row.row);
    r.required("before", row.before);
    if (!r.ok()) return r.error();
    return row;
}

base::Result<ShiftRecord> parse_record(std::string_view text) {
    auto document = util::parse_json_document(text);
    if (!document) return document.error();
    util::RecordReader r(document->root(), "ThreadIndexShift",
                         {{"threadId"},
                          {"file"},
                          {"oldEnd"},
                          {"newEnd"},
                          {"rows"},
                          {"offsetSum"},
                          {"shiftedOffsets"},
                          {"cancelled"}});
    ShiftRecord record;
    std::string file;
    r.required("threadId", record.change.thread_id);
    r.required("file", file);
    r.required("oldEnd", record.change.old_end);
    r.required("newEnd", record.change.new_end);
    r.optional_list("rows", record.rows, read_row);
    std::optional<std::int64_t> sum;
    std::optional<std::int64_t> shifted;
    r.optional("offsetSum", sum);
    r.optional("shiftedOffsets", shifted);
    r.optional("cancelled", record.cancelled);
    if (!r.ok()) return r.error();
    // Set only when both numbers are there, because recovery chooses by this field: with a sum it
    // compares totals, without one it goes by the rows.
    if (sum && shifted) record.sum = OffsetSum{*sum, *shifted};
    record.change.file = file;
    return record;
}

}  // namespace

// Recovery goes through every entry of this folder and removes those it is done with, so nothing
// else may be kept here.
fs::path shift_journals_folder(const fs::path& codex_home) {
    return codex_home / "tmp/thread-index-shifts";
}

// The closing line break marks the line as whole. dump() escapes line breaks inside strings, so a
// record never spans two lines.
std::string shift_record_line(const ShiftRecord& record) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["threadId"] = record.change.thread_id;
    value["file"] = record.change.file.string();
    value["oldEnd"] = record.change.old_end;
    value["newEnd"] = record.change.new_end;
    // A cancellation is applied by its threadId alone, so it carries no rows; the parser still
    // requires the file and both ends.
    if (record.cancelled) {
        value["cancelled"] = true;
    } else {
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        for (const ShiftRecord::Row& row : record.rows) rows.push_back({row.column, row.row, row.before});
        value["rows"] = std::move(rows);
    }
    return value.dump() + "\n";
}

base::Result<std::vector<ShiftRecord>> read_shift_records(const fs::path& path) {
    auto text = util::read_file(path);
    if (!text) return text.error();
    std::vector<ShiftRecord> records;
    if (path.extension() != journal_extension) {
        auto record = parse_record(*text);
        if (!record) return record.error();
        records.push_back(std::move(*record));
        return records;
    }
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos) break;
        auto record = parse_record(rest.substr(0, end));
        // Stepped over before the record is judged, so that both continues below go on to the next
        // line.
        rest.remove_prefix(end + 1);
        if (!record) continue;
        if (record->cancelled) {
            // Order matters: lines for A, B, a cancellation of A, then A again leave B and the
            // second A.
            std::erase_if(records, [&](const ShiftRecord& r) {
                return r.change.thread_id == record->change.thread_id;
            });
            continue;
        }
        records.push_back(std::move(*record));
    }
    return records;
}

base::Result<std::unique_ptr<ShiftJournal>> ShiftJournal::create(const fs::path& codex_home) {
    const fs::path folder = shift_journals_folder(codex_home);
    if (auto made = util::create_private_dir(folder); !made) return made.error();
    const std::string stem =
        "shifts-" + std::to_string(::getpid()) + "-" + std::to_string(util::unix_millis(util::utc_now()));
    // If shifts-42-1000.jsonl is taken, shifts-42-1000-2.jsonl is tried next, up to 100 names.
    // create_new keeps a run from writing into a journal that already exists.
    for (int n = 1;; ++n) {
        const fs::path path =
            folder / (stem + (n == 1 ? "" : "-" + std::to_string(n)) + std::string(journal_extension));
        auto opened = util::open_regular_file(path, util::FileOpening::create_new, 0600);
        if (opened) return std::unique_ptr<ShiftJournal>(new ShiftJournal(path, std::move(opened).value()));
        // Another name helps only when this one is taken; with nothing at the path, the open
        // failed for another reason and is answered at once.
        if (n == 100 || !has_metadata(path)) return opened.error();
    }
}

ShiftJournal::ShiftJournal(fs::path path, util::OpenFile fd) : path_(std::move(path)), fd_(std::move(fd)) {}

// write() may take only part: of 200 bytes it may accept 120, and the loop sends the other 80.
// Callers must not append at the same time, or such parts could mix. A result of 0 sets no errno,
// hence EIO.
base::Status ShiftJournal::append(std::string_view line) {
    while (!line.empty()) {
        const ssize_t n = ::write(fd_.get(), line.data(), line.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::error_code error(n < 0 ? errno : EIO, std::generic_category());
            return util::command_error_naming(error, path_);
        }
        line.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// A failure can be ignored: a journal left behind is read at the next start, where rows already
// moved no longer hold their recorded offset and stay as they are.
void ShiftJournal::remove() {
    std::error_code ignored;
    fs::remove(path_, ignored);
}

}  // namespace varnel::codex_sync
