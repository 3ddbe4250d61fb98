#pragma once
// API configuration parsing: base URL, keys, models, groups and platforms.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tekamo {

struct ApiField {
    std::string key;
    std::string value;
    bool sensitive = false;  // a secret: shown masked, copied as sensitive
};

struct ApiGroup {
    std::string name;
    std::vector<ApiField> fields;
};

struct ApiPlatform {
    std::string name;
    std::string provider;  // a provider id, or ""
    std::string base_url;
    std::vector<ApiGroup> groups;
};

// The api metadata: {"schema", "provider", "base_url", "api_key", "model", "groups",
// "platforms"}. Never fails; a text without any field gives empty strings and arrays.
nlohmann::json parse_api_config(std::string_view text);
// A quick yes or no on signs of an API configuration (key shapes and labels, base URLs).
bool looks_like_api_config(std::string_view text);

// Group objects {"name", "fields": [{"key", "value", "sensitive"}]}, order kept.
nlohmann::json serialize_groups(const std::vector<ApiGroup>& groups);
// Copies of every group, platform by platform, group order kept.
std::vector<ApiGroup> collect_platform_groups(const std::vector<ApiPlatform>& platforms);

// The non-empty values that api metadata marks as secret (fields flagged "sensitive" and the
// summary "api_key"), first occurrence order, without repeats. Tolerates ill-typed metadata.
std::vector<std::string> sensitive_api_values(const nlohmann::json& meta);

}  // namespace tekamo
