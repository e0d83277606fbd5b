#pragma once
// The tray icon on GTK 3 through AppIndicator (a StatusNotifierItem with a
// D-Bus menu). Only the desktop program links this part.
#include <filesystem>
#include <memory>

#include "desktop/tray.hpp"

namespace qv::desktop {

// The icon of `tray`, or nullptr (logged) when there is no display to show it on.
std::unique_ptr<TrayIcon> make_gtk_icon(QuorvellaTray& tray);

// The tray image as a size × size PNG: the first readable of
// app/static/icons/icon-64.png, app/static/icons/favicon.ico and
// assets/icon.png of the application base directory, scaled; else drawn as
// by write_drawn_icon. False when the file cannot be written.
bool write_icon_image(const std::filesystem::path& file, int size = 64);

// Draws the product's own icon: a blue (59, 130, 246) disc inset by 2 pixels
// on a transparent square, with a white "Q" in Arial (or the default sans
// font) at 60 % of the size, centred.
bool write_drawn_icon(const std::filesystem::path& file, int size = 64);

}  // namespace qv::desktop
