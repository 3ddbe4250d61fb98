#pragma once
// Drive tests: the shared headless desktop with a fake keyring, the application folder in a
// temporary folder, Google replaced by FakeGoogle, and a wait for the events the drive emits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "backup/drive_endpoints.h"
#include "backup/drive_store.h"
#include "tests/backup/drive_fake_google.h"
#include "tests/shell/headless_desktop.h"
#include "tests/store/temp_dir.h"
#include "tests/support/fake_keyring.h"

namespace tekamo::testing {

class DriveTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("APPDATA", app_folder_.path().c_str(), 1);
        desktop_ = &SharedDesktop::get();
        {
            std::lock_guard lock(desktop_->desktop().mutex);
            desktop_->desktop().protector = keyring_.protector();
            desktop_->desktop().opened.clear();
        }
        set_google_endpoints(google_.endpoints());
    }
    void TearDown() override {
        set_google_endpoints(GoogleEndpoints{});
        // A sign-in thread may still emit into the next test's lines otherwise.
        desktop_->take_lines();
    }

    // A linked drive as a sign-in leaves it, with a valid access token.
    DriveStore link(std::string folder_id = "") {
        DriveStore store{"client.apps",
                         "secret",
                         FakeGoogle::kRefreshToken,
                         "ya29.fresh",
                         unix_seconds_now() + 3000,
                         std::move(folder_id),
                         true};
        EXPECT_TRUE(save_drive_store(current_platform(), store));
        store.new_link = false;
        return store;
    }

    // The payload of the first `name` event to arrive, waiting up to 20 s.
    std::optional<nlohmann::json> wait_for_event(std::string_view name) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const std::string& line : desktop_->take_lines()) {
                const auto parsed = nlohmann::json::parse(line, nullptr, false);
                if (parsed.is_object() && parsed.value("event", "") == name) {
                    return parsed["payload"];
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

    TempDir app_folder_;
    FakeKeyring keyring_;
    FakeGoogle google_;
    SharedDesktop* desktop_ = nullptr;
};

}  // namespace tekamo::testing
