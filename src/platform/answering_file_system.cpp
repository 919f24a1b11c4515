#include "platform/answering_file_system.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string_view>

#include "base/place_report.hpp"
#include "platform/child_process.hpp"
#include "platform/mount_table.hpp"

namespace varnel::platform {

namespace fs = std::filesystem;

namespace {

// File systems kept on a disk or in memory by the kernel itself: a look at them ends. Any other
// (FUSE, NFS, SMB, an overlay whose layers may be any of these) may wait for ever.
bool is_kernel_kept(std::string_view type) {
    static constexpr std::array<std::string_view, 24> kept = {
        "ext2",    "ext3",     "ext4",    "xfs",   "btrfs", "tmpfs",    "ramfs",    "f2fs",
        "vfat",    "msdos",    "exfat",   "ntfs3", "jfs",   "zfs",      "bcachefs", "nilfs2",
        "hfsplus", "squashfs", "iso9660", "udf",   "erofs", "devtmpfs", "proc",     "sysfs"};
    return std::find(kept.begin(), kept.end(), type) != kept.end();
}

bool may_wait(const std::vector<MountEntry>& table, const fs::path& path) {
    std::error_code error;
    const fs::path absolute = path.is_absolute() ? path : fs::absolute(path, error);
    if (error || table.empty()) return true;
    fs::path place = "/";
    for (const fs::path& part : absolute.relative_path()) {
        if (part.empty()) continue;
        if (part == "." || part == "..") return true;
        place /= part;
        const MountEntry* holding = mount_holding(table, place.native());
        if (holding == nullptr || !is_kernel_kept(holding->type)) return true;
        struct stat info {};
        if (::lstat(place.c_str(), &info) != 0) return errno != ENOENT && errno != ENOTDIR;
        if (S_ISLNK(info.st_mode)) return true;
    }
    return false;
}

// Looks at `place` through links to its end, asking the file system itself: a lookup and the
// attributes may come from a cache for minutes, its statistics and a folder's entries do not. Each
// answer is told on `answers` (one byte), so a slow file system is seen to answer. System calls
// alone: it runs in a child forked from a threaded process.
void reach_file_system(const char* place, int answers) {
    const auto answered = [answers] {
        const char byte = 1;
        (void)!::write(answers, &byte, 1);
    };
    // O_PATH opens nothing: no device is opened, no FIFO waited on.
    const int fd = ::open(place, O_PATH | O_CLOEXEC);
    answered();
    if (fd < 0) return;
    struct statfs volume {};
    (void)::fstatfs(fd, &volume);
    answered();
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        answered();
        const int listing = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        answered();
        if (listing >= 0) {
            char entries[4096];
            (void)::getdents64(listing, entries, sizeof entries);
            answered();
            ::close(listing);
        }
    }
    ::close(fd);
}

// One place looked at by a process of its own. Not a thread: a lookup that waits on a file system
// makes every later lookup of the same name, in any process, wait with it, and not even a kill ends
// those waits; so a look that does not answer must be ended, and only a process can be. Ended, it
// leaves nothing behind that waits (unless its file system has already taken its request, which
// then ends when the file system answers or goes).
class LookProcess {
public:
    explicit LookProcess(fs::path place) : place_(std::move(place)) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        const std::string& path = place_.native();
        // The child keeps every signal blocked (only a kill reaches it), so no handler of ours runs there.
        sigset_t all;
        sigset_t before;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &before);
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(0);
            // None of our descriptors stays open in it: a lock or a pipe of ours it held would
            // outlive its holder here.
            const int answers = fds[1];
            if (answers > 0) ::close_range(0, static_cast<unsigned>(answers) - 1, 0);
            ::close_range(static_cast<unsigned>(answers) + 1, ~0U, 0);
            reach_file_system(path.c_str(), answers);
            ::_exit(0);
        }
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        ::close(fds[1]);
        if (pid_ < 0) {
            ::close(fds[0]);
            return;
        }
        answers_ = fds[0];
    }
    LookProcess(const LookProcess&) = delete;
    LookProcess& operator=(const LookProcess&) = delete;
    ~LookProcess() {
        if (answers_ >= 0) ::close(answers_);
        if (pid_ <= 0) return;
        if (ended_) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            return;
        }
        ::kill(pid_, SIGKILL);
        reap_in_background(pid_);
    }

    const fs::path& place() const { return place_; }
    // A look that could not be started counts as ended: nothing waits.
    bool ended() const { return ended_ || pid_ < 0; }
    int descriptor() const { return answers_; }

    // Takes what the look told; the answers told so far.
    int take_answers() {
        char bytes[64];
        for (;;) {
            const ssize_t got = ::read(answers_, bytes, sizeof bytes);
            if (got > 0) {
                answers_told_ += static_cast<int>(got);
                continue;
            }
            // Its end is its last answer.
            if (got == 0 && !ended_) {
                ended_ = true;
                ++answers_told_;
            }
            if (got < 0 && errno == EINTR) continue;
            return answers_told_;
        }
    }

private:
    fs::path place_;
    pid_t pid_ = -1;
    int answers_ = -1;
    int answers_told_ = 0;
    bool ended_ = false;
};

// Every answer a look of this process was given, so that each look sees the others'.
std::atomic<std::uint64_t> answers_seen{0};

// However busy the file systems are, a look ends after this many bounds.
constexpr int longest_look_in_bounds = 10;

}  // namespace

bool may_wait_on_file_system(const fs::path& path) {
    return may_wait(read_mount_table("/proc/self/mountinfo"), path);
}

std::vector<fs::path> places_not_answering(const std::vector<fs::path>& places,
                                           std::chrono::milliseconds bound) {
    using Clock = std::chrono::steady_clock;
    const std::vector<MountEntry> table = read_mount_table("/proc/self/mountinfo");
    std::vector<std::unique_ptr<LookProcess>> looks;
    for (const fs::path& place : places)
        if (may_wait(table, place)) looks.push_back(std::make_unique<LookProcess>(place));
    // Side by side, under one bound that an answer starts again: a slow file system that keeps
    // answering is waited out, one that stops is not. An answer to another look of this process, or
    // a step of its own that waited and ended, counts too: a slow file system answers the requests
    // before ours first, one at a time.
    const auto began = Clock::now();
    std::uint64_t answered = 0;
    auto last_answer = began;
    int own_answers = 0;
    for (;;) {
        std::vector<pollfd> waiting;
        int now_own = 0;
        for (const auto& look : looks) {
            now_own += look->take_answers();
            if (!look->ended()) waiting.push_back(pollfd{look->descriptor(), POLLIN, 0});
        }
        answers_seen.fetch_add(static_cast<std::uint64_t>(now_own - own_answers));
        own_answers = now_own;
        if (waiting.empty()) break;
        const std::uint64_t now_answered = answers_seen.load() + base::slow_steps_ended_in_this_process();
        const auto now = Clock::now();
        if (now_answered != answered) {
            answered = now_answered;
            last_answer = now;
        }
        if (now - began >= bound * longest_look_in_bounds) break;
        const auto left = bound - std::chrono::duration_cast<std::chrono::milliseconds>(now - last_answer);
        if (left.count() <= 0) break;
        if (::poll(waiting.data(), waiting.size(),
                   static_cast<int>(std::min<std::int64_t>(left.count(), 100))) < 0 &&
            errno != EINTR)
            break;
    }
    std::vector<fs::path> silent;
    for (const auto& look : looks)
        if (!look->ended()) silent.push_back(look->place());
    return silent;
}

int open_folder_within_bound(const fs::path& folder, int flags, std::chrono::milliseconds bound) {
    const auto open_it = [folder, flags] {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | flags);
        return std::pair<int, int>(fd, fd < 0 ? errno : 0);
    };
    if (!may_wait_on_file_system(folder)) {
        const auto [fd, error] = open_it();
        errno = error;
        return fd;
    }
    const std::optional<std::pair<int, int>> opened =
        answer_within_bound<std::pair<int, int>>(open_it, bound, [](std::pair<int, int>& late) {
            if (late.first >= 0) ::close(late.first);
        });
    if (!opened) {
        errno = ETIMEDOUT;
        return -1;
    }
    errno = opened->second;
    return opened->first;
}

}  // namespace varnel::platform
