#pragma once

// The folders of the Codex home a restore writes in, each opened once from the home without
// following a link at any step (platform/folder_beneath.hpp): a day folder the user moved away
// with a link left in its place is named and its files left out, never written through nor waited
// on.

#include <filesystem>
#include <map>
#include <string>

#include "base/errors.hpp"
#include "platform/folder_beneath.hpp"
#include "util/file_open.hpp"

namespace varnel::codex_sync {

// "{link} is a link: not followed, the session files it leads to are left as they are", shown as
// "~/...": the words the walk of the session folders uses for one.
std::string link_not_followed(const std::filesystem::path& link);

class HomeFolders {
public:
    // The Codex home itself is taken as it is named, a link included.
    static base::Result<HomeFolders> open(const std::filesystem::path& codex_home);

    // The folder holding `relative` (a path below the home), opened once; with `create`, made where
    // missing. Its `error` tells why not: ELOOP (`link` named), ENOENT, ENOTDIR, ...
    const platform::FolderBeneath& holding(const std::filesystem::path& relative, bool create = false);

    // The warning that names the link `folder` met (link_not_followed).
    std::string link_on_the_way(const platform::FolderBeneath& folder) const;

    const std::filesystem::path& home() const { return home_; }

private:
    HomeFolders(std::filesystem::path home, util::OpenFile root);

    std::filesystem::path home_;
    util::OpenFile root_;
    std::map<std::filesystem::path, platform::FolderBeneath> folders_;
};

}  // namespace varnel::codex_sync
