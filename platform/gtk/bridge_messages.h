#pragma once
// The page side of the native channel: what a page may send, the envelope it gets back, and
// the scripts the host runs inside a page.
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "ipc/dispatcher.h"
#include "ipc/events.h"

namespace tekamo {

enum class PageMessageKind { invoke, emit, drag, close };

struct PageMessage {
    PageMessageKind kind = PageMessageKind::invoke;
    std::string command;                             // invoke
    nlohmann::json args = nlohmann::json::object();  // invoke
    std::string event;                               // emit
    nlohmann::ordered_json payload;                  // emit; null when none
};

// Reads one message as JSON text; fails with the text the page receives as its error.
std::expected<PageMessage, std::string> parse_page_message(std::string_view json_text);

// Delivers one event to a page's bridge, when the bridge is there.
std::string event_delivery_script(std::string_view name, const nlohmann::ordered_json& payload);

// Run before any page script: tells the page which window it is in.
std::string window_label_script(std::string_view label);

// JSON text that never throws: invalid UTF-8 is replaced (the backend keeps text valid anyway).
std::string json_text(const nlohmann::ordered_json& value);

}  // namespace tekamo
