#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnel::keys {

// The key import session, kept under the configuration-operation lock of the state.
struct KeyImportContext {
    std::int64_t key_id = 0;
    std::string stage;
    std::vector<std::string> client_ids;
};

}  // namespace varnel::keys
