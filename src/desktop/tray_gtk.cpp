/*
 * Puts the tray's menu on the desktop through GTK 3 and AppIndicator. make_gtk_icon first checks
 * for a display, then writes the icon image into the user's cache directory and builds the
 * indicator that looks it up there by name. From then on rebuild() turns create_menu() into
 * widgets. It is reached from the constructor, from update_menu() and from a timer that compares
 * the drawn check mark with the current setting. stop() and update_menu() may come from other
 * threads, so they queue their work for the GTK main loop instead of touching widgets themselves.
 */
#include "desktop/tray_gtk.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <pango/pangocairo.h>
#include <spdlog/spdlog.h>

#include <cmath>

#include "core/paths.hpp"

namespace qv::desktop {
namespace fs = std::filesystem;

namespace {

// Serves both as the icon name given to the indicator and as the PNG's file name without
// extension; the two must match or the indicator finds no image.
constexpr const char* kIconName = "quorvella-tray";

// Halves and rounds down, also below zero, where plain division rounds toward zero: -3 gives -2,
// not -1.
int floor_div2(int n) { return n >= 0 ? n / 2 : -((-n + 1) / 2); }

// The caller owns the returned surface and must destroy it.
cairo_surface_t* draw_icon(int size) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    // Clearing makes the whole square transparent; OVER must be restored afterwards, or the
    // drawing below would erase too.
    cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);

    // The disc fills the square inset by 2 pixels on each side.
    cairo_set_source_rgba(cr, 59 / 255.0, 130 / 255.0, 246 / 255.0, 1.0);
    // For size 64 the centre is (32, 32) and the radius 30.
    cairo_arc(cr, size / 2.0, size / 2.0, (size - 4) / 2.0, 0, 2 * G_PI);
    cairo_fill(cr);

    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("Arial");
    // An absolute size is in pixels, so the screen's DPI does not change the letter; size 64 gives
    // 38.4, cut to 38.
    pango_font_description_set_absolute_size(font, static_cast<int>(size * 0.6) * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, "Q", -1);
    PangoRectangle ink{}, logical{};
    pango_layout_get_pixel_extents(layout, &ink, &logical);
    // Centred on the ink: left at (size - width) / 2, top at (size - height) / 2
    // less the ink's offset below the layout's top.
    const int x = floor_div2(size - ink.width);
    // With size 64, ink height 30 and ink.y 8 this is 17 - 8 = 9, so the visible letter starts at
    // row 17.
    const int y = floor_div2(size - ink.height) - ink.y;
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);

    pango_font_description_free(font);
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    return surface;
}

// run_menu_action keeps errors to itself, so no C++ exception unwinds through GTK's C frames.
void on_item_activate(GtkMenuItem*, gpointer data) { run_menu_action(*static_cast<MenuItem*>(data)); }
// GLib calls this when the signal handler goes away, which ties the copied item's life to its
// widget.
void free_item(gpointer data, GClosure*) { delete static_cast<MenuItem*>(data); }

class GtkTrayIcon : public TrayIcon {
public:
    GtkTrayIcon(QuorvellaTray& tray, const fs::path& icon_dir) : tray_(tray) {
        indicator_ = app_indicator_new_with_path("Quorvella", kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 icon_dir.c_str());
        app_indicator_set_title(indicator_, "Quorvella");
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        // Needs indicator_, so it comes after the indicator is created.
        rebuild();
        // The mark of "Start with System" follows the setting, also when it was
        // changed elsewhere (the settings pages share the configuration).
        g_timeout_add_seconds(1, &GtkTrayIcon::check_mark, this);
    }

    void run() override { gtk_main(); }

    void stop() override {
        // An idle callback runs inside the main loop. That makes the call usable from other
        // threads, and one queued before run() takes effect as soon as the loop starts.
        g_idle_add(
            [](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    }

    void update_menu() override {
        // GTK widgets belong to the main thread, so the redraw is queued there; G_SOURCE_REMOVE
        // makes it run once.
        g_idle_add(
            [](gpointer self) -> gboolean {
                static_cast<GtkTrayIcon*>(self)->rebuild();
                return G_SOURCE_REMOVE;
            },
            this);
    }

private:
    // Main thread only.
    void rebuild() {
        auto items = tray_.create_menu();
        GtkWidget* menu = gtk_menu_new();
        GtkWidget* default_widget = nullptr;
        // Reset first, so a menu without a check item leaves no stale mark behind.
        shown_mark_ = false;
        for (const auto& item : items) {
            GtkWidget* widget = nullptr;
            switch (item.kind) {
            case MenuItem::Kind::separator: widget = gtk_separator_menu_item_new(); break;
            case MenuItem::Kind::check:
                widget = gtk_check_menu_item_new_with_label(item.text.c_str());
                // Must stay ahead of connecting the handler: setting a check item active emits
                // "activate", which would run the item's action on each rebuild.
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
                shown_mark_ = item.checked;
                break;
            case MenuItem::Kind::action: widget = gtk_menu_item_new_with_label(item.text.c_str()); break;
            }
            // The handler gets its own heap copy of the item because `items` ends with this call
            // while the widget lives on.
            if (item.kind != MenuItem::Kind::separator)
                g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), new MenuItem(item), free_item,
                                      GConnectFlags(0));
            if (item.is_default) default_widget = widget;
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        }
        gtk_widget_show_all(menu);
        app_indicator_set_menu(indicator_, GTK_MENU(menu));
        // A middle click on the icon activates this widget. It belongs to the menu just built, so
        // the target is set again after each rebuild.
        if (default_widget) app_indicator_set_secondary_activate_target(indicator_, default_widget);
    }

    // Rebuilds on a difference alone, so an unchanged menu is not replaced every second. rebuild()
    // stores the new mark, and the next tick finds them equal.
    static gboolean check_mark(gpointer self) {
        auto* icon = static_cast<GtkTrayIcon*>(self);
        for (const auto& item : icon->tray_.create_menu())
            if (item.kind == MenuItem::Kind::check && item.checked != icon->shown_mark_) icon->rebuild();
        return G_SOURCE_CONTINUE;
    }

    QuorvellaTray& tray_;
    AppIndicator* indicator_ = nullptr;
    bool shown_mark_ = false;
};

}  // namespace

bool write_drawn_icon(const fs::path& file, int size) {
    cairo_surface_t* surface = draw_icon(size);
    const bool ok = cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
}

// A candidate that fails to load, scale or save gives way to the next one, and the drawn icon
// comes last. Scaling ignores proportions: a 64 by 32 image is stretched to a square.
bool write_icon_image(const fs::path& file, int size) {
    const fs::path app = core::app_base_dir() / "app";
    for (const fs::path& candidate :
         {app / "static" / "icons" / "icon-64.png", app / "static" / "icons" / "favicon.ico",
          core::app_base_dir() / "assets" / "icon.png"}) {
        GdkPixbuf* image = gdk_pixbuf_new_from_file(candidate.c_str(), nullptr);
        if (!image) continue;
        GdkPixbuf* scaled = gdk_pixbuf_scale_simple(image, size, size, GDK_INTERP_HYPER);
        g_object_unref(image);
        if (!scaled) continue;
        const gboolean ok = gdk_pixbuf_save(scaled, file.c_str(), "png", nullptr, nullptr);
        g_object_unref(scaled);
        if (ok) return true;
    }
    return write_drawn_icon(file, size);
}

std::unique_ptr<TrayIcon> make_gtk_icon(QuorvellaTray& tray) {
    if (!gtk_init_check(nullptr, nullptr)) {
        say("No display available - serving without a tray icon");
        return nullptr;
    }
    const fs::path dir = fs::path(g_get_user_cache_dir()) / "quorvella";
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The image must be in place before the indicator is built on `dir`. A failure here is just
    // logged, since the menu works without the picture.
    if (ec || !write_icon_image(dir / (std::string(kIconName) + ".png")))
        spdlog::warn("Could not write the tray icon image to {}", dir.string());
    auto icon = std::make_unique<GtkTrayIcon>(tray, dir);
    spdlog::info("Tray icon created");
    return icon;
}

}  // namespace qv::desktop
