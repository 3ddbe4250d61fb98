#pragma once
// The sealed image file: "TEKIMG", a version byte and a zero byte, then for version 2 the
// little-endian 32-bit length of the associated data "items:<id>:image", that text, a 12-byte
// nonce and the AES-256-GCM ciphertext and tag of the PNG bytes. Version 1 (still read) has the
// nonce right after the 8-byte header and no associated data. Anything else is a plain file.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "crypto/sealed_field.h"
#include "crypto/vault_key.h"

// OpenSSL's cipher context (EVP_CIPHER_CTX).
struct evp_cipher_ctx_st;

namespace tekamo {

inline constexpr std::string_view kSealedImageMagic = "TEKIMG";

enum class ImageFileKind { plain, sealed_v1, sealed_v2 };

// Fewer than 8 bytes, or a version-1 header on fewer than 37 bytes, is plain.
ImageFileKind classify_image_file(ByteView content);

std::string image_aad(std::int64_t item_id);

using ImageNonce = std::array<std::uint8_t, 12>;

// Version 2 written in pieces: the header, the ciphertext of each piece of PNG bytes as it comes,
// then the tag.
class ImageSealer {
  public:
    ImageSealer(const VaultKey& key, std::int64_t item_id, const ImageNonce& nonce);
    // Under any associated data (a re-sealed file keeps the data it was stored with).
    ImageSealer(const VaultKey& key, std::string_view aad, const ImageNonce& nonce);
    // Magic, version, length, associated data and nonce.
    const Bytes& header() const { return header_; }
    void seal(ByteView plain, Bytes& out);
    void finish(Bytes& out);

  private:
    std::unique_ptr<::evp_cipher_ctx_st, void (*)(::evp_cipher_ctx_st*)> context_;
    Bytes header_;
};

// Version 2 under a fresh nonce from the system generator.
Bytes seal_image_blob(const VaultKey& key, std::int64_t item_id, ByteView bytes);
// The same with a given nonce (for fixed test vectors).
Bytes seal_image_blob_with_nonce(const VaultKey& key, std::int64_t item_id, ByteView bytes,
                                 const ImageNonce& nonce);

// Version 2 under a fresh nonce with the associated data given byte for byte.
Bytes seal_image_blob_with_aad(const VaultKey& key, std::string_view aad, ByteView bytes);

// A file's content opened whatever item it names: a plain content comes back unchanged (no
// associated data), version 1 without associated data, version 2 with the data it stores.
struct OpenedImageBlob {
    Bytes plain;
    std::optional<std::string> aad;
};
// A version-1 or version-2 header on too few bytes is InvalidBase64; a failed tag AuthFailed.
std::expected<OpenedImageBlob, SealError> unseal_image_blob(const VaultKey& key, ByteView content);

// Opens a sealed file's content for item `item_id`; a plain content comes back unchanged.
// Failures answer the page's texts.
std::expected<Bytes, std::string> open_image_content(const VaultKey& key, std::int64_t item_id,
                                                     ByteView content);

inline constexpr std::string_view kImageDecryptFailed = "读取图片解密失败";
inline constexpr std::string_view kImageCheckFailed =
    "图片校验失败（文件损坏或被篡改，可能来自其他条目）";

}  // namespace tekamo
