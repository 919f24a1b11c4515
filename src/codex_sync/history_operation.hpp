#pragma once

#include <string>

namespace varnel::codex_sync {

// One Codex history sync operation in progress.
struct HistoryOperation {
    std::string id;
    std::string state;
};

}  // namespace varnel::codex_sync
