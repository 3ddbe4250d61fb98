/*
 * Turns a panic into a redacted log on disk and a notice at the next start. The installed hook
 * lets one panic through to write_crash_report, then calls the earlier hook with a redacted copy
 * of the message. The report is made in a fixed order: backtrace, clean-up, log file, facts and
 * text, and last the flag that take_crash_notice later reads and deletes. Redaction is an ordered
 * list of rules, each working on the output of the one before. Failures on the crash path mostly
 * shorten or drop the report instead of raising a new error.
 */
#include "shell/crash_report.h"
#include "tekamo_version.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/file_io.h"
#include "common/regex.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "detect/card.h"
#include "platform/fatal_signals.h"
#include "platform/platform.h"
#include "store/data_dir.h"
#include "store/images.h"
#include "store/vault_key.h"

namespace tekamo {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMessageLimit = 256;
constexpr std::string_view kSeparator =
    "================================================================================\n";

std::atomic<bool> panic_hook_installed{false};

struct RedactionRule {
    const char* pattern;  // nullptr: the card-number step
    const char* replacement;
};

// The field separator of the field rules: "==", ":=", ":" or "=" with optional white space.
#define TEKAMO_FIELD_SEPARATOR R"re((\s*(?:==|:=|[:=])\s*))re"
// The same taken whole: ":=" is never read as ":" followed by a value "=".
#define TEKAMO_WHOLE_SEPARATOR R"re(((?>\s*(?:==|:=|[:=])\s*)))re"

// Order matters, as each rule sees what the earlier ones left. "password=abc" becomes
// "password=[REDACTED]" by the third rule; the later rule for longer names also matches
// "password", but its unquoted value may not begin with "[", so the result stays. With ":=" the
// separator taken whole stops that rule from backing up to ":" and taking "=[REDACTED]" as the
// value. A run of 40 hex digits after "salt=" goes to the 16-to-64 rule; a run of 80 is left by it
// and falls to the last rule.
constexpr RedactionRule kRules[] = {
    // Argon2 hash strings.
    {R"re(\$argon2(?:id|i|d)\$[^\s,;]+)re", "[REDACTED_ARGON2]"},
    // JSON web tokens.
    {R"re(\beyJ[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,}(?:\.[A-Za-z0-9_\-]{10,})?\b)re",
     "[REDACTED_JWT]"},
    // Password fields.
    {R"re((?i)\b(password|passphrase|secret|pwd|master_key|master_password))re" TEKAMO_FIELD_SEPARATOR
     R"re(("[^"]*"|'[^']*'|[^\s,;]+))re",
     "${1}${2}[REDACTED]"},
    // Key and token fields; a value already redacted (beginning "[") is left.
    {R"re((?i)\b(aes_key|aes_256_key|crypto_key|encryption_key|device_key|private_key|secret_key|)re"
     R"re(client_secret|api_key|access_token|refresh_token|confirm_token|auth_token|token))re" TEKAMO_FIELD_SEPARATOR
     R"re(("[^"]*"|'[^']*'|[^\[\s,;][^\s,;]*))re",
     "${1}${2}[REDACTED]"},
    // Bearer credentials.
    {R"re((?i)\bBearer\s+[A-Za-z0-9\-_\.~+/=]+)re", "Bearer [REDACTED]"},
    // Authorization fields.
    {R"re((?i)\b(authorization))re" TEKAMO_FIELD_SEPARATOR R"re(("[^"]*"|'[^']*'|[^,;\r\n]+))re",
     "${1}${2}[REDACTED]"},
    // Content, plaintext and payload fields.
    {R"re((?i)\b((?:decrypted\s+)?(?:note\s+|item\s+)?(?:content|plaintext|payload)))re" TEKAMO_FIELD_SEPARATOR
     R"re(("[^"]*"|'[^']*'|[^,;\r\n]+))re",
     "${1}${2}[REDACTED]"},
    // Title, content and note of a printed record; case-sensitive, the quotes stay.
    {R"re(\b(title|content|note)(\s*:\s*)("[^"]*"))re", R"re(${1}${2}"[REDACTED]")re"},
    // Key, salt, nonce and iv fields holding 16 to 64 hex digits; a longer run is not cut.
    {R"re((?i)\b(key|salt|nonce|iv))re" TEKAMO_FIELD_SEPARATOR
     R"re(("[0-9a-fA-F]{16,64}"|[0-9a-fA-F]{16,64}\b))re",
     "${1}${2}[REDACTED]"},

    // What the rules above miss. JSON members whose quoted name holds a secret's word.
    {R"re((?i)"([A-Za-z0-9_\-]{0,32}(?:pass|pwd|secret|token|key|auth|content|plaintext|payload|)re"
     R"re(title|note|salt|nonce)[A-Za-z0-9_\-]{0,32}|iv)"(\s*:\s*)("(?:[^"\\]|\\.)*"|[^\s,;}\]]+))re",
     R"re("${1}"${2}"[REDACTED]")re"},
    // Field names inside longer words (db_password, user_token) and other spellings.
    {R"re((?i)\b([A-Za-z0-9_\-]{0,32}(?:pass(?:word|phrase|wd)?|pwd|secret|token|api[_\-]?key|)re"
     R"re(private[_\-]?key)[A-Za-z0-9_\-]{0,32}))re" TEKAMO_WHOLE_SEPARATOR
     R"re(("[^"]*"|'[^']*'|[^\[\s,;][^\s,;]*))re",
     "${1}${2}[REDACTED]"},
    // Bare API keys in the "sk-" style.
    {R"re(\bsk-[A-Za-z0-9_\-]{16,})re", "[REDACTED_KEY]"},
    // Card numbers that pass Luhn (no pattern: matched and checked in code).
    {nullptr, "[REDACTED_CARD]"},
    // The user information of URLs.
    {R"re((?i)\b([a-z][a-z0-9+.\-]*://)[^\s/?#@]+@)re", "${1}[REDACTED]@"},
    // Key, salt, nonce and iv fields holding a longer hex run: redacted whole.
    {R"re((?i)\b(key|salt|nonce|iv))re" TEKAMO_WHOLE_SEPARATOR
     R"re(("[0-9a-fA-F]{16,}"|[0-9a-fA-F]{16,}\b))re",
     "${1}${2}[REDACTED]"},
};

#undef TEKAMO_FIELD_SEPARATOR
#undef TEKAMO_WHOLE_SEPARATOR

const std::vector<std::unique_ptr<Regex>>& redaction_patterns() {
    // Built once, thread-safe; never destroyed, as a crash may come while the process exits.
    static const auto& patterns = *[] {
        auto* built = new std::vector<std::unique_ptr<Regex>>;
        // The list must keep the same indexes as kRules, because redact_secrets pairs patterns[i]
        // with kRules[i].replacement. The card-number step therefore gets a null entry here and is
        // not skipped.
        for (const RedactionRule& rule : kRules) {
            built->push_back(rule.pattern != nullptr ? std::make_unique<Regex>(rule.pattern)
                                                     : nullptr);
        }
        return built;
    }();
    return patterns;
}

// Card numbers: 13 to 19 digits, optionally grouped by blanks or hyphens, passing Luhn.
std::string redact_card_numbers(const std::string& text, std::string_view replacement) {
    // One digit plus 12 to 18 more gives the 13 to 19 digits, each later one with at most one
    // blank or hyphen before it. Like the patterns above, this Regex is never destroyed, so it can
    // still be used while the process exits.
    static const Regex& card = *new Regex(R"(\b\d(?:[ \-]?\d){12,18}\b)");
    std::string out;
    // Marks the end of the input already taken over. A candidate that fails Luhn does not move it,
    // so its digits go out with the next stretch: with candidates at 10 to 26 and 40 to 56, of
    // which only the second passes, bytes 0 to 40 are appended, then the replacement, then
    // everything from 56.
    std::size_t copied = 0;
    for (const Match& match : card.find_all(text)) {
        const std::string_view number = match.whole.of(text);
        if (!luhn_valid(number)) {
            continue;
        }
        out.append(text, copied, match.whole.start - copied);
        out += replacement;
        copied = match.whole.end;
    }
    out.append(text, copied);
    return out;
}

std::string local_stamp(std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    // The stamp has 8 digits, a hyphen and 6 digits, so its 15 characters and the closing null fit
    // well within the 32.
    std::array<char, 32> text{};
    std::strftime(text.data(), text.size(), "%Y%m%d-%H%M%S", &local);
    return text.data();
}

std::string capture_backtrace() {
    std::array<void*, 64> frames{};
    const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    std::string text;
    // The names come back as one allocated block, so the single free below releases them all. On
    // failure the result is null: each frame is then listed as "?", and freeing null does nothing.
    char** symbols = ::backtrace_symbols(frames.data(), count);
    for (int i = 0; i < count; ++i) {
        text += "  " + std::to_string(i) + ": ";
        text += symbols != nullptr ? to_valid_utf8(symbols[i]) : std::string("?");
        text += '\n';
    }
    std::free(static_cast<void*>(symbols));
    return text.empty() ? std::string("  <no frames>\n") : text;
}

bool file_exists(const fs::path& path, std::uint64_t* size = nullptr) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return false;
    }
    if (size != nullptr) {
        *size = static_cast<std::uint64_t>(info.st_size);
    }
    return true;
}

// Each piece is one write, retried while interrupted; other errors are passed over.
void write_piece(int fd, std::string_view piece) {
    while (!piece.empty()) {
        const ssize_t written = ::write(fd, piece.data(), piece.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        piece.remove_prefix(static_cast<std::size_t>(written));
    }
}

// "logs" inside the application folder, created 0700; a link in its place is refused.
UniqueFd open_logs_folder(const fs::path& app_folder) {
    const fs::path logs = app_folder / "logs";
    // The usual case needs one mkdir, and a folder that already exists is fine. Another error may
    // mean that the application folder itself is missing, so that is created and mkdir tried
    // again. Its result is not checked, because the open below decides.
    if (::mkdir(logs.c_str(), 0700) != 0 && errno != EEXIST) {
        std::error_code ignored;
        fs::create_directories(app_folder, ignored);
        (void)::mkdir(logs.c_str(), 0700);
    }
    // The checks are made on the open descriptor, and the log is later created relative to it, so
    // swapping the path afterwards cannot lead the log elsewhere. A folder owned by another user
    // is refused like a missing one.
    UniqueFd folder(::open(logs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (folder.get() < 0 || ::fstat(folder.get(), &info) != 0 || info.st_uid != ::geteuid()) {
        return UniqueFd();
    }
    return folder;
}

// Runs after the clean-up, so the WAL size and the key flag describe the state the clean-up left,
// not the state at the panic. Without a WAL file, file_exists leaves wal_size at its default of 0.
CrashFacts gather_facts(const PanicInfo& info, std::string backtrace, CleanupReport cleanup) {
    CrashFacts facts;
    facts.generated = image_intake_time(std::chrono::system_clock::now());
    facts.thread = thread_label(info);
    facts.location =
        info.file + ":" + std::to_string(info.line) + ":" + std::to_string(info.column);
    facts.message = crash_message_text(info);
    facts.data_directory = to_valid_utf8(ensure_data_dir().string());
    const fs::path database = database_path();
    facts.database_exists = file_exists(database);
    facts.wal_exists = file_exists(database.string() + "-wal", &facts.wal_size);
    facts.key_present = vault_key_held();
    facts.cleanup = std::move(cleanup);
    facts.backtrace = std::move(backtrace);
    return facts;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
    // Invalid bytes are replaced before any pattern runs, so the rules and all later users of the
    // result work on valid UTF-8.
    std::string out = to_valid_utf8(text);
    const auto& patterns = redaction_patterns();
    for (std::size_t i = 0; i < patterns.size(); ++i) {
        out = patterns[i] ? patterns[i]->replace_all(out, kRules[i].replacement)
                          : redact_card_numbers(out, kRules[i].replacement);
    }
    return out;
}

std::string crash_message_text(const PanicInfo& info) {
    if (!info.message) {
        return "Box<Any> (non-string payload)";
    }
    // Redaction comes before the cut: a secret cut in half might no longer match its rule and
    // would be shown in part. The limit leaves out the 15 bytes of the marker, so a cut message
    // has at most 271 bytes, while one of exactly 256 stays whole.
    std::string text = redact_secrets(*info.message);
    if (text.size() > kMessageLimit) {
        text.resize(floor_char_boundary(text, kMessageLimit));
        text += "... [truncated]";
    }
    return text;
}

std::vector<std::string> crash_report_lines(const CrashFacts& facts) {
    const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    const std::string separator(kSeparator);
    // Each entry carries its own line feed, except the backtrace, which arrives with its lines
    // already ended. An entry added without one would run into the next line of the file.
    return {
        separator,
        "Tekamo (塔卡墨) Crash Report\n",
        "Generated: " + facts.generated + "\n",
        "App Version: " TEKAMO_VERSION "\n",
        "Platform: linux-x86_64\n",
        separator,
        "\n",
        "[PANIC INFORMATION]\n",
        "Thread: " + facts.thread + "\n",
        "Location: " + facts.location + "\n",
        "Message: " + facts.message + "\n",
        "\n",
        "[ENVIRONMENT & VAULT STATUS]\n",
        "Data Directory: " + facts.data_directory + "\n",
        "Database File Exists: " + flag(facts.database_exists) + "\n",
        "WAL File Exists: " + flag(facts.wal_exists) + " (size: " + std::to_string(facts.wal_size) +
            " bytes)\n",
        "Key Present in Memory: " + flag(facts.key_present) + "\n",
        "\n",
        "[CLEANUP ACTIONS EXECUTED]\n",
        "1. Clipboard Purge: " + facts.cleanup.clipboard_purge + "\n",
        "2. Preview Cache Purge: " + facts.cleanup.preview_purge + "\n",
        "3. SQLite WAL Checkpoint: " + facts.cleanup.wal_checkpoint + "\n",
        "\n",
        "[STACK BACKTRACE]\n",
        facts.backtrace,
        separator,
        "End of Crash Report. No item contents, plaintexts, or keys are logged.\n",
        separator,
    };
}

std::string crash_log_name(std::chrono::system_clock::time_point now, pid_t pid) {
    return "crash-" + local_stamp(now) + "-" + std::to_string(pid) + ".log";
}

std::string crash_flag_json(std::string_view timestamp, std::string_view log_path,
                            std::string_view location) {
    // The ordered type keeps the members in the order given. The strings are made valid UTF-8
    // first because dump() throws on invalid bytes, and a path on Linux may hold any.
    const nlohmann::ordered_json record{{"timestamp", to_valid_utf8(timestamp)},
                                        {"log_path", to_valid_utf8(log_path)},
                                        {"location", to_valid_utf8(location)}};
    return record.dump();
}

std::optional<fs::path> write_crash_report(const PanicInfo& info, const fs::path& app_folder) {
    // The stack is taken first, before other work adds to the chance of failing. The clean-up
    // comes before the log folder is opened, so it is done even when no report can be written, and
    // its outcome is at hand for the report.
    std::string backtrace = capture_backtrace();
    CleanupReport cleanup = run_exit_cleanup();
    const UniqueFd logs = open_logs_folder(app_folder);
    if (logs.get() < 0) {
        return std::nullopt;
    }
    const std::string name = crash_log_name(std::chrono::system_clock::now(), ::getpid());
    const UniqueFd file(::openat(logs.get(), name.c_str(),
                                 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) {
        return std::nullopt;
    }
    (void)::fchmod(file.get(), 0600);  // a file left by an earlier run keeps its mode otherwise
    for (const std::string& piece :
         crash_report_lines(gather_facts(info, std::move(backtrace), std::move(cleanup)))) {
        write_piece(file.get(), piece);
    }
    const fs::path log_path = app_folder / "logs" / name;
    // Written last, so the flag never names a log that could not be created. Its location is file
    // and line only, without the column that the report shows. If this write fails, the log
    // remains but the next start has no notice to show.
    const std::string flag =
        crash_flag_json(image_intake_time(std::chrono::system_clock::now()), log_path.string(),
                        info.file + ":" + std::to_string(info.line));
    (void)write_private_file(app_folder / "crash.flag",
                             {reinterpret_cast<const std::uint8_t*>(flag.data()), flag.size()});
    return log_path;
}

void install_crash_reporter_once() {
    if (panic_hook_installed.exchange(true)) {
        return;
    }
    // The earlier hook is moved into the new one, which becomes its owner and calls it at the end.
    // The exchange above ensures this happens once; a second round would wrap the reporter in
    // itself.
    PanicHook previous = take_panic_hook();
    set_panic_hook([previous = std::move(previous)](const PanicInfo& info) {
        if (!claim_crash_report()) {
            std::abort();  // a second panic: no report, no unwinding
        }
        try {
            (void)write_crash_report(info, default_data_dir());
        } catch (...) {
            // The report is best effort; the previous hook still runs.
        }
        // The hook before (by default a print on standard error) gets the redacted message too.
        PanicInfo shown = info;
        try {
            if (shown.message) {
                shown.message = redact_secrets(*shown.message);
            }
        } catch (...) {
            // If redaction itself fails, the fixed text takes the message's place, so the original
            // never reaches the earlier hook.
            shown.message = "[REDACTED]";
        }
        previous(shown);
    });
    route_terminate_to_panic_hook();
    install_fatal_signal_handlers(default_data_dir());
}

std::optional<std::string> take_crash_notice(const fs::path& app_folder) {
    const fs::path flag = app_folder / "crash.flag";
    struct stat info {};
    if (::lstat(flag.c_str(), &info) != 0) {
        return std::nullopt;
    }
    auto bytes = read_regular_file(flag, 64 * 1024);
    std::error_code ignored;
    // The flag is deleted before its content is judged, so a damaged or oversized one is not met
    // again at each start. Parsing without exceptions yields a discarded value for bad JSON, which
    // then fails the is_object test.
    fs::remove(flag, ignored);
    if (!bytes) {
        return std::nullopt;
    }
    const auto record =
        nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, /*allow_exceptions=*/false);
    if (!record.is_object()) {
        return std::nullopt;
    }
    for (const char* key : {"timestamp", "log_path", "location"}) {
        if (!record.contains(key) || !record[key].is_string()) {
            return std::nullopt;
        }
    }
    return "塔卡墨上次运行发生异常退出。\n"
           "系统已自动清理临时解密图片与剪贴板，并将崩溃日志保存至：\n" +
           record["log_path"].get<std::string>() +
           "\n如持续发生，请将该日志反馈给开发者以协助排查问题。";
}

void show_crash_notice() {
    // The flag is read and deleted before the platform is looked at, so this belongs after the
    // platform has been set up: without a dialog function the notice is not shown, and no flag is
    // left for a later start.
    const auto text = take_crash_notice(default_data_dir());
    Platform* platform = current_platform();
    if (!text || platform == nullptr || !platform->message_dialog) {
        return;
    }
    platform->message_dialog(std::string(kCrashNoticeTitle), *text, DialogLevel::warning);
}

}  // namespace tekamo
