#pragma once

// Whether the files a command is about to read or write answer at all, asked before the command
// takes any lock: a client's folder on a mount that never answers (a hung FUSE or network mount on
// ~/.codex or Claude Desktop's folder, or a link into one) is named instead of holding a pool
// thread, and with it the configuration-operation lock or the client-write lock, for ever.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.hpp"

namespace varnel::clients {

// "{place} does not answer (its file system is not responding)", the home folder shown as "~".
std::string not_answering_text(const std::filesystem::path& place);

// The first of `files` whose folder, or which itself (a link followed to its end), does not answer
// (platform::places_not_answering, the look the history commands and the start take); folders come
// before files.
std::optional<std::filesystem::path> first_file_not_answering(
    const std::vector<std::filesystem::path>& files);

struct UnansweringClient {
    std::string client_id;
    std::filesystem::path place;
};

// The configured clients among `client_ids` with a folder or a target file that does not answer
// within one bound, in the given order; an unknown id is left out. The client's own folders are
// looked at first: listing its files may itself look into them.
std::vector<UnansweringClient> clients_not_answering(const std::vector<std::string>& client_ids);

// Fails naming the place that does not answer: "{place} does not answer (its file system is not
// responding): nothing was read or changed. Try again once it answers."
base::Status refuse_unanswering_place(const std::optional<std::filesystem::path>& place);
base::Status refuse_unanswering_clients(const std::vector<std::string>& client_ids);

}  // namespace varnel::clients
