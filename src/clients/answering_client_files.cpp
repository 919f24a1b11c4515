#include "clients/answering_client_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "clients/client_table.hpp"
#include "platform/answering_file_system.hpp"
#include "util/file_io.hpp"

namespace varnel::clients {

namespace fs = std::filesystem;

namespace {

// Where a look that may never end has got to: the place it looks at now.
class LookProgress {
public:
    void at(const fs::path& place) {
        std::lock_guard guard(lock_);
        place_ = place;
    }
    fs::path place() {
        std::lock_guard guard(lock_);
        return place_;
    }

private:
    std::mutex lock_;
    fs::path place_;
};

void add_once(std::vector<fs::path>& places, const fs::path& place) {
    if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(place);
}

std::vector<fs::path> folders_then_files(const std::vector<fs::path>& files) {
    std::vector<fs::path> places;
    for (const fs::path& file : files) add_once(places, file.parent_path());
    for (const fs::path& file : files) add_once(places, file);
    return places;
}

// A stat of each place in turn, a link followed (reads and writes follow one); a missing place
// answers. Run on a worker that may be left behind.
void look_at(const std::vector<fs::path>& places, LookProgress& progress) {
    for (const fs::path& place : places) {
        progress.at(place);
        struct stat info {};
        (void)::stat(place.c_str(), &info);
    }
}

// The place a look was at when `deadline` came; none when it ended.
std::optional<fs::path> silent_place(platform::WorkOnTheSide<bool>& look, LookProgress& progress,
                                     std::chrono::steady_clock::time_point deadline) {
    if (look.take_by(deadline)) return std::nullopt;
    return progress.place();
}

}  // namespace

std::string not_answering_text(const fs::path& place) {
    return util::shown_path(place) + " does not answer (its file system is not responding)";
}

std::optional<fs::path> first_file_not_answering(const std::vector<fs::path>& files) {
    const std::vector<fs::path> silent = platform::places_not_answering(folders_then_files(files));
    if (silent.empty()) return std::nullopt;
    return silent.front();
}

std::vector<UnansweringClient> clients_not_answering(const std::vector<std::string>& client_ids) {
    struct ClientLook {
        std::string client_id;
        std::shared_ptr<LookProgress> progress;
        std::unique_ptr<platform::WorkOnTheSide<bool>> look;
    };
    // One look per client, all side by side: the whole wait is one bound.
    std::vector<ClientLook> looks;
    for (const std::string& id : client_ids) {
        const ClientRow* row = find_client_row(id);
        if (row == nullptr || row->configurator == nullptr) continue;
        if (std::any_of(looks.begin(), looks.end(),
                        [&](const ClientLook& seen) { return seen.client_id == id; }))
            continue;
        const std::vector<fs::path> folders = row->folders ? row->folders() : std::vector<fs::path>{};
        auto progress = std::make_shared<LookProgress>();
        progress->at(folders.empty() ? fs::path(id) : folders.front());
        auto look = std::make_unique<platform::WorkOnTheSide<bool>>([row, folders, progress] {
            look_at(folders, *progress);
            // Listing the files may look into the folders again (which of them there are).
            if (!folders.empty()) progress->at(folders.front());
            look_at(folders_then_files(row->configurator().target_files()), *progress);
            return true;
        });
        looks.push_back({id, std::move(progress), std::move(look)});
    }
    const auto deadline = std::chrono::steady_clock::now() + platform::file_system_answer_bound;
    std::vector<UnansweringClient> silent;
    for (ClientLook& client : looks) {
        if (std::optional<fs::path> place = silent_place(*client.look, *client.progress, deadline))
            silent.push_back({client.client_id, *place});
    }
    return silent;
}

base::Status refuse_unanswering_place(const std::optional<fs::path>& place) {
    if (!place) return {};
    return base::tool_failure(
        util::shown_path(*place) +
        " does not answer (its file system is not responding): nothing was read or changed. "
        "Try again once it answers.");
}

base::Status refuse_unanswering_clients(const std::vector<std::string>& client_ids) {
    const std::vector<UnansweringClient> silent = clients_not_answering(client_ids);
    if (silent.empty()) return {};
    return refuse_unanswering_place(silent.front().place);
}

}  // namespace varnel::clients
