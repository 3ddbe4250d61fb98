// Image intake of a 1920×1080 screenshot-like and photo-like picture, beside plain libpng decoding
// the same PNG and encoding it once at level 1 (the encoder settings of the image files); and the
// thumbnail data URL, plain and sealed, beside a plain read of the same file. Each figure and its
// baseline are measured in turns, so a busy machine slows both alike. The intake runs with the
// data folder on the disk (its writes are flushed to the device) and, to show the processing
// alone, on a memory file system when /dev/shm exists.
#include <benchmark/benchmark.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/file_io.h"
#include "imaging/image_codec.h"
#include "ipc/dispatcher.h"
#include "shell/command_table.h"
#include "store/app_state.h"
#include "store/data_dir.h"
#include "store/db.h"
#include "store/image_cleanup.h"
#include "store/image_files.h"
#include "store/images.h"
#include "store/vault_key.h"

namespace {

using namespace tekamo;
namespace fs = std::filesystem;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;

// Flat panels, thin rules and rows of glyph-like marks on a light ground, with a gradient bar.
Picture screenshot_like() {
    Picture picture{kWidth, kHeight, ColorType::rgba8, {}};
    // Widening to size_t before multiplying keeps the whole product in the larger type. Here it
    // gives 1920 * 1080 * 4 = 8,294,400 bytes, four per pixel with no padding between rows; the
    // pixel addresses below rely on that layout.
    picture.pixels.resize(std::size_t{kWidth} * kHeight * 4);
    // A fixed seed makes the generator repeat the same sequence, so every run draws the same gaps
    // and glyphs and measures the same picture.
    std::mt19937 random(7);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            std::uint8_t* p = picture.pixels.data() + (std::size_t{y} * kWidth + x) * 4;
            std::uint8_t grey = x < 280 ? 236 : 252;
            // The bar is tested first, so row 0 belongs to the gradient although 0 % 120 is also
            // 0, and the vertical rule at column 280 begins below the bar.
            if (y < 40) {
                // Integer steps from 60 at x = 0 up to 139 at x = 1919 (1919 * 80 / 1920 = 79), so
                // the narrowing to eight bits loses nothing.
                grey = static_cast<std::uint8_t>(60 + x * 80 / kWidth);
            } else if (x == 280 || y % 120 == 0) {
                grey = 200;
            }
            p[0] = p[1] = p[2] = grey;
            p[3] = 255;
        }
    }
    // Text: short runs of dark pixels in lines 18 pixels apart.
    for (std::uint32_t line = 60; line + 12 < kHeight; line += 18) {
        for (std::uint32_t x = 300; x < kWidth - 40; x += 7) {
            // About one draw in nine leaves a gap like a space between words. The gap is 21 pixels
            // wide, 14 here and 7 from the loop step. A drawn glyph takes 6 of its 7 columns,
            // which keeps neighbours apart.
            if (random() % 9 == 0) {
                x += 14;
                continue;
            }
            const auto glyph = static_cast<std::uint32_t>(random());
            for (std::uint32_t dy = 0; dy < 11; ++dy) {
                for (std::uint32_t dx = 0; dx < 6; ++dx) {
                    // One random number serves all 66 cells of a glyph by reusing 31 of its bits.
                    // Row 5, column 1 is cell 31, for example, and reads bit 0 again.
                    if ((glyph >> ((dy * 6 + dx) % 31)) & 1) {
                        std::uint8_t* p =
                            picture.pixels.data() + (std::size_t{line + dy} * kWidth + x + dx) * 4;
                        p[0] = p[1] = p[2] = 30;
                    }
                }
            }
        }
    }
    return picture;
}

// Smooth light falling over shapes, with sensor noise on every pixel.
Picture photo_like() {
    Picture picture{kWidth, kHeight, ColorType::rgb8, {}};
    picture.pixels.resize(std::size_t{kWidth} * kHeight * 3);
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0.0f, 4.0f);
    for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
            const float fx = static_cast<float>(x) / kWidth;
            const float fy = static_cast<float>(y) / kHeight;
            // The sine lies between -1 and 1, so shade lies between 0 and 1. The cosine of the row
            // bends the bands of light instead of leaving them straight.
            const float shade = 0.5f + 0.5f * std::sin(fx * 9.0f + std::cos(fy * 7.0f) * 2.0f);
            // Without noise the channels stay within 90 to 210, 70 to 170 and 60 to 200, which
            // leaves room on both sides for a noise deviation of 4.
            const float base[3] = {90 + 120 * shade * fy, 70 + 100 * fx, 60 + 140 * (1 - shade)};
            std::uint8_t* p = picture.pixels.data() + (std::size_t{y} * kWidth + x) * 3;
            for (int c = 0; c < 3; ++c) {
                // The clamp must come before the cast, because converting a float outside 0 to 255
                // to an eight-bit type is undefined. Each channel draws its own noise, so
                // neighbouring bytes differ and compress poorly.
                p[c] = static_cast<std::uint8_t>(std::clamp(base[c] + noise(random), 0.0f, 255.0f));
            }
        }
    }
    return picture;
}

// The baseline: libpng alone, reading every row and writing them back at level 1 with adaptive
// filtering. Errors end the run (the inputs are our own).
void libpng_error(png_structp, png_const_charp message) {
    // libpng requires an error handler that does not return. The exception meets that rule and
    // carries libpng's message to the caller.
    throw std::runtime_error(message);
}

// A read position over borrowed bytes. The buffer and this struct must both outlive the libpng
// reader, which holds only a pointer to the struct.
struct Reader {
    const Bytes* bytes;
    std::size_t at = 0;
};

void read_rows(png_structp png, png_bytep out, png_size_t size) {
    auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
    std::memcpy(out, reader->bytes->data() + reader->at, size);
    reader->at += size;
}

void write_rows(png_structp png, png_bytep data, png_size_t size) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}

// The output is already in memory, so there is nothing to flush. The function must still exist,
// since libpng replaces a null flush callback with its own, which treats the I/O pointer as a
// stdio file.
void flush_nothing(png_structp) {}

std::size_t libpng_round_trip(const Bytes& input) {
    png_structp reader =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, libpng_error, nullptr);
    png_infop info = png_create_info_struct(reader);
    Reader source{&input};
    png_set_read_fn(reader, &source, read_rows);
    png_read_info(reader, info);
    const png_uint_32 width = png_get_image_width(reader, info);
    const png_uint_32 height = png_get_image_height(reader, info);
    const int color = png_get_color_type(reader, info);
    // No transformations are requested, so rows arrive as the PNG stores them. A 1920-pixel row
    // takes 7680 bytes as eight-bit RGBA and 5760 as RGB.
    const std::size_t row_bytes = png_get_rowbytes(reader, info);
    Bytes pixels(row_bytes * height);
    std::vector<png_bytep> rows(height);
    for (png_uint_32 y = 0; y < height; ++y) {
        // The row pointers aim into one buffer that serves both the decoding and the encoding, so
        // it must not be resized before the image is written.
        rows[y] = pixels.data() + y * row_bytes;
    }
    png_read_image(reader, rows.data());
    png_destroy_read_struct(&reader, &info, nullptr);

    png_structp writer =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, libpng_error, nullptr);
    png_infop write_info = png_create_info_struct(writer);
    Bytes out;
    // Reserves a quarter of the raw size, about 2 MB for an RGBA picture of 1920 by 1080. Larger
    // output still works, at the cost of the vector growing inside the measured time.
    out.reserve(pixels.size() / 4);
    png_set_write_fn(writer, &out, write_rows, flush_nothing);
    // Colour type and size come from the input but the depth is fixed at 8, so the input must hold
    // eight bits per channel for the row buffers to fit.
    png_set_IHDR(writer, write_info, width, height, 8, color, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(writer, 1);
    // Allowing all filters lets libpng choose one for each row, and that work counts as part of
    // the baseline. Level and filters have to be set before the first row is written.
    png_set_filter(writer, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
    png_write_info(writer, write_info);
    png_write_image(writer, rows.data());
    png_write_end(writer, nullptr);
    png_destroy_write_struct(&writer, &write_info);
    return out.size();
}

// One data folder and database per place, registered as the application state once.
class Places {
  public:
    static Places& get() {
        // Built on the first call, which main makes while registering benchmarks. The folders and
        // the application state therefore exist before a benchmark runs.
        static Places places;
        return places;
    }
    // Points the data folder at `place` ("disk" or "memory").
    void use(const std::string& place) {
        ::setenv("APPDATA", (folders_.at(place) / "appdata").c_str(), 1);
        *managed_state().db_conn.lock() = open(folders_.at(place));
    }
    bool has(const std::string& place) const { return folders_.count(place) > 0; }
    ~Places() {
        for (const auto& [place, folder] : folders_) {
            // The error_code overload reports failure without throwing, so a folder that cannot be
            // removed does not raise an exception from the destructor.
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    }

  private:
    Places() {
        folders_["disk"] = make_folder(fs::temp_directory_path());
        // The "memory" entry exists only where this directory does. Callers must ask has() first,
        // since use() looks the place up with at(), which throws for an unknown name.
        if (fs::is_directory("/dev/shm")) {
            folders_["memory"] = make_folder("/dev/shm");
        }
        // The disk folder must be in the map before its database is opened here. APPDATA is not
        // set at this point, so a benchmark calls use() before it touches the store.
        register_app_state(std::make_unique<AppState>(Settings{}, open(folders_["disk"]),
                                                      std::array<std::uint8_t, 32>{}, false));
    }
    static fs::path make_folder(const fs::path& parent) {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string, and afterwards it holds the real path that is returned.
        std::string pattern = (parent / "tekamo-images-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("no temporary folder");
        }
        return pattern;
    }
    static Connection open(const fs::path& folder) {
        auto connection = open_database(folder / "data.db");
        if (!connection) {
            throw std::runtime_error(connection.error().message);
        }
        return std::move(*connection);
    }
    std::map<std::string, fs::path> folders_;
};

const Bytes& input_png(const std::string& shape) {
    // Both pictures are drawn and encoded once, on the first call, which the benchmarks make
    // before their timed loops. The returned reference stays valid until the program ends.
    static const std::map<std::string, Bytes> inputs = [] {
        std::map<std::string, Bytes> made;
        made["screenshot"] = encode_png(screenshot_like()).value();
        made["photo"] = encode_png(photo_like()).value();
        return made;
    }();
    return inputs.at(shape);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // The list is taken by value, so sorting leaves the caller's order alone. Fifteen values give
    // the eighth smallest; an even count gives the upper of the two middle ones, and an empty list
    // gives 0.
    return values.empty() ? 0.0 : values[values.size() / 2];
}

double elapsed_ms(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from)
        .count();
}

// The command as a page sends it (the file's bytes in Base64 under "data"), each time right after
// the baseline on the same picture, so both see the same load on the machine; the ratio is taken
// pair by pair.
void intake(benchmark::State& state, std::string shape, std::string place) {
    Places::get().use(place);
    // Another benchmark may have left a key set, so intake clears it and does not depend on the
    // order of runs.
    clear_vault_key();
    const Bytes& png = input_png(shape);
    const nlohmann::json args = {{"data", base64_encode(png)}};
    // Declared before the dispatcher that points to it, so the pool is destroyed after it.
    WorkerPool workers(1);
    const Dispatcher dispatcher{command_table(), &workers, nullptr, registered_sources()};
    std::vector<double> ours;
    std::vector<double> base;
    std::vector<double> ratios;
    for (auto _ : state) {
        Request request;
        request.command = "save_image";
        // The arguments are copied into a fresh request for each iteration, because the call
        // consumes it. This happens before the clock starts, so the Base64 copy is not measured.
        request.args = args;
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(libpng_round_trip(png));
        base.push_back(elapsed_ms(start));
        start = std::chrono::steady_clock::now();
        const Reply reply = invoke_and_wait(dispatcher, std::move(request));
        ours.push_back(elapsed_ms(start));
        // Dividing within a pair cancels load that slows both halves. With baselines 10, 20, 30
        // and intakes 12, 20, 45 the ratios are 1.2, 1.0, 1.5 with median 1.2, while the medians
        // alone would give 20 / 20 = 1.0.
        ratios.push_back(ours.back() / base.back());
        // The library expects seconds, and only the intake is reported as the iteration's time.
        // The baseline and the removal below stay out of it.
        state.SetIterationTime(ours.back() / 1e3);
        if (!reply.ok) {
            state.SkipWithError(reply.value.dump().c_str());
            return;
        }
        // Removes the files and the row after the clock has been read, so the store does not grow
        // from one iteration to the next.
        remove_image_files(reply.value["meta"]["file"].get<std::string>(),
                           reply.value["meta"]["thumb"].get<std::string>());
        (void)delete_item_row(*managed_state().db_conn.lock(),
                              reply.value["id"].get<std::int64_t>());
    }
    state.counters["ms"] = median(ours);
    state.counters["baseline_ms"] = median(base);
    state.counters["ratio"] = median(ratios);
    state.counters["input_MB"] = static_cast<double>(png.size()) / 1048576.0;
}

VaultKey bench_key() {
    std::array<std::uint8_t, VaultKey::kSize> bytes{};
    bytes.fill(42);
    return VaultKey(bytes);
}

// The thumbnail of a screenshot through the command, as the list page asks for it, beside a plain
// read of the same file.
void data_url(benchmark::State& state, bool sealed) {
    Places::get().use("disk");
    // The key state is settled before the item is added, so the picture is stored and later read
    // under the same state.
    if (sealed) {
        set_vault_key(bench_key());
    } else {
        clear_vault_key();
    }
    auto item = add_image_item(managed_state(), input_png("screenshot"));
    if (!item) {
        state.SkipWithError(item.error().c_str());
        return;
    }
    const fs::path thumb = images_dir() / item->meta["thumb"].get<std::string>();
    WorkerPool workers(1);
    const Dispatcher dispatcher{command_table(), &workers, nullptr, registered_sources()};
    std::vector<double> ours;
    std::vector<double> base;
    for (auto _ : state) {
        Request request;
        request.command = "image_data_url";
        request.args = {{"id", item->id}, {"kind", "thumb"}};
        auto start = std::chrono::steady_clock::now();
        std::ifstream in(thumb, std::ios::binary);
        // Opening the file and reading it whole both count towards the baseline. DoNotOptimize
        // keeps the compiler from dropping a buffer that is otherwise unused.
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        benchmark::DoNotOptimize(bytes);
        base.push_back(elapsed_ms(start));
        start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(invoke_and_wait(dispatcher, std::move(request)));
        ours.push_back(elapsed_ms(start));
        state.SetIterationTime(ours.back() / 1e3);
    }
    // No ratio counter is set here, unlike in intake; the summary divides the two medians instead.
    state.counters["ms"] = median(ours);
    state.counters["baseline_ms"] = median(base);
    state.counters["thumb_KB"] = static_cast<double>(fs::file_size(thumb)) / 1024.0;
    clear_vault_key();
}

struct Figure {
    double ms = 0;
    double baseline_ms = 0;
    double ratio = 0;
};

// Prints the usual console lines and also keeps the counters of each run for the closing table.
class SummaryReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, Figure> figures;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto counter = [&run](const char* name) {
                // A counter that a benchmark did not set reads as 0, which is the case for the
                // ratio of the data URL runs.
                const auto found = run.counters.find(name);
                return found != run.counters.end() ? found->second.value : 0.0;
            };
            // function_name is the registered name without the suffixes the library adds for
            // iterations and manual time. print_summary matches on the start and end of that name,
            // and a repeated name overwrites the earlier figure.
            figures[run.run_name.function_name] = {counter("ms"), counter("baseline_ms"),
                                                   counter("ratio")};
        }
    }
};

void print_summary(const std::map<std::string, Figure>& figures) {
    std::printf("\n%-30s %10s %12s %8s %8s\n", "figure (medians)", "ms", "baseline ms", "x base",
                "target");
    bool all_met = true;
    for (const auto& [name, figure] : figures) {
        const bool intake = name.starts_with("save_image");
        const double limit = intake ? 1.3 : name.ends_with("sealed") ? 3.0 : 2.0;
        const double ratio = intake ? figure.ratio : figure.ms / figure.baseline_ms;
        // Intake is judged by its ratio, the data URL by milliseconds. A sealed thumbnail at 2.6
        // ms over a baseline of 0.1 ms prints 26.00 but is met, since its limit is 3 ms.
        const bool met = intake ? ratio <= limit : figure.ms <= limit;
        all_met = all_met && met;
        std::printf("%-30s %10.3f %12.3f %8.2f %8s\n", name.c_str(), figure.ms, figure.baseline_ms,
                    ratio, met ? "met" : "MISSED");
    }
    std::printf(
        "baselines: libpng decode + one level-1 encode of the same PNG (save_image, ratio of "
        "pairs); a plain read of the thumbnail file (image_data_url)\n"
        "targets: save_image <= 1.3x baseline; thumbnail data URL <= 2 ms plain, 3 ms sealed: %s\n",
        all_met ? "all met" : "SOME MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    for (const std::string shape : {"screenshot", "photo"}) {
        for (const std::string place : {"disk", "memory"}) {
            if (Places::get().has(place)) {
                // The lambda captures shape and place by value because it runs long after these
                // loops have ended. The "save_image" prefix selects the ratio target in
                // print_summary, so renaming it changes how the figure is judged.
                benchmark::RegisterBenchmark(
                    ("save_image/" + shape + "/" + place).c_str(),
                    [shape, place](benchmark::State& state) { intake(state, shape, place); })
                    ->Iterations(15)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }
    for (const bool sealed : {false, true}) {
        // The "sealed" ending selects the 3 ms limit in the summary; other data URL names get 2
        // ms.
        benchmark::RegisterBenchmark(
            sealed ? "image_data_url/thumb/sealed" : "image_data_url/thumb/plain",
            [sealed](benchmark::State& state) { data_url(state, sealed); })
            ->Iterations(300)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The reporter fills its map while the benchmarks run, so the table can only be printed
    // afterwards.
    print_summary(reporter.figures);
    return 0;
}
