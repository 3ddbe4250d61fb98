/*
 * Seals a payload into a backup archive block by block and opens such archives again. Both
 * encrypting overloads end in the one taking a descriptor, which writes the header, then the
 * sealed blocks, then a trailer with the totals it counted. Both decrypting overloads end in
 * decrypt_archive, which lets read_head test the header and trailer before an output is opened,
 * then authenticates the blocks in file order. The block index links the two sides: it goes into
 * each block's associated data when sealing and is counted afresh when opening. For version 2 the
 * totals are finally compared with the trailer.
 */
#include "backup/archive.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "backup/stream_io.h"
#include "common/random.h"
#include "crypto/gcm.h"
#include "vault/key_derivation.h"

namespace tekamo {

namespace {

namespace fs = std::filesystem;

// The tags are compared as whole arrays, so the version and the reserved byte must match too. The
// tag is also part of each block's associated data: a version 2 archive relabelled as version 1 to
// skip the trailer tests fails at its first block.
constexpr HeaderTag kHeaderV1{'T', 'K', 'M', 'B', 'A', 'K', 1, 0};
constexpr HeaderTag kHeaderV2{'T', 'K', 'M', 'B', 'A', 'K', 2, 0};
constexpr HeaderTag kTrailerTag{'T', 'K', 'M', 'E', 'O', 'F', 2, 0};
constexpr std::string_view kMissingTrailer = "备份文件已损坏或未完整传输（缺少终止标记）";

using Nonce = std::array<std::uint8_t, kNonceSize>;

// Ciphertext followed by the tag; false when the cipher refuses.
bool seal_block(const VaultKey& key, const Nonce& nonce, std::span<const std::uint8_t> aad,
                std::span<const std::uint8_t> plain, std::vector<std::uint8_t>& sealed) {
    // The caller passes the same vector for each block. It is resized to the plaintext plus the
    // tag, because the tag goes directly behind the ciphertext.
    sealed.resize(plain.size() + kTagSize);
    CipherContext ctx = new_gcm_context(key, nonce.data(), true);
    int tail = 0;
    // GCM needs this order: associated data (null output) first, then the plaintext, then the
    // final call, and only then can the tag be read. GCM holds back no bytes, so the final call
    // writes nothing, tail stays unused and the tag can start at plain.size().
    return cipher_update(ctx.get(), nullptr, aad.data(), aad.size()) &&
           cipher_update(ctx.get(), sealed.data(), plain.data(), plain.size()) &&
           EVP_EncryptFinal_ex(ctx.get(), sealed.data() + plain.size(), &tail) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                               sealed.data() + plain.size()) == 1;
}

// The plaintext into `plain`; false when authentication fails.
bool open_block(const VaultKey& key, const Nonce& nonce, std::span<const std::uint8_t> aad,
                std::span<std::uint8_t> sealed, std::vector<std::uint8_t>& plain) {
    // Needs at least kTagSize bytes in sealed, or the subtraction wraps to a huge size.
    // decrypt_archive tests the stored length before it calls this.
    const std::size_t size = sealed.size() - kTagSize;
    plain.resize(size);
    CipherContext ctx = new_gcm_context(key, nonce.data(), false);
    int tail = 0;
    // The expected tag must be set before the final call, which is where it is compared. By then
    // plain already holds decrypted bytes, so a caller must not use them when this returns false.
    return cipher_update(ctx.get(), nullptr, aad.data(), aad.size()) &&
           cipher_update(ctx.get(), plain.data(), sealed.data(), size) &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                               sealed.data() + size) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), plain.data() + size, &tail) == 1;
}

}  // namespace

// Fills 32 bytes as 8 + 16 + 8. The salt ties a block to its archive and the index ties it to its
// place, so two swapped blocks, or one copied from an archive with another salt, fail to
// authenticate. Writer and reader must build identical bytes, so a change here makes existing
// archives unreadable.
std::array<std::uint8_t, 32> block_aad(const HeaderTag& header, const BackupSalt& salt,
                                       std::uint64_t index) {
    std::array<std::uint8_t, 32> aad{};
    std::memcpy(aad.data(), header.data(), header.size());
    std::memcpy(aad.data() + 8, salt.data(), salt.size());
    // Lowest byte first, whatever the machine's byte order: index 258 (0x0102) puts 2 in aad[24],
    // 1 in aad[25] and zero in the rest.
    for (std::size_t i = 0; i < 8; ++i) {
        aad[24 + i] = static_cast<std::uint8_t>(index >> (8 * i));
    }
    return aad;
}

BackupSalt random_salt() {
    BackupSalt salt{};
    fill_random(salt);
    return salt;
}

std::expected<VaultKey, std::string> derive_backup_key(std::string_view passphrase,
                                                       std::span<const std::uint8_t> salt) {
    return derive_vault_key(passphrase, salt);
}

std::string salt_missing_error() {
    return "读不到加密盐";
}

std::expected<EncryptedArchive, std::string> encrypt_backup_stream(const fs::path& payload,
                                                                   const fs::path& archive,
                                                                   const VaultKey& key,
                                                                   const BackupSalt& salt) {
    auto source = open_regular_for_reading(payload, LastLink::follow);
    if (!source) {
        return std::unexpected(with_cause("打开临时文件失败", source.error()));
    }
    // The descriptor is only lent to the other overload; source stays in scope and closes it after
    // that call returns.
    return encrypt_backup_stream(source->get(), archive, key, salt);
}

std::expected<EncryptedArchive, std::string> encrypt_backup_stream(int payload,
                                                                   const fs::path& archive,
                                                                   const VaultKey& key,
                                                                   const BackupSalt& salt) {
    struct stat info {};
    if (::fstat(payload, &info) != 0) {
        return std::unexpected(with_cause("获取临时文件信息失败", errno));
    }
    // This size goes into the trailer, yet it is taken before the first read. The payload must
    // therefore stay unchanged until the end, because decrypt_archive refuses an archive whose
    // decrypted total differs from it.
    const auto plain_size = static_cast<std::uint64_t>(info.st_size);
    // From here on an error return leaves the partly written file at the archive path; nothing in
    // this function removes it.
    const UniqueFd target = create_private_file(archive);
    if (target.get() < 0) {
        return std::unexpected(with_cause("创建备份文件失败", errno));
    }
    BufferedReader reader(payload);
    // The caller's descriptor may stand anywhere, for instance at the end after the payload was
    // written through it.
    if (const int error = reader.seek(0); error != 0) {
        return std::unexpected(with_cause("读临时文件失败", error));
    }
    BufferedWriter writer(target.get());

    // Tag, salt and block size make 8 + 16 + 4 = 28 bytes, which is kArchiveHeaderSize; read_head
    // takes the fields back in the same order.
    std::vector<std::uint8_t> header(kHeaderV2.begin(), kHeaderV2.end());
    header.insert(header.end(), salt.begin(), salt.end());
    put_le<std::uint32_t>(header, kBackupBlockSize);
    if (const int error = writer.write(header); error != 0) {
        return std::unexpected(with_cause("写入失败", error));
    }

    std::vector<std::uint8_t> plain(kBackupBlockSize);
    std::vector<std::uint8_t> sealed;
    std::uint64_t blocks = 0;
    for (;;) {
        // A short read is normal for the last block, so only a failed status is an error. A
        // payload of 2.5 MiB gives two full blocks and one of 524288 bytes, which ends the loop
        // below. One of exactly 2 MiB gives two full blocks and then a read of zero bytes, which
        // ends it here without an empty block.
        const ReadOutcome got = reader.read_exact(plain);
        if (got.status == ReadStatus::failed) {
            return std::unexpected(with_cause("读临时文件失败", got.error));
        }
        if (got.count == 0) {
            break;
        }
        // Blocks share one key, and repeating a nonce under the same key breaks GCM's secrecy and
        // authentication, so the nonce is drawn inside the loop.
        Nonce nonce{};
        // A block is never written without a fresh nonce.
        if (!try_fill_random(nonce)) {
            return std::unexpected("加密失败：系统随机数生成器不可用");
        }
        const auto aad = block_aad(kHeaderV2, salt, blocks);
        // Only the bytes actually read are sealed; the rest of plain still holds data of the
        // previous block.
        if (!seal_block(key, nonce, aad, std::span(plain.data(), got.count), sealed)) {
            return std::unexpected("加密失败");
        }
        // The stored length counts ciphertext and tag together, so the reader can fetch both in
        // one read.
        std::vector<std::uint8_t> lead(nonce.begin(), nonce.end());
        put_le<std::uint32_t>(lead, static_cast<std::uint32_t>(sealed.size()));
        // The block itself is written only if its nonce and length went through, and error keeps
        // the code of whichever write failed.
        if (int error = writer.write(lead); error != 0 || (error = writer.write(sealed)) != 0) {
            return std::unexpected(with_cause("写入失败", error));
        }
        ++blocks;
        if (got.count < plain.size()) {
            break;
        }
    }

    // The trailer comes last, after all blocks are written, so an archive whose writing stopped
    // early does not end in one. An empty payload still gets a trailer, with a block count of 0,
    // which decrypt_archive refuses as an empty backup.
    if (const int error = writer.write(kTrailerTag); error != 0) {
        return std::unexpected(with_cause("写入终止标记失败", error));
    }
    std::vector<std::uint8_t> number;
    put_le<std::uint64_t>(number, blocks);
    if (const int error = writer.write(number); error != 0) {
        return std::unexpected(with_cause("写入终止标记块数失败", error));
    }
    number.clear();
    put_le<std::uint64_t>(number, plain_size);
    if (const int error = writer.write(number); error != 0) {
        return std::unexpected(with_cause("写入终止标记大小失败", error));
    }
    // The writer's buffer must be emptied before fsync, which can only force out bytes the kernel
    // already has.
    if (const int error = writer.flush(); error != 0) {
        return std::unexpected(with_cause("落盘失败", error));
    }
    if (::fsync(target.get()) != 0) {
        return std::unexpected(with_cause("落盘失败", errno));
    }
    struct stat written {};
    if (::stat(archive.c_str(), &written) != 0) {
        return std::unexpected(with_cause("读取备份大小失败", errno));
    }
    return EncryptedArchive{static_cast<std::uint64_t>(written.st_size), blocks};
}

namespace {

// What read_head learned before any block is read. The two trailer fields stay 0 for version 1, so
// they mean something only when version2 is set.
struct ArchiveHead {
    HeaderTag tag{};
    bool version2 = false;
    std::uint64_t length = 0;
    std::uint64_t trailer_blocks = 0;
    std::uint64_t trailer_size = 0;
    BackupSalt salt{};
    std::uint32_t block_size = 0;
};

// Steps 2 to 8 of reading: length, magic, trailer, salt and block size.
std::expected<ArchiveHead, std::string> read_head(int fd, BufferedReader& reader) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        return std::unexpected(with_cause("获取文件属性失败", errno));
    }
    const auto length = static_cast<std::uint64_t>(info.st_size);
    // Tested before any read, so a later subtraction from the length cannot wrap; version 2 needs
    // 28 + 24 = 52 bytes and is tested again below.
    if (length < kArchiveHeaderSize) {
        return std::unexpected("备份文件已损坏（文件长度不足）");
    }
    ArchiveHead head;
    head.length = length;
    if (reader.read_exact(head.tag).status != ReadStatus::ok) {
        return std::unexpected("备份文件不完整");
    }
    if (head.tag == kHeaderV2) {
        head.version2 = true;
        if (length < kArchiveHeaderSize + kArchiveTrailerSize) {
            return std::unexpected("备份文件已损坏（缺少数据块或终止标记）");
        }
        // The trailer is read ahead of the blocks, so a truncated archive is normally refused
        // before decryption starts and before an output exists. In a file of 1000 bytes it is
        // looked for at offset 976.
        if (const int error = reader.seek(length - kArchiveTrailerSize); error != 0) {
            return std::unexpected(with_cause("定位备份终止标记失败", error));
        }
        std::array<std::uint8_t, kArchiveTrailerSize> trailer{};
        if (reader.read_exact(trailer).status != ReadStatus::ok) {
            return std::unexpected("读取终止标记失败");
        }
        if (!std::equal(kTrailerTag.begin(), kTrailerTag.end(), trailer.begin())) {
            return std::unexpected(std::string(kMissingTrailer));
        }
        head.trailer_blocks = get_le<std::uint64_t>(std::span(trailer).subspan(8));
        head.trailer_size = get_le<std::uint64_t>(std::span(trailer).subspan(16));
        // Back to just behind the tag, where version 1 already stands. Both versions then read the
        // salt (bytes 8 to 23) and the block size (24 to 27), which leaves the reader at the first
        // block.
        if (const int error = reader.seek(8); error != 0) {
            return std::unexpected(with_cause("重置文件读取指针失败", error));
        }
    } else if (head.tag != kHeaderV1) {
        return std::unexpected("不是有效的塔卡墨备份文件（魔数不符）");
    }
    if (reader.read_exact(head.salt).status != ReadStatus::ok) {
        return std::unexpected("备份文件不完整（读取盐失败）");
    }
    std::array<std::uint8_t, 4> size_field{};
    if (reader.read_exact(size_field).status != ReadStatus::ok) {
        return std::unexpected("备份文件不完整");
    }
    head.block_size = get_le<std::uint32_t>(size_field);
    // The block size comes from the file and later limits how much memory one block may claim, so
    // it is bounded here.
    if (head.block_size == 0 || head.block_size > kBackupMaxBlockSize) {
        return std::unexpected("备份文件已损坏（块大小异常）");
    }
    return head;
}

}  // namespace

namespace {

// Where the plaintext goes: a file created once the header passed, or one the caller opened.
using OutputOpener = std::function<std::expected<int, std::string>()>;

std::expected<std::uint64_t, std::string> decrypt_archive(const fs::path& archive,
                                                          const OutputOpener& open_output,
                                                          const VaultKey& key) {
    auto source = open_regular_for_reading(archive, LastLink::follow);
    if (!source) {
        return std::unexpected(with_cause("打开备份失败", source.error()));
    }
    BufferedReader reader(source->get());
    auto head = read_head(source->get(), reader);
    if (!head) {
        return std::unexpected(std::move(head.error()));
    }
    // Opened only after read_head succeeded: a file that is no archive leaves an existing file at
    // the output path untouched.
    const auto target = open_output();
    if (!target) {
        return std::unexpected(target.error());
    }
    BufferedWriter writer(*target);
    // The loop compares the count only after a block has been opened, so a count of 0 would never
    // match and the trailer would be read as a block.
    if (head->version2 && head->trailer_blocks == 0) {
        return std::unexpected("备份文件是空的");
    }

    std::uint64_t index = 0;
    std::uint64_t total = 0;
    // Counts the archive bytes consumed, for the last test below. With 100 plaintext bytes in one
    // block it reaches 28 + 12 + 4 + 116 = 160, and the file must then be 160 + 24 = 184 bytes
    // long.
    std::uint64_t offset = kArchiveHeaderSize;
    std::vector<std::uint8_t> sealed;
    std::vector<std::uint8_t> plain;
    for (;;) {
        Nonce nonce{};
        const ReadOutcome got = reader.read_exact(nonce);
        if (got.status == ReadStatus::end_of_file) {
            if (head->version2) {
                return std::unexpected("备份文件被意外截断：预期 " +
                                       std::to_string(head->trailer_blocks) + " 块，实际在第 " +
                                       std::to_string(index) + " 块遇文件结尾");
            }
            // Version 1 stores no block count, so reaching the end of the file is its regular way
            // out, provided at least one block came before.
            if (index == 0) {
                return std::unexpected("备份文件是空的");
            }
            break;
        }
        if (got.status == ReadStatus::failed) {
            return std::unexpected(with_cause("读取备份数据块出错", got.error));
        }
        std::array<std::uint8_t, 4> length_field{};
        if (reader.read_exact(length_field).status != ReadStatus::ok) {
            return std::unexpected("备份文件不完整");
        }
        const std::uint32_t length = get_le<std::uint32_t>(length_field);
        // The lower bound keeps open_block's subtraction from wrapping; the upper one limits the
        // allocation below. With 1 MiB blocks, lengths up to 1048592 pass.
        if (length < kTagSize || std::uint64_t{length} > std::uint64_t{head->block_size} + 16) {
            return std::unexpected("备份文件已损坏（数据块长度异常）");
        }
        sealed.resize(length);
        if (reader.read_exact(sealed).status != ReadStatus::ok) {
            return std::unexpected("备份文件不完整（密文块截断）");
        }
        // A wrong key, altered bytes and a misplaced block all end here, and GCM cannot tell them
        // apart, hence the message naming both causes.
        if (!open_block(key, nonce, block_aad(head->tag, head->salt, index), sealed, plain)) {
            return std::unexpected("口令不对，或者备份文件已损坏");
        }
        total += plain.size();
        offset += nonce.size() + length_field.size() + length;
        // A block is written only after its own tag matched, but before the totals are known, so a
        // later failure leaves earlier blocks in the output.
        if (const int error = writer.write(plain); error != 0) {
            return std::unexpected(with_cause("写入临时文件失败", error));
        }
        ++index;
        // Stops in front of the trailer, which would otherwise be taken for the next nonce and
        // length.
        if (head->version2 && index == head->trailer_blocks) {
            break;
        }
    }
    if (head->version2 && total != head->trailer_size) {
        return std::unexpected("备份文件校验失败：终止标记记录大小 " +
                               std::to_string(head->trailer_size) + " 字节，实际解密 " +
                               std::to_string(total) + " 字节");
    }
    // The trailer must follow the last block directly: anything after it (a second trailer
    // included) means the file is not the one that was written.
    if (head->version2 && offset != head->length - kArchiveTrailerSize) {
        return std::unexpected(std::string(kMissingTrailer));
    }
    if (const int error = writer.flush(); error != 0) {
        return std::unexpected(with_cause("落盘失败", error));
    }
    return index;
}

}  // namespace

std::expected<std::uint64_t, std::string> decrypt_backup_stream(const fs::path& archive,
                                                                const fs::path& output,
                                                                const VaultKey& key) {
    // Lives outside the lambda so that the descriptor stays open while decrypt_archive writes to
    // it; a local inside the lambda would close it on return.
    std::optional<UniqueFd> created;
    return decrypt_archive(
        archive,
        [&]() -> std::expected<int, std::string> {
            created.emplace(create_private_file(output));
            if (created->get() < 0) {
                return std::unexpected(with_cause("创建临时解密文件失败", errno));
            }
            return created->get();
        },
        key);
}

std::expected<std::uint64_t, std::string> decrypt_backup_stream(const fs::path& archive, int output,
                                                                const VaultKey& key) {
    // The descriptor remains the caller's: it is neither rewound nor closed here.
    return decrypt_archive(
        archive, [output]() -> std::expected<int, std::string> { return output; }, key);
}

}  // namespace tekamo
