#include "net/form.h"

#include <gtest/gtest.h>

namespace tekamo {
namespace {

TEST(FormUrlencode, EncodesEveryByteOutsideTheKeptSet) {
    const FormField fields[] = {
        {"q", "name = '塔卡墨备份' and trashed = false"},
        {"fields", "files(id)"},
        {"kept", "aZ09*-._"},
        {"odd&name=", "~+/%\n"},
        {"empty", ""},
    };
    EXPECT_EQ(form_urlencode(fields),
              "q=name+%3D+%27%E5%A1%94%E5%8D%A1%E5%A2%A8%E5%A4%87%E4%BB%BD%27+and+trashed+%3D+false"
              "&fields=files%28id%29&kept=aZ09*-._&odd%26name%3D=%7E%2B%2F%25%0A&empty=");
}

TEST(UrlWithQuery, AppendsWithTheRightSeparator) {
    const FormField fields[] = {{"uploadType", "multipart"}, {"fields", "id"}};
    EXPECT_EQ(url_with_query("https://h/upload", fields),
              "https://h/upload?uploadType=multipart&fields=id");
    EXPECT_EQ(url_with_query("https://h/files?a=1", fields),
              "https://h/files?a=1&uploadType=multipart&fields=id");
    EXPECT_EQ(url_with_query("https://h/files", {}), "https://h/files");
}

}  // namespace
}  // namespace tekamo
