#pragma once
// Google's OAuth token endpoint and a small Drive in the test process. It checks what the real
// services check (the PKCE verifier against the challenge, the code, the bearer token), keeps a
// folder tree, records every request as it arrived, and can answer any route with a fault.
#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backup/drive_endpoints.h"
#include "backup/drive_sign_in.h"

namespace tekamo::testing {

struct UploadPart {
    std::string filename;
    std::string content_type;
    std::string content;
};

struct GoogleRequest {
    std::string route;  // "token", "search", "list", "probe", "create", "upload", "delete"
    std::string method;
    std::string target;                         // path and query as sent
    std::map<std::string, std::string> params;  // query or form fields
    std::string authorization;
    std::string content_type;
    std::string body;  // empty for a multipart body, which arrives as `parts`
    std::map<std::string, UploadPart> parts;
};

struct GoogleFault {
    int status = 500;
    std::string body;
    std::string content_type = "application/json";
};

struct DriveFile {
    std::string id;
    std::string name;
    std::string parent;
    bool folder = false;
    std::string content;
    bool created_later = false;  // a creation time set ahead by its uploader: listed first
};

class FakeGoogle {
  public:
    static constexpr const char* kCode = "4/fake-code";
    static constexpr const char* kRefreshToken = "1//fake-refresh";

    FakeGoogle() : server_(std::make_unique<httplib::Server>()) {
        const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            answer(request, response);
        };
        server_->Get(".*", handler);
        server_->Post(".*", handler);
        server_->Delete(".*", handler);
        server_->set_keep_alive_max_count(1);
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) {
            std::this_thread::yield();
        }
    }
    FakeGoogle(const FakeGoogle&) = delete;
    FakeGoogle& operator=(const FakeGoogle&) = delete;
    ~FakeGoogle() {
        server_->stop();
        thread_.join();
    }

    GoogleEndpoints endpoints() const {
        const std::string base = "http://127.0.0.1:" + std::to_string(port_);
        return {base + "/o/oauth2/v2/auth", base + "/token", base + "/drive/v3",
                base + "/upload/drive/v3/files"};
    }

    // What the consent page saw: the sign-in's challenge; the code exchange must prove it.
    void expect_challenge(std::string challenge) {
        std::lock_guard lock(mutex_);
        challenge_ = std::move(challenge);
    }
    // The token endpoint's answer to a good code exchange.
    void set_token_answer(nlohmann::json answer) {
        std::lock_guard lock(mutex_);
        token_answer_ = std::move(answer);
    }
    void set_access_token(std::string token) {
        std::lock_guard lock(mutex_);
        access_token_ = std::move(token);
    }
    // Every later request of the route gets this answer.
    void fail(const std::string& route, GoogleFault fault) {
        std::lock_guard lock(mutex_);
        faults_[route] = std::move(fault);
    }
    std::string add_file(const std::string& name, const std::string& parent, bool folder = false) {
        std::lock_guard lock(mutex_);
        return add_file_locked(name, parent, folder, "");
    }
    std::string add_file_created_later(const std::string& name, const std::string& parent) {
        std::lock_guard lock(mutex_);
        const std::string id = add_file_locked(name, parent, false, "");
        files_.back().created_later = true;
        return id;
    }
    std::vector<DriveFile> files() const {
        std::lock_guard lock(mutex_);
        return files_;
    }
    std::vector<GoogleRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t count(const std::string& route) const {
        std::lock_guard lock(mutex_);
        std::size_t found = 0;
        for (const auto& request : requests_) {
            found += request.route == route;
        }
        return found;
    }

  private:
    static std::string route_of(const httplib::Request& request) {
        if (request.path == "/token") {
            return "token";
        }
        if (request.path.starts_with("/upload/drive/v3/files")) {
            return "upload";
        }
        if (request.method == "DELETE") {
            return "delete";
        }
        if (request.method == "POST") {
            return "create";
        }
        const std::string q = request.get_param_value("q");
        if (q.starts_with("name = ")) {
            return "search";
        }
        return request.get_param_value("fields") == "files(id)" ? "probe" : "list";
    }

    std::string add_file_locked(const std::string& name, const std::string& parent, bool folder,
                                std::string content) {
        const std::string id = "id-" + std::to_string(++next_id_);
        files_.push_back({id, name, parent, folder, std::move(content)});
        return id;
    }

    void answer(const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        GoogleRequest arrived{route_of(request),
                              request.method,
                              request.target,
                              {},
                              request.get_header_value("Authorization"),
                              request.get_header_value("Content-Type"),
                              request.body,
                              {}};
        for (const auto& [name, value] : request.params) {
            arrived.params[name] = value;
        }
        for (const auto& [name, part] : request.files) {
            arrived.parts[name] = {part.filename, part.content_type, part.content};
        }
        requests_.push_back(arrived);
        if (auto fault = faults_.find(arrived.route); fault != faults_.end()) {
            response.status = fault->second.status;
            response.set_content(fault->second.body, fault->second.content_type);
            return;
        }
        if (arrived.route == "token") {
            return token(arrived, response);
        }
        if (arrived.authorization != "Bearer " + access_token_) {
            response.status = 401;
            response.set_content(R"({"error":{"code":401,"message":"Invalid Credentials"}})",
                                 "application/json");
            return;
        }
        drive(request, arrived, response);
    }

    void token(const GoogleRequest& request, httplib::Response& response) {
        const auto param = [&](const char* key) {
            auto found = request.params.find(key);
            return found == request.params.end() ? std::string() : found->second;
        };
        const auto refuse = [&](const char* why) {
            response.status = 400;
            response.set_content(
                nlohmann::json{{"error", "invalid_grant"}, {"error_description", why}}.dump(),
                "application/json");
        };
        if (param("grant_type") == "refresh_token") {
            if (param("refresh_token") != kRefreshToken) {
                return refuse("Token has been expired or revoked.");
            }
            response.set_content(
                nlohmann::json{{"access_token", access_token_}, {"expires_in", 3599}}.dump(),
                "application/json");
            return;
        }
        if (param("code") != kCode) {
            return refuse("Malformed auth code.");
        }
        if (pkce_challenge(param("code_verifier")) != challenge_) {
            return refuse("Invalid code verifier.");
        }
        response.set_content(token_answer_.dump(), "application/json");
    }

    void drive(const httplib::Request& request, const GoogleRequest& arrived,
               httplib::Response& response) {
        nlohmann::json files = nlohmann::json::array();
        if (arrived.route == "search") {
            for (const auto& file : files_) {
                if (file.folder && file.name == std::string(kDriveFolderName)) {
                    files.push_back({{"id", file.id}});
                }
            }
        } else if (arrived.route == "list" || arrived.route == "probe") {
            const std::string q = request.get_param_value("q");
            // Newest first, as "createdTime desc" asks.
            for (const bool later : {true, false}) {
                for (auto file = files_.rbegin(); file != files_.rend(); ++file) {
                    if (file->created_later == later &&
                        q == "'" + file->parent + "' in parents and trashed = false") {
                        files.push_back({{"id", file->id}, {"name", file->name}});
                    }
                }
            }
        } else if (arrived.route == "create") {
            const auto body = nlohmann::json::parse(request.body);
            response.set_content(
                nlohmann::json{{"id", add_file_locked(body.at("name"), "", true, "")}}.dump(),
                "application/json");
            return;
        } else if (arrived.route == "upload") {
            const auto metadata = nlohmann::json::parse(request.get_file_value("metadata").content);
            const auto& file = request.get_file_value("file");
            response.set_content(nlohmann::json{{"id", add_file_locked(metadata.at("name"),
                                                                       metadata.at("parents").at(0),
                                                                       false, file.content)}}
                                     .dump(),
                                 "application/json");
            return;
        } else if (arrived.route == "delete") {
            const std::string id = request.path.substr(request.path.rfind('/') + 1);
            std::erase_if(files_, [&](const DriveFile& file) { return file.id == id; });
            response.status = 204;
            return;
        }
        response.set_content(nlohmann::json{{"files", files}}.dump(), "application/json");
    }

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::string challenge_;
    nlohmann::json token_answer_{
        {"access_token", "ya29.fresh"}, {"refresh_token", kRefreshToken}, {"expires_in", 3599}};
    std::string access_token_ = "ya29.fresh";
    std::map<std::string, GoogleFault> faults_;
    std::vector<DriveFile> files_;
    std::vector<GoogleRequest> requests_;
    int next_id_ = 0;
};

}  // namespace tekamo::testing
