#pragma once
// The program's icon, drawn once as SVG and built in as PNG at the usual icon sizes.
#include <span>

namespace tekamo {

struct IconImage {
    int size;  // width and height in pixels
    std::span<const unsigned char> png;
};

// The generated table, smallest first.
std::span<const IconImage> app_icon_images();

// Makes the icon every window gets that has none of its own (dialogs included). False when
// no image could be read.
bool install_default_window_icon();

}  // namespace tekamo
