#pragma once
// One headless desktop for the whole test program (the platform is installed once per process)
// with a fake data protection: what one "user" protects only that user can unprotect. Each test
// points the application folder at its own temporary folder and gets a fresh database there.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/file_io.h"
#include "store/data_dir.h"
#include "store/db.h"
#include "store/vault_key.h"
#include "tests/store/temp_dir.h"
#include "tests/support/in_process_app.h"

namespace tekamo::testing {

// The protected form: "FAKE", the user's number, then the bytes masked with that number.
struct FakeProtector {
    std::atomic<int> user{1};
    std::atomic<bool> available{true};

    std::expected<std::vector<std::uint8_t>, std::string> protect(
        std::span<const std::uint8_t> plain) const {
        if (!available) {
            return std::unexpected(std::string("no place to keep the user's wrapping key"));
        }
        std::vector<std::uint8_t> out{'F', 'A', 'K', 'E', static_cast<std::uint8_t>(user.load())};
        for (const std::uint8_t b : plain) {
            out.push_back(static_cast<std::uint8_t>(b ^ (0x5A + user.load())));
        }
        return out;
    }
    std::expected<std::vector<std::uint8_t>, std::string> unprotect(
        std::span<const std::uint8_t> sealed) const {
        if (sealed.size() < 5 || sealed[4] != user.load()) {
            return std::unexpected(std::string("not this user's data"));
        }
        std::vector<std::uint8_t> out;
        for (std::size_t i = 5; i < sealed.size(); ++i) {
            out.push_back(static_cast<std::uint8_t>(sealed[i] ^ (0x5A + user.load())));
        }
        return out;
    }
};

class VaultDesktop {
  public:
    static VaultDesktop& get() {
        static VaultDesktop shared;
        return shared;
    }

    // The application (and data) folder under `folder`, a fresh database there, clear flags, no
    // key, the first user, no windows but main and quick, no lines.
    void reset(const std::filesystem::path& folder) {
        use_folders_under(folder);
        use_app_state_over(database_path());
        protector.user = 1;
        protector.available = true;
        {
            std::lock_guard lock(desktop().mutex);
            std::erase_if(desktop().windows,
                          [](const auto& entry) { return entry.first.starts_with("sticky-"); });
        }
        installed_.discard_lines();
    }

    std::vector<nlohmann::json> take_lines() { return installed_.take_json_lines(); }

    Reply call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
        return call_on_own_workers(command, std::move(args));
    }

    HeadlessDesktop& desktop() { return installed_.desktop(); }
    FakeProtector protector;

  private:
    VaultDesktop()
        : installed_([this](Platform& platform) {
              platform.protect_data = [this](std::span<const std::uint8_t> plain) {
                  return protector.protect(plain);
              };
              platform.unprotect_data = [this](std::span<const std::uint8_t> sealed) {
                  return protector.unprotect(sealed);
              };
          }) {}

    InstalledDesktop installed_;
};

// Rows written straight into the table, as an older build or a test fixture would leave them.
inline std::int64_t insert_raw_item(Connection& connection, const std::string& title,
                                    const std::string& content, const std::string& note = "",
                                    const std::string& type = "text") {
    auto statement = connection.prepare(
        "INSERT INTO items (type, title, content, meta, tags, note, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, '{}', '', ?4, '2026-01-01T00:00:00.000Z', "
        "'2026-01-01T00:00:00.000Z')");
    if (!statement || !statement->bind_all({type, title, content, note}) || !statement->run()) {
        throw std::runtime_error("cannot insert an item");
    }
    return connection.last_insert_rowid();
}

inline std::string column_of(Connection& connection, std::int64_t id, const std::string& column) {
    auto statement = connection.prepare("SELECT " + column + " FROM items WHERE id = ?1");
    if (!statement || !statement->bind_int64(1, id)) {
        throw std::runtime_error("cannot read an item");
    }
    auto row = statement->step();
    if (!row || !*row) {
        throw std::runtime_error("no such item");
    }
    return std::string(statement->column_text(0).value_or(""));
}

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
    auto content = read_regular_file(path, 1 << 26);
    if (!content) {
        throw std::runtime_error(content.error());
    }
    return *content;
}

inline void put_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::filesystem::create_directories(path.parent_path());
    if (!write_private_file(path, bytes)) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

inline VaultKey key_of(std::uint8_t fill) {
    std::array<std::uint8_t, VaultKey::kSize> bytes{};
    bytes.fill(fill);
    return VaultKey(bytes);
}

}  // namespace tekamo::testing
