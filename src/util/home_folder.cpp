#include "util/home_folder.hpp"

#include <cstdlib>

#include "util/text.hpp"

namespace varnel::util {

std::optional<std::string> shown_home_folder() {
    const char* home_variable = std::getenv("HOME");
    std::string home = home_variable == nullptr ? "" : utf8_lossy(home_variable);
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (home.size() < 2 || home.front() != '/') return std::nullopt;
    return home;
}

}  // namespace varnel::util
