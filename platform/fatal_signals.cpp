/*
 * Leaves a crash report and a small JSON flag pointing to it when a fatal signal arrives, then
 * lets the signal end the process. A signal handler must not allocate or use most of the C
 * library, so the work is split. Installation prepares the paths, the UTC offset, the unwinder and
 * an alternate stack; the handler reads those, formats into fixed buffers and writes with system
 * calls. The handlers are therefore installed last. An atomic flag, claimed through
 * claim_crash_report, decides who writes the report.
 */
#include "platform/fatal_signals.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace tekamo {

namespace {

// Everything the handler needs, written before it is installed and only read after.
struct SignalReportPaths {
    std::array<char, 4096> logs{};            // ".../logs"
    std::array<char, 4096> flag{};            // ".../crash.flag"
    std::array<char, 4096> flag_temp{};       // ".../crash.flag.tmp"
    std::array<char, 4096> logs_in_json{};    // the logs folder as the inside of a JSON string
    std::array<char, 4096> folder_in_text{};  // the application folder, valid UTF-8
    long utc_offset_seconds = 0;              // local time, as at installation
};

// First called by prepare_paths, before the handlers exist, so the allocation and the one-time
// setup of the static are over when the handler calls it.
SignalReportPaths& report_paths() {
    // Never destroyed: the handler may run while the process exits.
    static SignalReportPaths& paths = *new SignalReportPaths;
    return paths;
}

std::atomic<bool> fatal_handlers_installed{false};
// Set by the first claim and never cleared, so a later fatal signal writes no second report.
std::atomic<bool> crash_report_claimed{false};

// Room for the handler when the thread's own stack is what overflowed.
constexpr std::size_t kAlternateStackBytes = 64 * 1024;

// --- Async-signal-safe text -------------------------------------------------------------

// A fixed buffer that never allocates; what does not fit is cut.
class SignalText {
  public:
    void add(std::string_view text) {
        for (const char c : text) {
            // The last byte is kept for the terminator: at most 8191 characters fit, and c_str()
            // is valid after each call.
            if (length_ + 1 < buffer_.size()) {
                buffer_[length_++] = c;
            }
        }
        buffer_[length_] = '\0';
    }
    void add(const char* text) { add(std::string_view(text)); }
    // At least `width` digits, zeros in front.
    void add_decimal(unsigned long long value, int width = 1) {
        // Digits come out lowest first and are added in reverse. For 7 with width 2, one digit is
        // stored, one zero is put in front, and the result is "07". A 64-bit value has at most 20
        // digits, so 24 are enough.
        std::array<char, 24> digits{};
        int count = 0;
        do {
            digits[static_cast<std::size_t>(count++)] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 && count < 24);
        for (int pad = count; pad < width; ++pad) {
            add("0");
        }
        while (count > 0) {
            const char digit[] = {digits[static_cast<std::size_t>(--count)], '\0'};
            add(digit);
        }
    }
    void add_hex(std::uintptr_t value) {
        add("0x");
        bool started = false;
        for (int shift = static_cast<int>(sizeof(value) * 8) - 4; shift >= 0; shift -= 4) {
            const auto nibble = static_cast<unsigned>((value >> shift) & 0xF);
            // Leading zero digits are skipped and later ones kept: 0x1a0 prints as "0x1a0". The
            // test for the last shift makes 0 print as "0x0".
            if (nibble != 0 || started || shift == 0) {
                started = true;
                const char digit[] = {"0123456789abcdef"[nibble], '\0'};
                add(digit);
            }
        }
    }
    const char* c_str() const { return buffer_.data(); }
    std::size_t size() const { return length_; }

  private:
    std::array<char, 8192> buffer_{};
    std::size_t length_ = 0;
};

void write_signal_bytes(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        // A signal may interrupt the write, and a write may take only part of the data; both go
        // round again. Other failures give up quietly, as the handler has nowhere to report them.
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void write_signal_text(int fd, const SignalText& text) {
    write_signal_bytes(fd, text.c_str(), text.size());
}

struct SignalCivilTime {
    long long year;
    unsigned month, day, hour, minute, second;
};

// Days since 1970-01-01 to a calendar date (proleptic Gregorian), without the C library.
SignalCivilTime signal_civil_time(long long seconds) {
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    // Division truncates toward zero, so times before 1970 need a step back: -1 gives day 0 and
    // rest -1, corrected to day -1 and 86399, which is 23:59:59.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Moves day 0 to 0000-03-01. With years starting in March the leap day is the last day of a
    // year, so the month lengths before it never shift. For 2026-01-31, day 20484 becomes 739952.
    days += 719468;
    // 400 years have 146097 days. The subtraction rounds negative days down instead of toward
    // zero. In the example this is era 5, with 9467 days left over.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146097);
    // The corrections take out the leap days, so that dividing by 365 gives whole years: (9467 -
    // 6) / 365 is 25. The day of the year is then 9467 - 9131 = 336.
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Months count from March as 0, and each run of five from March has 153 days. Day 336 gives
    // 1682 / 153 = 10, which is January, and the day is 336 - 306 + 1 = 31.
    const unsigned shifted_month = (5 * day_of_year + 2) / 153;
    const unsigned day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    const unsigned month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    // January and February belong to the year that began the March before, hence the extra one: 25
    // + 2000 + 1 = 2026.
    const long long year = static_cast<long long>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
    return {year,
            month,
            day,
            static_cast<unsigned>(rest / 3600),
            static_cast<unsigned>(rest % 3600 / 60),
            static_cast<unsigned>(rest % 60)};
}

// "2026-01-31T12:00:00+00:00"
void add_utc_stamp(SignalText& text, long long seconds) {
    const SignalCivilTime t = signal_civil_time(seconds);
    text.add_decimal(static_cast<unsigned long long>(t.year), 4);
    text.add("-");
    text.add_decimal(t.month, 2);
    text.add("-");
    text.add_decimal(t.day, 2);
    text.add("T");
    text.add_decimal(t.hour, 2);
    text.add(":");
    text.add_decimal(t.minute, 2);
    text.add(":");
    text.add_decimal(t.second, 2);
    text.add("+00:00");
}

// "crash-20260131-120000-4242.log", local time, as a panic's report is named.
void add_log_name(SignalText& text, long long seconds, long pid) {
    // Shifting the seconds replaces localtime_r, which may not be called in a signal handler. With
    // an offset of 28800, 20:00 UTC is named 040000 on the next day.
    const SignalCivilTime t = signal_civil_time(seconds + report_paths().utc_offset_seconds);
    text.add("crash-");
    text.add_decimal(static_cast<unsigned long long>(t.year), 4);
    text.add_decimal(t.month, 2);
    text.add_decimal(t.day, 2);
    text.add("-");
    text.add_decimal(t.hour, 2);
    text.add_decimal(t.minute, 2);
    text.add_decimal(t.second, 2);
    text.add("-");
    text.add_decimal(static_cast<unsigned long long>(pid));
    text.add(".log");
}

// --- The handler ------------------------------------------------------------------------

constexpr std::string_view kSignalReportSeparator =
    "================================================================================\n";

// For these signals the kernel fills in si_addr; SIGABRT has no such address.
bool signal_has_fault_address(int signal_number) {
    return signal_number == SIGSEGV || signal_number == SIGBUS || signal_number == SIGFPE ||
           signal_number == SIGILL;
}

void write_report(int fd, int signal_number, const siginfo_t* info, long long now) {
    SignalText head;
    head.add(kSignalReportSeparator);
    head.add("Tekamo (塔卡墨) Crash Report\nGenerated: ");
    add_utc_stamp(head, now);
    head.add("\nPlatform: linux-x86_64\n");
    head.add(kSignalReportSeparator);
    head.add("\n[FATAL SIGNAL]\nSignal: ");
    head.add(fatal_signal_name(signal_number));
    head.add(" (");
    head.add_decimal(static_cast<unsigned long long>(signal_number));
    head.add(")\nThread: ");
    // On Linux the main thread's id equals the process id.
    head.add(::syscall(SYS_gettid) == ::getpid() ? "main" : "other");
    // A positive si_code means the kernel raised the signal. For one sent by kill or raise,
    // si_addr shares its storage with the sender's ids and would print nonsense.
    if (info != nullptr && signal_has_fault_address(signal_number) && info->si_code > 0) {
        head.add("\nFault Address: ");
        head.add_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
    }
    head.add("\n\n[ENVIRONMENT]\nData Directory: ");
    head.add(report_paths().folder_in_text.data());
    head.add("\n\n[STACK BACKTRACE]\n");
    // Written before the stack is walked, so the head is in the file even if walking a damaged
    // stack faults.
    write_signal_text(fd, head);
    // Its library was loaded at installation, so neither call allocates here.
    std::array<void*, 64> frames{};
    const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    ::backtrace_symbols_fd(frames.data(), count, fd);
    SignalText tail;
    tail.add(kSignalReportSeparator);
    tail.add("End of Crash Report. No item contents, plaintexts, or keys are logged.\n");
    tail.add(kSignalReportSeparator);
    write_signal_text(fd, tail);
}

// The flag as a panic writes it, through a temporary sibling so it is never seen half-written.
void write_flag(int signal_number, const SignalText& log_name, long long now) {
    const SignalReportPaths& paths = report_paths();
    SignalText flag;
    flag.add("{\"timestamp\":\"");
    add_utc_stamp(flag, now);
    flag.add("\",\"log_path\":\"");
    // Already escaped at installation. The other parts are digits, fixed words and signal names,
    // so the JSON can be joined by hand.
    flag.add(paths.logs_in_json.data());
    flag.add("/");
    flag.add(log_name.c_str());
    flag.add("\",\"location\":\"signal ");
    flag.add(fatal_signal_name(signal_number));
    flag.add("\"}");
    // O_TRUNC discards what an interrupted earlier attempt left behind; O_NOFOLLOW makes the open
    // fail if the name is a symbolic link.
    const int fd =
        ::open(paths.flag_temp.data(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    write_signal_text(fd, flag);
    ::fsync(fd);
    ::close(fd);
    ::rename(paths.flag_temp.data(), paths.flag.data());
}

void on_fatal_signal(int signal_number, siginfo_t* info, void*) {
    const int saved_errno = errno;
    // A panic's report already under way (its abort lands here) is the one that stands.
    if (claim_crash_report()) {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        // The logs folder is made again below because it may have been deleted since installation.
        const SignalReportPaths& paths = report_paths();
        ::mkdir(paths.logs.data(), 0700);
        SignalText log_name;
        add_log_name(log_name, now.tv_sec, static_cast<long>(::getpid()));
        SignalText log_path;
        log_path.add(paths.logs.data());
        log_path.add("/");
        log_path.add(log_name.c_str());
        const int fd =
            ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        // The flag is written only after the log was opened, so it does not point to a log that
        // could not be created. If the open fails, the signal is still raised.
        if (fd >= 0) {
            write_report(fd, signal_number, info, now.tv_sec);
            ::fsync(fd);
            ::close(fd);
            write_flag(signal_number, log_name, now.tv_sec);
        }
    }
    // The handler was reset to the default when it ran: the signal, pending until this
    // returns, then ends the process as it would have without us.
    ::raise(signal_number);
    errno = saved_errno;
}

void copy_signal_path(std::array<char, 4096>& target, const std::string& text) {
    // At most 4095 bytes are copied, which leaves room for the terminator; a longer path is cut.
    const std::size_t size = std::min(text.size(), target.size() - 1);
    std::copy_n(text.data(), size, target.data());
    target[size] = '\0';
}

void prepare_paths(const std::filesystem::path& app_folder) {
    SignalReportPaths& paths = report_paths();
    copy_signal_path(paths.logs, (app_folder / "logs").string());
    copy_signal_path(paths.flag, (app_folder / "crash.flag").string());
    copy_signal_path(paths.flag_temp, (app_folder / "crash.flag.tmp").string());
    // Made valid UTF-8 first, because dump() throws on invalid bytes by default.
    const std::string logs_json =
        nlohmann::json(to_valid_utf8((app_folder / "logs").string())).dump();
    // Drops the quotes that dump() puts around the string: "/a/logs" is 9 characters with them,
    // and the 7 from index 1 are kept.
    copy_signal_path(paths.logs_in_json, logs_json.substr(1, logs_json.size() - 2));
    copy_signal_path(paths.folder_in_text, to_valid_utf8(app_folder.string()));
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    paths.utc_offset_seconds = local.tm_gmtoff;
}

void use_alternate_stack() {
    // Never freed, because the kernel goes on pointing to it. The handler's deepest path holds
    // four SignalText buffers of about 8 KB each, roughly half of this stack, so think of the size
    // before adding another. sigaltstack applies to the calling thread only.
    static std::array<char, kAlternateStackBytes>& stack =
        *new std::array<char, kAlternateStackBytes>;
    stack_t alternate{};
    alternate.ss_sp = stack.data();
    alternate.ss_size = stack.size();
    ::sigaltstack(&alternate, nullptr);
}

}  // namespace

bool claim_crash_report() {
    static_assert(std::atomic<bool>::is_always_lock_free);
    // The exchange reads and sets in one step, so of two threads crashing together just one gets
    // true. Being lock-free is what allows its use in a signal handler.
    return !crash_report_claimed.exchange(true);
}

std::string_view fatal_signal_name(int signal_number) {
    switch (signal_number) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGABRT:
            return "SIGABRT";
        case SIGFPE:
            return "SIGFPE";
        case SIGILL:
            return "SIGILL";
        default:
            return "signal";
    }
}

void install_fatal_signal_handlers(const std::filesystem::path& app_folder) {
    // Later calls change nothing, even with another folder.
    if (fatal_handlers_installed.exchange(true)) {
        return;
    }
    // The paths must be filled before the first sigaction call below, since a signal may arrive
    // right after it.
    prepare_paths(app_folder);
    (void)::mkdir(report_paths().logs.data(), 0700);
    // The first call loads the unwinder's library, which may allocate: never in the handler.
    std::array<void*, 2> warm_up{};
    (void)::backtrace(warm_up.data(), static_cast<int>(warm_up.size()));
    use_alternate_stack();
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    // SA_RESETHAND is what lets the raise at the end of the handler kill the process; without it
    // the handler would run again and again. SA_ONSTACK selects the alternate stack, and
    // SA_SIGINFO the form with three arguments.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    // Only the signal being handled is blocked meanwhile. A different fatal signal raised inside
    // the handler enters it anew, finds the report claimed and ends the process.
    sigemptyset(&action.sa_mask);
    for (const int signal_number : kFatalSignals) {
        ::sigaction(signal_number, &action, nullptr);
    }
}

}  // namespace tekamo
