/*
 * Sends a finished backup archive to the Drive folder and trims older copies there. The threaded
 * entry point checks for a link, then runs the whole job on a detached thread that ends in one
 * event, uploaded or failed. The job opens the archive, loads its own copy of the link record, and
 * passes that record through the folder lookup and the token refresh, both of which may update and
 * save it. The archive is streamed from the open descriptor inside a multipart body, and the id
 * Drive answers is handed to the pruning step so the new copy is spared.
 */
#include "backup/drive_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "backup/drive_endpoints.h"
#include "backup/drive_sign_in.h"
#include "backup/writer.h"
#include "common/hash.h"
#include "common/random.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "ipc/events.h"
#include "net/form.h"
#include "platform/platform.h"

namespace tekamo {

namespace {

using json = nlohmann::json;

std::expected<HttpClientHandle, std::string> drive_client() {
    auto client =
        http_client_with_system_proxy(kDriveClient.total_timeout_secs, kDriveClient.user_agent);
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    // Only the client handle is passed on; callers dereference twice, once for the expected and
    // once for the handle.
    return std::move(client->client);
}

HttpHeader bearer(std::string_view token) {
    return {"Authorization", "Bearer " + std::string(token)};
}

bool succeeded(const HttpResponse& response) {
    return response.status >= 200 && response.status <= 299;
}

// "{label}（{status}）：{detail}".
std::string status_failure(std::string_view label, const HttpResponse& response) {
    return std::string(label) + "（" + drive_status_text(response.status) + "）：" +
           google_error_text(response.body);
}

std::string transport_failure(std::string_view label, const HttpError& error) {
    return std::string(label) + "：" + error.message;
}

// A non-empty string `id` of the object, if any.
std::optional<std::string> id_of(const json& value) {
    // A failed non-throwing parse yields a discarded value, which is no object either, so callers
    // can pass a parse result straight in.
    if (!value.is_object()) {
        return std::nullopt;
    }
    auto id = value.find("id");
    if (id == value.end() || !id->is_string() || id->get<std::string>().empty()) {
        return std::nullopt;
    }
    return id->get<std::string>();
}

// Has three outcomes: an error when the request fails, an empty optional when no folder is found,
// and an id otherwise. A successful reply of unexpected shape counts as not found, which makes the
// caller create a folder.
std::expected<std::optional<std::string>, std::string> search_folder(HttpClient& client,
                                                                     std::string_view token) {
    const std::string query = "name = '" + std::string(kDriveFolderName) + "' and mimeType = '" +
                              std::string(kDriveFolderType) + "' and trashed = false";
    // Drive allows several folders of one name, so a single entry is requested and the first is
    // taken. "fields" trims the reply to the ids.
    const FormField fields[] = {{"q", query}, {"fields", "files(id)"}, {"pageSize", "1"}};
    HttpRequest request{.url = url_with_query(google_endpoints().drive_api + "/files", fields),
                        .headers = {bearer(token)}};
    auto response = send_http_request(client, request);
    if (!response) {
        return std::unexpected(transport_failure("查询备份文件夹失败", response.error()));
    }
    if (!succeeded(*response)) {
        return std::unexpected(status_failure("查询备份文件夹失败", *response));
    }
    const json parsed = json::parse(response->body, nullptr, false);
    if (parsed.is_object()) {
        auto files = parsed.find("files");
        if (files != parsed.end() && files->is_array() && !files->empty()) {
            return id_of(files->front());
        }
    }
    return std::optional<std::string>();
}

std::expected<std::string, std::string> create_folder(HttpClient& client, std::string_view token) {
    const FormField fields[] = {{"fields", "id"}};
    const json metadata{{"mimeType", kDriveFolderType}, {"name", kDriveFolderName}};
    HttpRequest request{.method = "POST",
                        .url = url_with_query(google_endpoints().drive_api + "/files", fields),
                        .headers = {bearer(token), {"Content-Type", "application/json"}},
                        .body = metadata.dump()};
    auto response = send_http_request(client, request);
    if (!response) {
        return std::unexpected(transport_failure("创建备份文件夹失败", response.error()));
    }
    if (!succeeded(*response)) {
        return std::unexpected(status_failure("创建备份文件夹失败", *response));
    }
    // Without an id there is no parent to upload into, so a successful status alone is not enough.
    std::optional<std::string> id = id_of(json::parse(response->body, nullptr, false));
    if (!id) {
        return std::unexpected(std::string("创建备份文件夹失败：没有返回 id"));
    }
    return std::move(*id);
}

// The archive file, open for the upload; its size is what is sent.
struct ArchiveFile {
    // Owns the descriptor. The upload only borrows its number, so this object must live until the
    // request has finished.
    UniqueFd fd;
    std::uint64_t size = 0;
};

// Checks the opened descriptor, not the path, so the type and size belong to the very file that
// will be read. Directories and other non-regular files are mapped to errno values, which lets one
// return build all the messages.
std::expected<ArchiveFile, std::string> open_archive(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    int error = 0;
    if (fd.get() < 0) {
        error = errno;
    } else if (::fstat(fd.get(), &info) != 0) {
        error = errno;
    } else if (S_ISDIR(info.st_mode)) {
        error = EISDIR;
    } else if (!S_ISREG(info.st_mode)) {
        error = EINVAL;
    }
    if (error != 0) {
        return std::unexpected(std::string("读取备份文件失败：") + std::strerror(error));
    }
    return ArchiveFile{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

// A file name as a quoted multipart parameter: quotes and line breaks percent-encoded.
std::string quoted_file_name(std::string_view name) {
    // A bare quote would end the parameter early and a line break would end the header line.
    // Example: a"b.zip becomes "a%22b.zip" with the outer quotes included. Other bytes, a percent
    // sign among them, pass unchanged.
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') {
            out += "%22";
        } else if (c == '\r') {
            out += "%0D";
        } else if (c == '\n') {
            out += "%0A";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The boundary must not occur inside the archive, which is never scanned for it; 16 random bytes
// make a clash practically impossible.
std::string random_boundary() {
    std::uint8_t bytes[16];
    fill_random(bytes);
    return "tekamo-" + to_hex(bytes, sizeof(bytes));
}

// The multipart body: the metadata part, then the file part whose bytes come from the file as
// they are sent. A read failure is kept for the failure text.
struct MultipartUpload {
    // Everything before the file's bytes: the metadata part and the headers of the file part, up
    // to and including the blank line.
    std::string head;
    std::string tail;
    // Size taken when the archive was opened. It fixes the announced body length, so bytes
    // appended to the file later are not sent.
    std::uint64_t file_size = 0;
    // Borrowed from the ArchiveFile and not closed here.
    int fd = -1;
    std::optional<std::string> read_error;

    // Treats head, file and tail as one range addressed by `offset`, and keeps no position between
    // calls. It fills the buffer as far as it can, returning 0 past the end and none on a read
    // failure. With a head of 300 bytes, a file of 1000 and a tail of 50, a 100-byte read at 1290
    // takes the last 10 file bytes, then the 50 tail bytes, and returns 60.
    std::optional<std::size_t> read(std::uint64_t offset, std::span<char> buffer) {
        std::size_t written = 0;
        while (written < buffer.size()) {
            const std::uint64_t at = offset + written;
            const std::span<char> room = buffer.subspan(written);
            if (at < head.size()) {
                const std::size_t take = std::min<std::size_t>(room.size(), head.size() - at);
                std::memcpy(room.data(), head.data() + at, take);
                written += take;
            } else if (at < head.size() + file_size) {
                const std::uint64_t file_at = at - head.size();
                const std::size_t take = static_cast<std::size_t>(
                    std::min<std::uint64_t>(room.size(), file_size - file_at));
                // pread leaves the descriptor's own position alone, so any offset can be read
                // again. It may return less than asked; the loop then continues from the new
                // place.
                const ssize_t got = ::pread(fd, room.data(), take, static_cast<off_t>(file_at));
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                // Zero bytes before `file_size` is reached means the file has shrunk. The
                // announced length can no longer be met, so the upload is given up.
                if (got <= 0) {
                    read_error = got < 0 ? std::strerror(errno) : "文件在上传时变短了";
                    return std::nullopt;
                }
                written += static_cast<std::size_t>(got);
            } else {
                const std::uint64_t tail_at = at - head.size() - file_size;
                if (tail_at >= tail.size()) {
                    break;
                }
                const std::size_t take = std::min<std::size_t>(
                    room.size(), tail.size() - static_cast<std::size_t>(tail_at));
                std::memcpy(room.data(), tail.data() + tail_at, take);
                written += take;
            }
        }
        return written;
    }
};

// Answers the new file's id, empty when the reply names none.
std::expected<std::string, std::string> send_archive(HttpClient& client, std::string_view token,
                                                     const ArchiveFile& archive,
                                                     const std::string& name,
                                                     const std::string& folder_id) {
    const std::string boundary = random_boundary();
    // Serialising throws on invalid UTF-8, which is why the caller rejects such file names first.
    const json metadata{{"name", name}, {"parents", json::array({folder_id})}};
    // Shared between the body callback and this function, so a read error noted while sending can
    // be seen here afterwards, even if the request copies the callback.
    auto upload = std::make_shared<MultipartUpload>();
    upload->head =
        "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n"
        "Content-Type: application/json; charset=UTF-8\r\n\r\n" +
        metadata.dump() + "\r\n--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"file\"; filename=" + quoted_file_name(name) +
        "\r\nContent-Type: application/octet-stream\r\n\r\n";
    upload->tail = "\r\n--" + boundary + "--\r\n";
    upload->file_size = archive.size;
    upload->fd = archive.fd.get();

    const FormField fields[] = {{"uploadType", "multipart"}, {"fields", "id"}};
    HttpRequest request{
        .method = "POST",
        .url = url_with_query(google_endpoints().drive_upload, fields),
        .headers = {bearer(token), {"Content-Type", "multipart/form-data; boundary=" + boundary}}};
    // The length must equal exactly what the reader delivers, hence the sum of the same three
    // pieces.
    request.body_source = HttpBodySource{upload->head.size() + archive.size + upload->tail.size(),
                                         [upload](std::uint64_t offset, std::span<char> buffer) {
                                             return upload->read(offset, buffer);
                                         }};
    auto response = send_http_request(client, request);
    // Looked at before the response: when the local file caused the failure, the message should
    // name the file and not the connection.
    if (upload->read_error) {
        return std::unexpected("读取备份文件失败：" + *upload->read_error);
    }
    if (!response) {
        return std::unexpected(transport_failure("上传失败（检查代理）", response.error()));
    }
    if (!succeeded(*response)) {
        return std::unexpected(status_failure("上传失败", *response));
    }
    // The upload has succeeded by now, so a missing id is no error; the empty string tells pruning
    // that the new copy is unknown.
    return id_of(json::parse(response->body, nullptr, false)).value_or("");
}

// An id from a reply as one path segment, so it cannot reach another path.
std::string path_segment(std::string_view id) {
    return percent_encode(id);
}

}  // namespace

nlohmann::ordered_json drive_upload_json(const DriveUploadInfo& info) {
    return {{"name", info.name},
            {"bytes", info.bytes},
            {"remote_kept", info.remote_kept},
            {"folder", info.folder}};
}

std::string serialize_drive_upload(const DriveUploadInfo& info) {
    return drive_upload_json(info).dump();
}

bool drive_is_linked(Platform* platform) {
    return load_drive_store(platform).linked();
}

// A stored folder id is returned at once, without asking Drive whether the folder still exists.
// Otherwise an existing folder is looked up before one is created, so linking again reuses the
// earlier folder.
std::expected<std::string, std::string> ensure_drive_folder(Platform* platform, DriveStore& store) {
    if (!store.folder_id.empty()) {
        return store.folder_id;
    }
    auto token = drive_access_token(platform, store);
    if (!token) {
        return std::unexpected(std::move(token.error()));
    }
    auto client = drive_client();
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    auto found = search_folder(**client, *token);
    if (!found) {
        return std::unexpected(std::move(found.error()));
    }
    std::string id;
    if (*found) {
        id = std::move(**found);
    } else {
        auto created = create_folder(**client, *token);
        if (!created) {
            return std::unexpected(std::move(created.error()));
        }
        id = std::move(*created);
    }
    store.folder_id = id;
    if (auto saved = save_drive_store(platform, store); !saved) {
        // Taken back so that the record does not claim a folder that was never saved; the next
        // call searches again.
        store.folder_id.clear();
        return std::unexpected(std::move(saved.error()));
    }
    // From here on the record is an ordinary update of a stored link. Left set, a later save would
    // skip the refresh token comparison and could bring back a link the user had removed.
    store.new_link = false;
    return id;
}

bool is_backup_archive_name(std::string_view name) {
    return is_stamped_archive_name(name);
}

// `keep` is the total to retain, the new upload included, and 0 means no limit: nothing is listed
// and 0 is returned. Otherwise the result is how many archives are left. With keep 3, upload "n"
// and a listing of n, a, b, c, d, the candidates are a, b, c, d; deletion starts at index 2,
// removes c and d, and returns 3.
std::expected<std::uint64_t, std::string> prune_drive_backups(HttpClient& client,
                                                              std::string_view access_token,
                                                              std::string_view folder_id,
                                                              std::uint64_t keep,
                                                              std::string_view uploaded_id) {
    if (keep == 0) {
        return 0;
    }
    const std::string query = "'" + std::string(folder_id) + "' in parents and trashed = false";
    // Newest first, so everything past the kept count is the oldest. One page of up to 100 entries
    // is requested, and the count and the deletions cover that page.
    const FormField fields[] = {{"q", query},
                                {"orderBy", "createdTime desc"},
                                {"fields", "files(id,name)"},
                                {"pageSize", "100"}};
    const std::string api = google_endpoints().drive_api;
    HttpRequest request{.url = url_with_query(api + "/files", fields),
                        .headers = {bearer(access_token)}};
    auto response = send_http_request(client, request);
    if (!response) {
        return std::unexpected(transport_failure("列出云端备份失败", response.error()));
    }
    if (!succeeded(*response)) {
        return std::unexpected(status_failure("列出云端备份失败", *response));
    }
    std::vector<std::string> archives;  // newest first, as listed
    // A successful reply that cannot be read as a listing leaves no candidates, so nothing is
    // deleted.
    const json parsed = json::parse(response->body, nullptr, false);
    auto files = parsed.is_object() ? parsed.find("files") : parsed.end();
    if (parsed.is_object() && files != parsed.end() && files->is_array()) {
        for (const json& file : *files) {
            std::optional<std::string> id = id_of(file);
            auto name = file.is_object() ? file.find("name") : file.end();
            // Only names that match the backup pattern are candidates, so other files the user
            // puts in the folder are neither counted nor deleted. The new upload is skipped
            // because `pinned` already counts it.
            if (id && *id != uploaded_id && file.is_object() && name != file.end() &&
                name->is_string() && is_backup_archive_name(name->get<std::string>())) {
                archives.push_back(std::move(*id));
            }
        }
    }
    // The copy just uploaded is always one of those kept, wherever the listing puts it (a
    // file's creation time can be set by whoever uploads it) and even before it is listed.
    const std::uint64_t pinned = uploaded_id.empty() ? 0 : 1;
    std::uint64_t remaining = pinned + archives.size();
    // `keep` is at least 1 here and `pinned` at most 1, so the unsigned subtraction cannot wrap.
    // With keep 1 and a known upload it starts at 0 and removes every older candidate.
    for (std::size_t index = keep - pinned; index < archives.size(); ++index) {
        HttpRequest removal{.method = "DELETE",
                            .url = api + "/files/" + path_segment(archives[index]),
                            .headers = {bearer(access_token)}};
        auto removed = send_http_request(client, removal);
        // A failed deletion does not stop the others or fail the call; that archive simply stays
        // in the count.
        if (removed && succeeded(*removed)) {
            --remaining;
        }
    }
    return remaining;
}

// Local checks come first, so a bad name or unreadable file is reported before any network
// traffic. A failed listing at the end makes the whole result an error, though the uploaded copy
// stays in Drive.
std::expected<DriveUploadInfo, std::string> upload_backup_to_drive(
    Platform* platform, const std::filesystem::path& path, std::uint64_t keep) {
    const std::string name = path.filename().string();
    // A path ending in a slash has an empty file name.
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) {
        return std::unexpected(std::string("备份文件名异常"));
    }
    auto archive = open_archive(path);
    if (!archive) {
        return std::unexpected(std::move(archive.error()));
    }
    DriveStore store = load_drive_store(platform);
    if (!store.linked()) {
        return std::unexpected(std::string(kDriveNotLinked));
    }
    auto folder_id = ensure_drive_folder(platform, store);
    if (!folder_id) {
        return std::unexpected(std::move(folder_id.error()));
    }
    // Asked again even after the folder step, because that step returns early when the folder id
    // is stored. If it did refresh, `store` holds the new token and this call answers from it.
    auto token = drive_access_token(platform, store);
    if (!token) {
        return std::unexpected(std::move(token.error()));
    }
    auto client = drive_client();
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    auto sent = send_archive(**client, *token, *archive, name, *folder_id);
    if (!sent) {
        return std::unexpected(std::move(sent.error()));
    }
    auto kept = prune_drive_backups(**client, *token, *folder_id, keep, *sent);
    if (!kept) {
        return std::unexpected(std::move(kept.error()));
    }
    return DriveUploadInfo{name, archive->size, *kept, std::string(kDriveFolderName)};
}

void emit_drive_uploaded(Platform* platform, const DriveUploadInfo& info) {
    emit_event(platform, kDriveUploaded, drive_upload_json(info));
}

void drive_upload_task(Platform* platform, const std::filesystem::path& path, std::uint64_t keep) {
    auto uploaded = upload_backup_to_drive(platform, path, keep);
    if (uploaded) {
        emit_drive_uploaded(platform, *uploaded);
    } else {
        emit_event(platform, kDriveFailed, uploaded.error());
    }
}

// The link is checked before a thread is started, so without a linked Drive nothing runs and no
// failure event appears. A negative `keep` becomes 0, which turns pruning off.
void drive_upload_thread(Platform* platform, std::filesystem::path path, std::int64_t keep) {
    if (!drive_is_linked(platform)) {
        return;
    }
    const std::uint64_t copies = keep < 0 ? 0 : static_cast<std::uint64_t>(keep);
    // The thread outlives this call, so path and count are captured by value. `platform` is a
    // plain pointer and must stay valid until the upload has ended, since nothing joins the
    // thread.
    std::thread([platform, path = std::move(path), copies] {
        drive_upload_task(platform, path, copies);
    }).detach();
}

}  // namespace tekamo
