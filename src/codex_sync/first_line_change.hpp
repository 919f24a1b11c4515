#pragma once

// What replacing a session file's first line does to the byte offsets Codex keeps into the file.

#include <cstdint>
#include <filesystem>
#include <string>

namespace varnel::codex_sync {

// One session file whose first line is replaced: where its second line begins before and after.
// Every later line keeps its bytes and moves by the change in the first line's length, so an
// offset at or after the old second line moves with it, and one inside the first line stays.
struct FirstLineChange {
    std::string thread_id;
    std::filesystem::path file;
    std::int64_t old_end = 0;
    std::int64_t new_end = 0;

    std::int64_t length_change() const { return new_end - old_end; }
    bool moves(std::int64_t offset) const { return offset >= old_end; }
    std::int64_t moved(std::int64_t offset) const {
        return moves(offset) ? offset + length_change() : offset;
    }
};

}  // namespace varnel::codex_sync
