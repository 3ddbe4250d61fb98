#include "store/data_move.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "common/text.h"
#include "ipc/events.h"
#include "platform/platform.h"
#include "store/data_dir.h"
#include "store/db.h"

namespace tekamo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPortableRefusal =
    "当前处于便携模式（检测到 portable.flag），数据固定保存在程序同目录 data "
    "文件夹下。如需更改位置，请先退出并移除 portable.flag。";
constexpr std::string_view kNotAbsolute = "请选择一个完整的绝对路径";
constexpr std::string_view kAlreadyHere = "这已经是当前的数据位置";
constexpr std::string_view kInsideCurrent = "新位置不能在当前数据文件夹里面，请选择它外面的文件夹";
constexpr std::string_view kHoldsDatabase = "这个文件夹里已经有一份 data.db，请换一个空文件夹";
constexpr std::string_view kNotOnDisk = "当前数据库连接状态异常（非磁盘数据库）";
constexpr std::string_view kNewNotOnDisk = "新位置数据库状态异常";

// A database left there, or the journal of one, would be taken for ours or mixed into it.
constexpr std::array kDatabaseNames{"data.db", "data.db-wal", "data.db-shm", "data.db-journal"};

std::string path_text(const fs::path& path) {
    return to_valid_utf8(path.string());
}

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// Clears db_switching on every way out of the move.
class SwitchFlag {
  public:
    explicit SwitchFlag(AppState& state) : state_(state) {}
    ~SwitchFlag() { state_.db_switching.store(false); }
    SwitchFlag(const SwitchFlag&) = delete;
    SwitchFlag& operator=(const SwitchFlag&) = delete;

  private:
    AppState& state_;
};

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

bool is_disk_database(Connection& connection) {
    auto statement =
        connection.prepare("SELECT file FROM pragma_database_list WHERE name = 'main'");
    if (!statement) {
        return false;
    }
    auto row = statement->step();
    return row && *row && !trim(statement->column_text(0).value_or("")).empty();
}

// Created with O_EXCL and without following links, so a planted link is never written through.
std::expected<void, std::string> write_test(const fs::path& folder) {
    const fs::path probe = folder / ".tekwrite";
    const int fd =
        ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::unexpected(errno_text(errno));
    }
    const bool written = ::write(fd, "1", 1) == 1;
    const int write_error = errno;
    ::close(fd);
    std::error_code ignored;
    fs::remove(probe, ignored);
    if (!written) {
        return std::unexpected(errno_text(write_error));
    }
    return {};
}

// The checks before anything is copied; the canonical forms when they can be had.
std::expected<void, std::string> check_target(const fs::path& target, const fs::path& current) {
    std::error_code target_ec;
    std::error_code current_ec;
    const fs::path target_real = fs::canonical(target, target_ec);
    const fs::path current_real = fs::canonical(current, current_ec);
    if (!target_ec && !current_ec) {
        if (target_real == current_real) {
            return std::unexpected(std::string(kAlreadyHere));
        }
        // The copy would land inside what it copies, and the old folder would change.
        const fs::path relative = target_real.lexically_relative(current_real);
        if (!relative.empty() && *relative.begin() != "..") {
            return std::unexpected(std::string(kInsideCurrent));
        }
    }
    for (const char* name : kDatabaseNames) {
        if (entry_exists(target / name)) {
            return std::unexpected(std::string(kHoldsDatabase));
        }
    }
    if (auto writable = write_test(target); !writable) {
        return std::unexpected("这个文件夹不可写：" + writable.error());
    }
    return {};
}

void remove_copied(const fs::path& target) {
    std::error_code ignored;
    fs::remove(target / "data.db", ignored);
    fs::remove_all(target / "images", ignored);
}

void switch_location_back(const fs::path& old_folder, bool was_custom) {
    (void)write_location_file(was_custom ? std::optional<fs::path>(old_folder) : std::nullopt);
}

std::expected<void, std::string> export_database(AppState& state, const fs::path& target) {
    DbGuard connection = state.db_conn.lock();
    if (connection.poisoned()) {
        return std::unexpected(std::string(kPoisonedLockMessage));
    }
    auto statement = connection->prepare("VACUUM INTO ?1");
    if (!statement) {
        return std::unexpected("导出数据库快照失败：" + statement.error().message);
    }
    if (auto written = execute_with_text_param(*statement, path_text(target / "data.db"));
        !written) {
        return std::unexpected("导出数据库快照失败：" + written.error().message);
    }
    return {};
}

std::expected<void, std::string> check_live_on_disk(AppState& state) {
    DbGuard connection = state.db_conn.lock();
    if (connection.poisoned()) {
        return std::unexpected(std::string(kPoisonedLockMessage));
    }
    if (!is_disk_database(*connection)) {
        return std::unexpected(std::string(kNotOnDisk));
    }
    return {};
}

// The vault status as the vault reports it: rows of the database, the held key, the device key.
SecurityStatus status_of(Connection& connection) {
    SecurityStatus status;
    status.enabled = vault_is_configured(connection);
    status.unlocked = vault_key_held();
    std::error_code ec;
    status.remembered = fs::exists(default_data_dir() / "device.key", ec);
    return status;
}

// From the copy to the live connection: location.txt, the new connection, the swap.
std::expected<SecurityStatus, std::string> switch_over(AppState& state, const fs::path& target,
                                                       const fs::path& old_folder,
                                                       bool was_custom) {
    if (auto written = write_location_file(target); !written) {
        remove_copied(target);
        return std::unexpected("写入位置配置失败：" + written.error());
    }
    auto opened = open_database_at_data_dir();
    if (!opened) {
        switch_location_back(old_folder, was_custom);
        remove_copied(target);
        return std::unexpected("打开新位置的数据库失败：" + opened.error().message +
                               "（已切回原来的位置）");
    }
    {
        DbGuard connection = state.db_conn.lock();
        if (connection.poisoned()) {
            opened->close();
            return std::unexpected(std::string(kPoisonedLockMessage));
        }
        if (!is_disk_database(*opened)) {
            switch_location_back(old_folder, was_custom);
            connection.release();
            opened->close();
            return std::unexpected(std::string(kNewNotOnDisk));
        }
        Connection old = std::exchange(*connection, std::move(*opened));
        old.close();
    }
    DbGuard connection = state.db_conn.lock();
    if (connection.poisoned()) {
        return std::unexpected(std::string(kPoisonedLockMessage));
    }
    SecurityStatus status = status_of(*connection);
    state.locked.store(status.enabled && !status.unlocked);
    return status;
}

std::expected<std::string, std::string> move_data(AppState& state, const fs::path& target,
                                                  const fs::path& old_folder, bool was_custom) {
    if (auto on_disk = check_live_on_disk(state); !on_disk) {
        return std::unexpected(std::move(on_disk.error()));
    }
    if (auto exported = export_database(state, target); !exported) {
        return std::unexpected(std::move(exported.error()));
    }
    std::error_code ec;
    if (fs::is_directory(old_folder / "images", ec)) {
        if (auto copied = copy_dir_recursive(old_folder / "images", target / "images"); !copied) {
            remove_copied(target);
            return std::unexpected("复制图片目录失败：" + copied.error());
        }
    }
    auto status = switch_over(state, target, old_folder, was_custom);
    if (!status) {
        return std::unexpected(std::move(status.error()));
    }
    emit_items_changed();
    emit_security_status_changed(*status);
    return path_text(target);
}

}  // namespace

std::expected<void, AppError> begin_db_switch(AppState& state) {
    bool expected = false;
    if (!state.db_switching.compare_exchange_strong(expected, true)) {
        return std::unexpected(make_app_error(kDbSwitching, kDbSwitchingMessage));
    }
    return {};
}

void emit_items_changed() {
    emit_event(kItemsChanged);
}

void emit_security_status_changed(const SecurityStatus& status) {
    emit_event(kSecurityStatusChanged, serialize_security_status(status));
}

std::expected<std::string, std::string> change_data_dir(AppState& state, std::string_view path) {
    if (auto passed = check_app_state(state); !passed) {
        return std::unexpected(app_error_text(passed.error()));
    }
    if (detect_portable_dir()) {
        return std::unexpected(std::string(kPortableRefusal));
    }
    const std::string trimmed(trim(path));
    if (trimmed.empty() || trimmed.front() != '/' || trimmed.find('\0') != std::string::npos) {
        return std::unexpected(std::string(kNotAbsolute));
    }
    const fs::path target(trimmed);
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) {
        return std::unexpected("无法创建文件夹：" + ec.message());
    }
    const fs::path old_folder = resolve_data_dir().path;
    fs::create_directories(old_folder, ec);
    const bool was_custom = uses_custom_data_location();
    if (auto checked = check_target(target, old_folder); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    if (auto begun = begin_db_switch(state); !begun) {
        return std::unexpected(app_error_text(begun.error()));
    }
    SwitchFlag clear_on_exit(state);
    auto moved = move_data(state, target, old_folder, was_custom);
    if (!moved) {
        return std::unexpected(std::move(moved.error()));
    }
    return trimmed;
}

Reply pick_data_dir_command(const CommandContext& /*context*/) {
    Platform* platform = current_platform();
    if (platform == nullptr || !platform->pick_folder) {
        return Reply::error_text("no folder picker on this desktop");
    }
    const std::optional<std::string> chosen = platform->pick_folder("");
    // Only a local, absolute path is a folder the move can use.
    if (!chosen || chosen->empty() || chosen->front() != '/' || !is_valid_utf8(*chosen)) {
        return Reply::success(nullptr);
    }
    return Reply::success(*chosen);
}

Reply change_data_dir_command(const CommandContext& context) {
    const std::string path = context.args.text("path");
    auto moved = change_data_dir(managed_state(), path);
    if (!moved) {
        return Reply::error_text(moved.error());
    }
    return Reply::success(std::move(*moved));
}

}  // namespace tekamo
