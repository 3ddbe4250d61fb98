// Detection speed for paste-sized texts of several shapes, each beside the cost of parsing and
// dumping the same request's JSON (what any command pays anyway).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "detect/detect.h"

namespace {

using Generator = std::string (*)(std::size_t);

// Appends numbered lines until `size` is reached, then cuts. `line` must never return an empty
// string, or the loop would not end. The result may be a few bytes short but is valid UTF-8, which
// request_json depends on: dumping invalid UTF-8 makes nlohmann::json throw.
std::string fill(std::size_t size, const std::function<std::string(std::size_t)>& line) {
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) {
        text += line(i);
    }
    text.resize(size);
    // Keep the cut on a character boundary.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) {
        // Continuation bytes have the form 10xxxxxx. With a cut after the first two bytes E6 88 of
        // a three-byte character, 88 goes here and the lead byte E6 goes below. A whole multi-byte
        // character at the end is removed in the same way; an ASCII end is left alone.
        text.pop_back();
    }
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) {
        text.pop_back();
    }
    return text;
}

std::string prose(std::size_t size) {
    return fill(size, [](std::size_t i) {
        return "第" + std::to_string(i) +
               "段：今天我们讨论 the quick brown fox jumps over the lazy dog，"
               "以及如何把复制的片段整理成笔记。Remember to check the build before release.\n";
    });
}

std::string api_config(std::size_t size) {
    return fill(size, [](std::size_t i) {
        // The number goes into both the key and the host, so no two groups share either.
        const std::string n = std::to_string(i);
        return "# platform " + n + "\nOPENAI_API_KEY=sk-proj" + n +
               "AbCdEfGhIjKlMnOpQrStUv\nbase_url: https://api" + n +
               ".example.com/v1\nmodel: gpt-4o-mini\n\n";
    });
}

// Many groups on one platform with path lines between them. The two paths take turns, so each
// one continues the base URL (and every base_url field of the platform) again.
std::string api_path_lines(std::size_t size) {
    return fill(size, [](std::size_t i) {
        const std::string n = std::to_string(i);
        const std::string head = i == 0 ? "base_url=https://api.example.com\n" : "";
        return head + "# 分组 " + n + "\napi_key=sk-grp" + n +
               "AbCdEfGhIjKlMnOpQr\nmodel=gpt-4o-mini\n/v1\n/chat/completions\n";
    });
}

// A hostile paste: base_url fields of one platform, then as many distinct path lines. Taken as
// written, every path line would continue every field, so the answer would hold the whole run of
// paths once per field.
std::string api_fields_then_paths(std::size_t size) {
    // The first half holds fields, the rest paths. At 262,144 bytes that is about 3,390 fields and
    // 1,970 paths; joining each path to each field would give some 6.7 million results.
    std::string text;
    for (std::size_t i = 0; text.size() < size / 2; ++i) {
        text += "base_url=https://api.example.com/f" + std::to_string(i) + "\n";
    }
    return text + fill(size - text.size(), [](std::size_t i) {
               return "/p" + std::to_string(i) + std::string(60, 'x') + "\n";
           });
}

// The same in small blocks, each on a platform of its own: a budget per platform would let every
// block multiply itself.
std::string api_platform_blocks(std::size_t size) {
    return fill(size, [](std::size_t block) {
        const std::string host = "https://h" + std::to_string(block) + ".example.com/f";
        std::string text;
        // 32 fields and 16 paths make 512 possible pairs in a block of about 2.8 KB, and 256 KB
        // hold some 92 blocks, each with its own host.
        for (int field = 0; field < 32; ++field) {
            text += "base_url=" + host + std::to_string(field) + "\n";
        }
        for (int path = 0; path < 16; ++path) {
            text += "/p" + std::to_string(path) + std::string(100, 'x') + "\n";
        }
        return text;
    });
}

std::string card_with_blank_run(std::size_t size) {
    std::string text = "卡号 4111 1111 1111 1111\nCardholder:";
    // The tail is 15 bytes and 16 are reserved, so the text comes out one byte under `size`: for
    // 4096, 38 bytes of head, 4042 blanks and the tail make 4095. The comparison keeps a small
    // size from wrapping the unsigned subtraction.
    text.append(size > text.size() + 16 ? size - text.size() - 16 : 0, ' ');
    text += "ZHANG SAN 12/28";
    return text;
}

std::string account_list(std::size_t size) {
    return fill(size, [](std::size_t i) {
        const std::string n = std::to_string(i);
        return "user" + n + "@example.com----Passw0rd!" + n + "\n";
    });
}

std::string url_list(std::size_t size) {
    return fill(size, [](std::size_t i) {
        const std::string n = std::to_string(i);
        return "文档 " + n + "：https://docs.example.com/guide/" + n + "?ref=notes\n";
    });
}

// A name here becomes part of the benchmark names, and both the registration and the summary walk
// this map, so a new shape needs only its generator and an entry. The map is ordered, so rows come
// out by name.
const std::map<std::string, Generator> kShapes = {
    {"prose", prose},
    {"api", api_config},
    {"api_path_lines", api_path_lines},
    {"card_blank_run", card_with_blank_run},
    {"account_list", account_list},
    {"url_list", url_list},
};

std::string request_json(const std::string& text) {
    // The doubled braces make `args` an object; {"text", text} alone would be read as an array of
    // two strings.
    return nlohmann::json{{"cmd", "detect_text"}, {"args", {{"text", text}}}}.dump();
}

void detect(benchmark::State& state, Generator generate, std::size_t size) {
    const std::string text = generate(size);
    for (auto _ : state) {
        benchmark::DoNotOptimize(tekamo::detect_text_type(text));
    }
}

// The whole command as the dispatcher runs it: read the request, detect, write the answer.
void command(benchmark::State& state, Generator generate, std::size_t size) {
    const std::string request = request_json(generate(size));
    for (auto _ : state) {
        const nlohmann::json parsed = nlohmann::json::parse(request);
        // A reference into `parsed` spares a copy of the text, so `parsed` has to live through the
        // detection.
        const auto& text = parsed["args"]["text"].get_ref<const std::string&>();
        benchmark::DoNotOptimize(tekamo::detect_result_json(tekamo::detect_text_type(text)).dump());
    }
}

// The hostile pastes: the whole command, with the size of its answer.
void hostile_command(benchmark::State& state, Generator generate, std::size_t size) {
    const std::string request = request_json(generate(size));
    std::size_t answer_bytes = 0;
    for (auto _ : state) {
        const nlohmann::json parsed = nlohmann::json::parse(request);
        const auto& text = parsed["args"]["text"].get_ref<const std::string&>();
        answer_bytes = tekamo::detect_result_json(tekamo::detect_text_type(text)).dump().size();
    }
    state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
}

void baseline(benchmark::State& state, Generator generate, std::size_t size) {
    const std::string request = request_json(generate(size));
    for (auto _ : state) {
        benchmark::DoNotOptimize(nlohmann::json::parse(request).dump());
    }
}

// Collects median times (and the answer sizes of the hostile pastes) so the summary can print
// ratios and targets.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> median_ns;
    std::map<std::string, double> answer_bytes;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // The name as registered, such as detect/prose/4KB, without the suffix for repetitions
            // that the full run name carries; the summaries look it up in that form.
            const std::string& function = run.run_name.function_name;
            // With several repetitions the median is what counts; a single iteration run is taken
            // only while no value is there, and a median that follows replaces it.
            if (run.aggregate_name == "median" ||
                (run.run_type == Run::RT_Iteration && !median_ns.count(function))) {
                // The time is in the benchmark's own unit: 0.5 ms is divided by 1,000 to give
                // seconds and multiplied by 1e9, so 500,000 is stored.
                median_ns[function] = run.GetAdjustedRealTime() /
                                      benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
                if (const auto bytes = run.counters.find("answer_bytes");
                    bytes != run.counters.end()) {
                    answer_bytes[function] = bytes->second;
                }
            }
        }
    }
};

const std::map<std::string, Generator> kHostileShapes = {
    {"api_fields_then_paths", api_fields_then_paths},
    {"api_platform_blocks", api_platform_blocks},
};
constexpr std::size_t kHostileSize = 256 * 1024;

// Registration and summaries both form their names here and so agree on them. Sizes are in whole
// KB: 65536 for detect and prose gives detect/prose/64KB.
std::string name(const std::string& kind, const std::string& shape, std::size_t size) {
    return kind + "/" + shape + "/" + std::to_string(size / 1024) + "KB";
}

// Target: a hostile paste of 256 KB answers in under a second and under 10 MB, beside the
// plain request's parse and dump.
void print_hostile_summary(const SummaryReporter& reporter) {
    std::printf("\n%-30s %10s %11s %12s %8s\n", "hostile paste", "command ms", "baseline ms",
                "answer MB", "target");
    bool all_met = true;
    for (const auto& [shape, generate] : kHostileShapes) {
        const std::string command_name = name("hostile", shape, kHostileSize);
        const auto found = reporter.median_ns.find(command_name);
        // A benchmark filter on the command line can leave shapes out; these get no row and do not
        // count against the targets.
        if (found == reporter.median_ns.end()) {
            continue;
        }
        const double command_ms = found->second / 1e6;
        const double base_ms = reporter.median_ns.at(name("baseline", shape, kHostileSize)) / 1e6;
        const double answer_mb = reporter.answer_bytes.at(command_name) / 1048576.0;
        const bool met = command_ms < 1000 && answer_mb < 10;
        all_met = all_met && met;
        std::printf("%-30s %10.2f %11.4f %12.3f %8s\n",
                    (shape + "/" + std::to_string(kHostileSize / 1024) + "KB").c_str(), command_ms,
                    base_ms, answer_mb, met ? "met" : "MISSED");
    }
    std::printf("targets: a 256KB hostile paste answers in < 1000 ms and < 10 MB: %s\n",
                all_met ? "all met" : "SOME MISSED");
}

void print_summary(const std::map<std::string, double>& ns) {
    std::printf("\n%-22s %10s %10s %11s %8s %8s %8s\n", "shape/size", "detect ms", "command ms",
                "baseline ms", "x base", "x 4KB", "target");
    bool all_met = true;
    for (const auto& [shape, generate] : kShapes) {
        for (const std::size_t size : {4096u, 65536u, 1048576u}) {
            // Only prose is registered at 1 MB, so the other shapes are skipped here at that size,
            // as is a detect run that was filtered out.
            const auto found = ns.find(name("detect", shape, size));
            if (found == ns.end()) {
                continue;
            }
            const double detect_ms = found->second / 1e6;
            const double base_ms = ns.at(name("baseline", shape, size)) / 1e6;
            const double command_ms = ns.at(name("command", shape, size)) / 1e6;
            const double small_ms = ns.at(name("detect", shape, 4096)) / 1e6;
            bool met = true;
            if (size == 4096 && shape == "prose") {
                // Both limits apply: with a baseline of 0.01 ms, the ratio allows 0.1 ms and is
                // stricter than the 0.2 ms.
                met = detect_ms <= 0.2 && detect_ms <= 10 * base_ms;
            } else if (size == 65536) {
                // 64 KB is 16 times 4 KB: linear detection takes about 16 times as long, quadratic
                // about 256 times. The limit of 24 lies between them; 0.1 ms at 4 KB allows 2.4 ms
                // here.
                met = detect_ms <= 24 * small_ms;
            } else if (size == 1048576) {
                met = detect_ms <= 100;
            }
            all_met = all_met && met;
            std::printf("%-22s %10.4f %10.4f %11.4f %8.2f %8.2f %8s\n",
                        (shape + "/" + std::to_string(size / 1024) + "KB").c_str(), detect_ms,
                        command_ms, base_ms, detect_ms / base_ms, detect_ms / small_ms,
                        met ? "met" : "MISSED");
        }
    }
    std::printf(
        "targets: 4KB prose <= 0.2 ms and <= 10x baseline; 64KB <= 24x 4KB; "
        "1MB prose <= 100 ms: %s\n",
        all_met ? "all met" : "SOME MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    for (const auto& [shape, generate] : kShapes) {
        std::vector<std::size_t> sizes = {4096, 65536};
        if (shape == "prose") {
            sizes.push_back(1048576);
        }
        for (const std::size_t size : sizes) {
            for (const std::string kind : {"detect", "command", "baseline"}) {
                auto* run = kind == "detect" ? detect : kind == "command" ? command : baseline;
                auto* b = benchmark::RegisterBenchmark(name(kind, shape, size).c_str(), run,
                                                       generate, size);
                // Five repetitions give the median that the reporter stores; the single runs are
                // not reported to it.
                b->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
            }
        }
    }
    for (const auto& [shape, generate] : kHostileShapes) {
        // The hostile shapes need a baseline of their own, as print_hostile_summary looks it up
        // for each row.
        for (const std::string kind : {"hostile", "baseline"}) {
            auto* run = kind == "hostile" ? hostile_command : baseline;
            auto* b = benchmark::RegisterBenchmark(name(kind, shape, kHostileSize).c_str(), run,
                                                   generate, kHostileSize);
            b->Repetitions(3)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    // The reporter takes the place of the default console output and fills its maps during the
    // run, so both summaries have to come after it.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_summary(reporter.median_ns);
    print_hostile_summary(reporter);
    return 0;
}
