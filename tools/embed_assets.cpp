// Writes the page folder into a C++ source: one byte array per file and the sorted table
// of embedded_assets(). Usage: embed_assets <page folder> <output .cpp>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A C++ string literal holding `text` exactly.
std::string literal(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\' || c == '?' || c < 0x20 || c >= 0x7f) {
            const char octal[] = {'\\', static_cast<char>('0' + (c >> 6)),
                                  static_cast<char>('0' + ((c >> 3) & 7)),
                                  static_cast<char>('0' + (c & 7)), '\0'};
            out += octal;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Every regular file below `root`, as "/relative/path", sorted byte-wise; hidden ones skipped.
std::vector<std::string> asset_paths(const fs::path& root) {
    std::vector<std::string> paths;
    if (!fs::is_directory(root)) {
        return paths;
    }
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string name = it->path().filename().string();
        if (!name.empty() && name.front() == '.') {
            if (it->is_directory()) {
                it.disable_recursion_pending();
            }
            continue;
        }
        if (it->is_regular_file()) {
            paths.push_back("/" + fs::relative(it->path(), root).generic_string());
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

void write_bytes(std::ostream& out, std::size_t index, const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    out << "const unsigned char asset_" << index << "[] = {";
    std::size_t column = 0;
    for (const char byte : bytes) {
        out << static_cast<unsigned>(static_cast<unsigned char>(byte)) << ',';
        if (++column % 24 == 0) {
            out << '\n';
        }
    }
    // A final zero keeps an empty file's array valid; it is not part of the file.
    out << "0};\nconstexpr std::size_t asset_" << index << "_size = " << bytes.size() << ";\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: embed_assets <page folder> <output .cpp>\n";
        return 2;
    }
    const fs::path root = argv[1];
    const std::vector<std::string> paths = asset_paths(root);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << "// Generated from the page folder by embed_assets; do not edit.\n"
           "#include \"platform/gtk/assets.h\"\n\nnamespace tekamo {\n\nnamespace {\n\n";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        write_bytes(out, i, root / paths[i].substr(1));
    }
    if (!paths.empty()) {
        out << "\nconst AssetEntry kAssets[] = {\n";
        for (std::size_t i = 0; i < paths.size(); ++i) {
            out << "    {" << literal(paths[i]) << ", {asset_" << i << ", asset_" << i
                << "_size}},\n";
        }
        out << "};\n";
    }
    out << "\n}  // namespace\n\nstd::span<const AssetEntry> embedded_assets() {\n"
        << (paths.empty() ? "    return {};\n" : "    return kAssets;\n")
        << "}\n\n}  // namespace tekamo\n";
    out.close();
    if (!out) {
        std::cerr << "embed_assets: cannot write " << argv[2] << '\n';
        return 1;
    }
    return 0;
}
