#pragma once

// A FUSE mount of an empty folder served by a process of the child that made it, answering as a
// network file system may: the lookups and attributes from a cache while nothing else answers, every
// answer late, or all until something looks up a given name and nothing after. Like the hung mount
// (hung_mount.hpp) it lives in a child's own mount namespace. Needs root (or a user namespace) and
// /dev/fuse.

#include <fcntl.h>
#include <linux/fuse.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/own_mount_child.hpp"

namespace varnel::testing {

struct MountService {
    // Whether anything but a lookup or the attributes is answered: without, a listing, the
    // statistics and an open wait for ever, while a stat answers (from a cache, as it were).
    bool answers_all = true;
    // How long each answer after the first takes.
    std::chrono::milliseconds answer_delay{0};
    // A lookup of this name (the tests look it up at a step of a run) is never answered, nor
    // anything after it: the mount stops answering in the middle of a run. What asked it waits in
    // the kernel, a kill notwithstanding, until the mount goes.
    std::string stop_at_name;
};

namespace served_mount_detail {

inline void reply(int fuse, const fuse_in_header& in, int error, const void* body = nullptr,
                  std::size_t size = 0) {
    std::vector<char> out(sizeof(fuse_out_header) + size);
    fuse_out_header header{};
    header.len = static_cast<std::uint32_t>(out.size());
    header.error = -error;
    header.unique = in.unique;
    std::memcpy(out.data(), &header, sizeof header);
    if (size != 0) std::memcpy(out.data() + sizeof header, body, size);
    (void)!::write(fuse, out.data(), out.size());
}

inline fuse_attr folder_attributes(std::uint64_t node) {
    fuse_attr attributes{};
    attributes.ino = node;
    attributes.mode = S_IFDIR | 0755;
    attributes.nlink = 2;
    attributes.uid = ::getuid();
    attributes.gid = ::getgid();
    attributes.blksize = 4096;
    return attributes;
}

// Answers requests on `fuse` as `service` says until the mount goes.
inline void serve(int fuse, MountService service) {
    std::vector<char> buffer(FUSE_MIN_READ_BUFFER + (1 << 20));
    bool stopped = false;
    for (;;) {
        const ssize_t got = ::read(fuse, buffer.data(), buffer.size());
        if (got < 0 && errno == ENODEV) return;
        if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) continue;
        fuse_in_header in{};
        std::memcpy(&in, buffer.data(), sizeof in);
        const char* body = buffer.data() + sizeof in;
        if (in.opcode == FUSE_INIT) {
            fuse_init_in asked{};
            std::memcpy(&asked, body, sizeof asked);
            fuse_init_out init{};
            init.major = FUSE_KERNEL_VERSION;
            init.minor = std::min<std::uint32_t>(asked.minor, FUSE_KERNEL_MINOR_VERSION);
            init.max_readahead = asked.max_readahead;
            init.max_write = 65536;
            init.time_gran = 1;
            reply(fuse, in, 0, &init, sizeof init);
            continue;
        }
        if (in.opcode == FUSE_FORGET || in.opcode == FUSE_BATCH_FORGET || in.opcode == FUSE_INTERRUPT)
            continue;
        if (in.opcode == FUSE_LOOKUP && !service.stop_at_name.empty() && body == service.stop_at_name)
            stopped = true;
        if (stopped) continue;
        const bool attribute_request = in.opcode == FUSE_LOOKUP || in.opcode == FUSE_GETATTR;
        if (!service.answers_all && !attribute_request) continue;
        if (service.answer_delay.count() > 0) std::this_thread::sleep_for(service.answer_delay);
        switch (in.opcode) {
            case FUSE_LOOKUP:
                reply(fuse, in, ENOENT);
                break;
            case FUSE_GETATTR: {
                fuse_attr_out attributes{};
                attributes.attr_valid = 3600;
                attributes.attr = folder_attributes(in.nodeid);
                reply(fuse, in, 0, &attributes, sizeof attributes);
                break;
            }
            case FUSE_OPENDIR: {
                fuse_open_out opened{};
                opened.fh = 1;
                reply(fuse, in, 0, &opened, sizeof opened);
                break;
            }
            case FUSE_READDIR:  // no entries: the end of the listing
            case FUSE_RELEASEDIR:
                reply(fuse, in, 0);
                break;
            case FUSE_STATFS: {
                fuse_statfs_out volume{};
                volume.st.blocks = volume.st.bfree = volume.st.bavail = 1000;
                volume.st.bsize = volume.st.frsize = 4096;
                volume.st.namelen = 255;
                reply(fuse, in, 0, &volume, sizeof volume);
                break;
            }
            default:
                reply(fuse, in, ENOSYS);
        }
    }
}

}  // namespace served_mount_detail

// Runs `work` in a child beside a mount served as `service` says on `mount_point` (an existing
// empty folder). A child that has not ended after `bound_seconds` is killed.
inline OwnMountRun run_beside_served_mount(const std::filesystem::path& mount_point,
                                           const MountService& service,
                                           const std::function<std::string()>& work, int bound_seconds = 60) {
    const auto mount_served = [mount_point, service] {
        const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fuse < 0) return false;
        const std::string options = "fd=" + std::to_string(fuse) +
                                    ",rootmode=40000,user_id=" + std::to_string(::getuid()) +
                                    ",group_id=" + std::to_string(::getgid());
        if (::mount("served", mount_point.c_str(), "fuse", 0, options.c_str()) != 0) return false;
        // A process of its own, as a file system's server is: a request it has read and holds keeps
        // the process that asked in an uninterruptible wait until the server goes, which it does
        // with the child that made the mount.
        const pid_t child = ::getpid();
        const pid_t server = ::fork();
        if (server < 0) return false;
        if (server == 0) {
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != child) ::_exit(0);
            served_mount_detail::serve(fuse, service);
            ::_exit(0);
        }
        ::close(fuse);
        return true;
    };
    return run_with_own_mount(mount_served, work, bound_seconds);
}

}  // namespace varnel::testing
