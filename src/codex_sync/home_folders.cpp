/*
 * Holds the Codex home open and opens the folders below it from that descriptor, remembering each
 * outcome, failures included, by its relative path.
 */
#include "codex_sync/home_folders.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "util/file_io.hpp"

namespace varnel::codex_sync {

namespace fs = std::filesystem;

HomeFolders::HomeFolders(fs::path home, util::OpenFile root)
    : home_(std::move(home)), root_(std::move(root)) {}

base::Result<HomeFolders> HomeFolders::open(const fs::path& codex_home) {
    // O_PATH gives a handle to start lookups from, not one to read with; O_DIRECTORY makes
    // anything but a folder fail here.
    util::OpenFile root(::open(codex_home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0)
        return util::command_error_naming(std::error_code(errno, std::generic_category()), codex_home);
    return HomeFolders(codex_home, std::move(root));
}

// The returned reference stays valid as more folders are added, because a std::map does not move
// its entries. A later call with `create` may replace a failed entry's content in place, though,
// so an earlier reference then shows the new outcome.
const platform::FolderBeneath& HomeFolders::holding(const fs::path& relative, bool create) {
    const fs::path folder = relative.parent_path();
    auto known = folders_.find(folder);
    // A folder missing at the first question may be made at a later one.
    if (known != folders_.end() && (known->second.folder.get() >= 0 || !create)) return known->second;
    platform::FolderBeneath opened = platform::open_folder_beneath(root_.get(), folder, create);
    if (known != folders_.end()) {
        known->second = std::move(opened);
        return known->second;
    }
    return folders_.emplace(folder, std::move(opened)).first->second;
}

std::string HomeFolders::link_on_the_way(const platform::FolderBeneath& folder) const {
    return link_not_followed(home_ / folder.link);
}

std::string link_not_followed(const fs::path& link) {
    return util::shown_path(link) +
           " is a link: not followed, the session files it leads to are left as they are";
}

}  // namespace varnel::codex_sync
