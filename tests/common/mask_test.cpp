#include "common/mask.h"

#include <gtest/gtest.h>

#include <string>

namespace tekamo {
namespace {

TEST(MaskApiKey, ShowsFourCharactersAtEachEndAroundEightBullets) {
    struct Case {
        std::string key;
        std::string masked;
    };
    const Case cases[] = {
        {"", "••••••••"},
        {"a", "••••••••"},
        {"12345678", "••••••••"},
        {"123456789", "1234••••••••6789"},
        {"sk-abcdefghijklmnopqrstuvwxyz", "sk-a••••••••wxyz"},
        // Characters, not bytes: eight Chinese characters are 24 bytes but still fully hidden.
        {"密钥密钥密钥密钥", "••••••••"},
        {"密钥一二三四五六七", "密钥一二••••••••四五六七"},
        {"é😀abcdefg😀", "é😀ab••••••••efg😀"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mask_api_key(c.key), c.masked) << c.key;
    }
}

}  // namespace
}  // namespace tekamo
