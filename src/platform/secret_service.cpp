#include "platform/secret_service.hpp"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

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

struct ItemListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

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

// A fresh connection to the Secret Service for one operation, so no proxy outlives the
// temporary main context it was made in. The session bus must not end the process when it
// goes away (GLib's default for the shared connection).
ObjectPtr<SecretService> open_service(GCancellable* cancellable, SecretOutcome& failure) {
    GError* raw_error = nullptr;
    ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &raw_error));
    ErrorPtr error(raw_error);
    if (!bus) {
        failure = failed(error.get(), "the session bus is unavailable");
        return nullptr;
    }
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

    raw_error = nullptr;
    ObjectPtr<SecretService> service(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, cancellable, &raw_error));
    error.reset(raw_error);
    if (!service) {
        failure = failed(error.get(), "the secret service is unavailable");
    }
    return service;
}

// Never unlocks: a locked item is a failure, not a prompt.
ItemListPtr search(SecretService* service, const std::string& service_name, const std::string& account,
                   SecretSearchFlags flags, GCancellable* cancellable, SecretOutcome& failure) {
    AttributesPtr attributes = make_attributes(service_name, account);
    GError* raw_error = nullptr;
    GList* items = secret_service_search_sync(service, &lookup_schema(), attributes.get(), flags, cancellable,
                                              &raw_error);
    ErrorPtr error(raw_error);
    if (error) {
        g_list_free_full(items, g_object_unref);
        failure = failed(error.get(), "the secret service search failed");
        return nullptr;
    }
    if (items == nullptr) {
        failure = with_status(SecretOutcome::Status::no_entry);
    }
    return ItemListPtr(items);
}

SecretOutcome read_work(const std::string& service_name, const std::string& account,
                        GCancellable* cancellable) {
    SecretOutcome failure;
    ObjectPtr<SecretService> service = open_service(cancellable, failure);
    if (!service) {
        return failure;
    }
    ItemListPtr items =
        search(service.get(), service_name, account, SECRET_SEARCH_LOAD_SECRETS, cancellable, failure);
    if (!items) {
        return failure;
    }
    auto* item = static_cast<SecretItem*>(items->data);
    if (secret_item_get_locked(item)) {
        return failed("the secret is in a locked collection");
    }
    ValuePtr value(secret_item_get_secret(item));
    if (!value) {
        return failed("the secret could not be loaded");
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    SecretOutcome outcome = with_status(SecretOutcome::Status::ok);
    outcome.secret.assign(bytes, length);
    return outcome;
}

SecretOutcome write_work(const std::string& service_name, const std::string& account,
                         const std::string& secret, GCancellable* cancellable) {
    SecretOutcome failure;
    ObjectPtr<SecretService> service = open_service(cancellable, failure);
    if (!service) {
        return failure;
    }
    // Creating or unlocking the default collection would ask the user for a password.
    GError* raw_error = nullptr;
    ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &raw_error));
    ErrorPtr error(raw_error);
    if (error) {
        return failed(error.get(), "the default collection is unavailable");
    }
    if (!collection) {
        return failed("the secret service has no default collection");
    }
    if (secret_collection_get_locked(collection.get())) {
        return failed("the default collection is locked");
    }

    AttributesPtr attributes = make_attributes(service_name, account);
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    const std::string label = account + "." + service_name;
    raw_error = nullptr;
    ObjectPtr<SecretItem> item(secret_item_create_sync(collection.get(), &store_schema(), attributes.get(),
                                                       label.c_str(), value.get(), SECRET_ITEM_CREATE_REPLACE,
                                                       cancellable, &raw_error));
    error.reset(raw_error);
    if (!item) {
        return failed(error.get(), "the secret could not be stored");
    }
    return with_status(SecretOutcome::Status::ok);
}

SecretOutcome delete_work(const std::string& service_name, const std::string& account,
                          GCancellable* cancellable) {
    SecretOutcome failure;
    ObjectPtr<SecretService> service = open_service(cancellable, failure);
    if (!service) {
        return failure;
    }
    ItemListPtr items = search(service.get(), service_name, account, SECRET_SEARCH_ALL, cancellable, failure);
    if (!items) {
        return failure;
    }
    for (GList* node = items.get(); node != nullptr; node = node->next) {
        if (secret_item_get_locked(static_cast<SecretItem*>(node->data))) {
            return failed("the secret is in a locked collection");
        }
    }
    for (GList* node = items.get(); node != nullptr; node = node->next) {
        GError* raw_error = nullptr;
        if (!secret_item_delete_sync(static_cast<SecretItem*>(node->data), cancellable, &raw_error)) {
            ErrorPtr error(raw_error);
            return failed(error.get(), "the secret could not be deleted");
        }
    }
    return with_status(SecretOutcome::Status::ok);
}

// Runs one operation on a worker thread and waits at most `timeout` for it. A worker that
// does not finish in time is cancelled and left to end on its own; it only touches state
// it shares through `Shared`.
SecretOutcome run_bounded(std::function<SecretOutcome(GCancellable*)> work,
                          std::chrono::milliseconds timeout) {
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
        return failed("the secret service did not answer in time");
    }
    return std::move(shared->outcome);
}

}  // namespace

SecretOutcome read_secret(const std::string& service, const std::string& account,
                          std::chrono::milliseconds timeout) {
    return run_bounded(
        [service, account](GCancellable* cancellable) { return read_work(service, account, cancellable); },
        timeout);
}

SecretOutcome write_secret(const std::string& service, const std::string& account, const std::string& secret,
                           std::chrono::milliseconds timeout) {
    return run_bounded(
        [service, account, secret](GCancellable* cancellable) {
            return write_work(service, account, secret, cancellable);
        },
        timeout);
}

SecretOutcome delete_secret(const std::string& service, const std::string& account,
                            std::chrono::milliseconds timeout) {
    return run_bounded(
        [service, account](GCancellable* cancellable) { return delete_work(service, account, cancellable); },
        timeout);
}

}  // namespace varnel::platform
