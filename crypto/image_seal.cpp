/*
 * Writes and reads the sealed image file. All sealing goes through ImageSealer, whose constructor
 * builds the header and feeds the associated data, after which seal() appends ciphertext and
 * finish() appends the tag. Opening checks the sizes first and then hands nonce, ciphertext and
 * tag to open_gcm. unseal_image_blob reports the associated data it finds, while
 * open_image_content insists on the data of the item asked for.
 */
#include "crypto/image_seal.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <optional>

#include "common/panic.h"
#include "common/random.h"
#include "crypto/gcm.h"
#include "crypto/sealed_field.h"

namespace tekamo {

namespace {

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kLengthSize = 4;
// Header, length, nonce and tag around the associated data and the ciphertext.
constexpr std::size_t kV2Overhead = kHeaderSize + kLengthSize + kNonceSize + kTagSize;
// 8 + 12 + 16 + 1 = 37: the last 1 asks for at least one byte of ciphertext.
constexpr std::size_t kV1Minimum = kHeaderSize + kNonceSize + kTagSize + 1;

bool has_header(ByteView content, std::uint8_t version) {
    // The size test comes first so that the magic in bytes 0 to 5 and the bytes at 6 and 7 are
    // read only when present.
    return content.size() >= kHeaderSize &&
           std::memcmp(content.data(), kSealedImageMagic.data(), kSealedImageMagic.size()) == 0 &&
           content[6] == version && content[7] == 0;
}

// Built byte by byte, so the result does not depend on the host's byte order or on alignment: 0D
// 00 00 00 reads as 13. The caller makes sure that four bytes are there.
std::uint32_t read_le32(const std::uint8_t* at) {
    return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
           std::uint32_t{at[3]} << 24;
}

// nonce | ciphertext | tag under `aad`; nothing when the tag does not match.
std::optional<Bytes> open_gcm(const VaultKey& key, ByteView aad, ByteView sealed) {
    // `sealed` must hold at least the 28 bytes of nonce and tag, or this unsigned subtraction
    // wraps. Each caller checks the file size before it gets here.
    const std::size_t text_size = sealed.size() - kNonceSize - kTagSize;
    Bytes plain(text_size);
    if (!gcm_open(key.bytes(), sealed.data(), aad, sealed.subspan(kNonceSize, text_size),
                  sealed.data() + kNonceSize + text_size, plain.data())) {
        return std::nullopt;
    }
    return plain;
}

}  // namespace

// A version 2 header counts as sealed at any length, so a cut-off file ends as an error in
// open_image_content instead of being returned as a picture. A version 1 header on too few bytes
// falls through to plain.
ImageFileKind classify_image_file(ByteView content) {
    if (has_header(content, 2)) {
        return ImageFileKind::sealed_v2;
    }
    if (has_header(content, 1) && content.size() >= kV1Minimum) {
        return ImageFileKind::sealed_v1;
    }
    return ImageFileKind::plain;
}

// Item 7 gives "items:7:image", 13 bytes. Sealing and opening must build the same bytes, so
// changing this format would make stored version 2 files fail the comparison in
// open_image_content.
std::string image_aad(std::int64_t item_id) {
    return "items:" + std::to_string(item_id) + ":image";
}

Bytes seal_image_blob(const VaultKey& key, std::int64_t item_id, ByteView bytes) {
    ImageNonce nonce{};
    // GCM must not use a nonce twice under one key, so each sealing draws its own.
    fill_random(nonce);
    return seal_image_blob_with_nonce(key, item_id, bytes, nonce);
}

ImageSealer::ImageSealer(const VaultKey& key, std::int64_t item_id, const ImageNonce& nonce)
    : ImageSealer(key, image_aad(item_id), nonce) {}

// Keys the context and feeds the associated data at once, because GCM takes none after the first
// byte of text. When the constructor returns, seal() can follow directly.
ImageSealer::ImageSealer(const VaultKey& key, std::string_view aad, const ImageNonce& nonce)
    : context_(new_gcm_context(key, nonce.data(), true).release(), &EVP_CIPHER_CTX_free) {
    // With the 13 bytes of "items:7:image" the header is 8 + 4 + 13 + 12 = 37 bytes, and the nonce
    // fills its last 12.
    header_.resize(kHeaderSize + kLengthSize + aad.size() + kNonceSize);
    std::uint8_t* at = header_.data();
    std::memcpy(at, kSealedImageMagic.data(), kSealedImageMagic.size());
    at[6] = 2;
    at[7] = 0;
    const auto length = static_cast<std::uint32_t>(aad.size());
    for (int i = 0; i < 4; ++i) {
        at[kHeaderSize + i] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    std::memcpy(at + kHeaderSize + kLengthSize, aad.data(), aad.size());
    std::memcpy(at + header_.size() - kNonceSize, nonce.data(), kNonceSize);
    const ByteView aad_bytes = as_bytes(aad);
    if (!cipher_update(context_.get(), nullptr, aad_bytes.data(), aad_bytes.size())) {
        panic("AES-256-GCM sealing failed");
    }
}

// Appends to `out` exactly as many bytes as it is given, since GCM does not pad. It may be called
// repeatedly, but not after finish(). The position is kept as an offset because resize can move
// the buffer.
void ImageSealer::seal(ByteView plain, Bytes& out) {
    const std::size_t at = out.size();
    out.resize(at + plain.size());
    if (!cipher_update(context_.get(), out.data() + at, plain.data(), plain.size())) {
        panic("AES-256-GCM sealing failed");
    }
}

// Ends the message and appends its tag; call it once, after the last piece. The tag covers the
// associated data and every piece sealed before.
void ImageSealer::finish(Bytes& out) {
    const std::size_t at = out.size();
    out.resize(at + kTagSize);
    int final_size = 0;
    if (EVP_CipherFinal_ex(context_.get(), out.data() + at, &final_size) != 1 ||
        EVP_CIPHER_CTX_ctrl(context_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            out.data() + at) != 1) {
        panic("AES-256-GCM sealing failed");
    }
}

Bytes seal_image_blob_with_nonce(const VaultKey& key, std::int64_t item_id, ByteView bytes,
                                 const ImageNonce& nonce) {
    ImageSealer sealer(key, item_id, nonce);
    Bytes out;
    // Room for the whole file up front keeps the buffer from growing on the way: for item 7 and a
    // 100-byte picture, 37 + 100 + 16 = 153 bytes.
    out.reserve(sealer.header().size() + bytes.size() + kTagSize);
    out = sealer.header();
    sealer.seal(bytes, out);
    sealer.finish(out);
    return out;
}

Bytes seal_image_blob_with_aad(const VaultKey& key, std::string_view aad, ByteView bytes) {
    ImageNonce nonce{};
    fill_random(nonce);
    ImageSealer sealer(key, aad, nonce);
    Bytes out = sealer.header();
    out.reserve(out.size() + bytes.size() + kTagSize);
    sealer.seal(bytes, out);
    sealer.finish(out);
    return out;
}

// Does not compare the associated data with any item; a caller that cares which item the file
// belongs to must look at `aad` in the result.
std::expected<OpenedImageBlob, SealError> unseal_image_blob(const VaultKey& key, ByteView content) {
    if (has_header(content, 2)) {
        if (content.size() < kV2Overhead) {
            return std::unexpected(SealError::InvalidBase64);
        }
        // Held in 64 bits so that adding the overhead of 40 cannot wrap: a stored length of FF FF
        // FF FF gives 4294967335 and fails the size test, where 32 bits would wrap to 39 and pass.
        const std::uint64_t aad_size = read_le32(content.data() + kHeaderSize);
        if (content.size() < aad_size + kV2Overhead) {
            return std::unexpected(SealError::InvalidBase64);
        }
        const ByteView aad = content.subspan(kHeaderSize + kLengthSize, aad_size);
        auto plain = open_gcm(key, aad, content.subspan(kHeaderSize + kLengthSize + aad_size));
        if (!plain) {
            return std::unexpected(SealError::AuthFailed);
        }
        return OpenedImageBlob{std::move(*plain), std::string(as_chars(aad))};
    }
    if (has_header(content, 1)) {
        // 36 bytes open here (an empty picture), though the classifier needs 37 to call a file
        // sealed.
        if (content.size() < kHeaderSize + kNonceSize + kTagSize) {
            return std::unexpected(SealError::InvalidBase64);
        }
        auto plain = open_gcm(key, {}, content.subspan(kHeaderSize));
        if (!plain) {
            return std::unexpected(SealError::AuthFailed);
        }
        return OpenedImageBlob{std::move(*plain), std::nullopt};
    }
    return OpenedImageBlob{Bytes(content.begin(), content.end()), std::nullopt};
}

std::expected<Bytes, std::string> open_image_content(const VaultKey& key, std::int64_t item_id,
                                                     ByteView content) {
    switch (classify_image_file(content)) {
        case ImageFileKind::plain:
            return Bytes(content.begin(), content.end());
        case ImageFileKind::sealed_v1:
            // The classifier has already required 37 bytes, so at least nonce, tag and one byte of
            // ciphertext remain after the header.
            if (auto plain = open_gcm(key, {}, content.subspan(kHeaderSize))) {
                return std::move(*plain);
            }
            return std::unexpected(std::string(kImageCheckFailed));
        case ImageFileKind::sealed_v2:
            break;
    }
    // The classifier accepts a version 2 header of only 8 bytes, so this test must come before the
    // length at bytes 8 to 11 is read.
    if (content.size() < kV2Overhead) {
        return std::unexpected(std::string(kImageDecryptFailed));
    }
    const std::uint64_t aad_size = read_le32(content.data() + kHeaderSize);
    if (content.size() < aad_size + kV2Overhead) {
        return std::unexpected(std::string(kImageDecryptFailed));
    }
    const ByteView aad = content.subspan(kHeaderSize + kLengthSize, aad_size);
    // A file sealed for item 7 but opened as item 8 stops here, before any decryption, with the
    // same text as a failed tag. The tag check below then confirms that the stored name is the one
    // used in sealing.
    if (as_chars(aad) != image_aad(item_id)) {
        return std::unexpected(std::string(kImageCheckFailed));
    }
    if (auto plain = open_gcm(key, aad, content.subspan(kHeaderSize + kLengthSize + aad_size))) {
        return std::move(*plain);
    }
    return std::unexpected(std::string(kImageCheckFailed));
}

}  // namespace tekamo
