#pragma once

// CC Switch's database row by row: the record of rows an operation changed, and the put-back of
// recorded rows inside the live database, through SQLite, in one transaction, only where they are
// still as the recorded operation left them. Rows are told apart by their key (CC Switch's own where
// its tables have one), so a row CC Switch added or changed since is seen as such and stays.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"

namespace varnel::purify {

struct WriteAhead;  // write_ahead.hpp

// The rows of one table that share a key, as they were (`before`) and as the operation left them
// (`after`): each a digest of those rows, none when there was no such row.
struct RowChange {
    std::string table;
    nlohmann::json key;  // column name -> value
    std::optional<std::string> before;
    std::optional<std::string> after;
};

nlohmann::json write_row_changes(const std::vector<RowChange>& changes);
base::Result<std::vector<RowChange>> read_row_changes(const nlohmann::json& value);

// Whether the table is one a clean-up of CC Switch writes; its undo writes no other.
bool is_cc_switch_cleaned_table(const std::string& table);

// A backup's copy of the database staged beside the copy, inside the backup's own folder, for the
// time of one comparison or put-back, so that SQLite settles it there and never writes into the
// backup's copy; gone when this is. A kill leaves it nowhere near the live database.
class StagedCopy {
public:
    static base::Result<StagedCopy> stage(const std::filesystem::path& copy);
    StagedCopy(StagedCopy&& other) noexcept;
    StagedCopy& operator=(StagedCopy&&) = delete;
    ~StagedCopy();
    const std::filesystem::path& path() const { return path_; }

private:
    explicit StagedCopy(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// A kill leaves that copy inside its backup, and earlier versions staged it beside CC Switch's live
// database: a copy of a database that holds API keys. Removes both at start (regular files of that
// name, and what SQLite left beside them), and a super-journal a kill left beside the live database
// that lists that copy's journal.
void remove_copy_left_beside_cc_switch_database();

// What a put-back into the live database did: the changes it put back, what its own statements
// changed (the record of its own undo), and each part it left out, said to the user. `refused`:
// nothing of the database was touched (SQLite cannot read it, or it lacks what the rows need).
struct DatabasePutBack {
    bool refused = false;
    std::size_t written = 0;
    std::vector<RowChange> record;
    std::vector<std::string> warnings;
    // The removed providers that did not come back: no pointer to one is put back anywhere.
    std::set<std::string> providers_left_out;
    // The copy's Claude Desktop providers by id, each with its name, for the words of a warning.
    std::map<std::string, std::string> provider_names;
};

// The rows a clean-up removes (Claude Desktop's providers, their endpoints and health, the gateway
// token and the current pointer) that the staged copy has and the live database lacks: what a
// backup without a record can still put back soundly. A live database SQLite cannot read as CC
// Switch's is refused as put_back_cc_switch_rows refuses it.
base::Result<DatabasePutBack> removed_cc_switch_rows(const std::filesystem::path& staged,
                                                     const std::filesystem::path& live,
                                                     std::vector<RowChange>& changes);

// In one transaction of the live database that waits a while for CC Switch's own writes to end:
// each provider comes back with its rows and the pointer to it, or none of them (a savepoint per
// provider); every other change alone. A change is put back only where the live rows are still as
// `after` says and the copy's as `before` says. Refused whole, with nothing changed, when SQLite
// cannot read the live file or it lacks a table or column the changes need. What its statements
// changed is told to `ahead` before the transaction commits.
base::Result<DatabasePutBack> put_back_cc_switch_rows(const std::filesystem::path& staged,
                                                      const std::filesystem::path& live,
                                                      const std::vector<RowChange>& changes,
                                                      const WriteAhead& ahead);

}  // namespace varnel::purify
