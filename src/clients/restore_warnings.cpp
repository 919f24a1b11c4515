/*
 * Builds the Chinese sentences for files a restore left alone: each function joins "未恢复", the
 * file's shown path and one fixed reason, so callers choose the function by why the file was
 * skipped.
 */
#include "clients/restore_warnings.hpp"

#include "util/file_io.hpp"

namespace varnel::clients {

std::string left_out_changed_since(const std::filesystem::path& file) {
    return "未恢复 " + util::shown_path(file) + "：备份之后它又在需要撤销的位置被改动，已保持现状。";
}

std::string left_out_unreadable(const std::filesystem::path& file) {
    return "未恢复 " + util::shown_path(file) + "：备份之后它又被改动，且已无法读取，已保持现状。";
}

std::string left_out_not_line_by_line(const std::filesystem::path& file) {
    return "未恢复 " + util::shown_path(file) +
           "：备份之后它又被改动，要撤销的改动无法只写入相关的行，已保持现状。";
}

std::string left_out_deleted(const std::filesystem::path& file) {
    return "未恢复 " + util::shown_path(file) + "：备份之后它已被删除，未重新创建。";
}

}  // namespace varnel::clients
