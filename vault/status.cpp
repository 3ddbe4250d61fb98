/*
 * Builds the vault status from three separate sources: the settings rows, the key held in memory
 * and the device key file. The image note is worded from a status that is already filled in.
 */
#include "vault/status.h"

#include "store/data_dir.h"
#include "store/db.h"
#include "vault/image_passes.h"

namespace tekamo {

std::filesystem::path device_key_path() {
    return default_data_dir() / "device.key";
}

bool device_key_exists() {
    // Taking the error code keeps a failed lookup from throwing; it counts as no remembered key.
    std::error_code ec;
    return std::filesystem::exists(device_key_path(), ec);
}

SecurityStatus read_security_status(Connection& connection) {
    SecurityStatus status;
    status.enabled = vault_is_configured(connection);
    status.unlocked = vault_key_held();
    status.remembered = device_key_exists();
    return status;
}

std::optional<std::string> plain_images_warning(const SecurityStatus& status) {
    if (!status.enabled) {
        return std::nullopt;
    }
    const std::size_t plain = list_plain_images().size();
    if (plain == 0) {
        return std::nullopt;
    }
    return "有 " + std::to_string(plain) + " 张图片还没有加密，" +
           (status.unlocked ? "锁定后重新解锁会再试一次" : "解锁后会自动加密");
}

}  // namespace tekamo
