#include "platform/reaching_look.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>

namespace varnel::platform {

namespace fs = std::filesystem;

namespace {

// Where the worker's look has got to, read by the caller when the bound comes.
struct LookProgress {
    std::mutex lock;
    std::size_t at = 0;
};

void reach(const fs::path& place) {
    struct statx info {};
    // AT_STATX_FORCE_SYNC: a network or FUSE file system is asked, not its attribute cache.
    (void)::statx(AT_FDCWD, place.c_str(), AT_STATX_FORCE_SYNC, STATX_TYPE | STATX_INO, &info);
}

}  // namespace

std::optional<fs::path> first_place_not_reached(const std::vector<fs::path>& places,
                                                std::chrono::milliseconds bound) {
    if (places.empty()) return std::nullopt;
    auto progress = std::make_shared<LookProgress>();
    WorkOnTheSide<bool> look([places, progress] {
        for (std::size_t i = 0; i < places.size(); ++i) {
            {
                std::lock_guard guard(progress->lock);
                progress->at = i;
            }
            reach(places[i]);
        }
        return true;
    });
    if (look.take_by(std::chrono::steady_clock::now() + bound)) return std::nullopt;
    std::lock_guard guard(progress->lock);
    return places[progress->at];
}

}  // namespace varnel::platform
