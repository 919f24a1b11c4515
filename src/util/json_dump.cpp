#include "util/json_dump.hpp"

namespace varnel::util {

std::string dump_json_lossy(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_json_lossy(const nlohmann::ordered_json& value) {
    return dump_json_lossy(value, -1);
}

std::string dump_json_lossy(const nlohmann::ordered_json& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace varnel::util
