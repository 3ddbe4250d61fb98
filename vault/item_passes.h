#pragma once
// The row passes over every item (deleted ones too) that move the five text columns and the
// stored AI key from one protection state to another, and the search-index rebuild they end with.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "crypto/sealed_field.h"
#include "store/sqlite.h"
#include "store/vault_key.h"

namespace tekamo {

// "NotSealed", "InvalidBase64", "AuthFailed" or "InvalidUtf8", as failure texts name them.
std::string_view seal_error_name(SealError error);

// At least 7 bytes beginning "enc:v2:" or "enc:v1:", as stored (no trimming).
bool is_sealed_value(std::string_view stored);

// Empties the full-text index when it exists (a sealed database keeps it empty).
DbResult<> rebuild_fts_if_present(Connection& connection);

// One column of one row under the held key: opened, then sealed again in encrypt mode.
// Failure: "条目 #{id} 列 {column} 解密失败 ({kind})，已中止，数据库未修改".
std::expected<std::string, std::string> rewrite_item_field(std::int64_t item_id,
                                                           std::string_view column,
                                                           std::string_view stored, bool encrypt);

// Every row sealed (encrypt) or opened under the held key, and the AI key along; the index is
// emptied after sealing. Encrypt mode without a held key touches nothing. The rows rewritten.
DbResult<std::int64_t> rewrite_item_fields(Connection& connection, bool encrypt);

// One column from the old key to the new one (a plain value gets sealed).
// Failure: "条目 #{id} 列 {column} 用旧密钥解密失败 ({kind})，换口令中止".
std::expected<std::string, std::string> rekey_field(std::int64_t item_id, std::string_view column,
                                                    std::string_view stored,
                                                    const VaultKey& old_key,
                                                    const VaultKey& new_key);

// Inside the caller's transaction: every row and the AI key to the new key, the index emptied,
// then the three vault rows for the new salt.
DbResult<> reencrypt_items(Connection& connection, const VaultKey& old_key, const VaultKey& new_key,
                           std::span<const std::uint8_t> new_salt);

}  // namespace tekamo
