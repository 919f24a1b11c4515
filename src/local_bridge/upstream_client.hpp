#pragma once

// The bridge's client to the relay, on libcurl. A request is sent and its status line and headers
// awaited; the body is then pulled piece by piece by whoever holds the answer, so a slow local
// client slows the upstream transfer down instead of filling memory. Redirects are never followed;
// proxies come from the environment as libcurl reads them.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/errors.hpp"
#include "local_bridge/state.hpp"

namespace varnel::bridge {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, names compared without regard to ASCII case.
std::optional<std::string> find_header_value(const HeaderList& headers, std::string_view name);

// Called on the sending thread, from within the transfer, the moment the final status line and
// headers have arrived: before libcurl reads any further, so a caller can answer its own client
// at once even when the body's first read is a large burst.
using UpstreamHeadHook = std::function<void(int status, const HeaderList& headers)>;

struct UpstreamRequest {
    std::string url;
    HeaderList headers;  // sent in order
    std::string body;    // always POSTed
    UpstreamHeadHook on_head;
};

// Why no answer came: the status line never arrived.
enum class UpstreamFailure { timeout, connect, invalid_request, other };

class UpstreamResponse;
struct UpstreamHandlePool;
struct UpstreamCancelState;
using UpstreamSendResult = base::Result<std::unique_ptr<UpstreamResponse>, UpstreamFailure>;

class UpstreamClient {
public:
    // None when libcurl cannot be set up.
    static std::shared_ptr<UpstreamClient> create(UpstreamTimeouts timeouts);
    ~UpstreamClient();
    UpstreamClient(const UpstreamClient&) = delete;
    UpstreamClient& operator=(const UpstreamClient&) = delete;

    // Blocks until the final status line and headers arrived, or the transfer failed.
    UpstreamSendResult send(const UpstreamRequest& request) const;

    // Cancels every transfer in progress, and every later one at once (the server is ending).
    void cancel_all();

private:
    explicit UpstreamClient(UpstreamTimeouts timeouts);
    UpstreamTimeouts timeouts_;
    std::shared_ptr<UpstreamHandlePool> pool_;
};

// Wakes a read in progress on another thread; usable after the answer is gone.
class UpstreamCanceller {
public:
    void cancel();

private:
    friend class UpstreamResponse;
    std::shared_ptr<UpstreamCancelState> shared_;
};

// An answer whose head has arrived. Owned by one thread at a time; cancel() from any thread.
class UpstreamResponse {
public:
    enum class ReadKind {
        chunk,      // `data` holds the next bytes (never empty)
        end,        // the body ended normally
        error,      // the transfer failed (read error, time-out)
        waited,     // `until` came first
        watched,    // one of the watched descriptors turned readable first
        cancelled,  // cancel() was called
    };
    struct Read {
        ReadKind kind = ReadKind::end;
        std::string_view data;  // valid until the next read() or the answer's end
    };

    ~UpstreamResponse();
    UpstreamResponse(const UpstreamResponse&) = delete;
    UpstreamResponse& operator=(const UpstreamResponse&) = delete;

    int status() const { return status_; }
    const HeaderList& headers() const { return headers_; }
    std::optional<std::string> header(std::string_view name) const {
        return find_header_value(headers_, name);
    }

    // Waits for the next bytes, at most until `until`, and while no descriptor of `watch` is readable.
    Read read(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt,
              const std::vector<int>& watch = {});
    // The same wait, but the bytes go to `consume` piece by piece as libcurl hands them over, while
    // it reads, instead of being gathered first; a read that delivered any answers `chunk` with no
    // data. The pieces stay small and hot in the cache however much one read takes in.
    using PieceConsumer = std::function<void(std::string_view piece)>;
    Read read_through(std::optional<std::chrono::steady_clock::time_point> until,
                      const std::vector<int>& watch, const PieceConsumer& consume);
    UpstreamCanceller canceller() const;
    void cancel();

private:
    friend class UpstreamClient;
    struct Transfer;
    explicit UpstreamResponse(std::unique_ptr<Transfer> transfer);

    std::unique_ptr<Transfer> transfer_;
    int status_ = 0;
    HeaderList headers_;
};

}  // namespace varnel::bridge
