#pragma once
// The plaintext inside an archive: a 12-byte header ("TKMPAY", version 1, reserved byte, u32
// entry count) and named entries (u32 name length, UTF-8 name, u64 size, content), written
// through a buffer and read one whole entry at a time under fixed limits. The manifest is the
// entry "manifest.json".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backup/stream_io.h"
#include "common/unique_fd.h"
#include "tekamo_version.h"

namespace tekamo {

inline constexpr std::uint32_t kPayloadMaxNameLength = 4096;
inline constexpr std::uint64_t kPayloadMaxEntrySize = 268435456;  // 256 MiB
inline constexpr const char* kManifestEntry = "manifest.json";
inline constexpr const char* kDatabaseEntry = "data.db";
inline constexpr const char* kImageEntryPrefix = "images/";

class PayloadWriter {
  public:
    PayloadWriter(PayloadWriter&& other) noexcept;
    PayloadWriter(const PayloadWriter&) = delete;
    PayloadWriter& operator=(const PayloadWriter&) = delete;
    PayloadWriter& operator=(PayloadWriter&&) = delete;

    static std::expected<PayloadWriter, std::string> create(const std::filesystem::path& path);
    // Into an empty file already open (a nameless one, which is never forced to the disk).
    static PayloadWriter into(UniqueFd fd);
    // Only a regular file is packed: a link at `source` is refused, never followed. Exactly the
    // size the file had when it was looked at is copied; a file that shrinks while it is copied
    // fails the entry instead of leaving a count that disagrees with the bytes.
    std::expected<void, std::string> add_file(const std::string& name,
                                              const std::filesystem::path& source);
    std::expected<void, std::string> add_file(const std::string& name, int source);
    std::expected<void, std::string> add_manifest(const std::string& json);
    // Writes the entry count into the header, forces a named file to the disk and closes it.
    std::expected<std::uint32_t, std::string> finish();

  private:
    PayloadWriter(UniqueFd fd, bool named);
    std::expected<void, std::string> write_entry_head(const std::string& name, std::uint64_t size);

    UniqueFd fd_;
    BufferedWriter writer_;
    bool named_ = true;
    std::uint32_t count_ = 0;
};

struct PayloadEntry {
    std::string name;
    std::vector<std::uint8_t> content;
};

class PayloadReader {
  public:
    PayloadReader(PayloadReader&& other) noexcept;
    PayloadReader(const PayloadReader&) = delete;
    PayloadReader& operator=(const PayloadReader&) = delete;
    PayloadReader& operator=(PayloadReader&&) = delete;

    static std::expected<PayloadReader, std::string> open(const std::filesystem::path& path);
    // From the start of a file already open.
    static std::expected<PayloadReader, std::string> from(UniqueFd fd);
    // The next entry, or nothing once the header's count has been read.
    std::expected<std::optional<PayloadEntry>, std::string> next();

  private:
    explicit PayloadReader(UniqueFd fd);

    UniqueFd fd_;
    BufferedReader reader_;
    std::uint32_t remaining_ = 0;
};

struct Manifest {
    std::uint32_t format = 2;
    std::string app = TEKAMO_VERSION;
    std::string created_at;
    std::int64_t items = 0;
    std::int64_t items_active = 0;
    std::int64_t items_total = 0;
    std::int64_t images = 0;
    bool from_encrypted = false;
    std::string note;
    std::uint32_t schema_version = 0;
    std::optional<std::string> kdf_version;
    std::uint64_t block_count = 0;
    std::uint64_t max_entry_size = kPayloadMaxEntrySize;
    std::string termination_marker = "COMPLETE";
};

// The 14 keys in order, indented by two spaces, no line feed at the end.
std::string serialize_manifest(const Manifest& manifest);

// The local time now, RFC 3339 with the offset.
std::string now_local_rfc3339();

}  // namespace tekamo
