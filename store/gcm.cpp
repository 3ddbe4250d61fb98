/*
 * Sets up OpenSSL contexts for AES-256-GCM and streams data of any length through them; finishing
 * the message and handling its tag are left to the caller.
 */
#include "store/gcm.h"

#include <algorithm>

#include "common/panic.h"

namespace tekamo {

CipherContext new_gcm_context(const VaultKey& key, const std::uint8_t* nonce, bool encrypt) {
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes().data(), nonce,
                                  encrypt ? 1 : 0) != 1) {
        panic("AES-256-GCM context could not be set up");
    }
    return ctx;
}

bool cipher_update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in,
                   std::size_t size) {
    // 1 GiB fits the int that EVP takes: 2.5 GiB goes as 1, 1 and 0.5.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    while (size > 0) {
        const std::size_t piece = std::min(size, kPiece);
        int written = 0;
        if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(piece)) != 1) {
            return false;
        }
        // Associated data gives no output, so a null `out` must stay null for the next piece.
        if (out != nullptr) {
            out += written;
        }
        in += piece;
        size -= piece;
    }
    return true;
}

}  // namespace tekamo
