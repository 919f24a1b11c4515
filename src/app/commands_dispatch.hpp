#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/thread_pool.hpp>

#include "app/commands.hpp"

namespace varnel::app {

// Settles one invocation; called exactly once, on whichever thread the command ended.
using Responder = std::function<void(Reply)>;

// Runs a piece of work on the main thread, later; never runs it inline.
using MainThreadPoster = std::function<void(std::function<void()>)>;

// Hands invocations to their commands: "now" commands to the main thread, every other command
// as a task of its own on the command pool. Keeps no state between invocations.
class CommandDispatcher {
public:
    CommandDispatcher(std::shared_ptr<const CommandRegistry> registry, std::shared_ptr<AppState> state,
                      std::shared_ptr<EventSink> events, boost::asio::thread_pool& pool,
                      MainThreadPoster post_to_main);

    // False, with nothing answered, when no command has that name; otherwise the command answers
    // through the responder. Never waits for the command.
    bool dispatch(CommandArgs args, std::string stream, Responder responder) const;

private:
    std::shared_ptr<const CommandRegistry> registry_;
    std::shared_ptr<AppState> state_;
    std::shared_ptr<EventSink> events_;
    boost::asio::thread_pool& pool_;
    MainThreadPoster post_to_main_;
};

// Runs a body and turns an exception that escaped it into a rejection, so one faulty command
// cannot take the process down.
Reply run_command_body(const CommandBody& body, const Invocation& call);

}  // namespace varnel::app
