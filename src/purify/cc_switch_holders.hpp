#pragma once

// Whether a program holds CC Switch's database open: a purify or its undo that changed the file
// under it would be lost to what that program writes next.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_holders.hpp"

namespace varnel::purify {

// The first process that holds CC Switch's database, its journal, -wal or -shm open, if any.
std::optional<platform::FileHolder> cc_switch_database_holder(
    const std::filesystem::path& proc_root = "/proc");

// Whether a process of this command name is CC Switch.
bool is_cc_switch_program(std::string_view program);

// "{program}（进程 {pid}）正在使用 {file}": why CC Switch's database was left alone.
std::string cc_switch_database_held(const platform::FileHolder& holder);

// The purify's warning when it leaves the database alone for that reason, which asks to quit CC
// Switch when CC Switch holds it and to close that program otherwise.
std::string cc_switch_database_held_warning(const platform::FileHolder& holder);

// A restore of a purify backup refused whole for that reason: no file of it is written. Asks as the
// warning does.
std::string cc_switch_database_held_restore_refusal(const platform::FileHolder& holder);

// At the start, for a killed undo whose change to the database waits for that reason while the
// other files get theirs. Asks as the warning does.
std::string cc_switch_database_held_undo_waits(const platform::FileHolder& holder);

}  // namespace varnel::purify
