#pragma once

// A test compares an answer (ordered JSON) with an expected value written as plain JSON. g++ finds
// the comparison by converting one side; clang's C++20 rules see two equal candidates and refuse.
// One exact overload settles it, comparing by value whatever the order of an object's members.

#include <nlohmann/json.hpp>

namespace nlohmann {

inline bool operator==(const ordered_json& answer, const json& expected) {
    return json(answer) == expected;
}

inline bool operator!=(const ordered_json& answer, const json& expected) {
    return !(answer == expected);
}

}  // namespace nlohmann
