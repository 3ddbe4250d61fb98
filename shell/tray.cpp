/*
 * Builds the tray description from a table of texts, hands it to the platform and carries out the
 * action of a chosen menu item. build_tray passes on_tray_menu_event along with the description,
 * so a choice comes back there as the id of its row. Building and relabelling both pick their
 * table through tray_texts_for, where the setting decides first and the process locale second.
 */
#include "shell/tray.h"

#include <clocale>

#include "platform/platform.h"
#include "shell/image_cleanup_thread.h"
#include "shell/windows.h"
#include "store/app_state.h"

namespace tekamo {

namespace {

TraySpec tray_spec(const TrayTexts& texts) {
    TraySpec spec;
    spec.id = kTrayId;
    spec.tooltip = texts.tooltip;
    for (const TrayItemRow& row : texts.items) {
        spec.items.push_back(TrayMenuItem{std::string(row.id), std::string(row.text)});
    }
    // The first row has to stay the one that opens the main window, since the order of the table
    // decides this.
    spec.activate_item = texts.items.front().id;
    return spec;
}

// What the pages' engine reads as the system language.
std::string_view current_locale() {
    // With a null second argument setlocale only asks for the current locale and changes nothing.
    const char* locale = std::setlocale(LC_CTYPE, nullptr);
    return locale != nullptr ? locale : "";
}

const TrayTexts& tray_texts_for(const Settings& settings) {
    return tray_texts(settings.language, current_locale());
}

}  // namespace

const TrayTexts& tray_texts(std::string_view language_setting, std::string_view locale) {
    if (language_setting == "zh") {
        return kTrayTextsZh;
    }
    if (language_setting == "en") {
        return kTrayTextsEn;
    }
    // Any setting other than "zh" and "en" ends here: zh_CN.UTF-8 gives the Chinese table,
    // de_DE.UTF-8 the English one.
    return locale.starts_with("zh") ? kTrayTextsZh : kTrayTextsEn;
}

void on_tray_menu_event(const std::string& id) {
    Platform* platform = current_platform();
    if (id == "show") {
        show_main_window(platform);
    } else if (id == "quick") {
        show_quick_window(platform);
    } else if (id == "clean") {
        show_main_window(platform);
        if (AppState* state = registered_app_state()) {
            start_image_cleanup_thread(*state, platform,
                                       settings_snapshot(*state).image_cleanup_days);
        }
    } else if (id == "quit") {
        if (platform != nullptr) {
            platform->exit(0);
        }
    }
}

std::expected<void, std::string> build_tray(const Settings& settings) {
    Platform* platform = current_platform();
    if (platform == nullptr) {
        return std::unexpected(std::string("no desktop to build the tray on"));
    }
    return platform->build_tray(tray_spec(tray_texts_for(settings)), on_tray_menu_event);
}

void relabel_tray(const Settings& old_settings, const Settings& new_settings) {
    const TrayTexts& texts = tray_texts_for(new_settings);
    Platform* platform = current_platform();
    // tray_texts hands out references to two constants, so equal addresses mean equal language.
    // Going from "auto" to "en" under an English locale relabels nothing.
    if (&texts == &tray_texts_for(old_settings) || platform == nullptr || !platform->relabel_tray) {
        return;
    }
    (void)platform->relabel_tray(tray_spec(texts));
}

}  // namespace tekamo
