#include "platform/secret_service.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

// The D-Bus path calls spare the item and collection proxies (each a round of property loading)
// that the object calls would build and we would never use.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

namespace varnel::platform {

namespace {

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using PropertiesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct TextFree {
    void operator()(gchar* text) const { g_free(text); }
};
using TextPtr = std::unique_ptr<gchar, TextFree>;

struct PathListFree {
    void operator()(gchar** paths) const { g_strfreev(paths); }
};
using PathListPtr = std::unique_ptr<gchar*, PathListFree>;

struct VariantUnref {
    void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Drops the proxy and closes its transfer session: the service keeps a session until the client
// closes it or its bus connection ends, and GLib's shared connection lasts as long as the
// process. The close is sent without waiting for an answer.
struct ServiceClose {
    void operator()(SecretService* service) const {
        const gchar* session = secret_service_get_session_dbus_path(service);
        if (session != nullptr) {
            GDBusProxy* proxy = G_DBUS_PROXY(service);
            g_dbus_connection_call(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), session,
                                   "org.freedesktop.Secret.Session", "Close", nullptr, nullptr,
                                   G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        }
        g_object_unref(service);
    }
};
using ServicePtr = std::unique_ptr<SecretService, ServiceClose>;

SecretSchema make_schema(SecretSchemaFlags flags) {
    SecretSchema schema{};
    schema.name = "org.freedesktop.Secret.Generic";
    schema.flags = flags;
    schema.attributes[0].name = "service";
    schema.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    schema.attributes[1].name = "account";
    schema.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return schema;
}

// Items we write carry the schema name; lookups match on the two attributes alone so that an
// item stored by hand with `secret-tool store ... service S account A` is found as well.
const SecretSchema& store_schema() {
    static const SecretSchema schema = make_schema(SECRET_SCHEMA_NONE);
    return schema;
}
const SecretSchema& lookup_schema() {
    static const SecretSchema schema = make_schema(SECRET_SCHEMA_DONT_MATCH_NAME);
    return schema;
}

SecretOutcome failed(std::string error) {
    SecretOutcome outcome;
    outcome.status = SecretOutcome::Status::failed;
    outcome.error = std::move(error);
    return outcome;
}

SecretOutcome failed(const GError* error, const char* fallback) {
    return failed(error != nullptr && error->message != nullptr ? std::string(error->message) : fallback);
}

SecretOutcome with_status(SecretOutcome::Status status) {
    SecretOutcome outcome;
    outcome.status = status;
    return outcome;
}

// The attribute values are borrowed from the caller's strings, which outlive the table.
AttributesPtr make_attributes(const std::string& service, const std::string& account) {
    AttributesPtr table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return table;
}

// The session bus must not end the process when it goes away (GLib's default for the shared
// connection). The proxy's own signals go to the global main context, as the proxies libsecret
// keeps for itself do; the path calls below make no other proxies.
ServicePtr open_service(GCancellable* cancellable, SecretOutcome& failure) {
    GError* raw_error = nullptr;
    ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &raw_error));
    ErrorPtr error(raw_error);
    if (!bus) {
        failure = failed(error.get(), "the session bus is unavailable");
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

    raw_error = nullptr;
    ServicePtr service(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, cancellable, &raw_error));
    error.reset(raw_error);
    if (!service) {
        failure = failed(error.get(), "the secret service is unavailable");
    }
    return service;
}

// The matching items' paths, unlocked ones and locked ones apart. Searching never unlocks.
struct FoundPaths {
    PathListPtr unlocked;
    PathListPtr locked;
};

std::optional<FoundPaths> search(SecretService* service, const std::string& service_name,
                                 const std::string& account, GCancellable* cancellable,
                                 SecretOutcome& failure) {
    AttributesPtr attributes = make_attributes(service_name, account);
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    GError* raw_error = nullptr;
    const gboolean searched = secret_service_search_for_dbus_paths_sync(
        service, &lookup_schema(), attributes.get(), cancellable, &unlocked, &locked, &raw_error);
    FoundPaths found{PathListPtr(unlocked), PathListPtr(locked)};
    ErrorPtr error(raw_error);
    if (!searched || error) {
        failure = failed(error.get(), "the secret service search failed");
        return std::nullopt;
    }
    return found;
}

bool has_paths(const PathListPtr& paths) {
    return paths && paths.get()[0] != nullptr;
}

// As the service lists them: the first unlocked match wins; a locked one is a failure, not a
// prompt.
SecretOutcome read_work(SecretService* service, const std::string& service_name, const std::string& account,
                        GCancellable* cancellable) {
    SecretOutcome failure;
    std::optional<FoundPaths> found = search(service, service_name, account, cancellable, failure);
    if (!found) {
        return failure;
    }
    if (!has_paths(found->unlocked)) {
        return has_paths(found->locked) ? failed("the secret is in a locked collection")
                                        : with_status(SecretOutcome::Status::no_entry);
    }
    GError* raw_error = nullptr;
    ValuePtr value(secret_service_get_secret_for_dbus_path_sync(service, found->unlocked.get()[0],
                                                                cancellable, &raw_error));
    ErrorPtr error(raw_error);
    if (!value) {
        return failed(error.get(), "the secret could not be loaded");
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    SecretOutcome outcome = with_status(SecretOutcome::Status::ok);
    outcome.secret.assign(bytes, length);
    return outcome;
}

// The collection's "Locked" property, read on its own: a collection proxy would load all of
// its properties. nullopt (with `failure` set) when it cannot be read.
std::optional<bool> collection_locked(SecretService* service, const char* collection_path,
                                      GCancellable* cancellable, SecretOutcome& failure) {
    GDBusProxy* proxy = G_DBUS_PROXY(service);
    GError* raw_error = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), collection_path,
        "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, cancellable, &raw_error));
    ErrorPtr error(raw_error);
    if (!reply) {
        failure = failed(error.get(), "the default collection is unavailable");
        return std::nullopt;
    }
    GVariant* raw_value = nullptr;
    g_variant_get(reply.get(), "(v)", &raw_value);
    VariantPtr value(raw_value);
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) {
        failure = failed("the default collection is unavailable");
        return std::nullopt;
    }
    return g_variant_get_boolean(value.get()) != FALSE;
}

// The new item's label and attributes, with "xdg:schema" as libsecret's own item creation
// adds it for a schema that matches on its name.
PropertiesPtr item_properties(const std::string& service_name, const std::string& account) {
    PropertiesPtr properties(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                                   reinterpret_cast<GDestroyNotify>(g_variant_unref)));
    const std::string label = account + "." + service_name;
    g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                        g_variant_ref_sink(g_variant_new_string(label.c_str())));
    GVariantBuilder attributes;
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attributes, "{ss}", "service", service_name.c_str());
    g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
    g_variant_builder_add(&attributes, "{ss}", "xdg:schema", store_schema().name);
    g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                        g_variant_ref_sink(g_variant_builder_end(&attributes)));
    return properties;
}

SecretOutcome write_work(SecretService* service, const std::string& service_name, const std::string& account,
                         const std::string& secret, GCancellable* cancellable) {
    // Creating or unlocking the default collection would ask the user for a password.
    GError* raw_error = nullptr;
    TextPtr collection(secret_service_read_alias_dbus_path_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                cancellable, &raw_error));
    ErrorPtr error(raw_error);
    if (error) {
        return failed(error.get(), "the default collection is unavailable");
    }
    if (!collection) {
        return failed("the secret service has no default collection");
    }
    SecretOutcome failure;
    std::optional<bool> locked = collection_locked(service, collection.get(), cancellable, failure);
    if (!locked) {
        return failure;
    }
    if (*locked) {
        return failed("the default collection is locked");
    }

    PropertiesPtr properties = item_properties(service_name, account);
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    raw_error = nullptr;
    TextPtr item(secret_service_create_item_dbus_path_sync(service, collection.get(), properties.get(),
                                                           value.get(), SECRET_ITEM_CREATE_REPLACE,
                                                           cancellable, &raw_error));
    error.reset(raw_error);
    if (!item) {
        return failed(error.get(), "the secret could not be stored");
    }
    return with_status(SecretOutcome::Status::ok);
}

// Every match goes, or none does when any of them is locked.
SecretOutcome delete_work(SecretService* service, const std::string& service_name, const std::string& account,
                          GCancellable* cancellable) {
    SecretOutcome failure;
    std::optional<FoundPaths> found = search(service, service_name, account, cancellable, failure);
    if (!found) {
        return failure;
    }
    if (has_paths(found->locked)) {
        return failed("the secret is in a locked collection");
    }
    if (!has_paths(found->unlocked)) {
        return with_status(SecretOutcome::Status::no_entry);
    }
    for (gchar** path = found->unlocked.get(); *path != nullptr; ++path) {
        GError* raw_error = nullptr;
        if (!secret_service_delete_item_dbus_path_sync(service, *path, cancellable, &raw_error)) {
            ErrorPtr error(raw_error);
            return failed(error.get(), "the secret could not be deleted");
        }
    }
    return with_status(SecretOutcome::Status::ok);
}

// Runs one operation on a worker thread and waits at most `timeout` for it. A worker that
// does not finish in time is cancelled and left to end on its own; it only touches state
// it shares through `Shared`. `on_timeout` runs when the wait gives up.
SecretOutcome run_bounded(std::function<SecretOutcome(GCancellable*)> work, std::chrono::milliseconds timeout,
                          const std::function<void()>& on_timeout) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable finished;
        bool done = false;
        SecretOutcome outcome;
        ObjectPtr<GCancellable> cancellable{g_cancellable_new()};
    };
    auto shared = std::make_shared<Shared>();
    try {
        std::thread([shared, work = std::move(work)] {
            SecretOutcome outcome = work(shared->cancellable.get());
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->outcome = std::move(outcome);
            shared->done = true;
            shared->finished.notify_all();
        }).detach();
    } catch (const std::system_error& error) {
        return failed(error.what());
    }
    std::unique_lock<std::mutex> lock(shared->mutex);
    if (!shared->finished.wait_for(lock, timeout, [&] { return shared->done; })) {
        g_cancellable_cancel(shared->cancellable.get());
        on_timeout();
        return failed("the secret service did not answer in time");
    }
    return std::move(shared->outcome);
}

using ServiceWork = std::function<SecretOutcome(SecretService*, GCancellable*)>;

}  // namespace

// Held for a whole operation, so that one proxy is never used by two operations at once. An
// operation that overran its time-out may still hold it: the connection then moves on to a
// fresh link, and this one ends with that operation.
struct SecretConnection::Link {
    std::mutex mutex;
    ServicePtr service;  // null until an operation opens it, and after a failure
};

SecretConnection::SecretConnection() : link_(std::make_shared<Link>()) {}

std::shared_ptr<SecretConnection::Link> SecretConnection::link() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return link_;
}

void SecretConnection::replace(const std::shared_ptr<Link>& stale) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (link_ == stale) {
        link_ = std::make_shared<Link>();
    }
}

namespace {

// Opens the link's service when it has none; a failure drops it.
SecretOutcome attempt(SecretConnection::Link& link, const ServiceWork& work, GCancellable* cancellable) {
    if (!link.service) {
        SecretOutcome failure;
        link.service = open_service(cancellable, failure);
        if (!link.service) {
            return failure;
        }
    }
    SecretOutcome outcome = work(link.service.get(), cancellable);
    if (outcome.status == SecretOutcome::Status::failed) {
        link.service.reset();
    }
    return outcome;
}

SecretOutcome run_on(SecretConnection& connection, ServiceWork work, std::chrono::milliseconds timeout) {
    std::shared_ptr<SecretConnection::Link> link = connection.link();
    return run_bounded(
        [link, work = std::move(work)](GCancellable* cancellable) {
            std::lock_guard<std::mutex> lock(link->mutex);
            const bool opened_earlier = link->service != nullptr;
            SecretOutcome outcome = attempt(*link, work, cancellable);
            // A service opened by an earlier operation may be gone since (the keyring restarted,
            // the session closed): one more try on a fresh one. Reads and replacing writes can
            // be repeated.
            if (outcome.status == SecretOutcome::Status::failed && opened_earlier &&
                !g_cancellable_is_cancelled(cancellable)) {
                outcome = attempt(*link, work, cancellable);
            }
            return outcome;
        },
        timeout, [&connection, &link] { connection.replace(link); });
}

}  // namespace

SecretOutcome read_secret(const std::string& service, const std::string& account,
                          SecretConnection& connection, std::chrono::milliseconds timeout) {
    return run_on(
        connection,
        [service, account](SecretService* proxy, GCancellable* cancellable) {
            return read_work(proxy, service, account, cancellable);
        },
        timeout);
}

SecretOutcome read_secret(const std::string& service, const std::string& account,
                          std::chrono::milliseconds timeout) {
    SecretConnection connection;
    return read_secret(service, account, connection, timeout);
}

SecretOutcome write_secret(const std::string& service, const std::string& account, const std::string& secret,
                           SecretConnection& connection, std::chrono::milliseconds timeout) {
    return run_on(
        connection,
        [service, account, secret](SecretService* proxy, GCancellable* cancellable) {
            return write_work(proxy, service, account, secret, cancellable);
        },
        timeout);
}

SecretOutcome write_secret(const std::string& service, const std::string& account, const std::string& secret,
                           std::chrono::milliseconds timeout) {
    SecretConnection connection;
    return write_secret(service, account, secret, connection, timeout);
}

SecretOutcome delete_secret(const std::string& service, const std::string& account,
                            std::chrono::milliseconds timeout) {
    SecretConnection connection;
    return run_on(
        connection,
        [service, account](SecretService* proxy, GCancellable* cancellable) {
            return delete_work(proxy, service, account, cancellable);
        },
        timeout);
}

}  // namespace varnel::platform
