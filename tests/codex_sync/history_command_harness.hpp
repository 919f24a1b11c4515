#pragma once

// The history commands as the page calls them: a Codex home at ~/.codex of a throw-away HOME,
// CODEX_HOME naming it, and the commands registered with operations, a worker pool and a start-up
// recovery of the fixture's own. A fixture lays out the home's contents in its SetUp.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/codex_sync_commands.hpp"
#include "app/events.hpp"
#include "codex_sync/codex_home_builder.hpp"
#include "codex_sync/history_context.hpp"
#include "platform/process_environment.hpp"
#include "support/temp_home.hpp"
#include "util/worker_threads.hpp"

namespace varnel::codex_sync::testing {

// The worker the program starts for its history work, with the environment of now (HOME and
// CODEX_HOME as the test set them).
inline HistoryWorker test_history_worker() {
    HistoryWorker worker;
    worker.command = {HISTORY_WORKER_CHILD, history_worker_flag};
    worker.environment = platform::ProcessEnvironment().entries();
    return worker;
}

// `Sink` receives the events the commands send; the default drops them.
template <class Sink = app::NullEventSink>
class HistoryCommandTest : public ::testing::Test {
protected:
    HistoryCommandTest() {
        setenv("CODEX_HOME", builder_.home().c_str(), 1);
        app::CommandContexts contexts;
        contexts.codex_history = [this](const app::Invocation&) {
            return HistoryContext{operations_lock_, operations_, blocking_pool_, recovery_,
                                  test_history_worker()};
        };
        app::register_codex_sync_commands(registry_, contexts);
    }
    ~HistoryCommandTest() override { unsetenv("CODEX_HOME"); }

    app::Reply call(const std::string& name, nlohmann::json args) {
        const app::CommandEntry* entry = registry_.find(name);
        EXPECT_NE(entry, nullptr) << name;
        return entry->body(app::Invocation(app::CommandArgs(name, std::move(args)), nullptr, sink_));
    }

    const fs::path& home() const { return builder_.home(); }

    // Declared first: HOME is set before the pool's threads start and restored after they end.
    varnel::testing::TempHome temp_home_;
    const fs::path root_ = temp_home_.root();
    CodexHomeBuilder builder_{root_ / ".codex"};
    app::CommandRegistry registry_;
    std::mutex operations_lock_;
    std::map<std::string, HistoryOperation> operations_;
    util::WorkerThreads blocking_pool_{2};
    std::shared_ptr<StartupRecovery> recovery_ = std::make_shared<StartupRecovery>();
    std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

// The history commands as the page calls them, in a process of their own (a child beside a hung
// mount): operations, a pool and a start-up recovery of its own, none of the test's threads in it.
class HistoryCommandsInChild {
public:
    HistoryCommandsInChild() {
        app::CommandContexts contexts;
        contexts.codex_history = [this](const app::Invocation&) { return context(); };
        app::register_codex_sync_commands(registry_, contexts);
    }

    HistoryContext context() {
        return HistoryContext{operations_lock_, operations_, pool_, recovery_, test_history_worker()};
    }

    // The reply as {"resolved": …, "value": …}, to be sent back to the test as text.
    nlohmann::json call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
        const app::Reply reply = registry_.find(name)->body(
            app::Invocation(app::CommandArgs(name, std::move(args)), nullptr, sink_));
        return nlohmann::json{{"resolved", reply.resolved()}, {"value", reply.value()}};
    }

private:
    std::mutex operations_lock_;
    std::map<std::string, HistoryOperation> operations_;
    util::WorkerThreads pool_{2};
    std::shared_ptr<StartupRecovery> recovery_ = std::make_shared<StartupRecovery>();
    app::CommandRegistry registry_;
    std::shared_ptr<app::NullEventSink> sink_ = std::make_shared<app::NullEventSink>();
};

// Whether this process can take `lock` (made where missing) at once: no command of it holds it.
inline bool is_lock_free(const std::filesystem::path& lock) {
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

}  // namespace varnel::codex_sync::testing
