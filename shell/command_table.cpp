/*
 * Binds each command name that a page may send to the function that carries it out, together with
 * how the call is run and how its failures are reported. The rows form a compile-time array, and
 * command_table() hands out a read-only view of it. Except for detect_text_command, defined here,
 * the handlers come from the included ai, backup, shell, store and vault headers, so a new command
 * means its handler's header and one more row. Nothing in the table changes at run time, so
 * readers on several threads need no lock and no set-up call has to come first.
 */
#include "shell/command_table.h"

#include <array>

#include "ai/connection_test.h"
#include "ai/models.h"
#include "ai/prompt_refine.h"
#include "ai/settings_commands.h"
#include "ai/text_actions.h"
#include "ai/title.h"
#include "ai/vision.h"
#include "ai/web_summary.h"
#include "backup/commands.h"
#include "backup/drive_commands.h"
#include "backup/restore.h"
#include "detect/detect.h"
#include "shell/clipboard_commands.h"
#include "shell/opacity.h"
#include "shell/settings_apply.h"
#include "shell/sticky.h"
#include "shell/windows.h"
#include "store/data_move.h"
#include "store/image_commands.h"
#include "store/items_commands.h"
#include "store/purge.h"
#include "store/recycle_bin.h"
#include "store/settings_commands.h"
#include "store/split_api.h"
#include "store/storage_report.h"
#include "vault/status_commands.h"
#include "vault/vault_commands.h"

namespace tekamo {

namespace {

// Answers with the JSON form of what detect_text_type makes of the argument "text". The handler
// takes nothing else from the context, so the reply depends on that one argument and not on stored
// items or settings passed in with the call. It has no failure branch of its own: whatever type is
// detected, even for text of no special kind, the reply is built as a success.
Reply detect_text_command(const CommandContext& context) {
    // The text is held in a local string for the whole call, so detect_text_type works on storage
    // that stays alive until the reply has been built.
    const std::string text = context.args.text("text");
    return Reply::success(detect_result_json(detect_text_type(text)));
}

// Fields go by position: name, mode, error form, handler, then the join-failure form and the pool,
// which take CommandRow's defaults when left out. As the pool comes last, a row that names it must
// name the join-failure form too, as drive_check does. In this table those two fields appear only
// on async rows, and the forms go together: network rows pair object with scheduling_object and
// text with scheduling_text, while the vault rows with execution_text use text. The array's length
// is deduced, so a new row needs no count changed.
constexpr std::array kCommands{
    CommandRow{"detect_text", CommandMode::sync, ErrorForm::text, detect_text_command},
    CommandRow{"stats", CommandMode::sync, ErrorForm::text, stats_command},
    CommandRow{"get_item", CommandMode::sync, ErrorForm::text, get_item_command},
    // Off the event loop: a search reads the corpus for up to some tens of milliseconds.
    CommandRow{"list_items", CommandMode::async, ErrorForm::object, list_items_command},
    CommandRow{"create_item", CommandMode::sync, ErrorForm::object, create_item_command},
    CommandRow{"update_item", CommandMode::sync, ErrorForm::object, update_item_command},
    CommandRow{"update_title", CommandMode::sync, ErrorForm::object, update_title_command},
    CommandRow{"update_content", CommandMode::sync, ErrorForm::object, update_content_command},
    CommandRow{"set_item_type", CommandMode::sync, ErrorForm::object, set_item_type_command},
    CommandRow{"set_pinned", CommandMode::sync, ErrorForm::object, set_pinned_command},
    CommandRow{"record_use", CommandMode::sync, ErrorForm::object, record_use_command},
    CommandRow{"split_api_item", CommandMode::sync, ErrorForm::object, split_api_item_command},
    CommandRow{"delete_item", CommandMode::sync, ErrorForm::text, delete_item_command},
    CommandRow{"list_deleted", CommandMode::sync, ErrorForm::text, list_deleted_command},
    CommandRow{"restore_item", CommandMode::sync, ErrorForm::text, restore_item_command},
    CommandRow{"purge_deleted", CommandMode::sync, ErrorForm::text, purge_deleted_command},
    CommandRow{"pick_data_dir", CommandMode::async, ErrorForm::text, pick_data_dir_command},
    CommandRow{"change_data_dir", CommandMode::sync, ErrorForm::text, change_data_dir_command},
    CommandRow{"storage_info", CommandMode::sync, ErrorForm::text, storage_info_command},
    CommandRow{"open_images_folder", CommandMode::sync, ErrorForm::text,
               open_images_folder_command},
    CommandRow{"open_data_folder", CommandMode::sync, ErrorForm::text, open_data_folder_command},
    CommandRow{"paste_new", CommandMode::async, ErrorForm::text, paste_new_command},
    CommandRow{"paste_image", CommandMode::async, ErrorForm::text, paste_image_command},
    CommandRow{"save_image", CommandMode::sync, ErrorForm::text, save_image_command},
    CommandRow{"image_data_url", CommandMode::sync, ErrorForm::text, image_data_url_command},
    CommandRow{"copy_text", CommandMode::sync, ErrorForm::text, copy_text_command},
    CommandRow{"open_url", CommandMode::sync, ErrorForm::text, open_url_command},
    CommandRow{"copy_image", CommandMode::sync, ErrorForm::text, copy_image_command},
    CommandRow{"open_image", CommandMode::sync, ErrorForm::text, open_image_command},
    CommandRow{"cleanup_images", CommandMode::sync, ErrorForm::text, cleanup_images_command},
    CommandRow{"get_settings", CommandMode::sync, ErrorForm::text, get_settings_command},
    CommandRow{"update_settings", CommandMode::sync, ErrorForm::text, update_settings_command},
    CommandRow{"security_status", CommandMode::sync, ErrorForm::text, security_status_command},
    CommandRow{"forget_device", CommandMode::sync, ErrorForm::text, forget_device_command},
    CommandRow{"enable_encryption", CommandMode::async, ErrorForm::text, enable_encryption_command,
               JoinFailureForm::execution_text},
    CommandRow{"unlock_vault", CommandMode::async, ErrorForm::text, unlock_vault_command,
               JoinFailureForm::execution_text},
    CommandRow{"lock_vault", CommandMode::sync, ErrorForm::text, lock_vault_command},
    CommandRow{"change_passphrase", CommandMode::async, ErrorForm::text, change_passphrase_command,
               JoinFailureForm::execution_text},
    CommandRow{"disable_encryption", CommandMode::async, ErrorForm::text,
               disable_encryption_command, JoinFailureForm::execution_text},
    CommandRow{"open_quick", CommandMode::sync, ErrorForm::text, open_quick_command},
    CommandRow{"hide_quick", CommandMode::sync, ErrorForm::text, hide_quick_command},
    CommandRow{"open_sticky_window", CommandMode::sync, ErrorForm::text,
               open_sticky_window_command},
    CommandRow{"close_sticky_window", CommandMode::sync, ErrorForm::text,
               close_sticky_window_command},
    CommandRow{"list_open_stickies", CommandMode::sync, ErrorForm::text,
               list_open_stickies_command},
    CommandRow{"set_sticky_collapsed", CommandMode::sync, ErrorForm::text,
               set_sticky_collapsed_command},
    CommandRow{"set_window_opacity", CommandMode::sync, ErrorForm::text,
               set_window_opacity_command},
    CommandRow{"set_main_always_on_top", CommandMode::sync, ErrorForm::text,
               set_main_always_on_top_command},
    CommandRow{"get_ai_status", CommandMode::sync, ErrorForm::object, get_ai_status_command},
    CommandRow{"update_ai_config", CommandMode::sync, ErrorForm::object, update_ai_config_command},
    CommandRow{"ai_generate_title", CommandMode::async, ErrorForm::object,
               ai_generate_title_command, JoinFailureForm::scheduling_object, CommandPool::network},
    CommandRow{"ai_extract_text_points", CommandMode::async, ErrorForm::object,
               ai_extract_text_points_command, JoinFailureForm::scheduling_object,
               CommandPool::network},
    CommandRow{"ai_proofread_text", CommandMode::async, ErrorForm::object,
               ai_proofread_text_command, JoinFailureForm::scheduling_object, CommandPool::network},
    CommandRow{"ai_reformat_text", CommandMode::async, ErrorForm::object, ai_reformat_text_command,
               JoinFailureForm::scheduling_object, CommandPool::network},
    CommandRow{"ai_wallet_chain", CommandMode::async, ErrorForm::object, ai_wallet_chain_command,
               JoinFailureForm::scheduling_object, CommandPool::network},
    CommandRow{"ai_refine_prompt", CommandMode::async, ErrorForm::object, ai_refine_prompt_command,
               JoinFailureForm::scheduling_object, CommandPool::network},
    CommandRow{"ai_vision_extract", CommandMode::async, ErrorForm::object,
               ai_vision_extract_command, JoinFailureForm::scheduling_object, CommandPool::network},
    CommandRow{"ai_summarize_url", CommandMode::async, ErrorForm::object, ai_summarize_url_command,
               JoinFailureForm::scheduling_object, CommandPool::network},
    CommandRow{"fetch_ai_models", CommandMode::async, ErrorForm::object, fetch_ai_models_command,
               JoinFailureForm::scheduling_object, CommandPool::network},
    CommandRow{"test_ai_connection", CommandMode::async, ErrorForm::object,
               test_ai_connection_command, JoinFailureForm::scheduling_object,
               CommandPool::network},
    CommandRow{"backup_create", CommandMode::sync, ErrorForm::text, backup_create_command},
    CommandRow{"backup_restore", CommandMode::sync, ErrorForm::text, backup_restore_command},
    CommandRow{"backup_list", CommandMode::sync, ErrorForm::text, backup_list_command},
    CommandRow{"backup_dir_warn", CommandMode::sync, ErrorForm::text, backup_dir_warn_command},
    CommandRow{"pick_backup_dir", CommandMode::async, ErrorForm::text, pick_backup_dir_command},
    CommandRow{"drive_begin_auth", CommandMode::sync, ErrorForm::text, drive_begin_auth_command},
    CommandRow{"drive_status", CommandMode::sync, ErrorForm::text, drive_status_command},
    CommandRow{"drive_unlink", CommandMode::sync, ErrorForm::text, drive_unlink_command},
    CommandRow{"drive_upload_now", CommandMode::async, ErrorForm::text, drive_upload_now_command,
               JoinFailureForm::scheduling_text, CommandPool::network},
    CommandRow{"drive_check", CommandMode::async, ErrorForm::text, drive_check_command,
               JoinFailureForm::scheduling_text, CommandPool::network},
};

}  // namespace

// Gives the whole table as a view, without copying a row. The array has static storage, so the
// span and the rows behind it stay valid until the process ends, and a caller may keep either. The
// rows are const and cannot be altered through the span. They stand in the order written above,
// which is not alphabetical, so a binary search by name would not work on them. Names must be kept
// unique by hand, as the compiler does not object to a repeated one.
std::span<const CommandRow> command_table() {
    // The std::array converts to the span, with the length taken from its type. As the array is
    // constexpr, it is complete before any code runs, so even a call from another file's static
    // initializer would see the full table.
    return kCommands;
}

}  // namespace tekamo
