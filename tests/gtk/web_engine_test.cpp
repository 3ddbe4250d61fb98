#include "platform/gtk/web_engine.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

namespace tekamo {
namespace {

bool engine_in_process() {
    void* handle = ::dlopen(kWebEngineLibrary, RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr) {
        ::dlclose(handle);
    }
    return handle != nullptr;
}

// The program starts without the engine (linking it would bring back its load time before
// main), and a call through the program's own definition reaches the engine's object.
TEST(WebEngine, LoadsOnlyWhenAskedAndPassesCallsOn) {
    ASSERT_FALSE(engine_in_process());

    ASSERT_TRUE(load_web_engine());
    EXPECT_TRUE(engine_in_process());
    EXPECT_TRUE(load_web_engine());  // once only; the outcome stays

    WebKitSettings* settings = webkit_settings_new();
    ASSERT_NE(settings, nullptr);
    EXPECT_STREQ(G_OBJECT_TYPE_NAME(settings), "WebKitSettings");
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    gboolean can_access = FALSE;
    g_object_get(settings, "javascript-can-access-clipboard", &can_access, nullptr);
    EXPECT_TRUE(can_access);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    g_object_get(settings, "javascript-can-access-clipboard", &can_access, nullptr);
    EXPECT_FALSE(can_access);
    g_object_unref(settings);
}

}  // namespace
}  // namespace tekamo
