#include "ipc/json_input.h"

#include <gtest/gtest.h>

namespace tekamo {
namespace {

std::string nested(std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
}

TEST(JsonInput, NestingIsCountedOutsideStringsOnly) {
    EXPECT_FALSE(json_nests_deeper_than(nested(256, '[', ']'), 256));
    EXPECT_TRUE(json_nests_deeper_than(nested(257, '[', ']'), 256));
    EXPECT_FALSE(json_nests_deeper_than(R"(["[[[[", "\"[[[["])", 1));
    EXPECT_TRUE(json_nests_deeper_than(R"({"a":{"b":[1]}})", 2));
}

TEST(JsonInput, RefusesWhatWouldMisreadOrExhaustTheStack) {
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {std::string("{\"a\":1}\0{\"b\":2}", 15), "not JSON: the text holds a NUL byte"},
        {R"({"n":1e400})", "not JSON: a number is out of range"},
        {"{\"a\":" + nested(200000, '[', ']') + "}",
         "not JSON: arrays and objects nest deeper than 256 levels"},
        {nested(80000, '{', '}'), "not JSON: arrays and objects nest deeper than 256 levels"},
        {"{\"a\":\xFF}", "not JSON (error at byte 6)"},
    };
    for (const Case& c : cases) {
        const auto parsed = parse_json_input(c.text);
        ASSERT_FALSE(parsed) << c.error;
        EXPECT_EQ(parsed.error(), c.error);
    }
    EXPECT_EQ(parse_json_input("{\"a\":" + nested(250, '[', ']') + "}")->size(), 1u);
}

TEST(JsonInput, OrderedReadingKeepsTheWrittenKeyOrder) {
    EXPECT_EQ(parse_ordered_json_input(R"({"z":1,"a":2})")->dump(), R"({"z":1,"a":2})");
}

}  // namespace
}  // namespace tekamo
