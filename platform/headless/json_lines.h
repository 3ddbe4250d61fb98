#pragma once
// The line protocol of tekamo-headless: one JSON object per input line, one answer line each;
// events and platform requests are written as they happen.
#include <istream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <span>
#include <string_view>

#include "ipc/dispatcher.h"

namespace tekamo {

// Writes whole lines from any thread; each line is flushed at once. Once a write has failed
// (the reader went away) nothing more is written, and the session ends at its next line.
class LineWriter {
  public:
    explicit LineWriter(std::ostream& out) : out_(out) {}
    void write(const nlohmann::ordered_json& line);
    bool failed();

  private:
    std::mutex mutex_;
    std::ostream& out_;
    bool failed_ = false;
};

// {"event":NAME,"payload":...}
nlohmann::ordered_json event_line(std::string_view name, nlohmann::ordered_json payload);
// {"platform":OP, ...fields}
nlohmann::ordered_json platform_line(std::string_view op, const nlohmann::ordered_json& fields);

struct HeadlessDesktop;

struct HeadlessSession {
    const Dispatcher& dispatcher;
    LineWriter& output;
    // The in-memory desktop the "@" lines drive; nullptr when there is none.
    HeadlessDesktop* desktop = nullptr;
};

// A line with "@" drives the platform; its op is found by name in the driver table.
using DriverHandler = Reply (*)(const nlohmann::json& line, HeadlessSession& session);
struct DriverOp {
    std::string_view name;
    DriverHandler run;
};
std::span<const DriverOp> driver_ops();

// The answer to one input line; asynchronous commands are awaited.
Reply handle_line(HeadlessSession& session, std::string_view line);

// Answers every line of `in` in order until its end, or until the output can no longer be
// written.
void run_session(HeadlessSession& session, std::istream& in);

}  // namespace tekamo
