// The asset table generator, run as the build runs it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/store/temp_dir.h"

namespace tekamo {
namespace {

using testing::TempDir;

// The parent folders come first, as an ofstream does not create them. The stream is a temporary,
// so the file is flushed and closed by the end of the statement, before the generator reads it.
void write(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Runs the generator through the shell and returns the text it wrote. The quotes keep a path with
// spaces in one piece, so neither path may itself hold a single quote. A non-zero exit status is
// recorded as a failure, but the text is still returned.
std::string generate(const std::filesystem::path& pages, const std::filesystem::path& out) {
    const std::string command = std::string(TEKAMO_BINARY_DIR) + "/embed_assets '" +
                                pages.string() + "' '" + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(EmbedAssets, TableIsSortedAndSkipsHiddenFiles) {
    TempDir temp;
    write(temp / "src/quick.html", "q");
    write(temp / "src/index.html", "<!doctype html>");
    write(temp / "src/locales/zh.js", "");
    write(temp / "src/.eslintrc", "x");
    write(temp / "src/.cache/skip.js", "x");
    const std::string out = generate(temp / "src", temp / "table.cpp");

    // The number in asset_N follows the sorted paths, not the order of writing: index.html gets 0
    // although quick.html was written first.
    const auto index = out.find("{\"/index.html\", {asset_0, asset_0_size}}");
    const auto locales = out.find("{\"/locales/zh.js\", {asset_1, asset_1_size}}");
    const auto quick = out.find("{\"/quick.html\", {asset_2, asset_2_size}}");
    ASSERT_NE(index, std::string::npos) << out;
    ASSERT_NE(locales, std::string::npos) << out;
    ASSERT_NE(quick, std::string::npos) << out;
    EXPECT_LT(index, locales);
    EXPECT_LT(locales, quick);
    EXPECT_EQ(out.find("eslintrc"), std::string::npos);
    EXPECT_EQ(out.find("skip.js"), std::string::npos);
    // The text of index.html is 15 bytes long; the empty zh.js keeps its entry, with size 0.
    EXPECT_NE(out.find("asset_0_size = 15;"), std::string::npos);
    EXPECT_NE(out.find("asset_1_size = 0;"), std::string::npos);
}

TEST(EmbedAssets, MissingFolderGivesAnEmptyTable) {
    TempDir temp;
    const std::string out = generate(temp / "none", temp / "table.cpp");
    EXPECT_NE(out.find("return {};"), std::string::npos);
}

}  // namespace
}  // namespace tekamo
