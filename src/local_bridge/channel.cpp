#include "local_bridge/channel.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace varnel::bridge {

StreamChannel::StreamChannel(Writer writer, int client_fd, int stop_fd)
    : writer_(std::move(writer)), client_fd_(client_fd), stop_fd_(stop_fd) {
    if (client_fd_ >= 0) watch_.push_back(client_fd_);
    if (stop_fd_ >= 0) watch_.push_back(stop_fd_);
}

bool StreamChannel::send(std::string_view message) {
    if (gone_) return false;
    queued_.append(message);
    if (queued_.size() >= max_queued_client_bytes) return flush();
    return true;
}

bool StreamChannel::flush() {
    if (gone_) return false;
    if (queued_.empty()) return true;
    const bool written = writer_(queued_);
    queued_.clear();
    if (!written) gone_ = true;
    return written;
}

bool StreamChannel::receiver_gone() {
    if (gone_) return true;
    pollfd fds[2] = {{client_fd_, POLLIN | POLLRDHUP, 0}, {stop_fd_, POLLIN, 0}};
    int ready = 0;
    do {
        ready = ::poll(fds, 2, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    if ((fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0 ||
        (fds[1].revents & POLLIN) != 0) {
        gone_ = true;
        return true;
    }
    // Readable without a close: the client sent its next request early. It is not gone; it is no
    // longer watched, or every wait would end at once. A later send notices if it leaves.
    if (client_fd_ >= 0 && (fds[0].revents & POLLIN) != 0) {
        watch_.erase(std::remove(watch_.begin(), watch_.end(), client_fd_), watch_.end());
    }
    return false;
}

}  // namespace varnel::bridge
