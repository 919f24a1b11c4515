#pragma once

#include <optional>
#include <string>

namespace varnel::util {

// The home folder a path is shown under as "~" ($HOME without trailing slashes); none when $HOME
// is unset or not an absolute path below the root.
std::optional<std::string> shown_home_folder();

}  // namespace varnel::util
