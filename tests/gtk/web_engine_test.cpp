#include "platform/gtk/web_engine.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <jsc/jsc.h>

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

    // A script context needs no display; a value made in it goes back out as JSON text.
    JSCContext* context = jsc_context_new();
    ASSERT_NE(context, nullptr);
    EXPECT_STREQ(G_OBJECT_TYPE_NAME(context), "JSCContext");
    JSCValue* value = jsc_value_new_string(context, "a \"page\" text");
    EXPECT_FALSE(jsc_value_is_undefined(value));
    char* json = jsc_value_to_json(value, 0);
    EXPECT_STREQ(json, "\"a \\\"page\\\" text\"");
    g_free(json);
    g_object_unref(value);
    g_object_unref(context);
}

}  // namespace
}  // namespace tekamo
