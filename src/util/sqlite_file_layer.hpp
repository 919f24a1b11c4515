#pragma once

// The file layer behind util/database.hpp: SQLite's "unix" file system with every open and delete
// checked. Only database.cpp uses it.

#include <optional>
#include <string>

namespace varnel::util::sqlite_file_layer {

// Registers the layer as SQLite's default, once, before any connection is opened through it.
void install();

// The text of the last file the layer refused on this thread, which is then forgotten.
std::optional<std::string> take_refusal();

}  // namespace varnel::util::sqlite_file_layer
