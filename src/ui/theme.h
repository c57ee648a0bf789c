#pragma once

#include <QString>

class QApplication;
class QMenu;

namespace ui {

// Dark palette and one application style sheet for widget windows. The
// sheet's icons are taken from resources/icons beside the program directory.
void apply_dark_theme(QApplication& app);

// The dark menu style, set on the menu itself (with a separator rule that the
// application sheet lacks).
void style_menu(QMenu& menu);

namespace theme_detail {
// The icon directory for a program directory, with forward slashes.
QString icon_directory(const QString& program_dir);
// The application sheet with its two icon paths filled in.
QString application_style_sheet(const QString& chevron_path, const QString& check_path);
}  // namespace theme_detail

}  // namespace ui
