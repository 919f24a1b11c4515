#pragma once

// Where a worker process is about to wait on a file system, told to the program that watches it.
// The file primitives (the one reader, the opener, the atomic writer, the folder walk, SQLite's file
// layer) say, before they touch a place, which step they take on which path; ending the step is
// progress. The program reads this from a page of memory both processes map, so saying it costs
// the worker no system call and can never make it wait. In any other process a step says nothing.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace varnel::base {

// What one thread of the worker last said. `writes` is odd while the thread writes the slot.
struct PlaceSlot {
    std::atomic<std::uint32_t> writes;
    std::atomic<std::int32_t> thread;  // its kernel thread id; 0 while the slot is free
    std::atomic<std::uint32_t> in_step;
    std::atomic<std::uint64_t> steps_begun;  // names the step it is in
    char step[32];
    char path[4000];
};

inline constexpr std::size_t place_slot_count = 64;

struct PlacePage {
    std::atomic<std::uint64_t> steps_ended;
    PlaceSlot slots[place_slot_count];
};

// The standard descriptor a worker finds its page on, named in its environment by this variable.
inline constexpr const char* place_page_variable = "VARNEL_PLACE_PAGE";
inline constexpr int place_page_descriptor = 3;

// Maps the page the program gave this process (the descriptor place_page_variable names), once,
// before any thread takes a step. False when it was given none or the page cannot be mapped: steps
// then say nothing.
bool attach_place_page();

// Whether a page is attached: a caller that must work to name its place asks first.
bool is_place_page_attached();

// How many steps that had waited (slow_step or longer) have ended in this process, page or none:
// that such a step ended shows a slow file system answered. Quick steps, on a disk that answers at
// once, do not count.
inline constexpr std::chrono::milliseconds slow_step{100};
std::uint64_t slow_steps_ended_in_this_process();

// The calling thread is at `step` ("open", "read", "list", …, a literal) on `place` while this
// lives; an inner step says where it is until it ends, then the outer one does again.
class PlaceStep {
public:
    PlaceStep(std::string_view step, const std::filesystem::path& place);
    PlaceStep(const PlaceStep&) = delete;
    PlaceStep& operator=(const PlaceStep&) = delete;
    ~PlaceStep();

private:
    void say() const;

    std::string_view step_;
    std::chrono::steady_clock::time_point began_;
    std::filesystem::path place_;  // kept only where a page is attached
    PlaceStep* outer_ = nullptr;
    bool said_ = false;
};

}  // namespace varnel::base
