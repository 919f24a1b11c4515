#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "keys/context.hpp"
#include "keys/directory_build.hpp"
#include "keys/directory_records.hpp"

namespace varnel::keys {

// Reads the program's managed Claude Desktop profile; none when it cannot be read.
using ManagedProfileReader = std::optional<ClaudeDesktopModels> (*)();

// The construction's inputs in the running program: the state's relay, the bridge's status and
// the managed Claude Desktop profile through `reader`. The reader belongs to the client
// configuration, which builds on this library, so the executable hands it in when it registers
// the commands; without one the directory carries no current model.
DirectoryInputs directory_inputs(const KeysContext& context, ManagedProfileReader reader);

// The key's full text fetched with the session's token; any failure becomes "invalidInput"
// "The API key requested for import is unavailable.".
base::Result<std::string> fetch_key_text_for_import(const KeysContext& context, const RelayContext& relay,
                                                    std::int64_t key_id);

base::Result<std::vector<ImportModel>> list_import_models(const KeysContext& context,
                                                          const RelayContext& relay, std::int64_t key_id);

base::Result<AgentModelDirectory> list_agent_models(const KeysContext& context, const DirectoryInputs& inputs,
                                                    std::int64_t key_id, const std::string& client_id);

}  // namespace varnel::keys
