/*
 * Builds a Platform whose operations act on a HeadlessDesktop record in memory and report what
 * they did as lines through a LineWriter. The factory at the end seeds the record, wraps it and
 * the writer in one shared Desktop, and has the fill functions assign closures that hold that
 * Desktop. The record's mutex guards its fields: an operation changes them under the lock,
 * releases it, and then writes its line, so a refused request leaves no line. Hooks, hotkey
 * handlers and tray handlers also run with the lock released, because they may call back into the
 * platform. Two free functions play the user's part by pressing a hotkey or choosing a tray item.
 */
#include "platform/headless/headless_platform.h"

#include <algorithm>
#include <cstdlib>

#include "platform/secret_service_protection.h"

namespace tekamo {

namespace {

using ordered = nlohmann::ordered_json;

// Makes the record for a new window. A coordinate the spec leaves out becomes 0, so x = 10 without
// y gives the position {10, 0}. The casts drop any fraction.
HeadlessWindow window_from_spec(const WindowSpec& spec) {
    HeadlessWindow window;
    window.spec = spec;
    window.visible = spec.visible;
    window.always_on_top = spec.always_on_top;
    window.position = {static_cast<std::int32_t>(spec.x.value_or(0)),
                       static_cast<std::int32_t>(spec.y.value_or(0))};
    window.inner = {static_cast<std::uint32_t>(spec.width),
                    static_cast<std::uint32_t>(spec.height)};
    return window;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// level added later. The return after it covers a value outside the enumerators.
const char* level_name(DialogLevel level) {
    switch (level) {
        case DialogLevel::info:
            return "info";
        case DialogLevel::warning:
            return "warning";
        case DialogLevel::error:
            return "error";
    }
    return "info";
}

// Window requests share one shape: find the window, change it, write the line.
class Desktop {
  public:
    // The state is shared, but the writer is held only by reference: it must outlive this object,
    // and with it every closure that keeps the object alive.
    Desktop(std::shared_ptr<HeadlessDesktop> state, LineWriter& output)
        : state_(std::move(state)), output_(output) {}

    // Runs `apply` while the lock is held, so `apply` must stay with the window it is given and
    // not call an operation that takes the mutex. The line goes out on every success, even when
    // the new value equals the old one. An unknown label is an error and writes nothing.
    PlatformResult change(std::string_view op, const std::string& label,
                          const std::function<void(HeadlessWindow&)>& apply,
                          ordered fields = ordered::object()) {
        {
            std::lock_guard lock(state_->mutex);
            auto found = state_->windows.find(label);
            if (found == state_->windows.end()) {
                return std::unexpected("window not found: " + label);
            }
            apply(found->second);
        }
        // `fields` is taken by value so that the label can be added here. The JSON type keeps
        // insertion order, so the label comes after the caller's own fields: `on_top` first, then
        // `label`.
        fields["label"] = label;
        write(op, fields);
        return {};
    }

    // Answers nullopt for an unknown label. `get` returns its value while the lock is held, so the
    // caller receives a copy and no reference into the map. T cannot be deduced from a lambda,
    // which is why callers name it.
    template <typename T>
    std::optional<T> read(const std::string& label,
                          const std::function<T(const HeadlessWindow&)>& get) {
        std::lock_guard lock(state_->mutex);
        auto found = state_->windows.find(label);
        if (found == state_->windows.end()) {
            return std::nullopt;
        }
        return get(found->second);
    }

    // Takes no lock on the state, so callers finish their change and leave the locked block before
    // they come here.
    void write(std::string_view op, const ordered& fields) {
        output_.write(platform_line(op, fields));
    }

    // Hands out the record without locking it: whoever reads or changes its guarded fields takes
    // `mutex` first.
    HeadlessDesktop& state() { return *state_; }

  private:
    std::shared_ptr<HeadlessDesktop> state_;
    LineWriter& output_;
};

// Each closure copies the shared pointer, so the desktop record lives as long as any one of these
// operations does.
void fill_window_ops(Platform& platform, const std::shared_ptr<Desktop>& desktop) {
    platform.create_window = [desktop](const WindowSpec& spec) -> PlatformResult {
        {
            std::lock_guard lock(desktop->state().mutex);
            // `emplace` does not replace an existing entry: with a label already in use the first
            // window stays as it was and the caller gets the error.
            if (!desktop->state().windows.emplace(spec.label, window_from_spec(spec)).second) {
                return std::unexpected("a window with the label `" + spec.label +
                                       "` already exists");
            }
        }
        ordered fields{{"label", spec.label}, {"url", spec.url}};
        // The line carries a position only when the spec gave both coordinates. With just one of
        // them the record still holds it, beside a 0 for the other.
        if (spec.x && spec.y) {
            fields["x"] = *spec.x;
            fields["y"] = *spec.y;
        }
        desktop->write("create-window", fields);
        return {};
    };
    platform.show_window = [desktop](const std::string& label) {
        return desktop->change("show-window", label, [](HeadlessWindow& w) { w.visible = true; });
    };
    platform.hide_window = [desktop](const std::string& label) {
        return desktop->change("hide-window", label, [](HeadlessWindow& w) { w.visible = false; });
    };
    platform.unminimize_window = [desktop](const std::string& label) {
        return desktop->change("unminimize-window", label,
                               [](HeadlessWindow& w) { w.minimized = false; });
    };
    platform.focus_window = [desktop](const std::string& label) {
        return desktop->change("focus-window", label, [](HeadlessWindow& w) { w.focused = true; });
    };
    platform.minimize_window = [desktop](const std::string& label) {
        return desktop->change("minimize-window", label,
                               [](HeadlessWindow& w) { w.minimized = true; });
    };
    platform.close_window = [desktop](const std::string& label) -> PlatformResult {
        // A close goes through the close request first, as on the desktop: the hook may keep
        // the window (the main window closing to the tray).
        const WindowEventHook& hook = desktop->state().window_event_hook;
        // The existence check comes before the hook so that the hook is never asked about an
        // unknown label; such a label falls through to the erase below and its error. The lock is
        // let go again before the hook runs.
        bool exists = false;
        {
            std::lock_guard lock(desktop->state().mutex);
            exists = desktop->state().windows.count(label) > 0;
        }
        if (exists && hook &&
            hook(label, WindowEventKind::close_requested) == CloseDecision::prevent) {
            // A prevented close counts as success: the window stays in the record, and neither the
            // line nor the destroyed event follows.
            return {};
        }
        {
            // The label is looked up afresh because the hook ran without the lock and the window
            // may have gone in the meantime. In that case the erase finds nothing and this call
            // reports an error.
            std::lock_guard lock(desktop->state().mutex);
            if (desktop->state().windows.erase(label) == 0) {
                return std::unexpected("window not found: " + label);
            }
        }
        // Written before the destroyed event, so the line for this close precedes whatever the
        // hook writes in answer to it.
        desktop->write("close-window", ordered{{"label", label}});
        // By now the window is out of the map, so a hook that asks for the remaining windows no
        // longer finds it. The hook's answer is ignored here, as there is nothing left to keep.
        if (desktop->state().window_event_hook) {
            desktop->state().window_event_hook(label, WindowEventKind::destroyed);
        }
        return {};
    };
    platform.set_always_on_top = [desktop](const std::string& label, bool on_top) {
        return desktop->change(
            "set-always-on-top", label, [on_top](HeadlessWindow& w) { w.always_on_top = on_top; },
            ordered{{"on_top", on_top}});
    };
    platform.set_window_alpha = [desktop](const std::string& label, int percent) {
        return desktop->change(
            "set-window-alpha", label, [percent](HeadlessWindow& w) { w.alpha_percent = percent; },
            ordered{{"percent", percent}});
    };
}

void fill_window_queries(Platform& platform, const std::shared_ptr<Desktop>& desktop) {
    // The labels are copied under the lock, so the caller can walk the list while windows come and
    // go. Hidden and minimized windows are included.
    platform.window_labels = [desktop] {
        std::lock_guard lock(desktop->state().mutex);
        std::vector<std::string> labels;
        for (const auto& [label, window] : desktop->state().windows) {
            labels.push_back(label);
        }
        return labels;
    };
    platform.window_exists = [desktop](const std::string& label) {
        std::lock_guard lock(desktop->state().mutex);
        return desktop->state().windows.count(label) > 0;
    };
    // The operations set up here leave the position alone after creation, so this answers what the
    // spec gave unless the record is changed directly.
    platform.outer_position = [desktop](const std::string& label) {
        return desktop->read<PhysicalPosition>(label,
                                               [](const HeadlessWindow& w) { return w.position; });
    };
    // No frame is modelled around a window, so the inner size serves as the outer size too.
    platform.outer_size = [desktop](const std::string& label) {
        return desktop->read<PhysicalSize>(label, [](const HeadlessWindow& w) { return w.inner; });
    };
    // Copies what `outer_size` holds at this moment, so it has to come after the assignment above.
    platform.inner_size = platform.outer_size;
    platform.scale_factor = [desktop](const std::string& label) {
        return desktop->read<double>(label, [](const HeadlessWindow& w) { return w.scale; });
    };
    // The size arrives in logical units and is stored in physical ones: 333 by 300 at a scale of
    // 1.25 is 416.25 by 375 and is kept as 416 by 375. The line reports the size as it was asked
    // for, before scaling.
    platform.set_inner_size = [desktop](const std::string& label, double width, double height) {
        return desktop->change(
            "set-inner-size", label,
            [width, height](HeadlessWindow& w) {
                w.inner = {static_cast<std::uint32_t>(width * w.scale),
                           static_cast<std::uint32_t>(height * w.scale)};
            },
            ordered{{"width", width}, {"height", height}});
    };
}

void fill_clipboard_ops(Platform& platform, const std::shared_ptr<Desktop>& desktop) {
    // The clipboard holds either text or an image, so writing one clears the other in the same
    // locked step and no reader sees both. The `chars` field is the string's size in bytes: a
    // two-byte UTF-8 letter counts as 2.
    platform.write_clipboard_text = [desktop](const std::string& text,
                                              bool sensitive) -> PlatformResult {
        {
            std::lock_guard lock(desktop->state().mutex);
            desktop->state().clipboard_text = text;
            desktop->state().clipboard_image.reset();
            desktop->state().clipboard_sensitive = sensitive;
        }
        // The text itself may be a secret: only its size goes out.
        desktop->write("clipboard-write-text",
                       ordered{{"chars", text.size()}, {"sensitive", sensitive}});
        return {};
    };
    // Answers a copy of the optional text, which is empty after an image was written or the
    // clipboard was cleared.
    platform.read_clipboard_text = [desktop]() {
        std::lock_guard lock(desktop->state().mutex);
        return desktop->state().clipboard_text;
    };
    platform.write_clipboard_image = [desktop](const RgbaImage& image) -> PlatformResult {
        {
            std::lock_guard lock(desktop->state().mutex);
            desktop->state().clipboard_image = image;
            desktop->state().clipboard_text.reset();
            // An image comes without a sensitive flag; the reset keeps the flag of an earlier text
            // from clinging to it.
            desktop->state().clipboard_sensitive = false;
        }
        desktop->write("clipboard-write-image",
                       ordered{{"width", image.width}, {"height", image.height}});
        return {};
    };
    platform.read_clipboard_image = [desktop]() {
        std::lock_guard lock(desktop->state().mutex);
        return desktop->state().clipboard_image;
    };
    platform.clear_clipboard = [desktop]() -> PlatformResult {
        {
            std::lock_guard lock(desktop->state().mutex);
            desktop->state().clipboard_text.reset();
            desktop->state().clipboard_image.reset();
            desktop->state().clipboard_sensitive = false;
        }
        desktop->write("clipboard-clear", ordered::object());
        return {};
    };
}

void fill_system_ops(Platform& platform, const std::shared_ptr<Desktop>& desktop) {
    // Nothing is shown and nothing waits for an answer: the dialog exists only as its line.
    platform.message_dialog = [desktop](const std::string& title, const std::string& text,
                                        DialogLevel level) {
        desktop->write("message-dialog",
                       ordered{{"level", level_name(level)}, {"title", title}, {"text", text}});
    };
    // Takes its answers from a queue filled beforehand, oldest first, one for each call. With `/a`
    // and `/b` queued, the first two calls answer these and the third answers nullopt, for which
    // the line carries a JSON null.
    platform.pick_folder = [desktop](const std::string& title) {
        std::optional<std::string> answer;
        {
            std::lock_guard lock(desktop->state().mutex);
            auto& answers = desktop->state().folder_answers;
            if (!answers.empty()) {
                answer = answers.front();
                answers.pop_front();
            }
        }
        desktop->write("pick-folder", ordered{{"title", title},
                                              {"answer", answer ? ordered(*answer) : ordered()}});
        return answer;
    };
    // Starts no program: the target is appended to `opened`, in the order of the calls, and
    // reported.
    platform.open_with_system = [desktop](const std::string& target) -> PlatformResult {
        {
            std::lock_guard lock(desktop->state().mutex);
            desktop->state().opened.push_back(target);
        }
        desktop->write("open", ordered{{"target", target}});
        return {};
    };
    platform.protect_data = [desktop](std::span<const std::uint8_t> plain) {
        // The protector is copied under the lock and called after its release, so a slow call does
        // not hold up the other operations.
        DataProtector protector;
        {
            std::lock_guard lock(desktop->state().mutex);
            protector = desktop->state().protector;
        }
        return protector.protect(plain);
    };
    platform.unprotect_data = [desktop](std::span<const std::uint8_t> sealed) {
        DataProtector protector;
        {
            std::lock_guard lock(desktop->state().mutex);
            protector = desktop->state().protector;
        }
        return protector.unprotect(sealed);
    };
    // Runs the task at once on the calling thread and returns when it is done. There is no queue,
    // so a caller holding the state's mutex must not pass a task that uses the platform.
    platform.run_on_main = [](std::function<void()> task) { task(); };
    // Records the code and returns; the process goes on. A later call overwrites the earlier code.
    platform.exit = [desktop](int code) {
        {
            std::lock_guard lock(desktop->state().mutex);
            desktop->state().exit_code = code;
        }
        desktop->write("exit", ordered{{"code", code}});
    };
}

void fill_autostart_ops(Platform& platform, const std::shared_ptr<Desktop>& desktop) {
    platform.autostart_enabled = [desktop]() -> std::expected<bool, std::string> {
        std::lock_guard lock(desktop->state().mutex);
        // A failure set in the record takes the place of the answer, and setting autostart then
        // fails with the same text.
        if (desktop->state().autostart_failure) {
            return std::unexpected(*desktop->state().autostart_failure);
        }
        return desktop->state().autostart;
    };
    platform.set_autostart = [desktop](bool enabled) -> PlatformResult {
        {
            std::lock_guard lock(desktop->state().mutex);
            // Checked before the assignment, so a failing call leaves the old setting in place.
            if (desktop->state().autostart_failure) {
                return std::unexpected(*desktop->state().autostart_failure);
            }
            desktop->state().autostart = enabled;
        }
        desktop->write("set-autostart", ordered{{"enabled", enabled}});
        return {};
    };
}

void fill_hotkey_ops(Platform& platform, const std::shared_ptr<Desktop>& desktop) {
    platform.register_hotkey = [desktop](const std::string& accelerator,
                                         std::function<void()> handler) -> PlatformResult {
        {
            std::lock_guard lock(desktop->state().mutex);
            HeadlessDesktop& state = desktop->state();
            // The refusals are tried from the widest to the narrowest: no hotkeys at all, then
            // this one held elsewhere, then this one registered here already. The first that
            // applies gives the error text.
            if (state.hotkeys_unavailable) {
                return std::unexpected(*state.hotkeys_unavailable);
            }
            if (state.taken_hotkeys.count(accelerator) > 0) {
                return std::unexpected(accelerator + " is held by another program");
            }
            // On a duplicate the handler registered first stays in force.
            if (!state.hotkeys.emplace(accelerator, std::move(handler)).second) {
                return std::unexpected(accelerator + " is already registered");
            }
        }
        desktop->write("register-hotkey", ordered{{"accelerator", accelerator}});
        return {};
    };
    platform.unregister_hotkey = [desktop](const std::string& accelerator) -> PlatformResult {
        {
            std::lock_guard lock(desktop->state().mutex);
            if (desktop->state().hotkeys.erase(accelerator) == 0) {
                return std::unexpected(accelerator + " is not registered");
            }
        }
        desktop->write("unregister-hotkey", ordered{{"accelerator", accelerator}});
        return {};
    };
    // Gives the same reason that registering would fail with, so a caller can ask without trying a
    // key.
    platform.hotkeys_available = [desktop]() -> PlatformResult {
        std::lock_guard lock(desktop->state().mutex);
        if (desktop->state().hotkeys_unavailable) {
            return std::unexpected(*desktop->state().hotkeys_unavailable);
        }
        return {};
    };
}

// Keeps the order of the spec's items; a spec without items gives an empty array, not null.
ordered tray_items_json(const TraySpec& spec) {
    ordered items = ordered::array();
    for (const TrayMenuItem& item : spec.items) {
        items.push_back(ordered{{"id", item.id}, {"text", item.text}});
    }
    return items;
}

void fill_tray_ops(Platform& platform, const std::shared_ptr<Desktop>& desktop) {
    platform.build_tray = [desktop](
                              const TraySpec& spec,
                              std::function<void(const std::string&)> handler) -> PlatformResult {
        {
            std::lock_guard lock(desktop->state().mutex);
            // There is one tray at most. A second build is refused and leaves the first spec and
            // its handler untouched.
            if (desktop->state().tray) {
                return std::unexpected(std::string("the tray is already built"));
            }
            desktop->state().tray = spec;
            desktop->state().tray_handler = std::move(handler);
        }
        desktop->write("build-tray", ordered{{"id", spec.id},
                                             {"tooltip", spec.tooltip},
                                             {"items", tray_items_json(spec)},
                                             {"activate_item", spec.activate_item}});
        return {};
    };
    platform.relabel_tray = [desktop](const TraySpec& spec) -> PlatformResult {
        {
            std::lock_guard lock(desktop->state().mutex);
            if (!desktop->state().tray) {
                return std::unexpected(std::string("the tray is not built"));
            }
            desktop->state().tray->tooltip = spec.tooltip;
            // Items are matched by id and only their text changes; their order and the handler
            // stay. With items `show` and `quit` in the tray and only `quit` in the new spec,
            // `show` keeps its old text, and an id the tray does not have is passed over.
            for (TrayMenuItem& item : desktop->state().tray->items) {
                for (const TrayMenuItem& relabelled : spec.items) {
                    if (relabelled.id == item.id) {
                        item.text = relabelled.text;
                    }
                }
            }
        }
        // Reports the items of the spec that was passed in, which may be fewer than the tray
        // holds.
        desktop->write("relabel-tray",
                       ordered{{"tooltip", spec.tooltip}, {"items", tray_items_json(spec)}});
        return {};
    };
    platform.tray_shown = [desktop] {
        std::lock_guard lock(desktop->state().mutex);
        return desktop->state().tray && desktop->state().tray_shown;
    };
}

}  // namespace

// Acts as the user pressing the key: runs the registered handler on the calling thread and answers
// true once it has returned, or false when nothing is registered under this accelerator.
bool press_hotkey(HeadlessDesktop& desktop, const std::string& accelerator) {
    std::function<void()> handler;
    {
        std::lock_guard lock(desktop.mutex);
        const auto found = desktop.hotkeys.find(accelerator);
        if (found == desktop.hotkeys.end()) {
            return false;
        }
        // A copy, so the handler may unregister its own hotkey while it runs without destroying
        // the function being executed.
        handler = found->second;
    }
    // Outside the lock: the handler works the windows, which take it again.
    handler();
    return true;
}

// Acts as the user choosing a menu item. Answers false without calling the handler when no tray is
// built or it has no item with this id.
bool choose_tray_item(HeadlessDesktop& desktop, const std::string& id) {
    std::function<void(const std::string&)> handler;
    {
        std::lock_guard lock(desktop.mutex);
        if (!desktop.tray) {
            return false;
        }
        const auto& items = desktop.tray->items;
        if (std::none_of(items.begin(), items.end(),
                         [&](const TrayMenuItem& item) { return item.id == id; })) {
            return false;
        }
        // Copied for the call below, which is made once the lock is released; the handler may then
        // relabel the tray or open a window.
        handler = desktop.tray_handler;
    }
    handler(id);
    return true;
}

// A snapshot taken under one lock, so its entries belong to the same moment. It takes the mutex
// itself: do not call it with the lock held.
nlohmann::ordered_json HeadlessDesktop::windows_json() {
    std::lock_guard lock(mutex);
    ordered out = ordered::array();
    for (const auto& [label, window] : windows) {
        out.push_back(ordered{{"label", label},
                              {"url", window.spec.url},
                              {"visible", window.visible},
                              {"focused", window.focused},
                              {"always_on_top", window.always_on_top},
                              {"alpha", window.alpha_percent},
                              {"minimized", window.minimized}});
    }
    return out;
}

// Chooses the protector by the exact, case-sensitive value of the environment variable. A value
// that is neither of the two names ends in the unavailable protector with its reason, so a
// misspelt one does not quietly select another kind.
DataProtector headless_data_protector() {
    const char* chosen = std::getenv("TEKAMO_DATA_PROTECTION");
    // `getenv` answers null for an unset variable, and a string_view must not be built from a null
    // pointer.
    const std::string_view choice = chosen != nullptr ? chosen : "";
    if (choice == "secret-service") {
        return secret_service_protector();
    }
    if (choice == "memory") {
        return process_memory_protector();
    }
    return unavailable_protector("no place to keep the user's wrapping key");
}

// The caller may fill the state before passing it in, and can keep its own pointer to inspect or
// drive it afterwards. `output` must outlive the returned platform, whose closures refer to it.
std::shared_ptr<Platform> make_headless_platform(std::shared_ptr<HeadlessDesktop> state,
                                                 LineWriter& output,
                                                 std::span<const WindowSpec> start_windows) {
    {
        std::lock_guard lock(state->mutex);
        // The windows the desktop program creates at start.
        for (const WindowSpec& spec : start_windows) {
            // Start windows are entered without a create-window line. A label already in the
            // state, or repeated in the list, keeps its first window and raises no error.
            state->windows.emplace(spec.label, window_from_spec(spec));
        }
        // A protector the caller has already set is kept. Only its `protect` half is tested, so
        // one set beforehand needs to bring its own `unprotect` as well.
        if (!state->protector.protect) {
            state->protector = headless_data_protector();
        }
    }
    // Comes after the locked block because it moves `state` away: from here on the record is
    // reached through `desktop`.
    auto desktop = std::make_shared<Desktop>(std::move(state), output);
    auto platform = std::make_shared<Platform>();
    // Events bypass the desktop record: no lock is taken, and the line is built by `event_line`
    // rather than `platform_line`.
    platform->emit = [&output](std::string_view name, const ordered& payload) -> PlatformResult {
        output.write(event_line(name, payload));
        return {};
    };
    fill_window_ops(*platform, desktop);
    fill_window_queries(*platform, desktop);
    fill_clipboard_ops(*platform, desktop);
    fill_system_ops(*platform, desktop);
    fill_autostart_ops(*platform, desktop);
    fill_hotkey_ops(*platform, desktop);
    fill_tray_ops(*platform, desktop);
    return platform;
}

}  // namespace tekamo
