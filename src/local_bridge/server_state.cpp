#include "local_bridge/server_state.hpp"

namespace varnel::bridge {

Permit::~Permit() {
    if (pool_) pool_->give_back();
}

std::optional<Permit> PermitPool::try_take() {
    std::lock_guard guard(mutex_);
    if (free_ == 0) return std::nullopt;
    --free_;
    return Permit(shared_from_this());
}

int PermitPool::available() const {
    std::lock_guard guard(mutex_);
    return free_;
}

void PermitPool::give_back() {
    std::lock_guard guard(mutex_);
    ++free_;
    if (free_ == count_) idle_notice_ = true;
}

bool PermitPool::take_idle_notice() {
    std::lock_guard guard(mutex_);
    const bool notice = idle_notice_ && free_ == count_;
    idle_notice_ = false;
    return notice;
}

}  // namespace varnel::bridge
