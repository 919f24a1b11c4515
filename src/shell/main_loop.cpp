#include "shell/main_loop.hpp"

#include <atomic>
#include <thread>

#include <glib.h>

namespace varnel::shell {

struct MainLoop::Impl {
    GMainLoop* loop = nullptr;
    std::thread::id owner;
    std::atomic<bool> ended{false};
};

namespace {

gboolean run_posted(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    (*work)();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

MainLoop::MainLoop() : impl_(std::make_unique<Impl>()) {
    impl_->loop = g_main_loop_new(nullptr, FALSE);
    impl_->owner = std::this_thread::get_id();
}

MainLoop::~MainLoop() {
    g_main_loop_unref(impl_->loop);
}

void MainLoop::run() {
    g_main_loop_run(impl_->loop);
    impl_->ended = true;
}

void MainLoop::quit() {
    g_main_loop_quit(impl_->loop);
}

void MainLoop::post(std::function<void()> work) {
    if (impl_->ended) {
        return;
    }
    // An idle source on the default context: thread-safe, and always deferred.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), free_posted);
}

bool MainLoop::on_main_thread() const {
    return std::this_thread::get_id() == impl_->owner;
}

}  // namespace varnel::shell
