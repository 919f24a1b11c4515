#pragma once

// The record an undo of a purify (or of an undo) keeps in its safety backup, written ahead of each
// of its writes exactly as the clean-up's own (write_ahead.hpp): the bytes each put-back reads and
// leaves, the rows its statements change before they commit. The undo's put-backs go through it.

#include <memory>

#include "clients/restore_record.hpp"
#include "clients/write_intent.hpp"

namespace varnel::purify {

// Starts the record in the restore's safety backup, or takes up the one a killed undo left there.
std::unique_ptr<clients::RestoreRecord> start_undo_record(const clients::BackupManifest& safety,
                                                          const clients::WriteStepObserver& observer);

}  // namespace varnel::purify
