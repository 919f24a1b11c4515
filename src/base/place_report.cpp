#include "base/place_report.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

namespace varnel::base {
namespace {

std::atomic<PlacePage*> attached{nullptr};
std::atomic<std::uint64_t> slow_steps_ended_here{0};

thread_local PlaceSlot* own_slot = nullptr;
thread_local bool slot_sought = false;
thread_local PlaceStep* innermost = nullptr;

// Gives the slot back when its thread ends: a worker starts threads for a piece of work and ends
// them, again and again in one run.
struct SlotRelease {
    ~SlotRelease() {
        if (own_slot == nullptr) return;
        own_slot->in_step.store(0);
        own_slot->thread.store(0);
    }
};
thread_local SlotRelease slot_release;

// The first free slot, taken for the calling thread for as long as it lives; none when every slot
// is taken (the thread's steps then count, but say nowhere).
PlaceSlot* slot_of_this_thread(PlacePage& page) {
    if (slot_sought) return own_slot;
    slot_sought = true;
    const auto thread = static_cast<std::int32_t>(::gettid());
    for (PlaceSlot& slot : page.slots) {
        std::int32_t free = 0;
        if (slot.thread.compare_exchange_strong(free, thread)) {
            own_slot = &slot;
            (void)&slot_release;
            break;
        }
    }
    return own_slot;
}

void copy_text(char* into, std::size_t size, std::string_view text) {
    const std::size_t length = std::min(size - 1, text.size());
    std::memcpy(into, text.data(), length);
    into[length] = '\0';
}

}  // namespace

bool attach_place_page() {
    if (attached.load() != nullptr) return true;
    const char* named = std::getenv(place_page_variable);
    if (named == nullptr || std::string_view(named) != std::to_string(place_page_descriptor)) return false;
    // Not handed on to what this process starts.
    ::fcntl(place_page_descriptor, F_SETFD, FD_CLOEXEC);
    struct stat info {};
    if (::fstat(place_page_descriptor, &info) != 0 ||
        static_cast<std::size_t>(info.st_size) < sizeof(PlacePage))
        return false;
    void* mapped =
        ::mmap(nullptr, sizeof(PlacePage), PROT_READ | PROT_WRITE, MAP_SHARED, place_page_descriptor, 0);
    if (mapped == MAP_FAILED) return false;
    attached.store(static_cast<PlacePage*>(mapped));
    return true;
}

std::uint64_t slow_steps_ended_in_this_process() {
    return slow_steps_ended_here.load(std::memory_order_relaxed);
}

bool is_place_page_attached() {
    return attached.load(std::memory_order_relaxed) != nullptr;
}

PlaceStep::PlaceStep(std::string_view step, const std::filesystem::path& place)
    : step_(step), began_(std::chrono::steady_clock::now()) {
    if (attached.load(std::memory_order_relaxed) == nullptr) return;
    place_ = place;
    outer_ = innermost;
    innermost = this;
    said_ = true;
    say();
}

PlaceStep::~PlaceStep() {
    if (std::chrono::steady_clock::now() - began_ >= slow_step)
        slow_steps_ended_here.fetch_add(1, std::memory_order_relaxed);
    PlacePage* page = attached.load(std::memory_order_relaxed);
    if (!said_ || page == nullptr) return;
    innermost = outer_;
    page->steps_ended.fetch_add(1);
    if (outer_ != nullptr) {
        outer_->say();
        return;
    }
    if (PlaceSlot* slot = slot_of_this_thread(*page)) slot->in_step.store(0);
}

void PlaceStep::say() const {
    PlacePage* page = attached.load(std::memory_order_relaxed);
    PlaceSlot* slot = page == nullptr ? nullptr : slot_of_this_thread(*page);
    if (slot == nullptr) return;
    slot->writes.fetch_add(1);
    copy_text(slot->step, sizeof slot->step, step_);
    copy_text(slot->path, sizeof slot->path, place_.native());
    slot->steps_begun.fetch_add(1);
    slot->in_step.store(1);
    slot->writes.fetch_add(1);
}

}  // namespace varnel::base
