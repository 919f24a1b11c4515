#pragma once

// What can stand where a writer expects a file: a FIFO, a character device, a socket, a folder,
// or a link to one of them. Every node is made in the test's own temporary folder; a device is a
// null device (1, 3) made with mknod, which only root may do. A writer that replaced such a node
// would turn it into a regular file, which is what the tests look for afterwards.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace varnel::testing {

enum class NodeKind { fifo, null_device, socket, folder };

struct SpecialNodeCase {
    const char* name;
    NodeKind kind;
    bool through_link;  // the path is a link to the node, which lies beside it in "nodes"
    const char* says;   // the refusal's text after the shown path
};

inline const std::vector<SpecialNodeCase>& special_node_cases() {
    static const std::vector<SpecialNodeCase> cases = {
        {"a FIFO", NodeKind::fifo, false, " is not a regular file"},
        {"a null device", NodeKind::null_device, false, " is not a regular file"},
        {"a socket", NodeKind::socket, false, " is not a regular file"},
        {"a folder", NodeKind::folder, false, " is a folder, not a file"},
        {"a link to a FIFO", NodeKind::fifo, true, " is not a regular file"},
        {"a link to a null device", NodeKind::null_device, true, " is not a regular file"},
        {"a link to a socket", NodeKind::socket, true, " is not a regular file"},
        {"a link to a folder", NodeKind::folder, true, " is a folder, not a file"},
    };
    return cases;
}

// Makes the node at `path` (a fresh name); false when this process may not make it (a device
// without root), and the case is then left out.
inline bool make_special_node(const std::filesystem::path& path, NodeKind kind) {
    switch (kind) {
        case NodeKind::fifo:
            return ::mkfifo(path.c_str(), 0600) == 0;
        case NodeKind::null_device:
            return ::geteuid() == 0 && ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
        case NodeKind::socket: {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            if (path.native().size() >= sizeof address.sun_path) return false;
            std::memcpy(address.sun_path, path.c_str(), path.native().size());
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0) return false;
            const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            return bound;
        }
        case NodeKind::folder:
            return std::filesystem::create_directory(path);
    }
    return false;
}

// Puts the case's node at `path` in place of what was there: the node itself, or a link to one
// made in `nodes` (a folder of the test's own). False when the case cannot be made here.
inline bool lay_out_special_node(const std::filesystem::path& path, const SpecialNodeCase& c,
                                 const std::filesystem::path& nodes) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::remove_all(path, ignored);
    fs::create_directories(path.parent_path());
    if (!c.through_link) return make_special_node(path, c.kind);
    fs::create_directories(nodes);
    const fs::path node = nodes / path.filename();
    fs::remove_all(node, ignored);
    if (!make_special_node(node, c.kind)) return false;
    fs::create_symlink(node, path);
    return true;
}

// The type of what a path finally names: still the node, never turned into a regular file.
inline std::filesystem::file_type node_type(const std::filesystem::path& path) {
    std::error_code ignored;
    return std::filesystem::status(path, ignored).type();
}

inline std::filesystem::file_type expected_type(NodeKind kind) {
    switch (kind) {
        case NodeKind::fifo:
            return std::filesystem::file_type::fifo;
        case NodeKind::null_device:
            return std::filesystem::file_type::character;
        case NodeKind::socket:
            return std::filesystem::file_type::socket;
        case NodeKind::folder:
            return std::filesystem::file_type::directory;
    }
    return std::filesystem::file_type::none;
}

}  // namespace varnel::testing
