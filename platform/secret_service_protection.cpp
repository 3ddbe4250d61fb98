/*
 * Stores and fetches one key through libsecret's blocking calls, under a schema and a single
 * attribute that both directions share. secret_service_key_store hands out two functions; they
 * wrap load_key and save_key in run_bounded, which runs the work on a detached thread and waits
 * for the answer or the deadline. Failures come back as text. A load has three outcomes: an error,
 * an empty optional when no item is found, or the key.
 */
#include "platform/secret_service_protection.h"

#include <libsecret/secret.h>
#include <openssl/crypto.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/base64.h"

namespace tekamo {

namespace {

constexpr const char* kSchemaName = "com.tekamo.DataProtection";
constexpr const char* kPurposeAttribute = "purpose";
constexpr const char* kPurpose = "wrapping-key";
constexpr const char* kItemLabel = "Tekamo data protection key";

using KeyLoad = std::expected<std::optional<WrappingKey>, std::string>;
using KeySave = std::expected<void, std::string>;

const SecretSchema& key_schema() {
    static const SecretSchema schema = [] {
        SecretSchema made{};
        made.name = kSchemaName;
        made.flags = SECRET_SCHEMA_NONE;
        // The zeroed entries after this one end the attribute list, since libsecret stops at the
        // first null name.
        made.attributes[0].name = kPurposeAttribute;
        made.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return made;
    }();
    return schema;
}

template <typename T>
struct GObjectUnref {
    void operator()(T* object) const {
        if (object != nullptr) {
            g_object_unref(object);
        }
    }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

AttributesPtr key_attributes() {
    // No free functions are given, so the table only borrows the two constants, which outlive it.
    AttributesPtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>(kPurposeAttribute),
                        const_cast<char*>(kPurpose));
    return attributes;
}

// `error` may be null: libsecret can return no object without an error, as for a missing default
// collection. Then `what` stands alone.
std::string failure(std::string_view what, GError* error) {
    std::string text(what);
    if (error != nullptr && error->message != nullptr) {
        text += ": ";
        text += error->message;
    }
    return text;
}

std::expected<GObjectPtr<SecretService>, std::string> connect(GCancellable* cancel) {
    GError* raw = nullptr;
    GObjectPtr<SecretService> service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancel, &raw));
    ErrorPtr error(raw);
    if (!service) {
        return std::unexpected(failure("no Secret Service", error.get()));
    }
    return service;
}

KeyLoad key_from_item(SecretItem* item) {
    // A locked item is found without its secret, so this test comes first to name the real cause.
    if (secret_item_get_locked(item)) {
        return std::unexpected(std::string("the keyring holding the wrapping key is locked"));
    }
    SecretValuePtr value(secret_item_get_secret(item));
    if (!value) {
        return std::unexpected(std::string("the Secret Service gave no wrapping key"));
    }
    gsize length = 0;
    const gchar* text = secret_value_get(value.get(), &length);
    auto bytes = base64_decode(std::string_view(text, length));
    // The span below has a fixed extent, so building it from a vector of another size would be
    // undefined behaviour, not merely a wrong key.
    if (!bytes || bytes->size() != WrappingKey::kSize) {
        return std::unexpected(std::string("the stored wrapping key is damaged"));
    }
    WrappingKey key(
        std::span<const std::uint8_t, WrappingKey::kSize>(bytes->data(), WrappingKey::kSize));
    // Freeing the vector alone would leave the key's bytes behind in the heap.
    OPENSSL_cleanse(bytes->data(), bytes->size());
    return std::optional<WrappingKey>(key);
}

KeyLoad load_key(GCancellable* cancel) {
    auto service = connect(cancel);
    if (!service) {
        return std::unexpected(std::move(service.error()));
    }
    GError* raw = nullptr;
    AttributesPtr attributes = key_attributes();
    // No unlock flag: a locked item is found but never unlocked, so nothing prompts.
    GList* items = secret_service_search_sync(service->get(), &key_schema(), attributes.get(),
                                              SECRET_SEARCH_LOAD_SECRETS, cancel, &raw);
    ErrorPtr error(raw);
    if (error) {
        return std::unexpected(failure("the Secret Service search failed", error.get()));
    }
    // Stays an empty optional when nothing matches: a missing key is an answer, not an error.
    KeyLoad found = std::optional<WrappingKey>();
    if (items != nullptr) {
        found = key_from_item(static_cast<SecretItem*>(items->data));
    }
    g_list_free_full(items, g_object_unref);
    return found;
}

KeySave save_key(const WrappingKey& key, GCancellable* cancel) {
    auto service = connect(cancel);
    if (!service) {
        return std::unexpected(std::move(service.error()));
    }
    GError* raw = nullptr;
    GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
        service->get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancel, &raw));
    ErrorPtr error(raw);
    if (!collection) {
        return std::unexpected(failure("the Secret Service has no default keyring", error.get()));
    }
    if (secret_collection_get_locked(collection.get())) {
        return std::unexpected(std::string("the default keyring is locked"));
    }
    std::string text = base64_encode(key.bytes());
    SecretValuePtr value(
        secret_value_new(text.c_str(), static_cast<gssize>(text.size()), "text/plain"));
    // secret_value_new has made its own copy, so the local text can be wiped at once.
    OPENSSL_cleanse(text.data(), text.size());
    AttributesPtr attributes = key_attributes();
    GObjectPtr<SecretItem> item(secret_item_create_sync(collection.get(), &key_schema(),
                                                        attributes.get(), kItemLabel, value.get(),
                                                        SECRET_ITEM_CREATE_NONE, cancel, &raw));
    // `raw` was still null going into this call, as GLib requires: a collection came back, so no
    // error had been set.
    error.reset(raw);
    if (!item) {
        return std::unexpected(failure("the wrapping key could not be stored", error.get()));
    }
    return {};
}

// Runs `work` on a thread of its own and waits at most `patience`. Past that the call is
// cancelled and left to finish alone; its answer is dropped.
template <typename Result>
Result run_bounded(std::function<Result(GCancellable*)> work, std::chrono::milliseconds patience) {
    // Owned by both the caller and the worker: after a timeout the caller returns while the worker
    // still uses the mutex, the result slot and the cancellable.
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result> result;
        GObjectPtr<GCancellable> cancel{g_cancellable_new()};
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, work = std::move(work)] {
        // Runs without the lock, so the caller can reach its wait and time out while this call is
        // still blocked.
        Result result = work(shared->cancel.get());
        std::lock_guard lock(shared->mutex);
        shared->result.emplace(std::move(result));
        shared->done.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    // The predicate covers spurious wake-ups and an answer that came before the wait began. One
    // deadline spans the whole run: with 10 s, a connection that takes 4 s leaves 6 s for the
    // search.
    if (!shared->done.wait_for(lock, patience, [&] { return shared->result.has_value(); })) {
        // Cancelling is only a request; a save reported as late may still have reached the
        // keyring.
        g_cancellable_cancel(shared->cancel.get());
        return std::unexpected(std::string("the Secret Service did not answer in time"));
    }
    return std::move(*shared->result);
}

}  // namespace

WrappingKeyStore secret_service_key_store(std::chrono::milliseconds patience) {
    WrappingKeyStore store;
    store.load = [patience] { return run_bounded<KeyLoad>(load_key, patience); };
    store.save = [patience](const WrappingKey& key) {
        // The key is copied into the task, since the worker may outlive the caller's reference.
        return run_bounded<KeySave>([key](GCancellable* cancel) { return save_key(key, cancel); },
                                    patience);
    };
    return store;
}

DataProtector secret_service_protector() {
    return protector_over(secret_service_key_store());
}

}  // namespace tekamo
