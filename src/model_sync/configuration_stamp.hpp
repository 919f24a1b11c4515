#pragma once

// What a round's status says about Claude Desktop holds only for the configuration it looked at.
// The stamp tells whether that configuration (the applied-profile record and the managed profile)
// has changed since, so the status answered afterwards never speaks of files that are gone or
// misses a profile written since.

#include <optional>
#include <string>

#include "model_sync/status.hpp"

namespace varnel::model_sync {

// "{place} does not answer (its file system is not responding)" for Claude Desktop's folder or file
// that does not answer within platform::file_system_answer_bound; asked before anything else of
// Claude Desktop is read, and before any lock.
std::optional<std::string> claude_desktop_not_answering();

// What the status says while Claude Desktop's files do not answer: "retrying", naming the place as
// the profile that could not be read.
void tell_not_answering(ModelSyncStatus& status, const std::string& silent);

// The two files' texts, or a mark for each that is missing or unreadable.
std::string claude_configuration_stamp();

// A profile of this program is applied and still sends to a gateway with a key, as a round
// needs before it looks further.
bool has_profile_of_ours();

// The status as it stands for the configuration now: a round's verdict on a configuration that
// has changed since gives way to "idle" ("disabled" when switched off) when a profile of this
// program is applied, else to "unmanaged". Other states, which say nothing of the profile, are kept.
void follow_configuration(ModelSyncStatus& status, const std::string& stamp_now, bool managed_now);

}  // namespace varnel::model_sync
