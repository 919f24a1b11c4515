#pragma once

// Transfer handles of libcurl kept for reuse. Each easy handle comes with the multi handle that
// drives it, which also keeps its idle connections: a later request to the same host takes over
// a live connection instead of opening one. DNS answers and TLS sessions are shared between all
// handles of one pool. Any thread may take and give back handles.

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::util {

// One raw header line as libcurl hands it to a header callback.
struct CurlHeaderLine {
    enum class Kind { status_line, end_of_block, field, other };
    Kind kind = Kind::other;
    int status = 0;     // status_line: the code, 0 when the line carries none
    std::string name;   // field
    std::string value;  // field, without surrounding blanks
};
CurlHeaderLine read_curl_header_line(std::string_view line);

struct CurlHandles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
};

class CurlHandlePool {
public:
    // What a handle taken again carries over from its last transfer. A pool whose transfers all
    // set the same options keeps them: the reset costs a few microseconds of every request.
    enum class OnTake { reset, keep_options };

    // Keeps at most `max_idle` handles between transfers.
    explicit CurlHandlePool(std::size_t max_idle, OnTake on_take = OnTake::reset);
    ~CurlHandlePool();
    CurlHandlePool(const CurlHandlePool&) = delete;
    CurlHandlePool& operator=(const CurlHandlePool&) = delete;

    // Null when libcurl could not make the share.
    CURLSH* share() const { return share_; }

    // Handles for a new transfer (reset, unless the pool keeps options); `easy` or `multi` is null
    // when libcurl could not make one.
    CurlHandles take();
    // Keeps the handles for a later transfer, or frees them when enough are kept.
    void give_back(CurlHandles handles);

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user);
    static void unlock(CURL*, curl_lock_data data, void* user);

    const std::size_t max_idle_;
    const OnTake on_take_;
    std::mutex mutex_;
    std::vector<CurlHandles> idle_;
    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;
};

}  // namespace varnel::util
