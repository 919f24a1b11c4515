#include "shell/page_server.hpp"

#include <future>

#include <fmt/format.h>
#include <httplib.h>

#include "util/base64.hpp"
#include "util/crypto.hpp"

namespace varnel::shell {

namespace {

constexpr std::size_t max_payload_bytes = 64 * 1024 * 1024;
constexpr int server_threads = 32;
constexpr auto event_wait = std::chrono::milliseconds(1000);
constexpr int keep_alive_every = 15;  // idle waits between two keep-alive comments

std::optional<std::string_view> header(const httplib::Request& request, const char* name) {
    if (!request.has_header(name)) {
        return std::nullopt;
    }
    // The reference stays valid: the request owns its headers.
    auto found = request.headers.find(name);
    return std::string_view(found->second);
}

void refuse(httplib::Response& response, const std::string& text) {
    response.status = 403;
    response.set_content(text, "text/plain; charset=utf-8");
}

void answer(httplib::Response& response, const app::Reply& reply, std::uint64_t event_sequence) {
    response.status = reply.resolved() ? 200 : 400;
    response.set_header(event_sequence_header, std::to_string(event_sequence));
    response.set_header("Cache-Control", "no-store");
    response.set_content(reply.value().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                         "application/json");
}

// Raw bytes only when the caller says so; every other body is read as JSON.
bool is_bytes_content(const httplib::Request& request) {
    return request.get_header_value("Content-Type").rfind("application/octet-stream", 0) == 0;
}

}  // namespace

std::optional<std::string> check_host(std::string_view host, std::uint16_t port) {
    if (host != fmt::format("127.0.0.1:{}", port)) {
        return std::string("refused: unexpected Host");
    }
    return std::nullopt;
}

std::optional<std::string> check_origin(std::optional<std::string_view> origin, std::uint16_t port) {
    if (origin && *origin != fmt::format("http://127.0.0.1:{}", port)) {
        return std::string("refused: foreign Origin");
    }
    return std::nullopt;
}

std::optional<std::string> check_token(std::optional<std::string_view> presented, std::string_view token) {
    if (token.empty() || !presented || !util::constant_time_equal(*presented, token)) {
        return std::string("refused: missing or wrong token");
    }
    return std::nullopt;
}

std::string content_security_policy(std::string_view origin, const std::vector<std::string>& frame_origins,
                                    const std::vector<std::string>& script_hashes) {
    std::string policy = "default-src 'self'";
    // Network requests reach the bridge, never the page's own files or other loopback services.
    policy += fmt::format("; connect-src ipc: {}/ipc/ https: data: blob:", origin);
    policy += "; frame-src";
    if (frame_origins.empty()) {
        policy += " 'none'";
    }
    for (const auto& frame_origin : frame_origins) {
        policy += " " + frame_origin;
    }
    policy += "; media-src 'self' blob: data: https:";
    policy += "; img-src 'self' blob: asset: data: https:";
    policy += "; style-src 'self' 'unsafe-inline'";
    policy += "; font-src 'self' data:";
    policy += "; script-src 'self'";
    for (const auto& hash : script_hashes) {
        policy += " '" + hash + "'";
    }
    return policy;
}

std::optional<std::string> new_page_token() {
    auto bytes = util::random_bytes(32);
    if (!bytes) {
        return std::nullopt;
    }
    return util::to_hex_lower(*bytes);
}

PageServer::PageServer(PageServerConfig config) : config_(std::move(config)) {
    for (const auto& file : config_.files) {
        if (content_type_for(file.path).rfind("text/javascript", 0) == 0) {
            script_hashes_.push_back("sha256-" +
                                     util::base64_encode(util::digest_bytes(util::sha256(file.bytes))));
        }
    }
}

PageServer::~PageServer() {
    stop();
}

std::string PageServer::origin() const {
    return fmt::format("http://127.0.0.1:{}", port_);
}

bool PageServer::start(std::uint16_t preferred_port) {
    server_ = std::make_unique<httplib::Server>();
    listener_closed_ = false;
    server_->new_task_queue = [] { return new httplib::ThreadPool(server_threads); };
    server_->set_payload_max_length(max_payload_bytes);
    server_->set_keep_alive_timeout(30);
    install_routes();

    bool bound = false;
    if (preferred_port != 0) {
        bound = server_->bind_to_port("127.0.0.1", preferred_port);
        if (bound) {
            port_ = preferred_port;
        }
    }
    if (!bound) {
        const int port = server_->bind_to_any_port("127.0.0.1");
        if (port <= 0) {
            server_.reset();
            return false;
        }
        port_ = static_cast<std::uint16_t>(port);
    }
    thread_ = std::thread([server = server_.get()] { server->listen_after_bind(); });
    return true;
}

void PageServer::stop_listening() {
    if (config_.events) {
        config_.events->stop();
    }
    // The server's stop may be asked for once only.
    if (server_ && !listener_closed_) {
        listener_closed_ = true;
        server_->stop();
    }
}

void PageServer::stop() {
    stop_listening();
    if (thread_.joinable()) {
        thread_.join();
    }
    server_.reset();
}

void PageServer::install_routes() {
    // Every request: the Host must name this server, so pages of other sites that resolve their
    // own name to 127.0.0.1 cannot reach it; /ipc also needs the page's origin and the token.
    server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        if (auto refusal = check_host(request.get_header_value("Host"), port_)) {
            refuse(response, *refusal);
            return httplib::Server::HandlerResponse::Handled;
        }
        if (request.path.rfind("/ipc/", 0) == 0) {
            auto refusal = check_origin(header(request, "Origin"), port_);
            if (!refusal) {
                auto presented = header(request, token_header);
                if (!presented && request.path == "/ipc/events" && request.has_param("token")) {
                    auto found = request.params.find("token");
                    presented = std::string_view(found->second);
                }
                refusal = check_token(presented, config_.token);
            }
            if (refusal) {
                refuse(response, *refusal);
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    server_->Post(R"(/ipc/invoke/(.+))",
                  [this](const httplib::Request& request, httplib::Response& response) {
                      const std::string command = request.matches[1].str();
                      std::optional<app::CommandArgs> args;
                      if (is_bytes_content(request)) {
                          args = app::CommandArgs::bytes_payload(command);
                      } else if (request.body.empty()) {
                          args = app::CommandArgs(command, nlohmann::json::object());
                      } else {
                          // A body that is no JSON is raw bytes: a command without arguments still runs,
                          // the others refuse their first argument, and an unknown name stays not found.
                          auto payload = nlohmann::json::parse(request.body, nullptr, false);
                          args = payload.is_discarded() ? app::CommandArgs::bytes_payload(command)
                                                        : app::CommandArgs(command, std::move(payload));
                      }
                      auto promise = std::make_shared<std::promise<app::Reply>>();
                      auto future = promise->get_future();
                      config_.invoke(std::move(*args),
                                     [promise](app::Reply reply) { promise->set_value(std::move(reply)); });
                      auto reply = future.get();
                      answer(response, reply, config_.events->last_sequence());
                  });

    server_->Get("/ipc/events", [this](const httplib::Request&, httplib::Response& response) {
        auto hub = config_.events;
        const std::string stream = hub->open_stream();
        response.set_header("Cache-Control", "no-store");
        response.set_header("X-Accel-Buffering", "no");
        auto idle = std::make_shared<int>(0);
        response.set_chunked_content_provider(
            "text/event-stream",
            [hub, stream, idle](std::size_t, httplib::DataSink& sink) {
                auto next = hub->next_frame(stream, event_wait);
                if (std::holds_alternative<EventHub::Closed>(next)) {
                    sink.done();
                    return true;
                }
                if (std::holds_alternative<EventHub::Timeout>(next)) {
                    // A comment now and then finds pages that went away.
                    if (++*idle < keep_alive_every) {
                        return sink.is_writable();
                    }
                    *idle = 0;
                    static constexpr std::string_view keep_alive = ": keep-alive\n\n";
                    return sink.write(keep_alive.data(), keep_alive.size());
                }
                *idle = 0;
                const auto& frame = std::get<std::string>(next);
                return sink.write(frame.data(), frame.size());
            },
            [hub, stream](bool) { hub->close_stream(stream); });
    });

    server_->Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
        const std::string path = request.path == "/" ? std::string("/index.html") : request.path;
        for (const auto& file : config_.files) {
            if (file.path != path) {
                continue;
            }
            const std::string type = content_type_for(path);
            if (type.rfind("text/html", 0) == 0) {
                response.set_header("Content-Security-Policy",
                                    content_security_policy(origin(), config_.frame_origins, script_hashes_));
                response.set_header("Cache-Control", "no-cache");
            }
            response.set_header("X-Content-Type-Options", "nosniff");
            response.set_content(file.bytes.data(), file.bytes.size(), type);
            return;
        }
        response.status = 404;
        response.set_content("not found", "text/plain; charset=utf-8");
    });
}

}  // namespace varnel::shell
