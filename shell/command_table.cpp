#include "shell/command_table.h"

#include <array>

#include "detect/detect.h"

namespace tekamo {

namespace {

Reply detect_text_command(const CommandContext& context) {
    const std::string text = context.args.text("text");
    return Reply::success(detect_result_json(detect_text_type(text)));
}

constexpr std::array kCommands{
    CommandRow{"detect_text", CommandMode::sync, ErrorForm::text, detect_text_command},
};

}  // namespace

std::span<const CommandRow> command_table() {
    return kCommands;
}

}  // namespace tekamo
