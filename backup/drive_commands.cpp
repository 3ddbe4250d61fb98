/*
 * Answers the cloud-backup section's requests by joining the stored link, the settings and the
 * Drive calls. Commands that start a sign-in, unlink, upload or probe first pass the state gate,
 * while the status query skips it and only reports. The link is loaded afresh for a status query
 * or a probe, so a sign-in finished in between is seen. Upload and probe run to their end before
 * the reply, which therefore carries their real outcome.
 */
#include "backup/drive_commands.h"

#include <algorithm>
#include <vector>

#include "backup/drive_endpoints.h"
#include "backup/drive_sign_in.h"
#include "backup/drive_store.h"
#include "backup/drive_upload.h"
#include "backup/writer.h"
#include "common/text.h"
#include "net/form.h"
#include "net/http_client.h"
#include "net/proxy.h"
#include "store/app_error.h"
#include "store/app_state.h"

namespace tekamo {

namespace {

// Turns the gate's result round for the callers: a value means stop and send this reply, nothing
// means go on.
std::optional<Reply> state_gate_refusal(const AppState& state) {
    if (auto open = check_app_state(state); !open) {
        return Reply::error_text(app_error_text(open.error()));
    }
    return std::nullopt;
}

}  // namespace

// Works from the inside out: a stored link, the folder on the drive, a token, a client that
// honours the system proxy, then one small listing. Each step needs the one before or would fail
// less clearly without it, and the first failure's text is returned.
std::expected<std::string, std::string> check_drive_access(Platform* platform) {
    DriveStore store = load_drive_store(platform);
    if (!store.linked()) {
        return std::unexpected(std::string(kDriveNotLinked));
    }
    auto folder_id = ensure_drive_folder(platform, store);
    if (!folder_id) {
        return std::unexpected(std::move(folder_id.error()));
    }
    auto token = drive_access_token(platform, store);
    if (!token) {
        return std::unexpected(std::move(token.error()));
    }
    auto client =
        http_client_with_system_proxy(kDriveClient.total_timeout_secs, kDriveClient.user_agent);
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    // For a folder id abc this reads 'abc' in parents and trashed = false. One id at most is
    // requested, because only the status of the answer matters.
    const std::string query = "'" + *folder_id + "' in parents and trashed = false";
    const FormField fields[] = {{"q", query}, {"fields", "files(id)"}, {"pageSize", "1"}};
    HttpRequest probe{.url = url_with_query(google_endpoints().drive_api + "/files", fields),
                      .headers = {{"Authorization", "Bearer " + *token}}};
    auto response = send_http_request(*client->client, probe);
    if (!response) {
        return std::unexpected("连接 Drive 失败（检查代理）：" + response.error().message);
    }
    // An empty folder also answers with a 2xx status, so a fresh link with no archives passes the
    // check.
    if (response->status < 200 || response->status > 299) {
        return std::unexpected("连接 Drive 失败（" + drive_status_text(response->status) + "）：" +
                               google_error_text(response->body));
    }
    return std::string(kDriveFolderName);
}

Reply drive_begin_auth_command(const CommandContext& context) {
    const std::string client_id = context.args.text("clientId");
    const std::string client_secret = context.args.text("clientSecret");
    if (auto refused = state_gate_refusal(state_of(context))) {
        return *refused;
    }
    auto port = begin_drive_sign_in(context.platform, client_id, client_secret);
    if (!port) {
        return Reply::error_text(port.error());
    }
    // The port only says that the browser was opened and the listener waits; the outcome of the
    // sign-in follows later as an event.
    return Reply::success(*port);
}

Reply drive_status_command(const CommandContext& context) {
    const bool linked = load_drive_store(context.platform).linked();
    // The address is redacted before it goes to the page, and a missing proxy becomes null.
    const std::optional<SystemProxy> proxy = detect_system_proxy();
    return Reply::success(nlohmann::ordered_json{
        {"linked", linked},
        {"proxy",
         proxy ? nlohmann::ordered_json(redact_proxy_url(proxy->url)) : nlohmann::ordered_json()},
        {"folder", kDriveFolderName}});
}

Reply drive_unlink_command(const CommandContext& context) {
    if (auto refused = state_gate_refusal(state_of(context))) {
        return *refused;
    }
    delete_drive_store();
    return Reply::success(nullptr);
}

Reply drive_upload_now_command(const CommandContext& context) {
    if (auto refused = state_gate_refusal(state_of(context))) {
        return *refused;
    }
    const Settings settings = settings_snapshot(state_of(context));
    const std::string folder(trim(settings.backup_dir));
    if (folder.empty()) {
        return Reply::error_text("还没设置备份目录");
    }
    // Clamped before the cast, since -1 would otherwise turn into 18446744073709551615.
    const std::uint64_t keep =
        settings.backup_keep < 0 ? 0 : static_cast<std::uint64_t>(settings.backup_keep);
    // Another user's file in a shared folder is never sent to this user's drive.
    const std::vector<BackupEntry> archives = list_local_backups(folder);
    // Takes the first entry of this user, so it is the newest only as long as list_local_backups
    // puts newer archives first.
    const auto newest = std::ranges::find_if(
        archives, [](const BackupEntry& entry) { return owned_by_this_user(entry.path); });
    if (newest == archives.end()) {
        return Reply::error_text("目录里还没有备份");
    }
    auto uploaded = upload_backup_to_drive(context.platform, newest->path, keep);
    if (!uploaded) {
        return Reply::error_text(uploaded.error());
    }
    return Reply::success(drive_upload_json(*uploaded));
}

Reply drive_check_command(const CommandContext& context) {
    if (auto refused = state_gate_refusal(state_of(context))) {
        return *refused;
    }
    auto checked = check_drive_access(context.platform);
    if (!checked) {
        return Reply::error_text(checked.error());
    }
    return Reply::success(*checked);
}

}  // namespace tekamo
