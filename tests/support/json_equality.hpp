#pragma once

// A test compares an answer (ordered JSON) with an expected value of another kind: plain JSON, a
// string, a list. g++ settles it by converting the expected value to ordered JSON; clang's C++20
// rules see two equal candidates and refuse. One exact overload does what g++ does, for both.

#include <nlohmann/json.hpp>

#include <string>
#include <type_traits>

namespace nlohmann {

template <typename Expected>
concept ComparableWithOrderedJson = std::is_same_v<Expected, json> || std::is_same_v<Expected, std::string>;

// The answer's kind is deduced, never reached by conversion, so plain JSON keeps its own comparisons.
template <typename Answer, ComparableWithOrderedJson Expected>
requires std::is_same_v<Answer, ordered_json>
bool operator==(const Answer& answer, const Expected& expected) {
    return answer == ordered_json(expected);
}

template <typename Answer, ComparableWithOrderedJson Expected>
requires std::is_same_v<Answer, ordered_json>
bool operator!=(const Answer& answer, const Expected& expected) {
    return !(answer == ordered_json(expected));
}

}  // namespace nlohmann
