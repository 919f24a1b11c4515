#include "local_bridge/channel.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace varnel::bridge {

StreamChannel::StreamChannel(std::size_t capacity) : capacity_(capacity) {
    event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

StreamChannel::~StreamChannel() {
    if (event_fd_ >= 0) ::close(event_fd_);
}

void StreamChannel::update_signal() {
    const bool wanted = !queue_.empty() || sender_closed_;
    if (wanted == signalled_ || event_fd_ < 0) return;
    std::uint64_t value = 1;
    if (wanted) {
        (void)::write(event_fd_, &value, sizeof value);
    } else {
        (void)::read(event_fd_, &value, sizeof value);
    }
    signalled_ = wanted;
}

bool StreamChannel::send(std::string message) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return receiver_closed_ || queue_.size() < capacity_; });
    if (receiver_closed_) return false;
    queue_.push_back(std::move(message));
    update_signal();
    return true;
}

void StreamChannel::close_sender() {
    std::lock_guard guard(mutex_);
    sender_closed_ = true;
    update_signal();
}

bool StreamChannel::receiver_gone() const {
    std::lock_guard guard(mutex_);
    return receiver_closed_;
}

void StreamChannel::on_receiver_gone(std::function<void()> hook) {
    {
        std::lock_guard guard(mutex_);
        if (!receiver_closed_) {
            gone_hook_ = std::move(hook);
            return;
        }
    }
    hook();
}

StreamChannel::Take StreamChannel::take_all(std::string& out) {
    out.clear();
    {
        std::lock_guard guard(mutex_);
        if (queue_.empty()) return sender_closed_ ? Take::ended : Take::empty;
        out = std::move(queue_.front());
        queue_.pop_front();
        while (!queue_.empty()) {
            out += queue_.front();
            queue_.pop_front();
        }
        update_signal();
    }
    space_.notify_all();
    return Take::messages;
}

void StreamChannel::close_receiver() {
    std::function<void()> hook;
    {
        std::lock_guard guard(mutex_);
        if (receiver_closed_) return;
        receiver_closed_ = true;
        queue_.clear();
        hook = std::move(gone_hook_);
    }
    space_.notify_all();
    if (hook) hook();
}

}  // namespace varnel::bridge
