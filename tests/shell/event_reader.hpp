#pragma once

// A page's event stream, read on a thread of its own.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

namespace varnel::shell {

class EventReader {
public:
    EventReader(std::uint16_t port, httplib::Headers headers, std::string path = "/ipc/events") {
        thread_ = std::thread([this, port, headers, path] {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(std::chrono::seconds(20));
            client.Get(path.c_str(), headers, [this](const char* data, std::size_t size) {
                std::lock_guard guard(lock_);
                text_.append(data, size);
                changed_.notify_all();
                return !stop_;
            });
        });
    }
    ~EventReader() {
        {
            std::lock_guard guard(lock_);
            stop_ = true;
        }
        thread_.join();
    }
    EventReader(const EventReader&) = delete;
    EventReader& operator=(const EventReader&) = delete;

    // Waits until the stream holds `needle`, and answers everything read so far.
    std::string wait_for(const std::string& needle,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
        std::unique_lock guard(lock_);
        changed_.wait_for(guard, limit, [&] { return text_.find(needle) != std::string::npos; });
        return text_;
    }

private:
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::string text_;
    bool stop_ = false;
};

}  // namespace varnel::shell
