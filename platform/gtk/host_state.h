#pragma once
// The desktop's own state, shared by the files of the GTK host. Touched on the event-loop
// thread only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/dispatcher.h"
#include "platform/page_policy.h"
#include "platform/platform.h"

namespace tekamo {

struct HostWindow {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    bool resizable = true;
    // Logical inner sizes: the configured minimum (0 for none), and the size a window that is
    // not resizable is held at whatever its page holds.
    int min_width = 0;
    int min_height = 0;
    int fixed_width = 0;
    int fixed_height = 0;
    // A frameless window with a shadow draws it itself in this much room around the page
    // (logical pixels; 0 while no compositor can show it). Sizes and positions the shell sees
    // leave the room out.
    bool drawn_shadow = false;
    int shadow_margin = 0;
    // Painted until the page's first frame.
    GdkRGBA backdrop{};
    bool dark_title_bar = false;
    // Set when its close has been let through; it no longer counts as open.
    bool closing = false;
    // The page its view loads once made (the view is null until then).
    std::string page_uri;
};

struct HostState {
    // Made with the first view (the engine may still be loading before).
    WebKitWebContext* context = nullptr;
    WebKitSettings* settings = nullptr;
    std::optional<std::filesystem::path> webview_data_dir;
    std::map<std::string, std::unique_ptr<HostWindow>> windows;
    WindowEventHook window_event_hook;
    // Set once when the desktop is built, read only afterwards.
    PagePolicy policy;
    int exit_code = 0;
    bool exit_requested = false;
    // Ends each modal dialog that is running now: an exit must not wait for the user.
    std::map<int, std::function<void()>> end_modal;
    int next_modal = 0;
    // The engine's first view is made once the first window has been drawn; windows made until
    // then wait in this line for theirs, and these tasks for all of them.
    bool view_made = false;
    std::vector<std::string> waiting_views;
    // The other pages share the main page's web process: they load once it has, so they do not
    // slow its start.
    bool main_page_loaded = false;
    std::vector<std::string> loads_after_main;
    bool views_scheduled = false;
    // The pages' boot script once the shell has given it, and the requests waiting for it.
    std::optional<std::string> page_boot_script;
    std::vector<WebKitURISchemeRequest*> waiting_boot_requests;
};

// Keeps a way to end a modal dialog while it runs; removed again when it is destroyed.
class ModalRun {
  public:
    explicit ModalRun(std::function<void()> end);
    ModalRun(const ModalRun&) = delete;
    ModalRun& operator=(const ModalRun&) = delete;
    ~ModalRun();

  private:
    int id_;
};

HostState& host();

// Whether the window may use a page-side operation under the desktop's policy.
bool host_window_may(std::string_view label, PageOperation operation);

// The open window with this label, or nullptr (a window being closed is not open).
HostWindow* find_window(const std::string& label);

// Asks the shell whether the window may close, then destroys it; false when it was kept.
bool close_host_window(const std::string& label);

// Sends one event to every open view.
void deliver_event_to_views(std::string_view name, const nlohmann::ordered_json& payload);

// The script-message handler of one window's user-content manager.
void connect_command_channel(WebKitUserContentManager* manager, const std::string& label);

// What the user reads when the desktop has no program for a link or a file, instead of the
// desktop's own words ("Operation not supported").
inline constexpr std::string_view kNoProgramForLink = "系统里没有设置用来打开这类链接的程序";
inline constexpr std::string_view kNoProgramForFile = "系统里没有设置用来打开这类文件的程序";

// Opens a URL or an absolute path with the desktop's handler (never through a shell).
PlatformResult open_with_desktop(const std::string& target);

// Shows the page's alert and confirm as the desktop's own modal message dialogs.
void connect_page_dialogs(WebKitWebView* view, const std::string& label);

// Fills the desktop services (clipboard, dialogs, opener) of the platform record.
void fill_desktop_services(Platform& platform);

}  // namespace tekamo
