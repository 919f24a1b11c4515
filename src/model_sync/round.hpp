#pragma once

#include "model_sync/context.hpp"
#include "model_sync/status.hpp"

namespace varnel::model_sync {

// One cycle: reads the settings, runs a pass when the sync is on and records the result in the
// status, whatever happened (a failure becomes "retrying", or "disabled" when the settings are
// off or unreadable by then; its text is dropped). A second caller waits for a running cycle and
// then runs its own. Answers a copy of the status; never fails. Claude Desktop's folders and files
// are looked at first, before any lock: one that does not answer within
// platform::file_system_answer_bound makes the round "retrying", its message naming it as the
// profile that could not be read; nothing is read or written.
ModelSyncStatus run_model_sync_round(ModelSyncContext& context);

}  // namespace varnel::model_sync
