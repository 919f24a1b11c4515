#pragma once

// The owners the start recovers a killed apply or restore of a client's files with: a file gets
// back only that operation's own change, by its record (file_undo.hpp), and is never written whole
// over what another program wrote there since. An apply logs its record ahead in its write intent;
// a restore's change is what lies between its safety backup and its source. The list's restore of
// a pre-apply backup is not theirs: it puts the files back as they were.

#include "clients/backup_owners.hpp"

namespace varnel::purify {

clients::BackupOwners recorded_change_owners();

}  // namespace varnel::purify
