#include "platform/input_method.h"

#include <gtest/gtest.h>

namespace tekamo {
namespace {

// As GTK's cache lists them: one line names the module's file, the next its context.
constexpr std::string_view kCache = R"(# GTK+ Input Method Modules file
# ModulesPath = /usr/lib/gtk-3.0/3.0.0/immodules
#
"/usr/lib/gtk-3.0/3.0.0/immodules/im-cedilla.so"
"cedilla" "Cedilla" "gtk30" "/usr/share/locale" "az:ca:co:fr:gv:oc:pt:sq:tr:wa"

"/usr/lib/gtk-3.0/3.0.0/immodules/im-thai.so"
"thai" "Thai-Lao" "gtk30" "/usr/share/locale" "lo:th"

"/usr/lib/gtk-3.0/3.0.0/immodules/im-wayland.so"
"wayland" "Wayland" "gtk30" "/usr/share/locale" ""

"/usr/lib/gtk-3.0/3.0.0/immodules/im-xim.so"
"xim" "X Input Method" "gtk30" "/usr/share/locale" "ko:ja:th:zh"
)";

TEST(InputMethod, TheCacheListsEachContextWithItsLocales) {
    const auto modules = parse_input_module_cache(kCache);
    ASSERT_EQ(modules.size(), 4u);
    EXPECT_EQ(modules[1].id, "thai");
    EXPECT_EQ(modules[1].default_locales, "lo:th");
    EXPECT_EQ(modules[3].id, "xim");
    EXPECT_TRUE(parse_input_module_cache("\"/x/im-broken.so\"\n\"half\" \"line").empty());
}

TEST(InputMethod, GtkChoosesByItsVariableThenByTheLocale) {
    const auto modules = parse_input_module_cache(kCache);
    const auto with_ibus = [&] {
        auto more = modules;
        more.push_back({"ibus", "ja:ko:zh:*"});
        return more;
    }();
    struct Case {
        std::optional<std::string_view> variable;
        std::string_view locale;
        std::string_view chosen;
    };
    const Case cases[] = {
        {std::nullopt, "zh_CN.UTF-8", "xim"},
        {std::nullopt, "ja_JP.UTF-8@euro", "xim"},
        {std::nullopt, "th_TH.UTF-8", "xim"},  // ties with the Thai module; the later one wins
        {std::nullopt, "fr_FR.UTF-8", "cedilla"},
        {std::nullopt, "en_US.UTF-8", "gtk-im-context-simple"},
        {std::nullopt, "C", "gtk-im-context-simple"},
        {"", "zh_CN.UTF-8", "xim"},
        {"xim", "C.UTF-8", "xim"},
        {"ibus:xim", "C.UTF-8", "xim"},  // the first installed one
        {"bogus", "zh_CN.UTF-8", "xim"},
        {"gtk-im-context-simple:xim", "zh_CN.UTF-8", "gtk-im-context-simple"},
        {"thai", "zh_CN.UTF-8", "thai"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gtk_input_module(c.variable, c.locale, modules), c.chosen)
            << c.variable.value_or("(unset)") << " " << c.locale;
    }
    EXPECT_EQ(gtk_input_module(std::nullopt, "zh_CN.UTF-8", with_ibus), "ibus");
    EXPECT_EQ(gtk_input_module("xim", "zh_CN.UTF-8", {}), "gtk-im-context-simple")
        << "no module installed: nothing but the built-in contexts";
}

TEST(InputMethod, XimFallsBackUnlessItsNamedServerIsThere) {
    struct Case {
        std::string_view chosen;
        std::optional<std::string_view> xmodifiers;
        bool server_present;
        bool falls_back;
    };
    const Case cases[] = {
        {"xim", std::nullopt, false, true},
        {"xim", "", false, true},
        {"xim", "@im=none", false, true},
        {"xim", "@im=", false, true},
        {"xim", "@im=fcitx", false, true},
        {"xim", "@im=fcitx", true, false},
        {"xim", "@im=ibus@foo=bar", true, false},
        {"gtk-im-context-simple", std::nullopt, false, false},
        {"ibus", "@im=ibus", false, false},
    };
    for (const Case& c : cases) {
        const auto reason = xim_fallback_reason(c.chosen, c.xmodifiers, c.server_present);
        EXPECT_EQ(reason.has_value(), c.falls_back)
            << c.chosen << " " << c.xmodifiers.value_or("(unset)") << " " << c.server_present;
    }
    EXPECT_EQ(named_xim_server("@im=ibus@foo=bar"), "ibus");
    EXPECT_EQ(named_xim_server("@im=none"), std::nullopt);
    EXPECT_NE(xim_fallback_reason("xim", "@im=fcitx", false)->find("\"fcitx\""), std::string::npos);
}

}  // namespace
}  // namespace tekamo
