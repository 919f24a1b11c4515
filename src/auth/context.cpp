#include "auth/context.hpp"

namespace varnel::auth {

relay::SecureStorageMode current_secure_storage_mode(const StorageModeSlot& storage_mode) {
    std::lock_guard guard(storage_mode.lock);
    return storage_mode.mode;
}

}  // namespace varnel::auth
