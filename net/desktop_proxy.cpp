/*
 * The desktop's settings are turned into a switch, a server text and an ignore list. Each read
 * goes through checks that the schema is installed and that the key exists with the expected type,
 * because GIO aborts on a missing schema or key instead of returning an error. Failed checks
 * become empty strings or port 0, which the text builder then leaves out.
 */
#include "net/desktop_proxy.h"

#include <gio/gio.h>

#include <memory>
#include <optional>

namespace tekamo {

namespace {

struct SettingsUnref {
    void operator()(GSettings* settings) const { g_object_unref(settings); }
};
struct SchemaUnref {
    void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// A schema that is installed, opened at its own path.
struct OpenSchema {
    // Members are destroyed in reverse order, so the settings object goes before the schema it was
    // opened with.
    std::unique_ptr<GSettingsSchema, SchemaUnref> schema;
    std::unique_ptr<GSettings, SettingsUnref> settings;
};

std::optional<OpenSchema> open_schema(const char* id) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr) {
        return std::nullopt;
    }
    OpenSchema open;
    // TRUE also searches the parent sources, so schemas from other installed directories are
    // found.
    open.schema.reset(g_settings_schema_source_lookup(source, id, TRUE));
    // A schema without a path is relocatable; opening it without one would abort too.
    if (!open.schema || g_settings_schema_get_path(open.schema.get()) == nullptr) {
        return std::nullopt;
    }
    // The two nulls select the default backend and the schema's own path.
    open.settings.reset(g_settings_new_full(open.schema.get(), nullptr, nullptr));
    return open;
}

// The key's value when the schema has the key with exactly this type.
VariantPtr read_key(const OpenSchema& open, const char* key, const char* type) {
    if (!g_settings_schema_has_key(open.schema.get(), key)) {
        return nullptr;
    }
    GSettingsSchemaKey* schema_key = g_settings_schema_get_key(open.schema.get(), key);
    // The value type belongs to the schema key, so it is compared before the key is released.
    const bool expected = g_variant_type_equal(g_settings_schema_key_get_value_type(schema_key),
                                               G_VARIANT_TYPE(type));
    g_settings_schema_key_unref(schema_key);
    if (!expected) {
        return nullptr;
    }
    // The returned variant is a reference the caller owns; VariantPtr releases it.
    return VariantPtr(g_settings_get_value(open.settings.get(), key));
}

std::string read_string(const OpenSchema& open, const char* key) {
    const VariantPtr value = read_key(open, key, "s");
    // The characters belong to the variant and are copied into the result before it is released.
    return value ? g_variant_get_string(value.get(), nullptr) : "";
}

ProxyEndpoint read_endpoint(const char* schema_id) {
    const std::optional<OpenSchema> open = open_schema(schema_id);
    if (!open) {
        return {};
    }
    const VariantPtr port = read_key(*open, "port", "i");
    // A port that cannot be read becomes 0, which marks the endpoint as unusable.
    return {read_string(*open, "host"), port ? g_variant_get_int32(port.get()) : 0};
}

std::string join_ignore_hosts(const OpenSchema& open) {
    const VariantPtr hosts = read_key(open, "ignore-hosts", "as");
    std::string joined;
    if (!hosts) {
        return joined;
    }
    const gsize count = g_variant_n_children(hosts.get());
    for (gsize i = 0; i < count; ++i) {
        const VariantPtr host(g_variant_get_child_value(hosts.get(), i));
        joined += (i == 0 ? "" : ";");
        joined += g_variant_get_string(host.get(), nullptr);
    }
    return joined;
}

std::string endpoint_text(const ProxyEndpoint& endpoint) {
    // Host "::1" with port 8080 gives "[::1]:8080"; a host that already starts with a bracket is
    // kept as it is.
    const bool bare_ipv6 =
        endpoint.host.find(':') != std::string::npos && !endpoint.host.starts_with('[');
    const std::string host = bare_ipv6 ? "[" + endpoint.host + "]" : endpoint.host;
    return host + ":" + std::to_string(endpoint.port);
}

}  // namespace

std::string desktop_proxy_server_text(const ProxyEndpoint& https, const ProxyEndpoint& http) {
    std::string text;
    for (const auto& [name, endpoint] : {std::pair{"https=", &https}, std::pair{"http=", &http}}) {
        if (endpoint->host.empty() || endpoint->port <= 0 || endpoint->port > 65535) {
            continue;
        }
        // The separator depends on the text so far, not on the position: with only the http
        // endpoint set the result is "http=host:3128", with no leading semicolon.
        text += (text.empty() ? "" : ";") + std::string(name) + endpoint_text(*endpoint);
    }
    return text;
}

DesktopProxySettings read_desktop_proxy_settings() {
    const std::optional<OpenSchema> proxy = open_schema("org.gnome.system.proxy");
    if (!proxy || read_string(*proxy, "mode") != "manual") {
        return {};
    }
    // The switch stays true in manual mode even when neither endpoint is usable and the server
    // text is empty.
    return {true,
            desktop_proxy_server_text(read_endpoint("org.gnome.system.proxy.https"),
                                      read_endpoint("org.gnome.system.proxy.http")),
            join_ignore_hosts(*proxy)};
}

}  // namespace tekamo
