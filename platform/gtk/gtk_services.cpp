// Desktop services on the event-loop thread: clipboard, message and folder dialogs, opening
// URLs and paths with the desktop's handler.
#include <gio/gio.h>
#include <openssl/crypto.h>

#include <cstdint>

#include "common/text.h"
#include "platform/gtk/host_state.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/session_services.h"
#include "platform/secret_service_protection.h"

namespace tekamo {

namespace {

// Clipboard histories skip an offer that carries this target.
constexpr const char* kPasswordHintTarget = "x-kde-passwordManagerHint";
// GTK hands these numbers back to provide_sensitive_text with a request, and that is how it tells
// a request for the text from a request for the hint.
constexpr guint kTextInfo = 1;
constexpr guint kPasswordHintInfo = 2;
// Images larger than this are not taken from the clipboard.
constexpr std::uint64_t kMaxClipboardPixels = 100'000'000;

// This is the selection that copy and paste use, not the middle-click one. The thread check comes
// first because GTK may be used from the event-loop thread only.
GtkClipboard* system_clipboard() {
    require_main_thread("gtk_clipboard_get_for_display");
    return gtk_clipboard_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD);
}

// A dialog gets a parent only while the "main" window exists and is visible. Null leaves the
// dialog standing on its own, so it does not depend on a hidden window.
GtkWindow* dialog_parent() {
    HostWindow* main = find_window("main");
    if (main == nullptr || !gtk_widget_get_visible(GTK_WIDGET(main->window))) {
        return nullptr;
    }
    return main->window;
}

// --- Clipboard ------------------------------------------------------------------------------

void provide_sensitive_text(GtkClipboard*, GtkSelectionData* data, guint info, gpointer owner) {
    // GTK calls this when a program asks for the contents, which can happen many times or not at
    // all. The string therefore stays in place here and is released in forget_sensitive_text.
    const auto* text = static_cast<const std::string*>(owner);
    if (info == kPasswordHintInfo) {
        // The array is spelled out by character so that it has no terminating zero: sizeof gives
        // 6, exactly the bytes sent.
        static constexpr guchar kSecret[] = {'s', 'e', 'c', 'r', 'e', 't'};
        gtk_selection_data_set(data, gdk_atom_intern_static_string(kPasswordHintTarget), 8, kSecret,
                               sizeof(kSecret));
        return;
    }
    // GTK converts the text to whichever text target was asked for, so one info number serves all
    // of them.
    gtk_selection_data_set_text(data, text->c_str(), static_cast<gint>(text->size()));
}

// GTK calls this when the clipboard gets new contents or is cleared; offer_sensitive_text calls it
// itself when the offer fails. The wipe comes before the delete and uses OPENSSL_cleanse because a
// compiler may drop a plain memset on memory about to be freed.
void forget_sensitive_text(GtkClipboard*, gpointer owner) {
    auto* text = static_cast<std::string*>(owner);
    OPENSSL_cleanse(text->data(), text->size());
    delete text;
}

// Offers the text through callbacks instead of gtk_clipboard_set_text, which has no way to add the
// hint target or to wipe the text when the offer ends.
PlatformResult offer_sensitive_text(const std::string& text) {
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, kTextInfo);
    gtk_target_list_add(list, gdk_atom_intern_static_string(kPasswordHintTarget), 0,
                        kPasswordHintInfo);
    gint count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    // The offer outlives this call, so it needs its own copy on the heap. Once the clipboard is
    // taken, forget_sensitive_text owns and frees it.
    auto* owned = new std::string(text);
    const gboolean taken =
        gtk_clipboard_set_with_data(system_clipboard(), targets, static_cast<guint>(count),
                                    provide_sensitive_text, forget_sensitive_text, owned);
    // GTK has its own copy of the targets by now. The table has to be freed with the same count it
    // was made with.
    gtk_target_table_free(targets, count);
    gtk_target_list_unref(list);
    // After a refused offer GTK calls neither callback, so the copy has to be wiped and freed here
    // or it would leak.
    if (!taken) {
        forget_sensitive_text(nullptr, owned);
        return std::unexpected(std::string("the clipboard could not be taken"));
    }
    return {};
}

// Plain text is copied by GTK and carries no hint; sensitive text takes the callback route, which
// wipes its copy at the end.
PlatformResult write_text(const std::string& text, bool sensitive) {
    if (sensitive) {
        return offer_sensitive_text(text);
    }
    gtk_clipboard_set_text(system_clipboard(), text.c_str(), static_cast<gint>(text.size()));
    return {};
}

// The wait runs the main loop until the owner answers, so other events and handlers can run in the
// middle of this call. Nothing is returned when the clipboard holds no text.
std::optional<std::string> read_text() {
    gchar* text = gtk_clipboard_wait_for_text(system_clipboard());
    if (text == nullptr) {
        return std::nullopt;
    }
    std::string copy = to_valid_utf8(text);
    // The wipe must come after the copy and before g_free. The length is taken from the
    // terminating zero, since GTK returns no size.
    OPENSSL_cleanse(text, std::char_traits<char>::length(text));
    g_free(text);
    return copy;
}

// Copies the pixels into tightly packed RGBA, four bytes each, whatever row padding or channel
// count the pixbuf has.
std::optional<RgbaImage> pixbuf_to_rgba(GdkPixbuf* pixbuf) {
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf) != FALSE;
    // The product is taken in 64 bits because two int sides can overflow an int. An image of
    // 10,000 x 10,000 is exactly at the limit and passes; 10,001 x 10,000 is refused before
    // anything is allocated.
    if (width <= 0 || height <= 0 || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
        channels < (alpha ? 4 : 3) ||
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) >
            kMaxClipboardPixels) {
        return std::nullopt;
    }
    RgbaImage image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    image.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::uint8_t* out = image.rgba.data();
    for (int y = 0; y < height; ++y) {
        // Rows start a stride apart, which can be more than width times channels: an RGB row 3
        // pixels wide has 9 bytes but may take 12. Walking the buffer without the stride would
        // skew the picture.
        const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            const guint8* pixel = row + static_cast<std::ptrdiff_t>(x) * channels;
            *out++ = pixel[0];
            *out++ = pixel[1];
            *out++ = pixel[2];
            *out++ = alpha ? pixel[3] : 255;
        }
    }
    return image;
}

// GTK hands over a reference of our own, dropped once the pixels are copied. No image and an image
// that pixbuf_to_rgba refuses give the same empty answer.
std::optional<RgbaImage> read_image() {
    GdkPixbuf* pixbuf = gtk_clipboard_wait_for_image(system_clipboard());
    if (pixbuf == nullptr) {
        return std::nullopt;
    }
    auto image = pixbuf_to_rgba(pixbuf);
    g_object_unref(pixbuf);
    return image;
}

PlatformResult write_image(const RgbaImage& image) {
    const std::uint64_t expected =
        static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height) * 4;
    // A zero side is refused by name, since an empty buffer would match its expected size of 0.
    // The width limit keeps the row length in an int: 536,870,911 x 4 is 2,147,483,644, just under
    // G_MAXINT.
    if (image.width == 0 || image.height == 0 || image.rgba.size() != expected ||
        image.width > static_cast<std::uint32_t>(G_MAXINT / 4) ||
        image.height > static_cast<std::uint32_t>(G_MAXINT)) {
        return std::unexpected(std::string("invalid image"));
    }
    // The bytes are copied, so the caller's image may go away while the clipboard still offers it.
    // The pixbuf holds its own reference to them, and the clipboard its own to the pixbuf, which
    // is why both are released here.
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
        static_cast<int>(image.height), static_cast<int>(image.width * 4));
    g_bytes_unref(bytes);
    gtk_clipboard_set_image(system_clipboard(), pixbuf);
    g_object_unref(pixbuf);
    return {};
}

// Taking the clipboard and letting go of it leaves it with no owner: empty.
PlatformResult clear() {
    GtkClipboard* clipboard = system_clipboard();
    // gtk_clipboard_clear works only on contents this program owns; without this step another
    // program's text would stay. If our own sensitive text is on offer, replacing it also runs
    // forget_sensitive_text.
    gtk_clipboard_set_text(clipboard, "", 0);
    gtk_clipboard_clear(clipboard);
    return {};
}

// --- Dialogs and opener ---------------------------------------------------------------------

GtkMessageType message_type(DialogLevel level) {
    switch (level) {
        case DialogLevel::info:
            return GTK_MESSAGE_INFO;
        case DialogLevel::warning:
            return GTK_MESSAGE_WARNING;
        case DialogLevel::error:
            return GTK_MESSAGE_ERROR;
    }
    // Reached only by a value outside the enumeration, which is shown as plain information.
    return GTK_MESSAGE_INFO;
}

// Blocks in a nested main loop until the user answers, while other events go on being handled.
// False means that no dialog was shown because the exit had already been asked for.
bool show_message(const std::string& title, const std::string& text, DialogLevel level) {
    if (host().exit_requested) {
        return false;
    }
    // The text goes in as an argument to "%s", so a percent sign in it is printed and not read as
    // a format.
    GtkWidget* dialog = gtk_message_dialog_new(
        dialog_parent(), GTK_DIALOG_MODAL, message_type(level), GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    {
        // The callback holds a bare pointer to the dialog. The inner scope ends this guard before
        // gtk_widget_destroy, so the callback is not left registered for a dead widget.
        const ModalRun running(
            [dialog] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT); });
        gtk_dialog_run(GTK_DIALOG(dialog));
    }
    gtk_widget_destroy(dialog);
    return true;
}

// The answer is empty when the user cancels, when the exit is requested before or during the
// dialog, and when the folder's name is not valid UTF-8.
std::optional<std::string> choose_folder(const std::string& title) {
    if (host().exit_requested) {
        return std::nullopt;
    }
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), dialog_parent(), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    std::optional<std::string> chosen;
    gint response = GTK_RESPONSE_CANCEL;
    {
        // As in show_message, the guard ends before its dialog is released. A native chooser is
        // not a widget, so it is closed by hiding it and freed by dropping the reference.
        const ModalRun running([chooser] { gtk_native_dialog_hide(GTK_NATIVE_DIALOG(chooser)); });
        response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
    }
    // The exit is checked again because it can be requested while the nested loop runs.
    if (response == GTK_RESPONSE_ACCEPT && !host().exit_requested) {
        if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
            // The pages get JSON text: a folder whose name is not UTF-8 cannot be named there.
            if (is_valid_utf8(path)) {
                chosen = path;
            }
            g_free(path);
        }
    }
    g_object_unref(chooser);
    return chosen;
}

}  // namespace

PlatformResult open_with_desktop(const std::string& target) {
    std::string uri = target;
    GError* error = nullptr;
    if (!target.empty() && target.front() == '/') {
        gchar* file_uri = g_filename_to_uri(target.c_str(), nullptr, &error);
        if (file_uri == nullptr) {
            std::string text = error->message;
            g_error_free(error);
            return std::unexpected(text);
        }
        uri = file_uri;
        g_free(file_uri);
    }
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        std::string text = error != nullptr ? error->message : "cannot open " + target;
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)) {
            // An unchanged uri means the caller passed a link; a path was rewritten above. A
            // "file:" URI passed in directly therefore gets the wording for links.
            text = uri == target ? kNoProgramForLink : kNoProgramForFile;
        }
        if (error != nullptr) {
            g_error_free(error);
        }
        // The message may contain the target or a system text in another encoding, so it is made
        // valid UTF-8 before it leaves.
        return std::unexpected(to_valid_utf8(text));
    }
    return {};
}

namespace {

// Runs the task on the event-loop thread and waits; the fallback is the answer when the loop is
// gone. Callers name T themselves, because it cannot be deduced from a lambda.
template <typename T>
T on_main_or(std::function<T()> task, T fallback) {
    return run_on_main_and_wait<T>(std::move(task)).value_or(std::move(fallback));
}

PlatformResult loop_gone() {
    return std::unexpected(std::string(kLoopGone));
}

}  // namespace

// The lambdas capture their arguments by reference, which holds because the calling thread waits
// until the task is done. A change that stops waiting would have to copy them.
void fill_desktop_services(Platform& platform) {
    platform.write_clipboard_text = [](const std::string& text, bool sensitive) {
        return on_main_or<PlatformResult>([&] { return write_text(text, sensitive); }, loop_gone());
    };
    // An empty answer covers both a clipboard without text and a loop that is gone; the caller
    // cannot tell them apart.
    platform.read_clipboard_text = [] {
        return on_main_or<std::optional<std::string>>(read_text, std::nullopt);
    };
    platform.write_clipboard_image = [](const RgbaImage& image) {
        return on_main_or<PlatformResult>([&] { return write_image(image); }, loop_gone());
    };
    platform.read_clipboard_image = [] {
        return on_main_or<std::optional<RgbaImage>>(read_image, std::nullopt);
    };
    platform.clear_clipboard = [] { return on_main_or<PlatformResult>(clear, loop_gone()); };
    platform.message_dialog = [](const std::string& title, const std::string& text,
                                 DialogLevel level) {
        // Whether the message was shown is dropped here, as the Platform member returns nothing.
        on_main_or<bool>([&] { return show_message(title, text, level); }, false);
    };
    platform.pick_folder = [](const std::string& title) {
        return on_main_or<std::optional<std::string>>([&] { return choose_folder(title); },
                                                      std::nullopt);
    };
    platform.open_with_system = [](const std::string& target) {
        return on_main_or<PlatformResult>([&] { return open_with_desktop(target); }, loop_gone());
    };
    DataProtector protector = secret_service_protector();
    platform.protect_data = protector.protect;
    platform.unprotect_data = protector.unprotect;
    fill_autostart_services(platform);
    // This also puts the key filter on the root window at once, so the whole function needs GTK
    // initialised.
    fill_hotkey_services(platform);
    fill_tray_services(platform);
}

}  // namespace tekamo
