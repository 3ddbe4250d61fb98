#include "detect/account.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tekamo {
namespace {

using Extras = std::vector<std::pair<std::string, std::string>>;

struct Account {
    std::string service = {};
    std::string username = {};
    std::string password = {};
    std::string recovery_email = {};
    std::string two_factor_key = {};
    Extras extra_fields = {};
};

nlohmann::json meta_of(const Account& a) {
    nlohmann::json extras = nlohmann::json::array();
    for (const auto& [key, value] : a.extra_fields) {
        extras.push_back({{"key", key}, {"value", value}});
    }
    return {{"schema", 1},
            {"service", a.service},
            {"username", a.username},
            {"password", a.password},
            {"recovery_email", a.recovery_email},
            {"two_factor_key", a.two_factor_key},
            {"extra_fields", extras}};
}

struct AccountCase {
    std::string text;
    Account expected;
};

void expect_cases(const std::vector<AccountCase>& cases) {
    for (const AccountCase& c : cases) {
        EXPECT_EQ(parse_account(c.text), meta_of(c.expected)) << c.text;
    }
}

TEST(Account, EmptyTextGivesEveryFieldEmptyWithKeysInByteOrder) {
    for (const char* text : {"", " \n\t\u3000"}) {
        EXPECT_EQ(parse_account(text).dump(),
                  R"({"extra_fields":[],"password":"","recovery_email":"","schema":1,)"
                  R"("service":"","two_factor_key":"","username":""})");
    }
}

TEST(Account, SeparatorForms) {
    expect_cases({
        {"bob@example.com----pw1", {"", "bob@example.com", "pw1"}},
        {"bob@example.com---pw1", {"", "bob@example.com", "pw1"}},
        {"bob@example.com--pw1", {"", "bob@example.com", "pw1"}},
        {"bob@example.com | pw1", {"", "bob@example.com", "pw1"}},
        {"bob@example.com\tpw1", {"", "bob@example.com", "pw1"}},
        {"bob@example.com:pw1", {"", "bob@example.com", "pw1"}},
        {" bob@example.com : pw1 : note ",
         {"", "bob@example.com", "pw1", "", "", {{"Extra", "note"}}}},
        // Four hyphens win over the bar and over shorter runs; five split at the first four.
        {"a|b--bob@example.com--pw1", {"a|b", "bob@example.com", "pw1"}},
        {"bob@example.com-----pw1", {"", "bob@example.com", "-pw1"}},
        {"bob@example.com------pw1", {"", "bob@example.com", "--pw1"}},
        // Empty parts are dropped before the positions are counted.
        {"bob@example.com||pw1|", {"", "bob@example.com", "pw1"}},
        // A service first; the parts between it and the address are dropped.
        {"Steam|bob@example.com|pw1", {"Steam", "bob@example.com", "pw1"}},
        {"Steam|ignored|bob@example.com|pw1", {"Steam", "bob@example.com", "pw1"}},
        {"Steam|bob@example.com", {"Steam", "bob@example.com", ""}},
        // Only the colon form is closed to lines that start with a URL.
        {"https://site.example|bob@example.com|pw1",
         {"https://site.example", "bob@example.com", "pw1"}},
        {"Name <bob@example.com>----pw1", {"", "Name <bob@example.com>", "pw1"}},
    });
}

TEST(Account, PartsAfterThePassword) {
    expect_cases({
        {"bob@example.com----pw----rec@example.org----JBSW Y3DP EHPK 3PXP----ABCDEFGHIJKLMNOP"
         "----again@example.org----note",
         {"",
          "bob@example.com",
          "pw",
          "rec@example.org",
          "JBSW Y3DP EHPK 3PXP",
          {{"Extra", "ABCDEFGHIJKLMNOP"}, {"Extra", "again@example.org"}, {"Extra", "note"}}}},
        // Any "@" makes a recovery address, checked before the two-factor shape.
        {"bob@example.com|pw|@handle", {"", "bob@example.com", "pw", "@handle"}},
    });
}

TEST(Account, TwoFactorShape) {
    struct Shape {
        std::string part;
        bool is_key;
    };
    const Shape shapes[] = {
        {"ABCDEFGHIJKLMNOP", true},         // 16
        {"ABCDEFGHIJKLMNO", false},         // 15
        {std::string(64, 'A'), true},       // 64
        {std::string(65, 'A'), false},      // 65
        {"ABCD EFGH IJKL MNO2", true},      // spaces do not count
        {"ABCD EFGH IJKL MNO", false},      // 15 once the spaces are left out
        {"ABCDEFGHIJKLMNO1", false},        // 1 is no base32 digit
        {"ABCDEFGHIJKLMNO8", false},        // nor 8
        {"abcdefghijklmnop", false},        // lower case
        {"ABCDEFGH\u3000IJKLMNOP", false},  // only U+0020 is left out
    };
    for (const Shape& s : shapes) {
        const nlohmann::json meta = parse_account("bob@example.com----pw----" + s.part);
        if (s.is_key) {
            EXPECT_EQ(meta["two_factor_key"], s.part) << s.part;
            EXPECT_TRUE(meta["extra_fields"].empty()) << s.part;
        } else {
            EXPECT_EQ(meta["two_factor_key"], "") << s.part;
            EXPECT_EQ(meta["extra_fields"].size(), 1u) << s.part;
        }
    }
}

TEST(Account, WhichLineIsTheSeparatorLine) {
    expect_cases({
        // Only the first record line is read.
        {"bob@example.com----pw1\nalice@example.com----pw2\nNote: x",
         {"", "bob@example.com", "pw1"}},
        // A separated line without an address is skipped, and so is a URL before a colon pair.
        {"no address----here\nhttps://site.example/login\nbob@example.com:pw1",
         {"", "bob@example.com", "pw1"}},
        // A URL is never the colon form, even when an address follows the scheme.
        {"https://bob@example.com:pw1", {"", "", "", "", "", {{"https", "//bob@example.com:pw1"}}}},
        {"wss://bob@example.com:pw1", {"", "", "", "", "", {{"wss", "//bob@example.com:pw1"}}}},
        // The colon form needs the address in the first piece and a second piece.
        {"note: bob@example.com", {"", "", "", "", "", {{"note", "bob@example.com"}}}},
        // ... so this is a label with an empty value, which is dropped.
        {"bob@example.com:", {}},
        // Without any record line the labelled lines are read instead.
        {"no address----here\nEmail: bob@example.com\nPassword: pw1",
         {"", "bob@example.com", "pw1"}},
    });
}

TEST(Account, LabelledLines) {
    expect_cases({
        {"Email: bob@example.com\r\nPassword: pw1\r\n2FA: JBSWY3DPEHPK3PXP\r\nNote: hello",
         {"", "bob@example.com", "pw1", "", "JBSWY3DPEHPK3PXP", {{"Note", "hello"}}}},
        {"平台：微博\n账号：bob@example.com\n登录密码：pw1\n辅助邮箱：rec@example."
         "com\n谷歌验证：KEY",
         {"微博", "bob@example.com", "pw1", "rec@example.com", "KEY"}},
        {"user=bob\npwd=pw1\ntotp=KEY", {"", "bob", "pw1", "", "KEY"}},
        {"Username: bob\nPasscode: pw1\nOTP: KEY", {"", "bob", "pw1", "", "KEY"}},
        // The ASCII colon comes first, then the full-width one, then "=".
        {"备注：a:b=c", {"", "", "", "", "", {{"备注：a", "b=c"}}}},
        {"备注：a=b", {"", "", "", "", "", {{"备注", "a=b"}}}},
        {"Note = a", {"", "", "", "", "", {{"Note", "a"}}}},
        // The last service wins, the first non-empty value of the other fields.
        {"Service: A\nService: B", {"B"}},
        {"Email:\nEmail: bob@example.com\nEmail: alice@example.com", {"", "bob@example.com"}},
        // Recovery labels are tested before user labels.
        {"Recovery email: rec@example.com", {"", "", "", "rec@example.com"}},
        {"备用邮箱：rec@example.com", {"", "", "", "rec@example.com"}},
        // Labels that hold none of the keywords are kept as written; empty ones are dropped.
        {"E-mail: bob@example.com\nLogin: bob\n登录名：bob2\nNote:",
         {"",
          "",
          "",
          "",
          "",
          {{"E-mail", "bob@example.com"}, {"Login", "bob"}, {"登录名", "bob2"}}}},
        {"https://site.example", {"", "", "", "", "", {{"https", "//site.example"}}}},
    });
}

TEST(Account, OneLineOfSeveralLabelsIsCutAtEachLabel) {
    expect_cases({
        {"user: alice  password: Hunter2!", {"", "alice", "Hunter2!"}},
        {"用户名：alice 密码: Hunter2!", {"", "alice", "Hunter2!"}},
        {"user=alice pwd=Hunter2!", {"", "alice", "Hunter2!"}},
        {"user: alice password:Hunter2! otp: KEY", {"", "alice", "Hunter2!", "", "KEY"}},
        // A label of two words, each a label word of its own.
        {"Service: Forum  User name: alice  Pass: pw  Recovery email: rec@example.com",
         {"Forum", "alice", "pw", "rec@example.com"}},
        // A label the parser does not know keeps its value, and a known one still cuts it.
        {"login: alice  password: Hunter2!", {"", "", "Hunter2!", "", "", {{"login", "alice"}}}},
        {"user: alice  note: hi", {"", "alice  note: hi"}},
    });
}

TEST(Account, AValueIsNotCutWhereItsLabelIsTakenOrNothingPrecedesIt) {
    expect_cases({
        // The line's own label, a field filled before, or a field another line names.
        {"Email: bob@example.com\nPassword: x password: y",
         {"", "bob@example.com", "x password: y"}},
        {"User: bob\nNote: see user: alice",
         {"", "bob", "", "", "", {{"Note", "see user: alice"}}}},
        {"Password: a user: b\nUser: bob", {"", "bob", "a user: b"}},
        {"user: alice  pass: x password: y", {"", "alice", "x password: y"}},
        // A label needs white space before it and a value before that.
        {"Password: user: x", {"", "", "user: x"}},
        {"Password: a,user: x", {"", "", "a,user: x"}},
    });
}

TEST(Account, BareLines) {
    expect_cases({
        {"bob@example.com\npw1\nrec@example.com\nmore",
         {"", "bob@example.com", "pw1", "rec@example.com"}},
        // An address while the password is missing is ignored, as is text before the user.
        {"bob@example.com\nalice@example.com\npw1", {"", "bob@example.com", "pw1"}},
        {"Password: pw1\nmy-site\nbob@example.com", {"", "bob@example.com", "pw1"}},
        // The whole line is taken, not only the address in it.
        {"Bob <bob@example.com>\npw 1", {"", "Bob <bob@example.com>", "pw 1"}},
    });
}

TEST(Account, ServiceInference) {
    struct Rule {
        std::string text;
        std::string service;
    };
    const Rule rules[] = {
        // Mail domains of the user name win over every keyword.
        {"bob@gmail.com----pw----github", "Google"},
        {"bob@Outlook.com----pw----google", "Microsoft"},
        {"bob@hotmail.com----pw----google", "Microsoft"},
        {"bob@live.com----pw----google", "Microsoft"},
        {"bob@QQ.COM----pw----google", "QQ"},
        {"bob@163.com----pw----google", "网易"},
        {"bob@126.com----pw----google", "网易"},
        {"bob@icloud.com----pw----google", "Apple"},
        // The domain must follow the "@" directly.
        {"bob@mygmail.com----pw", ""},
        // Keywords and recovery domains in their order.
        {"bob@example.com----pw----see Google Drive----microsoft", "Google"},
        {"Email: bob@example.com\n备注：谷歌", "Google"},
        {"bob@example.com----pw----rec@gmail.com----microsoft", "Google"},
        {"bob@example.com----pw----rec@googlemail.com----microsoft", "Google"},
        {"bob@example.com----pw----MICROSOFT", "Microsoft"},
        {"Email: bob@example.com\n备注：微软", "Microsoft"},
        {"bob@example.com----pw----rec@outlook.com----qq", "Microsoft"},
        {"bob@example.com----pw----rec@hotmail.com", ""},
        {"bob@example.com----pw----qq group", "QQ"},
        {"bob@example.com----pw----网易 mail----github", "网易"},
        {"bob@example.com----pw----GitHub----twitter", "GitHub"},
        {"bob@example.com----pw----Twitter----facebook", "X / Twitter"},
        {"bob@example.com----pw----https://x.com/bob----facebook", "X / Twitter"},
        {"bob@example.com----pw----mobile.x.com", "X / Twitter"},
        // A run of hyphens is the separator, not part of a host.
        {"u@example.com----pw----x.com", "X / Twitter"},
        {"u@example.com|pw|x.com", "X / Twitter"},
        {"u@example.com----pw----see x.com--old", "X / Twitter"},
        {"u@example.com----pw----fox-x.com", ""},
        {"u@example.com----pw----x.com-cdn.net", ""},
        {"bob@example.com----pw----Facebook----telegram", "Facebook"},
        {"bob@example.com----pw----telegram----apple", "Telegram"},
        {"bob@example.com----pw----Apple ID----openai", "Apple"},
        {"bob@example.com----pw----ChatGPT----claude", "OpenAI"},
        {"bob@example.com----pw----openai", "OpenAI"},
        {"bob@example.com----pw----Claude", "Anthropic"},
        {"bob@example.com----pw----anthropic console", "Anthropic"},
        // Hosts that merely end in X's short domain are not X.
        {"bob@example.com----pw----dropbox.com", ""},
        {"bob@example.com----pw----netflix.com/login", ""},
        // A short first line without label marks names the service.
        {"My Site\nEmail: bob@example.com\nPassword: pw", "My Site"},
        {"fifteen chars!!\nEmail: bob@example.com", "fifteen chars!!"},
        {"sixteen chars!!!\nEmail: bob@example.com", ""},
        {"十五个字的服务名称一二三四五六\nEmail: bob@example.com",
         "十五个字的服务名称一二三四五六"},
        {"a=b\nEmail: bob@example.com", ""},
        {"Site：x\nEmail: bob@example.com", ""},
        // A named service is never replaced.
        {"Steam|bob@gmail.com|pw", "Steam"},
        {"Service: Forum\nEmail: bob@qq.com", "Forum"},
    };
    for (const Rule& r : rules) {
        EXPECT_EQ(parse_account(r.text)["service"], r.service) << r.text;
    }
}

TEST(Account, SecretsNeverNameTheService) {
    struct Rule {
        std::string text;
        std::string service;
    };
    const Rule rules[] = {
        {"Email: bob@example.com\nPassword: qqGoogle1", ""},
        {"bob@example.com----pw----JBSWQQ3DPEHPK3PX", ""},
        // The first line is the password itself.
        {"hunter2\nbob@example.com:hunter2", ""},
        {"hunter2\nbob@example.com\nhunter2", ""},
        // Only the secret is blanked: the rest of the line still counts.
        {"Forum hunter2\nbob@example.com:hunter2", "Forum"},
        // Blanking leaves a gap, so the text around a secret cannot join into a keyword.
        {"Email: bob@example.com\nNote: goo|pw|gle\nPassword: |pw|", ""},
        // A password that is part of a keyword elsewhere hides that keyword too.
        {"Email: bob@example.com\nPassword: github\nNote: github", ""},
        // The key and the password are blanked even where they overlap.
        {"bob@example.com----QQ2----AAAAAAAAAAAAAAAAQQ2", ""},
    };
    for (const Rule& r : rules) {
        EXPECT_EQ(parse_account(r.text)["service"], r.service) << r.text;
    }
}

TEST(Account, TrimmedPiecesSkipEmptyPieces) {
    struct Split {
        std::string text;
        char32_t separator;
        std::vector<std::string> pieces;
    };
    const Split splits[] = {
        {" a : b ::  c :", U':', {"a", "b", "c"}},
        {"", U':', {}},
        {" : \u3000: ", U':', {}},
        {"no separator", U':', {"no separator"}},
        {"甲：乙：：丙", U'：', {"甲", "乙", "丙"}},
        {"a\t\tb", U'\t', {"a", "b"}},
    };
    for (const Split& s : splits) {
        TrimmedPieces pieces{s.text, s.separator};
        std::vector<std::string> got;
        while (const auto piece = next_trimmed_piece(pieces)) {
            got.emplace_back(*piece);
        }
        EXPECT_EQ(got, s.pieces) << s.text;
        EXPECT_FALSE(next_trimmed_piece(pieces).has_value()) << s.text;
    }
}

TEST(Account, PasteSizedInputsComplete) {
    constexpr std::size_t kSize = 64 * 1024;
    auto repeat = [](std::string_view unit) {
        std::string out;
        while (out.size() < kSize) {
            out += unit;
        }
        return out;
    };
    const std::string one_line_secret = "bob@example.com:" + std::string(kSize, 'a');
    EXPECT_EQ(parse_account(one_line_secret)["password"].get<std::string>().size(), kSize);
    EXPECT_EQ(parse_account(repeat("bob@example.com----pw\n"))["username"], "bob@example.com");
    EXPECT_EQ(parse_account(repeat("a@a.a@"))["username"], "");
    EXPECT_EQ(parse_account(repeat("x"))["service"], "");
    EXPECT_EQ(parse_account(std::string(kSize / 2, 'a') + "@" + std::string(kSize / 2, 'a') +
                            ".")["username"],
              "");
    // A password that occurs at every position of a long first line.
    const nlohmann::json blanked =
        parse_account(std::string(kSize, 'q') + "\nbob@example.com:" + std::string(kSize / 2, 'q'));
    EXPECT_EQ(blanked["service"], "");
    EXPECT_EQ(parse_account(repeat("Note: x\n"))["extra_fields"].size(), kSize / 8);
    // One line of labels: only the first of each cuts, the rest stays in that value.
    const nlohmann::json labels = parse_account(repeat("user: a pass: b "));
    EXPECT_EQ(labels["username"], "a");
    EXPECT_TRUE(labels["password"].get<std::string>().starts_with("b user: a pass: b"));
}

}  // namespace
}  // namespace tekamo
