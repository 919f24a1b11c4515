#include "app/startup_context.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "relay/build_config.hpp"
#include "util/url.hpp"

namespace varnel::app {

namespace {

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

std::optional<std::string> origin_of(std::string_view url) {
    auto parsed = util::parse_url(url);
    if (!parsed || !parsed->host) {
        return std::nullopt;
    }
    std::string origin = parsed->scheme + "://" + *parsed->host;
    if (parsed->port) {
        origin += ":" + std::to_string(*parsed->port);
    }
    return origin;
}

struct ContextJob {
    std::optional<ApplicationContext> context;
    std::string error;
};

void* build_context_job(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = build_application_context();
    } catch (const std::exception& error) {
        job->error = error.what();
    }
    return nullptr;
}

}  // namespace

ApplicationContext build_application_context() {
    ApplicationContext context;
    context.version = std::string(relay::build_config::version);
    for (auto url : {relay::build_config::purchase_url, relay::build_config::site_base}) {
        if (auto origin = origin_of(url)) {
            if (std::find(context.frame_origins.begin(), context.frame_origins.end(), *origin) ==
                context.frame_origins.end()) {
                context.frame_origins.push_back(*origin);
            }
        }
    }
    context.updater.endpoint = std::string(relay::build_config::update_endpoint);
    context.updater.public_key = std::string(relay::build_config::update_public_key);
    if (const char* key = std::getenv("VARNEL_UPDATE_PUBKEY"); key != nullptr && *key != '\0') {
        context.updater.public_key = key;
    }
    return context;
}

ApplicationContext build_application_context_on_large_stack() {
    ContextJob job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_stack_bytes);
    pthread_t thread;
    const int created = pthread_create(&thread, &attributes, build_context_job, &job);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(created));
        std::exit(EXIT_FAILURE);
    }
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "failed to build the application context: %s\n", job.error.c_str());
        std::exit(101);
    }
    return std::move(*job.context);
}

}  // namespace varnel::app
