#include "local_bridge/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <charconv>
#include <shared_mutex>

#include "local_bridge/connection.hpp"
#include "local_bridge/handler.hpp"

namespace varnel::bridge {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* route_pattern = R"(/r/([^/]+)/v1/(.*))";
constexpr std::size_t connection_threads = 32;

// A body is declared by a chunked transfer or a Content-Length other than zero.
bool body_declared(const HeaderList& headers) {
    if (find_header_value(headers, "transfer-encoding")) return true;
    std::optional<std::string> length = find_header_value(headers, "content-length");
    return length && *length != "0";
}

std::optional<std::uint64_t> declared_length(const HeaderList& headers) {
    if (find_header_value(headers, "transfer-encoding")) return std::nullopt;
    std::optional<std::string> length = find_header_value(headers, "content-length");
    if (!length) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
    if (error != std::errc() || end != length->data() + length->size()) return std::nullopt;
    return value;
}

// Runs the pump once the head is out, writing what it sends as it comes; the body ends with the
// pump, or at once when the client has gone (its side of the connection closed) or the server stops.
httplib::ContentProviderWithoutLength stream_body(StreamPump pump, int client_fd, int stop_fd) {
    return [pump = std::move(pump), client_fd, stop_fd](std::size_t, httplib::DataSink& sink) mutable {
        StreamChannel channel(
            [&sink](std::string_view bytes) { return sink.write(bytes.data(), bytes.size()); }, client_fd,
            stop_fd);
        StreamPump run = std::move(pump);
        pump = nullptr;
        if (run) run(channel);
        run = nullptr;  // the relay's answer and the permit go before the end is written
        if (channel.receiver_gone()) return false;
        sink.done();
        return true;
    };
}

void apply_answer(BridgeAnswer answer, httplib::Response& response, ConnectionStream* connection) {
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    if (!answer.stream) {
        response.set_content(answer.body, answer.content_type.c_str());
        return;
    }
    response.set_chunked_content_provider(
        answer.content_type,
        stream_body(std::move(answer.stream), connection->socket(), connection->stop_fd()));
}

void serve(const BridgeServerState& state, const httplib::Request& request, httplib::Response& response,
           const httplib::ContentReader* content_reader) {
    ConnectionStream* connection = BridgeHttpServer::current_connection();
    if (connection == nullptr) {
        response.status = 500;
        return;
    }
    const HeaderList& headers = connection->request_headers();
    bool body_consumed = !body_declared(headers);

    BridgeRequest bridge_request;
    bridge_request.method = request.method;
    bridge_request.route_id = request.matches[1];
    bridge_request.endpoint = request.matches[2];
    bridge_request.headers = headers;
    bridge_request.read_body = [&](std::size_t limit, Clock::time_point deadline) -> BodyRead {
        if (body_consumed) return {};
        if (auto length = declared_length(headers); length && *length > limit) {
            return {BodyRead::Outcome::too_long, {}};
        }
        if (content_reader == nullptr) return {BodyRead::Outcome::failed, {}};
        std::string bytes;
        bool too_long = false;
        connection->set_read_deadline(deadline);
        bool read = (*content_reader)([&](const char* data, std::size_t length) {
            if (length > limit - bytes.size()) {
                too_long = true;
                return false;
            }
            bytes.append(data, length);
            return true;
        });
        connection->set_read_deadline(std::nullopt);
        if (read) {
            body_consumed = true;
            return {BodyRead::Outcome::ok, std::move(bytes)};
        }
        if (too_long) return {BodyRead::Outcome::too_long, {}};
        if (Clock::now() >= deadline) return {BodyRead::Outcome::deadline_passed, {}};
        return {BodyRead::Outcome::failed, {}};
    };

    BridgeAnswer answer = handle_bridge_request(state, bridge_request);
    if (!body_consumed) {
        // What is left of the body would be read as the next request.
        connection->close_after_answer = true;
        answer.headers.emplace_back("connection", "close");
    }
    apply_answer(std::move(answer), response, connection);
}

void set_listener_options(socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Programs this one starts must not inherit the listener.
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
}

}  // namespace

// ---- task -------------------------------------------------------------------------------------

std::shared_ptr<BridgeServerTask> BridgeServerTask::start(BridgeState& bridge,
                                                          const std::vector<std::uint16_t>& candidates,
                                                          std::shared_ptr<UpstreamClient> client) {
    std::shared_ptr<BridgeServerTask> task(new BridgeServerTask());
    ConnectionSettings connection;
    connection.read_timeout = bridge.settings.body_deadline;
    task->http_ = std::make_unique<BridgeHttpServer>(connection);
    BridgeHttpServer& http = *task->http_;
    http.set_socket_options(&set_listener_options);
    http.new_task_queue = [] { return new httplib::ThreadPool(connection_threads); };

    std::uint16_t bound = 0;
    for (std::uint16_t port : candidates) {
        if (http.bind_to_port("127.0.0.1", port)) {
            bound = port;
            break;
        }
    }
    if (bound == 0) return nullptr;

    task->state_.bridge = &bridge;
    task->state_.client = std::move(client);
    task->state_.port = bound;
    task->state_.permits = std::make_shared<PermitPool>(bridge_permit_count);
    task->state_.settings = bridge.settings;

    const BridgeServerState* state = &task->state_;
    auto plain = [state](const httplib::Request& request, httplib::Response& response) {
        serve(*state, request, response, nullptr);
    };
    auto with_body = [state](const httplib::Request& request, httplib::Response& response,
                             const httplib::ContentReader& reader) {
        serve(*state, request, response, &reader);
    };
    http.Get(route_pattern, plain);
    http.Options(route_pattern, plain);
    http.Post(route_pattern, with_body);
    http.Put(route_pattern, with_body);
    http.Patch(route_pattern, with_body);
    http.Delete(route_pattern, with_body);
    // An exception's text never reaches the client.
    http.set_exception_handler([](const httplib::Request&, httplib::Response& response, std::exception_ptr) {
        response.status = 500;
    });

    task->listener_ = std::thread([&http, finished = task->finished_] {
        http.listen_after_bind();
        *finished = true;
    });
    // The library ignores a stop that comes before its loop runs; wait for the loop.
    while (!http.is_running() && !*task->finished_)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return task;
}

BridgeServerTask::~BridgeServerTask() {
    stop();
}

bool BridgeServerTask::finished() const {
    return *finished_;
}

void BridgeServerTask::stop() {
    std::lock_guard guard(stop_mutex_);
    if (stopped_ || !http_) return;
    stopped_ = true;
    if (state_.client) state_.client->cancel_all();
    http_->signal_stop();
    http_->stop();
    if (listener_.joinable()) listener_.join();
    *finished_ = true;
}

// ---- start and status -------------------------------------------------------------------------

base::Result<std::uint16_t> start_local_bridge(BridgeState& bridge,
                                               std::optional<std::uint16_t> preferred_port) {
    std::lock_guard server_guard(bridge.server_lock);
    if (bridge.server && bridge.server->task && !bridge.server->task->finished()) return bridge.server->port;

    std::vector<std::uint16_t> candidates;
    if (preferred_port) {
        candidates.push_back(*preferred_port);
    } else {
        for (std::uint32_t port = bridge.settings.first_port; port <= bridge.settings.last_port; ++port) {
            candidates.push_back(static_cast<std::uint16_t>(port));
        }
    }
    std::shared_ptr<UpstreamClient> client = UpstreamClient::create(bridge.settings.upstream);
    if (!client) return base::new_command_error(base::ErrorCode::network, "无法初始化本地链路网络。");
    std::shared_ptr<BridgeServerTask> task = BridgeServerTask::start(bridge, candidates, std::move(client));
    if (!task) return base::new_command_error(base::ErrorCode::configuration, port_busy_message);

    const std::uint16_t port = task->port();
    bridge.server = ServerSlot{std::move(task), port};
    {
        std::unique_lock notice_guard(bridge.notice_lock);
        bridge.notice.reset();
    }
    return port;
}

LocalBridgeStatus read_local_bridge_status(const BridgeState& bridge) {
    std::lock_guard server_guard(bridge.server_lock);
    std::shared_lock routes_guard(bridge.routes_lock);
    std::shared_lock notice_guard(bridge.notice_lock);
    LocalBridgeStatus status;
    status.running = bridge.server && bridge.server->task && !bridge.server->task->finished();
    if (status.running) status.port = bridge.server->port;
    status.route_count = bridge.routes.size();
    status.notice = bridge.notice;
    return status;
}

nlohmann::ordered_json write_local_bridge_status(const LocalBridgeStatus& status) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["running"] = status.running;
    out["port"] = status.port ? nlohmann::ordered_json(*status.port) : nlohmann::ordered_json();
    out["routeCount"] = status.route_count;
    out["error"] = status.notice ? nlohmann::ordered_json(*status.notice) : nlohmann::ordered_json();
    return out;
}

nlohmann::ordered_json get_local_bridge_status(const BridgeState& bridge) {
    return write_local_bridge_status(read_local_bridge_status(bridge));
}

std::shared_ptr<BridgeServerTask> running_bridge_server(const BridgeState& bridge) {
    std::lock_guard server_guard(bridge.server_lock);
    if (!bridge.server || !bridge.server->task || bridge.server->task->finished()) return nullptr;
    return bridge.server->task;
}

}  // namespace varnel::bridge
