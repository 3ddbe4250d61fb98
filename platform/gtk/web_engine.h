#pragma once
// The web engine's library is loaded at run time rather than by the program's loader: binding
// its symbols and those of its hundred-odd dependencies takes about 0.1 s, which would otherwise
// pass before main and hold back the first window. The first window is shown without it; the
// engine loads when that window's view is made (or at the first call into it, whichever is
// first).
#include <expected>
#include <string>

namespace tekamo {

// The engine's library as the dynamic loader finds it.
inline constexpr const char* kWebEngineLibrary = "libwebkit2gtk-4.1.so.0";

// Loads the engine once; later calls answer the first outcome. An engine that cannot be loaded
// is an error with the loader's text.
std::expected<void, std::string> load_web_engine();

}  // namespace tekamo
