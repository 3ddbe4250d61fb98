#include "vault/startup.h"

#include <cstdio>

#include "store/data_dir.h"
#include "store/db.h"
#include "vault/aad_upgrade.h"
#include "vault/device_key.h"
#include "vault/image_passes.h"
#include "vault/old_copies.h"
#include "vault/vault_rows.h"

namespace tekamo {

namespace {

bool unlock_with_device_key(Connection& connection) {
    const std::optional<std::string> verifier = read_setting(connection, "enc_verifier");
    if (!verifier) {
        return false;
    }
    auto key = read_device_key(current_platform());
    if (!key) {
        return false;
    }
    if (!verify_vault_key(*key, *verifier)) {
        // A key of an earlier vault: it will never open this one.
        delete_device_key();
        return false;
    }
    const std::optional<std::vector<std::uint8_t>> salt = read_enc_salt(connection);
    if (!salt) {
        return false;
    }
    set_vault_key(*key, *salt);
    if (auto upgraded = migrate_to_aad_v2(connection, *key); !upgraded) {
        std::fprintf(stderr, "自动升级数据失败: %s\n", upgraded.error().c_str());
    }
    // The security status names the files that stay plain.
    if (const ImagePassResult images = seal_plain_images(*key); !images.failures.empty()) {
        std::fprintf(stderr, "%zu 张图片未能加密: %s\n", images.failures.size(),
                     failure_summary(images.failures).c_str());
    }
    return true;
}

}  // namespace

bool open_vault_at_start(Connection& connection) {
    finish_pending_image_change(connection);
    if (!vault_is_configured(connection)) {
        return false;
    }
    // Before any command: a set-up killed after its commit leaves its plain copies behind.
    remove_plain_copies_under_vault(connection, resolve_data_dir().path);
    return !unlock_with_device_key(connection);
}

}  // namespace tekamo
