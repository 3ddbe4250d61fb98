#include "vault/status.h"

#include "store/data_dir.h"
#include "store/db.h"

namespace tekamo {

std::filesystem::path device_key_path() {
    return default_data_dir() / "device.key";
}

bool device_key_exists() {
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

}  // namespace tekamo
