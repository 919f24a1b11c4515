#include "purify/cc_switch_holders.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

#include "purify/cc_switch_names.hpp"
#include "purify/findings.hpp"
#include "util/database.hpp"
#include "util/file_io.hpp"
#include "util/text.hpp"

namespace varnel::purify {

namespace fs = std::filesystem;

std::optional<platform::FileHolder> cc_switch_database_holder(const fs::path& proc_root) {
    const std::optional<fs::path> folder = cc_switch_dir();
    if (!folder) return std::nullopt;
    const fs::path database = *folder / std::string(cc_switch::database_file);
    platform::WatchedFiles watched;
    watched.files.push_back(database);
    for (std::string_view ending : util::database_sidecar_endings)
        watched.files.push_back(fs::path(database.native() + std::string(ending)));
    std::vector<platform::FileHolder> holders = platform::find_file_holders(watched, proc_root);
    if (holders.empty()) return std::nullopt;
    return std::move(holders.front());
}

bool is_cc_switch_program(std::string_view program) {
    const std::string name = util::ascii_lower(program);
    return std::find(std::begin(cc_switch::program_names), std::end(cc_switch::program_names), name) !=
           std::end(cc_switch::program_names);
}

std::string cc_switch_database_held(const platform::FileHolder& holder) {
    return holder.program + "（进程 " + std::to_string(holder.pid) + "）正在使用 " +
           util::shown_path(holder.file);
}

std::string cc_switch_database_held_warning(const platform::FileHolder& holder) {
    if (is_cc_switch_program(holder.program))
        return cc_switch_database_held(holder) + "，已跳过 CC Switch 数据库清理。请先退出 CC Switch 再重试。";
    return cc_switch_database_held(holder) + "，已跳过 CC Switch 数据库清理。请先关闭该程序再重试。";
}

std::string cc_switch_database_held_restore_refusal(const platform::FileHolder& holder) {
    if (is_cc_switch_program(holder.program))
        return cc_switch_database_held(holder) + "，未恢复任何文件。请先退出 CC Switch 再重试。";
    return cc_switch_database_held(holder) + "，未恢复任何文件。请先关闭该程序再重试。";
}

std::string cc_switch_database_held_undo_waits(const platform::FileHolder& holder) {
    if (is_cc_switch_program(holder.program))
        return cc_switch_database_held(holder) + "，撤销对它的改动尚未放回。请先退出 CC Switch，再重新撤销。";
    return cc_switch_database_held(holder) + "，撤销对它的改动尚未放回。请先关闭该程序，再重新撤销。";
}

}  // namespace varnel::purify
