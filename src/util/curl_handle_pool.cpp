#include "util/curl_handle_pool.hpp"

namespace varnel::util {

namespace {

std::string_view trim_header_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

CurlHeaderLine read_curl_header_line(std::string_view line) {
    CurlHeaderLine out;
    if (line.substr(0, 5) == "HTTP/") {
        out.kind = CurlHeaderLine::Kind::status_line;
        std::size_t space = line.find(' ');
        for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
             i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
            out.status = out.status * 10 + (line[i] - '0');
        }
        return out;
    }
    std::string_view text = trim_header_blanks(line);
    if (text.empty()) {
        out.kind = CurlHeaderLine::Kind::end_of_block;
        return out;
    }
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return out;
    out.kind = CurlHeaderLine::Kind::field;
    out.name = std::string(text.substr(0, colon));
    out.value = std::string(trim_header_blanks(text.substr(colon + 1)));
    return out;
}
namespace {

void destroy(CurlHandles& handles) {
    if (handles.multi != nullptr) curl_multi_cleanup(handles.multi);
    if (handles.easy != nullptr) curl_easy_cleanup(handles.easy);
}

}  // namespace

CurlHandlePool::CurlHandlePool(std::size_t max_idle, OnTake on_take)
    : max_idle_(max_idle), on_take_(on_take) {
    share_ = curl_share_init();
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlHandlePool::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlHandlePool::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

CurlHandlePool::~CurlHandlePool() {
    for (CurlHandles& handles : idle_) destroy(handles);
    if (share_ != nullptr) curl_share_cleanup(share_);
}

void CurlHandlePool::lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlHandlePool*>(user)->share_locks_[data].lock();
}

void CurlHandlePool::unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlHandlePool*>(user)->share_locks_[data].unlock();
}

CurlHandles CurlHandlePool::take() {
    {
        std::lock_guard guard(mutex_);
        if (!idle_.empty()) {
            CurlHandles handles = idle_.back();
            idle_.pop_back();
            if (on_take_ == OnTake::reset) curl_easy_reset(handles.easy);
            return handles;
        }
    }
    return CurlHandles{curl_easy_init(), curl_multi_init()};
}

void CurlHandlePool::give_back(CurlHandles handles) {
    {
        std::lock_guard guard(mutex_);
        if (handles.easy != nullptr && handles.multi != nullptr && idle_.size() < max_idle_) {
            idle_.push_back(handles);
            return;
        }
    }
    destroy(handles);
}

}  // namespace varnel::util
