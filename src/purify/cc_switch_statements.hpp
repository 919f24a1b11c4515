#pragma once

// The clean-up's statements on CC Switch's database, with the record of what they changed.

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "purify/cc_switch_rows.hpp"
#include "purify/write_ahead.hpp"

namespace varnel::purify {

// What the clean-up did in the database, in its own transaction.
struct DatabaseCleanUp {
    std::vector<std::string> removed_names;
    bool every_provider = false;
    int deleted = 0;
    bool pointer_cleared = false;
    // What its own statements changed: the rows at each key they touched, read by key inside the
    // transaction before and after each delete.
    std::vector<RowChange> record;
};

// The selected Claude Desktop providers with their own endpoint and health rows, and the current
// pointer when it names one of them; when no Claude Desktop provider would remain, every one of
// them and the gateway token they shared. One transaction that waits a while on CC Switch's own
// writes: all of it or, on any failure, none of it. A database that lacks the providers' columns
// the rows are told by is refused, naming what it lacks.
base::Result<DatabaseCleanUp> clean_cc_switch_database(const std::filesystem::path& path,
                                                       const std::set<std::string>& ids,
                                                       const WriteAhead& ahead = {});

}  // namespace varnel::purify
