// A stand-in for Codex writing a conversation, following its writer-lock protocol step for step:
// under an exclusive flock of thread-writer-locks/.coordination.lock (retried without waiting while
// another process holds it) it opens or creates <conversation id>.lock and flocks it without
// waiting, then lets go of the coordination lock. When the conversation's lock is taken it writes
// nothing, as Codex stops with "already has an active writer"; this one tries again a little later.
// Holding the lock it appends numbered lines to the session file, each through an open of its own,
// then releases as Codex does: under the coordination lock, closes the lock and unlinks its file.
//
//   codex_writer <codex home> <conversation id> <session file> <lines> <status folder> <hold>
//
// The status folder gets files the test waits on, each written whole: "coordination-waited" once
// it found the coordination lock held, "refused" (the count so far) each time the conversation's
// lock was taken, "holding" once it holds it, and "done" (the count of refusals) at the end. With
// <hold> 1 it keeps the lock after its lines until "stop" appears in the status folder.
// Exits 0 when it wrote its lines, 1 when it gave up after a minute of refusals, 2 on a wrong call.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

void mark(const fs::path& folder, const std::string& name, const std::string& text) {
    const fs::path temporary = folder / ("." + name + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) std::_Exit(3);
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(3);
    ::close(fd);
    if (::rename(temporary.c_str(), (folder / name).c_str()) != 0) std::_Exit(3);
}

void pause_briefly(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

int take_coordination(const fs::path& locks, const fs::path& status) {
    ::mkdir(locks.c_str(), 0777);
    const int fd = ::open((locks / ".coordination.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) std::_Exit(3);
    bool waited = false;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (!waited) mark(status, "coordination-waited", "1");
        waited = true;
        pause_briefly(1);
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr,
                     "usage: codex_writer <codex home> <id> <session file> <lines> <status> <hold>\n");
        return 2;
    }
    const fs::path locks = fs::path(argv[1]) / "thread-writer-locks";
    const fs::path lock_file = locks / (std::string(argv[2]) + ".lock");
    const fs::path session = argv[3];
    const int lines = std::atoi(argv[4]);
    const fs::path status = argv[5];
    const bool hold = std::string(argv[6]) == "1";

    int refusals = 0;
    int lock = -1;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (lock < 0) {
        const int coordination = take_coordination(locks, status);
        const int candidate = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (candidate < 0) std::_Exit(3);
        if (::flock(candidate, LOCK_EX | LOCK_NB) == 0) {
            lock = candidate;
            ::close(coordination);
            break;
        }
        ::close(candidate);
        ::close(coordination);
        mark(status, "refused", std::to_string(++refusals));
        if (std::chrono::steady_clock::now() > give_up) return 1;
        pause_briefly(5);
    }
    mark(status, "holding", "1");

    for (int n = 0; n < lines; ++n) {
        const std::string line = R"({"type":"response_item","seq":)" + std::to_string(n) + "}\n";
        const int fd = ::open(session.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            std::_Exit(4);
        ::close(fd);
    }
    while (hold && !fs::exists(status / "stop")) pause_briefly(2);

    const int coordination = take_coordination(locks, status);
    ::close(lock);
    ::unlink(lock_file.c_str());
    ::close(coordination);
    mark(status, "done", std::to_string(refusals));
    return 0;
}
