/*
 * Runs AES-256-GCM through OpenSSL's EVP calls. gcm_seal and gcm_open each take a new context from
 * new_gcm_context, feed the associated data, then the text through cipher_update, and deal with
 * the tag around the final step; GCM needs that order. A context that cannot be set up ends in
 * panic, while a failure in a later step comes back as false.
 */
#include "crypto/gcm.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "common/panic.h"

namespace tekamo {

CipherContext new_gcm_context(AesKeyBytes key, const std::uint8_t* nonce, bool encrypt) {
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce,
                                  encrypt ? 1 : 0) != 1) {
        panic("AES-256-GCM context could not be set up");
    }
    return ctx;
}

bool cipher_update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in,
                   std::size_t size) {
    // 2^30 fits in an int, so the cast below cannot overflow; 2.5 GiB goes through as pieces of 1,
    // 1 and 0.5 GiB.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    while (size > 0) {
        const std::size_t piece = std::min(size, kPiece);
        int written = 0;
        if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(piece)) != 1) {
            return false;
        }
        // A null `out` has to stay null, or the next piece of associated data would be taken as
        // text to encrypt.
        if (out != nullptr) {
            out += written;
        }
        in += piece;
        size -= piece;
    }
    return true;
}

bool gcm_seal(AesKeyBytes key, const std::uint8_t* nonce, ByteView aad, ByteView plain,
              std::uint8_t* ciphertext, std::uint8_t* tag) {
    CipherContext ctx = new_gcm_context(key, nonce, true);
    int final_size = 0;
    // The tag exists only after the final step. That step writes no bytes in GCM, so `tag` can
    // stand in as its output buffer.
    return cipher_update(ctx.get(), nullptr, aad.data(), aad.size()) &&
           cipher_update(ctx.get(), ciphertext, plain.data(), plain.size()) &&
           EVP_CipherFinal_ex(ctx.get(), tag, &final_size) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) ==
               1;
}

bool gcm_open(AesKeyBytes key, const std::uint8_t* nonce, ByteView aad, ByteView ciphertext,
              const std::uint8_t* tag, std::uint8_t* plain) {
    CipherContext ctx = new_gcm_context(key, nonce, false);
    // EVP takes the expected tag through a non-const pointer; it only reads it.
    std::uint8_t expected_tag[kTagSize];
    std::copy_n(tag, kTagSize, expected_tag);
    int final_size = 0;
    // The expected tag must be set before the final step, because that is where it is compared.
    const bool opened = cipher_update(ctx.get(), nullptr, aad.data(), aad.size()) &&
                        cipher_update(ctx.get(), plain, ciphertext.data(), ciphertext.size()) &&
                        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG,
                                            static_cast<int>(kTagSize), expected_tag) == 1 &&
                        EVP_CipherFinal_ex(ctx.get(), plain + ciphertext.size(), &final_size) == 1;
    if (!opened) {
        // The text was decrypted into `plain` before the tag was checked, so a refused message has
        // already left bytes there.
        OPENSSL_cleanse(plain, ciphertext.size());
    }
    return opened;
}

}  // namespace tekamo
