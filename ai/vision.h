#pragma once
// Screenshot text extraction: the picture of an image item, read (and opened when sealed) under
// the database lock, goes inline as a PNG data URL in one multimodal user message.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ai/chat.h"
#include "ai/settings.h"
#include "ipc/dispatcher.h"
#include "store/app_error.h"
#include "store/sqlite.h"

namespace tekamo {

inline constexpr float kVisionTemperature = 0.1f;
extern const std::string_view kVisionPrompt;

// The data URL of item `id`'s picture: its "file", else its "thumb" when "file" is no text.
// Fails with INTERNAL_ERROR (the database's text, or "读取图片数据失败: " and the file's) or
// INVALID_ARGUMENT ("该条目不是图片类型", "图片文件元数据丢失"). The caller holds the lock.
std::expected<std::string, AppError> read_image_item_data_url(Connection& connection,
                                                              std::int64_t id);

// One user message of the prompt and the picture; on the hosted channel every gateway vendor
// word of the answer counts (an empty source text).
std::expected<std::string, AppError> extract_image_content(
    const AiConfig& config, std::string_view data_url,
    const ChatTransport& transport = default_chat_transport());

// `ai_vision_extract` {id}: the image is read before the settings and the quota.
Reply ai_vision_extract_command(const CommandContext& context);

}  // namespace tekamo
