#include "app/commands_dispatch.hpp"

#include <exception>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

namespace varnel::app {

CommandDispatcher::CommandDispatcher(std::shared_ptr<const CommandRegistry> registry,
                                     std::shared_ptr<AppState> state, std::shared_ptr<EventSink> events,
                                     boost::asio::thread_pool& pool, MainThreadPoster post_to_main)
    : registry_(std::move(registry)),
      state_(std::move(state)),
      events_(std::move(events)),
      pool_(pool),
      post_to_main_(std::move(post_to_main)) {}

Reply run_command_body(const CommandBody& body, const Invocation& call) {
    try {
        return body(call);
    } catch (const std::exception& error) {
        return Reply::refuse(fmt::format("command {} failed: {}", call.command(), error.what()));
    } catch (...) {
        return Reply::refuse(fmt::format("command {} failed", call.command()));
    }
}

bool CommandDispatcher::dispatch(CommandArgs args, std::string stream, Responder responder) const {
    const CommandEntry* entry = registry_->find(args.command());
    if (entry == nullptr) {
        return false;
    }
    // The registry outlives every invocation, so the entry's body may be referenced.
    auto work = [body = &entry->body, registry = registry_,
                 call = Invocation(std::move(args), state_, events_, std::move(stream)),
                 responder = std::move(responder)]() { responder(run_command_body(*body, call)); };
    if (entry->runs == Runs::now) {
        post_to_main_(std::move(work));
    } else {
        boost::asio::post(pool_, std::move(work));
    }
    return true;
}

}  // namespace varnel::app
