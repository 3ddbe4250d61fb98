/*
 * Turns a page's JSON text into a PageMessage and builds the scripts that run inside a page.
 * Parsing stops at the first problem and returns its text as the error. Both scripts embed their
 * values through the same JSON writer, so quotes and backslashes in a name or label arrive escaped
 * and cannot end the string literal early.
 */
#include "platform/gtk/bridge_messages.h"

#include "ipc/json_input.h"

namespace tekamo {

namespace {

using nlohmann::json;

std::expected<std::string, std::string> text_member(const nlohmann::ordered_json& message,
                                                    std::string_view key) {
    const auto found = message.find(key);
    // A missing member and one of another type give the same error; an empty text is accepted.
    if (found == message.end() || !found->is_string()) {
        return std::unexpected("invalid message: \"" + std::string(key) + "\" must be a text");
    }
    return found->get<std::string>();
}

}  // namespace

std::expected<PageMessage, std::string> parse_page_message(std::string_view json_text) {
    // Read in written order: an emitted payload reaches the other pages with its keys as sent.
    auto read = parse_ordered_json_input(json_text);
    if (!read) {
        return std::unexpected("invalid message: " + read.error());
    }
    nlohmann::ordered_json message = std::move(*read);
    if (!message.is_object()) {
        return std::unexpected("invalid message: not a JSON object");
    }
    auto kind = text_member(message, "kind");
    if (!kind) {
        return std::unexpected(kind.error());
    }
    PageMessage parsed;
    // The kind is not set here, because a new PageMessage already starts as an invoke.
    if (*kind == "invoke") {
        auto command = text_member(message, "cmd");
        if (!command) {
            return std::unexpected(command.error());
        }
        parsed.command = std::move(*command);
        // Missing or null arguments leave the default empty object in place. Others are copied
        // into the unordered JSON type, which sorts keys by name, unlike an emitted payload.
        if (auto args = message.find("args"); args != message.end() && !args->is_null()) {
            parsed.args = nlohmann::json(*args);
        }
    } else if (*kind == "emit") {
        parsed.kind = PageMessageKind::emit;
        auto event = text_member(message, "event");
        if (!event) {
            return std::unexpected(event.error());
        }
        parsed.event = std::move(*event);
        if (auto payload = message.find("payload"); payload != message.end()) {
            parsed.payload = std::move(*payload);
        }
    } else if (*kind == "drag") {
        parsed.kind = PageMessageKind::drag;
    } else if (*kind == "close") {
        parsed.kind = PageMessageKind::close;
    } else {
        return std::unexpected("invalid message: unknown kind");
    }
    return parsed;
}

std::string json_text(const nlohmann::ordered_json& value) {
    // Compact output with non-ASCII text left unescaped; the replace handler puts U+FFFD where the
    // default one would throw on invalid UTF-8.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string event_delivery_script(std::string_view name, const nlohmann::ordered_json& payload) {
    // For "saved" and {"n":1} the call reads deliver("saved", {"n":1}); the guard before it keeps
    // a page without the bridge from raising an error.
    return "window.__TEKAMO__ && window.__TEKAMO__.deliver(" +
           json_text(nlohmann::ordered_json(std::string(name))) + ", " + json_text(payload) + ");";
}

std::string window_label_script(std::string_view label) {
    return "window.__TEKAMO_WINDOW__ = " + json_text(nlohmann::ordered_json(std::string(label))) +
           ";";
}

}  // namespace tekamo
