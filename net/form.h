#pragma once
// application/x-www-form-urlencoded, for form bodies (token requests) and query strings.
#include <span>
#include <string>
#include <string_view>

namespace tekamo {

struct FormField {
    std::string_view name;
    std::string_view value;
};

// Letters, digits and "*-._" stay; a blank becomes "+"; every other byte is "%XX".
std::string form_urlencode(std::span<const FormField> fields);

// The URL with the fields appended as its query ("?" or, when it has one already, "&").
std::string url_with_query(std::string_view url, std::span<const FormField> fields);

}  // namespace tekamo
