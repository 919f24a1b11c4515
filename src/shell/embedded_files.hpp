#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnel::shell {

// One file of the user interface, keyed by its path under the page's origin ("/index.html").
struct EmbeddedFile {
    std::string path;
    std::string_view bytes;
};

using FileTable = std::vector<EmbeddedFile>;

// The user interface compiled into the executable (library varnel_embedded_ui): the built front
// end, or the small page of our own when the build had none.
FileTable embedded_ui_files();

// "text/html; charset=utf-8" and the like, by the path's extension.
std::string content_type_for(std::string_view path);

}  // namespace varnel::shell
