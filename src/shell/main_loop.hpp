#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace varnel::shell {

// The main thread's GLib loop. GTK, the window, the tray and the dialogs are touched only from
// it; other threads post work and, where they need an answer, wait for it.
class MainLoop {
public:
    MainLoop();
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // Runs until quit(); on the thread that built the loop.
    void run();
    // From any thread.
    void quit();

    // Queues work for the main thread; never runs it inline. Work posted after the loop ended
    // is dropped.
    void post(std::function<void()> work);

    // Runs the work on the main thread and waits for its value (inline when already there).
    template <typename F>
    auto call(F work) -> std::invoke_result_t<F> {
        using T = std::invoke_result_t<F>;
        if (on_main_thread()) {
            return work();
        }
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        post([promise, work = std::move(work)]() mutable {
            if constexpr (std::is_void_v<T>) {
                work();
                promise->set_value();
            } else {
                promise->set_value(work());
            }
        });
        return future.get();
    }

    bool on_main_thread() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::shell
