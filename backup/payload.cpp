/*
 * Writes and reads the unencrypted content of a backup as a counted run of named entries. The
 * writer puts down a header with a zero count, appends entries through its buffer and fills in the
 * real count in finish(), so a payload is complete only after that call. The reader checks the
 * header once, then hands out entries in file order until the count is used up. Lengths and sizes
 * are held to fixed limits before memory is set aside for them. After an error from either side
 * the position may lie inside an entry, so the caller must give up that payload.
 */
#include "backup/payload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <new>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "store/db.h"

namespace tekamo {

namespace {

namespace fs = std::filesystem;

// Compared as a whole by the reader, so a payload with another version byte is refused just like a
// foreign file.
constexpr std::array<std::uint8_t, 8> kPayloadTag{'T', 'K', 'M', 'P', 'A', 'Y', 1, 0};
// Copying by pieces keeps the memory for a file at 64 KiB, whatever its size.
constexpr std::size_t kCopyPiece = 64 * 1024;

}  // namespace

// fd_ is declared before writer_ and so is initialised first; writer_ needs the descriptor of the
// member, as the parameter has been moved from by then.
PayloadWriter::PayloadWriter(UniqueFd fd, bool named)
    : fd_(std::move(fd)), writer_(fd_.get()), named_(named) {
    std::vector<std::uint8_t> header(kPayloadTag.begin(), kPayloadTag.end());
    // Holds the place of the entry count at offset 8. Until finish() overwrites it, the payload
    // claims to have no entries.
    put_le<std::uint32_t>(header, 0);
    // Twelve bytes fit the empty buffer: nothing reaches the file yet.
    (void)writer_.write(header);
}
PayloadWriter::PayloadWriter(PayloadWriter&& other) noexcept = default;

std::expected<PayloadWriter, std::string> PayloadWriter::create(const fs::path& path) {
    UniqueFd fd = create_private_file(path);
    if (fd.get() < 0) {
        return std::unexpected(with_cause("创建临时文件失败", errno));
    }
    return PayloadWriter(std::move(fd), true);
}

PayloadWriter PayloadWriter::into(UniqueFd fd) {
    return PayloadWriter(std::move(fd), false);
}

// For "data.db" with 100 bytes of content the head takes 4 + 7 + 8 = 19 bytes. The name must have
// 1 to 4096 bytes, the range PayloadReader::next accepts; its length is not checked here.
std::expected<void, std::string> PayloadWriter::write_entry_head(const std::string& name,
                                                                 std::uint64_t size) {
    std::vector<std::uint8_t> head;
    head.reserve(sizeof(std::uint32_t) + name.size() + sizeof(std::uint64_t));
    put_le<std::uint32_t>(head, static_cast<std::uint32_t>(name.size()));
    head.insert(head.end(), name.begin(), name.end());
    put_le<std::uint64_t>(head, size);
    if (const int error = writer_.write(head); error != 0) {
        return std::unexpected(with_cause("写入失败", error));
    }
    return {};
}

std::expected<void, std::string> PayloadWriter::add_file(const std::string& name,
                                                         const fs::path& source) {
    auto in = open_regular_for_reading(source, LastLink::refuse);
    if (!in) {
        return std::unexpected(with_cause("读取文件失败", in.error()));
    }
    return add_file(name, in->get());
}

// The descriptor stays the caller's and is not closed. A failure after the head is written leaves
// a partial entry in the output that count_ does not include, so the payload cannot be carried on
// from there.
std::expected<void, std::string> PayloadWriter::add_file(const std::string& name, int source) {
    struct stat info {};
    if (::fstat(source, &info) != 0) {
        return std::unexpected(with_cause("读取文件失败", errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(with_cause("读取文件失败", kNotRegularFile));
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (auto head = write_entry_head(name, size); !head) {
        return head;
    }
    BufferedReader reader(source);
    // The descriptor may have been read before, while the size in the head covers the file from
    // its first byte.
    if (const int error = reader.seek(0); error != 0) {
        return std::unexpected(with_cause("读文件失败", error));
    }
    std::vector<std::uint8_t> piece(kCopyPiece);
    std::uint64_t left = size;
    while (left > 0) {
        // A file of 150000 bytes is copied in pieces of 65536, 65536 and 18928 bytes.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, kCopyPiece));
        const ReadOutcome got = reader.read_exact(std::span(piece.data(), want));
        if (got.status == ReadStatus::failed) {
            return std::unexpected(with_cause("读文件失败", got.error));
        }
        // Example: 100000 bytes are promised and the file now ends at 70000. The first piece
        // leaves 34464, the second read gets 4464, and the message reports 100000 - 34464 + 4464 =
        // 70000.
        if (got.status == ReadStatus::end_of_file) {
            return std::unexpected(with_cause(
                "读文件失败", "文件在打包时变短了（" + std::to_string(size) + " 字节只读到 " +
                                  std::to_string(size - left + got.count) + " 字节）"));
        }
        if (const int error = writer_.write(std::span(piece.data(), want)); error != 0) {
            return std::unexpected(with_cause("写入失败", error));
        }
        left -= want;
    }
    // Counted only when head and content are both written in full.
    ++count_;
    return {};
}

std::expected<void, std::string> PayloadWriter::add_manifest(const std::string& json) {
    if (auto head = write_entry_head(kManifestEntry, json.size()); !head) {
        return head;
    }
    if (const int error = writer_.write(
            std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
        error != 0) {
        return std::unexpected(with_cause("写入失败", error));
    }
    ++count_;
    return {};
}

std::expected<std::uint32_t, std::string> PayloadWriter::finish() {
    // The flush must come before the count is filled in: in a small payload the header is still in
    // the buffer, and writing it later would put the zero back over the count.
    if (const int error = writer_.flush(); error != 0) {
        return std::unexpected(with_cause("落盘失败", error));
    }
    std::vector<std::uint8_t> count;
    put_le<std::uint32_t>(count, count_);
    const ssize_t written = ::pwrite(fd_.get(), count.data(), count.size(), 8);
    // A short write sets no errno, so it is reported as an I/O error.
    if (written != static_cast<ssize_t>(count.size())) {
        return std::unexpected(with_cause("回填失败", written < 0 ? errno : EIO));
    }
    // Comes after the count is written, so the disk gets the final header too. The descriptor is
    // then released before it is closed, which keeps fd_ from closing it a second time; the writer
    // cannot be used after this.
    if (named_ && ::fsync(fd_.get()) != 0) {
        return std::unexpected(with_cause("落盘失败", errno));
    }
    ::close(fd_.release());
    return count_;
}

PayloadReader::PayloadReader(UniqueFd fd) : fd_(std::move(fd)), reader_(fd_.get()) {}
PayloadReader::PayloadReader(PayloadReader&& other) noexcept = default;

std::expected<PayloadReader, std::string> PayloadReader::open(const fs::path& path) {
    auto fd = open_regular_for_reading(path, LastLink::follow);
    if (!fd) {
        return std::unexpected(with_cause("打开失败", fd.error()));
    }
    return from(std::move(*fd));
}

// Rewinds first, so the caller may pass a descriptor it has just written through. The header is
// then read in order, leaving the reader at the first entry.
std::expected<PayloadReader, std::string> PayloadReader::from(UniqueFd fd) {
    PayloadReader payload(std::move(fd));
    if (const int error = payload.reader_.seek(0); error != 0) {
        return std::unexpected(with_cause("打开失败", error));
    }
    std::array<std::uint8_t, 8> tag{};
    if (payload.reader_.read_exact(tag).status != ReadStatus::ok) {
        return std::unexpected("不是有效的备份内容");
    }
    if (tag != kPayloadTag) {
        return std::unexpected("备份内容格式不对");
    }
    std::array<std::uint8_t, 4> count{};
    if (payload.reader_.read_exact(count).status != ReadStatus::ok) {
        return std::unexpected("备份文件不完整");
    }
    payload.remaining_ = get_le<std::uint32_t>(count);
    return payload;
}

// Bytes after the last counted entry are never looked at. An entry is counted off only after its
// content has been read in full.
std::expected<std::optional<PayloadEntry>, std::string> PayloadReader::next() {
    if (remaining_ == 0) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 4> length_field{};
    if (reader_.read_exact(length_field).status != ReadStatus::ok) {
        return std::unexpected("备份文件不完整");
    }
    const std::uint32_t length = get_le<std::uint32_t>(length_field);
    // Checked before the resize, or a damaged field could ask for nearly 4 GiB for a name.
    if (length == 0 || length > kPayloadMaxNameLength) {
        return std::unexpected("备份内容已损坏（文件名长度异常）");
    }
    PayloadEntry entry;
    entry.name.resize(length);
    if (reader_.read_exact(std::span(reinterpret_cast<std::uint8_t*>(entry.name.data()), length))
            .status != ReadStatus::ok) {
        return std::unexpected("备份文件不完整（文件名读取失败）");
    }
    std::array<std::uint8_t, 8> size_field{};
    if (reader_.read_exact(size_field).status != ReadStatus::ok) {
        return std::unexpected("备份文件不完整");
    }
    const std::uint64_t size = get_le<std::uint64_t>(size_field);
    // A size of exactly 268435456 passes, one byte more is refused. A size of 0 is valid and gives
    // empty content.
    if (size > kPayloadMaxEntrySize) {
        return std::unexpected("备份内容已损坏：单个条目大小 " + std::to_string(size) +
                               " 字节超过安全上限 " + std::to_string(kPayloadMaxEntrySize) +
                               " 字节");
    }
    // A size within the limit can still be more than the machine has free; the caller then gets an
    // error text instead of an exception.
    try {
        entry.content.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return std::unexpected("内存不足，无法分配 " + std::to_string(size) + " 字节用于解包");
    }
    if (reader_.read_exact(entry.content).status != ReadStatus::ok) {
        return std::unexpected("备份文件不完整（条目内容截断）");
    }
    --remaining_;
    // Callers put entry names into paths and messages, so a name that is not UTF-8 never leaves
    // this method.
    if (!is_valid_utf8(entry.name)) {
        return std::unexpected("备份内容已损坏（文件名）");
    }
    return entry;
}

std::string serialize_manifest(const Manifest& manifest) {
    // ordered_json keeps the keys as they are inserted; the plain json type would sort them by
    // name.
    nlohmann::ordered_json json;
    json["format"] = manifest.format;
    json["app"] = manifest.app;
    json["created_at"] = manifest.created_at;
    json["items"] = manifest.items;
    json["items_active"] = manifest.items_active;
    json["items_total"] = manifest.items_total;
    json["images"] = manifest.images;
    json["from_encrypted"] = manifest.from_encrypted;
    json["note"] = manifest.note;
    json["schema_version"] = manifest.schema_version;
    // An absent version is written as null, which parse_manifest reads back as absent.
    json["kdf_version"] =
        manifest.kdf_version ? nlohmann::ordered_json(*manifest.kdf_version) : nullptr;
    json["block_count"] = manifest.block_count;
    json["max_entry_size"] = manifest.max_entry_size;
    json["termination_marker"] = manifest.termination_marker;
    // The texts come from our own database reads, checked as UTF-8 there; replace rather than
    // throw should one ever slip through.
    return json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string now_local_rfc3339() {
    return local_rfc3339(std::chrono::system_clock::now());
}

}  // namespace tekamo
