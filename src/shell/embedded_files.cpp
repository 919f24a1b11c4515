#include "shell/embedded_files.hpp"

#include <array>
#include <utility>

namespace varnel::shell {

std::string content_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 18> types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
        {".map", "application/json"},
    }};
    for (const auto& [extension, type] : types) {
        if (path.size() >= extension.size() && path.substr(path.size() - extension.size()) == extension) {
            return std::string(type);
        }
    }
    return "application/octet-stream";
}

}  // namespace varnel::shell
