#include "net/status.h"

#include <gtest/gtest.h>

namespace tekamo {
namespace {

TEST(HttpStatus, NamesRegisteredCodesAndMarksTheRest) {
    struct Case {
        std::uint16_t status;
        const char* text;
    };
    const Case cases[] = {
        {200, "200 OK"},
        {400, "400 Bad Request"},
        {401, "401 Unauthorized"},
        {403, "403 Forbidden"},
        {404, "404 Not Found"},
        {429, "429 Too Many Requests"},
        {503, "503 Service Unavailable"},
        {511, "511 Network Authentication Required"},
        {0, "0 <unknown status code>"},
        {418, "418 <unknown status code>"},
        {520, "520 <unknown status code>"},
        {999, "999 <unknown status code>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe_http_status(c.status), c.text);
    }
}

}  // namespace
}  // namespace tekamo
