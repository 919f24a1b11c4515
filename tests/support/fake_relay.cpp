#include "support/fake_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>

#include <httplib.h>
#include <openssl/pem.h>

namespace varnel::testing {
namespace {

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Shuts down the server-side sockets of accepted connections on `local_port`: every one, or the
// one whose peer uses `remote_port`. The server library does not hand out its sockets, so they are
// found among the process's open descriptors.
void shutdown_connections(int local_port, int remote_port) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        int fd = 0;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_in local{}, peer{};
        socklen_t length = sizeof(local);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != local_port) {
            continue;
        }
        length = sizeof(peer);
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;  // the listener
        if (remote_port >= 0 && ntohs(peer.sin_port) != remote_port) continue;
        ::shutdown(fd, SHUT_RDWR);
    }
}

bool is_pseudo_header(std::string_view name) {
    return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

ReceivedRequest record_of(const httplib::Request& request) {
    ReceivedRequest received;
    received.method = request.method;
    std::string_view target = request.target;
    std::size_t question = target.find('?');
    received.path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) received.query = std::string(target.substr(question + 1));
    for (const auto& [name, value] : request.headers) {
        if (!is_pseudo_header(name)) received.headers.emplace_back(name, value);
    }
    for (const auto& [name, value] : request.params) received.params.emplace(name, value);
    received.body = request.body;
    received.remote_port = request.remote_port;
    return received;
}

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

std::unique_ptr<httplib::Server> tls_server(const FakeRelayTls& tls) {
    std::unique_ptr<BIO, BioFree> certificate_text(
        BIO_new_mem_buf(tls.certificate_pem.data(), static_cast<int>(tls.certificate_pem.size())));
    std::unique_ptr<BIO, BioFree> key_text(
        BIO_new_mem_buf(tls.private_key_pem.data(), static_cast<int>(tls.private_key_pem.size())));
    X509* certificate = PEM_read_bio_X509(certificate_text.get(), nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_text.get(), nullptr, nullptr, nullptr);
    std::unique_ptr<httplib::Server> server;
    if (certificate != nullptr && key != nullptr) {
        // The server's context takes its own references to both.
        auto tls_server = std::make_unique<httplib::SSLServer>(certificate, key);
        if (tls_server->is_valid()) server = std::move(tls_server);
    }
    X509_free(certificate);
    EVP_PKEY_free(key);
    if (!server) throw std::runtime_error("the fake relay could not use its TLS certificate");
    return server;
}

}  // namespace

// ---- FakeAnswer ---------------------------------------------------------------------------

FakeAnswer FakeAnswer::json(int status, const nlohmann::json& body) {
    FakeAnswer answer;
    answer.status = status;
    answer.body = body.dump();
    return answer;
}

FakeAnswer FakeAnswer::envelope(const nlohmann::json& data) {
    return json(200, {{"code", 0}, {"message", "ok"}, {"data", data}});
}

FakeAnswer FakeAnswer::envelope_error(std::int64_t code, const std::string& message) {
    return json(200, {{"code", code}, {"message", message}, {"data", nullptr}});
}

FakeAnswer FakeAnswer::text(int status, std::string body, std::string content_type) {
    FakeAnswer answer;
    answer.status = status;
    answer.body = std::move(body);
    answer.content_type = std::move(content_type);
    return answer;
}

FakeAnswer FakeAnswer::event_stream(std::vector<FakeChunk> chunks) {
    FakeAnswer answer;
    answer.content_type = "text/event-stream";
    answer.chunks = std::move(chunks);
    return answer;
}

FakeAnswer FakeAnswer::dropped() {
    FakeAnswer answer;
    answer.drop_connection = true;
    return answer;
}

FakeAnswer& FakeAnswer::with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

FakeAnswer& FakeAnswer::after(std::chrono::milliseconds wait) {
    delay = wait;
    return *this;
}

// ---- ReceivedRequest ----------------------------------------------------------------------

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

std::optional<std::string> ReceivedRequest::param(const std::string& name) const {
    auto found = params.find(name);
    if (found == params.end()) return std::nullopt;
    return found->second;
}

nlohmann::json ReceivedRequest::json() const {
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json() : parsed;
}

// ---- FakeRelay ----------------------------------------------------------------------------

FakeRelay::FakeRelay() : FakeRelay(FakeRelayOptions{}) {}

FakeRelay::FakeRelay(const FakeRelayOptions& options)
    : server_(options.tls ? tls_server(*options.tls) : std::make_unique<httplib::Server>()),
      address_(options.address),
      tls_(options.tls.has_value()) {
    // A client that goes away in the middle of an answer must not end the test program.
    std::signal(SIGPIPE, SIG_IGN);

    auto handle = [this](const httplib::Request& request, httplib::Response& response) {
        ReceivedRequest received = record_of(request);
        {
            std::lock_guard guard(mutex_);
            received_.push_back(received);
        }
        changed_.notify_all();
        FakeAnswer answer = choose_answer(received);
        if (!pause(answer.delay)) return;
        serve(answer, request.remote_port, response);
    };
    server_->set_tcp_nodelay(true);
    const std::string any_path = R"([\s\S]*)";
    server_->Get(any_path, handle);
    server_->Post(any_path, handle);
    server_->Put(any_path, handle);
    server_->Patch(any_path, handle);
    server_->Delete(any_path, handle);
    server_->Options(any_path, handle);

    if (options.port == 0) {
        port_ = server_->bind_to_any_port(address_);
    } else if (server_->bind_to_port(address_, options.port)) {
        port_ = options.port;
    }
    if (port_ <= 0) throw std::runtime_error("the fake relay could not listen on " + address_);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only reaches a server that already runs its accept loop.
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(1ms);
}

FakeRelay::~FakeRelay() {
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    // Kept-alive connections would otherwise hold the server's workers until their idle time-out.
    shutdown_connections(port_, -1);
    thread_.join();
}

std::string FakeRelay::base_url() const {
    return std::string(tls_ ? "https" : "http") + "://" + address_ + ":" + std::to_string(port_);
}

std::string FakeRelay::url(std::string_view path) const {
    return base_url() + std::string(path);
}

void FakeRelay::on(const std::string& method, const std::string& path, FakeAnswer answer) {
    on(method, path, FakeHandler([answer](const ReceivedRequest&) { return answer; }));
}

void FakeRelay::on(const std::string& method, const std::string& path, FakeHandler handler) {
    std::lock_guard guard(mutex_);
    for (auto& route : routes_) {
        if (!route.prefix && route.method == method && route.path == path) {
            route.handler = std::move(handler);
            return;
        }
    }
    routes_.push_back({method, path, false, std::move(handler)});
}

void FakeRelay::on_prefix(const std::string& method, const std::string& prefix, FakeAnswer answer) {
    on_prefix(method, prefix, FakeHandler([answer](const ReceivedRequest&) { return answer; }));
}

void FakeRelay::on_prefix(const std::string& method, const std::string& prefix, FakeHandler handler) {
    std::lock_guard guard(mutex_);
    for (auto& route : routes_) {
        if (route.prefix && route.method == method && route.path == prefix) {
            route.handler = std::move(handler);
            return;
        }
    }
    routes_.push_back({method, prefix, true, std::move(handler)});
}

void FakeRelay::enqueue(const std::string& method, const std::string& path, FakeAnswer answer) {
    std::lock_guard guard(mutex_);
    queues_[{method, path}].push_back(std::move(answer));
}

std::vector<ReceivedRequest> FakeRelay::requests() const {
    std::lock_guard guard(mutex_);
    return received_;
}

std::vector<ReceivedRequest> FakeRelay::requests_to(const std::string& method,
                                                    const std::string& path) const {
    std::lock_guard guard(mutex_);
    std::vector<ReceivedRequest> matching;
    for (const auto& request : received_) {
        if (request.method == method && request.path == path) matching.push_back(request);
    }
    return matching;
}

std::size_t FakeRelay::request_count() const {
    std::lock_guard guard(mutex_);
    return received_.size();
}

bool FakeRelay::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

void FakeRelay::clear_scripts() {
    std::lock_guard guard(mutex_);
    routes_.clear();
    queues_.clear();
}

void FakeRelay::clear_requests() {
    std::lock_guard guard(mutex_);
    received_.clear();
}

FakeAnswer FakeRelay::choose_answer(const ReceivedRequest& request) {
    FakeHandler handler;
    {
        std::lock_guard guard(mutex_);
        for (const std::string& method : {request.method, std::string("*")}) {
            auto queue = queues_.find({method, request.path});
            if (queue != queues_.end() && !queue->second.empty()) {
                FakeAnswer answer = std::move(queue->second.front());
                queue->second.pop_front();
                return answer;
            }
        }
        auto method_matches = [&](const Route& route) {
            return route.method == "*" || route.method == request.method;
        };
        const Route* best = nullptr;
        for (const auto& route : routes_) {
            if (!method_matches(route)) continue;
            if (!route.prefix && route.path == request.path) {
                best = &route;
                break;
            }
            if (route.prefix && request.path.compare(0, route.path.size(), route.path) == 0 &&
                (best == nullptr || (best->prefix && route.path.size() > best->path.size()))) {
                best = &route;
            }
        }
        if (best != nullptr) handler = best->handler;
    }
    if (handler) return handler(request);
    return FakeAnswer::json(404,
                            {{"message", "no scripted answer for " + request.method + " " + request.path}});
}

bool FakeRelay::pause(std::chrono::milliseconds delay) const {
    if (delay.count() <= 0) return true;
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, delay, [&] { return stopping_; });
}

void FakeRelay::serve(const FakeAnswer& answer, int remote_port, httplib::Response& response) {
    if (answer.drop_connection) {
        shutdown_connections(port_, remote_port);
        return;
    }
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    if (!answer.chunks) {
        response.set_content(answer.body, answer.content_type);
        return;
    }
    auto chunks = std::make_shared<std::vector<FakeChunk>>(*answer.chunks);
    auto next = std::make_shared<std::size_t>(0);
    bool cut = answer.cut_stream;
    response.set_chunked_content_provider(answer.content_type,
                                          [this, chunks, next, cut](std::size_t, httplib::DataSink& sink) {
                                              while (*next < chunks->size()) {
                                                  const FakeChunk& chunk = (*chunks)[(*next)++];
                                                  if (!pause(chunk.delay) || !sink.is_writable())
                                                      return false;
                                                  // An empty piece would end the body early; it only stands
                                                  // for its delay.
                                                  if (!chunk.data.empty()) {
                                                      sink.write(chunk.data.data(), chunk.data.size());
                                                      return true;
                                                  }
                                              }
                                              if (cut) return false;
                                              sink.done();
                                              return true;
                                          });
}

}  // namespace varnel::testing
