#pragma once
// The application state and the platform are process-wide and installed once, so the image tests
// share one headless desktop; each test points the data and run-time folders at its own temporary
// folder and gets a fresh database.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/data_dir.h"
#include "store/vault_key.h"
#include "tests/store/temp_dir.h"
#include "tests/support/in_process_app.h"

namespace tekamo::testing {

class ImageDesktop {
  public:
    static ImageDesktop& get() {
        static ImageDesktop shared;
        return shared;
    }

    // APPDATA and XDG_RUNTIME_DIR under `folder`, a new empty database, clear flags, no key, an
    // empty clipboard, no lines.
    void reset(const std::filesystem::path& folder) {
        use_folders_under(folder);
        use_app_state_over(folder / "data.db");
        {
            std::lock_guard lock(desktop().mutex);
            desktop().clipboard_text.reset();
            desktop().clipboard_image.reset();
            desktop().opened.clear();
        }
        installed_.discard_lines();
    }

    // The event and platform lines written since the last call.
    std::vector<nlohmann::json> take_lines() { return installed_.take_json_lines(); }

    Reply call(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
        return call_on_own_workers(command, std::move(args));
    }

    HeadlessDesktop& desktop() { return installed_.desktop(); }

  private:
    ImageDesktop() = default;

    InstalledDesktop installed_;
};

inline void hold_test_key(std::uint8_t fill = 9) {
    std::array<std::uint8_t, VaultKey::kSize> bytes{};
    bytes.fill(fill);
    set_vault_key(VaultKey(bytes));
}

}  // namespace tekamo::testing
