#pragma once

// CC Switch's database row by row: what differs between a backup's copy and the live database, and
// the put-back of those rows inside the live database, through SQLite, in one transaction, only
// where they are still as the backed-up operation left them. Rows are told apart by their key
// (CC Switch's own where its tables have one), so a row CC Switch added or changed since is seen
// as such and stays.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.hpp"

namespace varnel::purify {

// The tables a clean-up of CC Switch writes; its undo compares and writes no other.
inline constexpr const char* cc_switch_cleaned_tables[] = {"providers", "provider_endpoints",
                                                           "provider_health", "settings"};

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

enum class RowScope {
    // Every row of the cleaned tables.
    every_row,
    // Only rows a clean-up deletes (Claude Desktop's providers, their endpoints and health, the
    // gateway token and the current pointer) that the live database lacks: what a backup that
    // recorded nothing can still put back soundly.
    removed_by_a_clean_up,
};

// A backup's copy of the database placed beside the live one for the time of one comparison or
// put-back, so that SQLite settles it there and never writes into the backup; gone when this is.
class StagedCopy {
public:
    static base::Result<StagedCopy> stage(const std::filesystem::path& copy,
                                          const std::filesystem::path& live);
    StagedCopy(StagedCopy&& other) noexcept;
    StagedCopy& operator=(StagedCopy&&) = delete;
    ~StagedCopy();
    const std::filesystem::path& path() const { return path_; }

private:
    explicit StagedCopy(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// Whether the live database could be read as CC Switch's (SQLite reads it and it has `providers`),
// with what was found or done.
template <typename T>
struct OnCCSwitchDatabase {
    bool readable = true;
    T value{};
};

// The differences between the staged copy and the live database, in the cleaned tables.
base::Result<OnCCSwitchDatabase<std::vector<RowChange>>> compare_cc_switch_rows(
    const std::filesystem::path& staged, const std::filesystem::path& live, RowScope scope);

// In one transaction of the live database that waits for CC Switch's own writes to end: each
// change whose rows are still as `after` says gets the copy's rows of its key back (none when
// `before` is none); any other is left as it is. The number of changes put back.
base::Result<OnCCSwitchDatabase<std::size_t>> put_back_cc_switch_rows(const std::filesystem::path& staged,
                                                                      const std::filesystem::path& live,
                                                                      const std::vector<RowChange>& changes);

}  // namespace varnel::purify
