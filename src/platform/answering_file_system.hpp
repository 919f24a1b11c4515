#pragma once

// Looks at places whose file system may never answer (a FUSE or network mount nobody serves) from a
// worker thread that can be left behind, never from the caller's own: a look that does not answer
// within its bound is taken as "does not answer", and the caller goes on. The worker holds nothing
// the program needs while it waits (no lock, no descriptor of the caller's).

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace varnel::platform {

// How long a look at a file system is waited for before it is taken as not answering.
inline constexpr std::chrono::milliseconds file_system_answer_bound{3000};

// How long a look at places (places_not_answering) waits for the next answer of their file
// systems. Longer than a single look's bound: a slow file system answers each request in turn, and
// a look's own answer may come after two of others', some of which no look sees.
inline constexpr std::chrono::milliseconds place_answer_bound{5000};

// Whether a look at `path` may wait on a file system that does not answer: the path is placed by
// this process's mount table, each folder on the way looked at only where the table shows a disk or
// memory file system, and a link on the way (which the table cannot place) counts as "may".
bool may_wait_on_file_system(const std::filesystem::path& path);

// `work` run on a worker thread of its own, waited for only as long as the caller chooses. Work
// not taken by the time this goes is left to end on its own, handing what it made to `abandon` (a
// descriptor to close, say); it must therefore hold nothing of the caller's.
template <class Answer>
class WorkOnTheSide {
public:
    explicit WorkOnTheSide(std::function<Answer()> work, std::function<void(Answer&)> abandon = {})
        : shared_(std::make_shared<Shared>()) {
        shared_->abandon = std::move(abandon);
        std::thread([shared = shared_, work = std::move(work)] {
            Answer answer = work();
            std::lock_guard guard(shared->lock);
            if (shared->given_up) {
                if (shared->abandon) shared->abandon(answer);
                return;
            }
            shared->answer = std::move(answer);
            shared->ended.notify_all();
        }).detach();
    }
    WorkOnTheSide(const WorkOnTheSide&) = delete;
    WorkOnTheSide& operator=(const WorkOnTheSide&) = delete;
    ~WorkOnTheSide() {
        std::lock_guard guard(shared_->lock);
        shared_->given_up = true;
        // Ended after the caller stopped waiting, and never taken.
        if (shared_->answer && shared_->abandon) shared_->abandon(*shared_->answer);
    }

    // The answer, if the work ends by `deadline`; it is taken, a second call has none.
    std::optional<Answer> take_by(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock guard(shared_->lock);
        if (!shared_->ended.wait_until(guard, deadline, [&] { return shared_->answer.has_value(); }))
            return std::nullopt;
        return std::exchange(shared_->answer, std::nullopt);
    }

private:
    struct Shared {
        std::mutex lock;
        std::condition_variable ended;
        std::optional<Answer> answer;
        std::function<void(Answer&)> abandon;
        bool given_up = false;
    };
    std::shared_ptr<Shared> shared_;
};

// The result of `work` if it ends within `bound` on a worker thread (see WorkOnTheSide).
template <class Answer>
std::optional<Answer> answer_within_bound(std::function<Answer()> work, std::chrono::milliseconds bound,
                                          std::function<void(Answer&)> abandon = {}) {
    WorkOnTheSide<Answer> side(std::move(work), std::move(abandon));
    return side.take_by(std::chrono::steady_clock::now() + bound);
}

// Each of `places` looked at at once, those that may wait each from a process of its own that is
// ended when the look is given up: those, in the given order, whose file system did not answer for
// `bound`. Each answer to any look of this process, and each step of its own that waited and ended
// (base::slow_steps_ended_in_this_process), starts the bound again, so a slow file system that keeps
// answering is waited out, up to ten bounds in all. A look follows a link to its end and asks the file system
// itself, not the kernel's cache of it (its statistics, and a folder's first entries), so a mount that
// answers attributes from a cache but nothing else is found. A place that does not exist answers. No thread
// of the caller's is left waiting on a place that did not answer.
std::vector<std::filesystem::path> places_not_answering(const std::vector<std::filesystem::path>& places,
                                                        std::chrono::milliseconds bound = place_answer_bound);

// Opens a folder (open(2) `flags` added to O_RDONLY | O_DIRECTORY | O_CLOEXEC), from a worker where
// its file system may not answer. -1 with errno set when it cannot be opened, ETIMEDOUT when its
// file system did not answer within `bound`.
int open_folder_within_bound(const std::filesystem::path& folder, int flags,
                             std::chrono::milliseconds bound = file_system_answer_bound);

}  // namespace varnel::platform
