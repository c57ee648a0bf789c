/*
 * Builds the dark look of widget windows from a palette and style sheet text. The application path
 * resolves the program directory, derives the icon directory from it, joins three pieces of sheet
 * text, puts the icon paths in, and sets palette and sheet on the application. The menu path sets
 * a smaller sheet on a single menu, made from the same menu rules plus a separator. Colours are
 * written out separately in the palette and the sheet, so a change to one usually needs the same
 * change in the other.
 */
#include "ui/theme.h"

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QPalette>

namespace ui {

namespace {

// The menu rules that the application sheet and the menu sheet share.
const char* const MENU_RULES = R"QSS(
QMenu {
    background: #11151b;
    color: #e5e7eb;
    border: 1px solid #2a2f3a;
    padding: 4px;
}
QMenu::item {
    padding: 6px 18px;
}
QMenu::item:selected {
    background: #1e2530;
}
)QSS";

// The application sheet: its head, the menu rules, its tail.
const char* const APP_QSS_HEAD = R"QSS(
/* Base */
QWidget {
    background-color: #0f1115;
    color: #e5e7eb;
    font-size: 13px;
}
QLabel {
    background: transparent;
}
*:disabled {
    color: #6b7280;
}
QMainWindow::separator {
    background: #232833;
}

/* Menus */
QMenuBar {
    background-color: #0f1115;
    color: #e5e7eb;
}
QMenuBar::item {
    padding: 6px 10px;
}
QMenuBar::item:selected {
    background: #1e2530;
}
)QSS";

// Among rules of equal specificity the later one wins, so their order matters. The focus rule
// follows the hover rule, so a field both hovered and focused gets the #3b82f6 border; the list
// rules follow QFrame, which list views derive from, so they keep #11151b instead of transparent.
// The combo box's right padding of 30 pixels keeps its text clear of the 26 pixel drop-down. The
// tokens __CHEVRON_PATH__ and __CHECK_PATH__ are filled in by application_style_sheet and must
// keep the same spelling there.
const char* const APP_QSS_TAIL = R"QSS(
/* Inputs */
QLineEdit, QTextEdit, QPlainTextEdit, QSpinBox, QDoubleSpinBox, QComboBox {
    background-color: #151a22;
    color: #e5e7eb;
    border: 1px solid #2a2f3a;
    border-radius: 3px;
    padding: 5px 8px;
    selection-background-color: #1e2530;
}
QLineEdit:hover, QTextEdit:hover, QPlainTextEdit:hover, QSpinBox:hover, QDoubleSpinBox:hover, QComboBox:hover {
    border: 1px solid #3a4252;
}
QLineEdit:focus, QTextEdit:focus, QPlainTextEdit:focus, QSpinBox:focus, QDoubleSpinBox:focus, QComboBox:focus {
    border: 1px solid #3b82f6;
}
QComboBox {
    padding-right: 30px;
}
QComboBox::drop-down {
    subcontrol-origin: padding;
    subcontrol-position: top right;
    width: 26px;
    border-left: 1px solid #2a2f3a;
    background: #151a22;
}
QComboBox::down-arrow {
    image: url("__CHEVRON_PATH__");
    width: 10px;
    height: 10px;
}
QComboBox:on {
    background-color: #151a22;
}
QComboBox QAbstractItemView {
    background-color: #11151b;
    border: 1px solid #2a2f3a;
    selection-background-color: #1e2530;
    outline: 0;
}
QComboBox QAbstractItemView::item {
    background: transparent;
}

/* Checkboxes */
QCheckBox, QRadioButton {
    color: #e5e7eb;
    spacing: 6px;
    background: transparent;
}
QCheckBox::indicator {
    width: 14px;
    height: 14px;
    border: 1px solid #4a5568;
    border-radius: 3px;
    background: #1c222d;
}
QRadioButton::indicator {
    width: 14px;
    height: 14px;
    border: 1px solid #4a5568;
    border-radius: 7px;
    background: #1c222d;
}
QCheckBox::indicator:hover, QRadioButton::indicator:hover {
    border: 1px solid #6b7280;
}
QCheckBox::indicator:checked {
    background: #3b82f6;
    border: 1px solid #3b82f6;
    image: url("__CHECK_PATH__");
}
QCheckBox::indicator:checked:hover {
    background: #4f8ff7;
    border: 1px solid #4f8ff7;
    image: url("__CHECK_PATH__");
}
QRadioButton::indicator:checked {
    border: 1px solid #3b82f6;
    background: qradialgradient(cx: 0.5, cy: 0.5, radius: 0.5, fx: 0.5, fy: 0.5,
        stop: 0 #f8fafc, stop: 0.35 #f8fafc, stop: 0.36 #3b82f6, stop: 1 #3b82f6);
}

/* Buttons */
QPushButton {
    background-color: #1c222d;
    color: #e5e7eb;
    border: 1px solid #2a2f3a;
    border-radius: 3px;
    padding: 6px 12px;
}
QPushButton:hover {
    background-color: #242c3a;
    border: 1px solid #3a4252;
}
QPushButton:pressed {
    background-color: #141923;
}
QPushButton:default {
    border: 1px solid #3b82f6;
}
QPushButton:disabled {
    background-color: #141923;
    border: 1px solid #202534;
}

/* Frames / groupboxes */
QFrame {
    border: none;
    background: transparent;
}
QFrame#homePanel {
    background-color: #0f131a;
    border: 1px solid #1b202a;
    border-radius: 0px;
}
QFrame#homePanel > QWidget {
    background: transparent;
}
QLabel#panelTitle {
    font-weight: 700;
    font-size: 13px;
    color: #f8fafc;
}
QGroupBox {
    background-color: #11151b;
    border: 1px solid #2a2f3a;
    border-radius: 4px;
    margin-top: 14px;
    padding: 10px;
}
QGroupBox::title {
    subcontrol-origin: margin;
    left: 12px;
    padding: 0 6px;
    color: #cbd5e1;
    font-weight: 600;
}

/* Lists / tables */
QListWidget, QTreeWidget, QTableWidget, QTableView, QListView {
    background-color: #11151b;
    alternate-background-color: #0f131a;
    color: #e5e7eb;
    border: 1px solid #2a2f3a;
    border-radius: 4px;
    gridline-color: #1f2530;
}
QAbstractScrollArea::viewport {
    background-color: #11151b;
}
QAbstractItemView {
    background-color: #11151b;
    color: #e5e7eb;
    selection-background-color: #1e2530;
    selection-color: #ffffff;
    outline: 0;
}
QAbstractItemView::item {
    padding: 4px;
    outline: none;
}
QAbstractItemView::item:selected {
    background-color: #1e2530;
    color: #ffffff;
}
QFocusFrame {
    border: 1px solid #3b82f6;
}
QHeaderView::section {
    background-color: #151a22;
    color: #e5e7eb;
    border: 1px solid #2a2f3a;
    padding: 6px 8px;
    font-weight: 600;
}

/* Combo popups */
QComboBoxPrivateContainer {
    background-color: #11151b;
    border: 1px solid #2a2f3a;
}
QComboBoxPrivateContainer QListView, QComboBoxPrivateContainer QAbstractItemView {
    background-color: #11151b;
    border: none;
    outline: 0;
    selection-background-color: #1e2530;
    selection-color: #ffffff;
}
QComboBoxPrivateContainer QListView::item, QComboBoxPrivateContainer QAbstractItemView::item {
    padding: 6px 10px;
    background: transparent;
    color: #e5e7eb;
}
QComboBoxPrivateContainer QListView::item:selected, QComboBoxPrivateContainer QAbstractItemView::item:selected {
    background-color: #1e2530;
    color: #ffffff;
}
QComboBoxPrivateContainer QWidget#qt_scrollarea_viewport {
    background-color: #11151b;
    color: #e5e7eb;
}
QListView#comboPopupView {
    background-color: #11151b;
    color: #e5e7eb;
    border: none;
    outline: 0;
    selection-background-color: #1e2530;
    selection-color: #ffffff;
}
QListView#comboPopupView::item {
    padding: 6px 10px;
    color: #e5e7eb;
}

/* Home */
QListWidget#homePresetsList, QListWidget#homeTrackersList, QTableWidget#homeTopologyTable {
    border-radius: 0px;
    border: 1px solid #1b202a;
    background-color: #0f131a;
    gridline-color: #1b202a;
}
QFrame#homePanel QLabel {
    color: #dbe2ea;
}
QFrame#homePanel QLabel#panelTitle {
    color: #f8fafc;
}
QTableWidget#homeTopologyTable QHeaderView::section {
    border: 1px solid #1b202a;
    background-color: #111722;
}
QTableWidget#homeTopologyTable::item {
    border: none;
}
QTableWidget#homeTopologyTable, QTableView#homeTopologyTable {
    outline: 0;
}
QComboBox#topologyTrackerCombo, QComboBox#topologyTrackerCombo:hover,
QComboBox#topologyTrackerCombo:focus, QComboBox#topologyTrackerCombo:on {
    background-color: #151a22;
    color: #e5e7eb;
    border: 1px solid #2a2f3a;
    border-radius: 0px;
}
QComboBox#topologyTrackerCombo::drop-down {
    border-left: 1px solid #2a2f3a;
    background: #151a22;
}
QLabel#videoFeedLabel {
    font-size: 36px;
    font-weight: 800;
    color: #dcdcdc;
}
QLabel#errorLabel {
    color: #b00020;
}
QLabel#semiBoldLabel {
    font-weight: 600;
}

/* Splitters */
QSplitter::handle {
    background: #0f1115;
}
QSplitter::handle:hover {
    background: #1e2530;
}
QSplitter::handle:pressed {
    background: #2a2f3a;
}
QSplitter::handle:horizontal {
    width: 6px;
}
QSplitter::handle:vertical {
    height: 6px;
}

/* Scrollbars */
QScrollBar:vertical {
    background: transparent;
    width: 12px;
    margin: 2px;
}
QScrollBar:horizontal {
    background: transparent;
    height: 12px;
    margin: 2px;
}
QScrollBar::handle:vertical {
    background: #2a2f3a;
    border-radius: 6px;
    min-height: 24px;
}
QScrollBar::handle:horizontal {
    background: #2a2f3a;
    border-radius: 6px;
    min-width: 24px;
}
QScrollBar::handle:hover {
    background: #3a4252;
}
QScrollBar::add-line, QScrollBar::sub-line {
    width: 0px;
    height: 0px;
}

/* Tooltips */
QToolTip {
    background-color: #11151b;
    color: #e5e7eb;
    border: 1px solid #2a2f3a;
    padding: 4px 6px;
}

/* Dialogs */
QDialog, QMessageBox {
    background-color: #0f1115;
    color: #e5e7eb;
}
QMessageBox QFrame, QMessageBox QLabel {
    background: transparent;
    border: none;
}
QMessageBox QLabel {
    color: #e5e7eb;
}
)QSS";

// With its margins a separator takes 9 pixels of height: 1 for the line and 4 each above and
// below.
const char* const MENU_SEPARATOR_RULE = R"QSS(
QMenu::separator {
    height: 1px;
    background: #2a2f3a;
    margin: 4px 8px;
}
)QSS";

// The menu style sheet that style_menu sets.
const QString MENU_QSS = QLatin1String(MENU_RULES) + QLatin1String(MENU_SEPARATOR_RULE);

// Needs the application object. Links are resolved so that the icons are sought beside the real
// program: started through /usr/bin/app, a link to /opt/app/bin/app, it returns /opt/app/bin.
QString program_directory()
{
    const QString exe = QCoreApplication::applicationFilePath();
    const QString resolved = QFileInfo(exe).canonicalPath();
    // canonicalPath is empty when the executable's path cannot be resolved, and an empty directory
    // would turn the icon path into one unrelated to the program.
    return resolved.isEmpty() ? QCoreApplication::applicationDirPath() : resolved;
}

QPalette dark_palette()
{
    QPalette p;
    // These repeat colours of the sheet, such as #0f1115 for windows and #1e2530 for selections,
    // so that whatever draws from the palette matches what the sheet styles.
    const struct { QPalette::ColorRole role; const char* colour; } roles[] = {
        {QPalette::Window, "#0f1115"},
        {QPalette::WindowText, "#e5e7eb"},
        {QPalette::Base, "#11151b"},
        {QPalette::AlternateBase, "#0f131a"},
        {QPalette::ToolTipBase, "#11151b"},
        {QPalette::ToolTipText, "#e5e7eb"},
        {QPalette::Text, "#e5e7eb"},
        {QPalette::Button, "#1c222d"},
        {QPalette::ButtonText, "#e5e7eb"},
        {QPalette::BrightText, "#ffffff"},
        {QPalette::Highlight, "#1e2530"},
        {QPalette::HighlightedText, "#ffffff"},
        {QPalette::PlaceholderText, "#9ca3af"},
    };
    // setColor without a group writes the active, inactive and disabled groups alike, so this loop
    // must run before the disabled colours are set or it would overwrite them.
    for (const auto& r : roles)
        p.setColor(r.role, QColor(QLatin1String(r.colour)));
    // The same grey as the sheet's *:disabled rule. Only the three text roles take it; disabled
    // backgrounds keep the colours from the loop.
    const QColor disabled(QStringLiteral("#6b7280"));
    p.setColor(QPalette::Disabled, QPalette::Text, disabled);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, disabled);
    p.setColor(QPalette::Disabled, QPalette::WindowText, disabled);
    return p;
}

}  // namespace

namespace theme_detail {

QString icon_directory(const QString& program_dir)
{
    // Works on the text alone and does not check that the directory exists: /opt/app/bin becomes
    // /opt/app/bin/../resources/icons and then /opt/app/resources/icons. Forward slashes matter
    // because a backslash is an escape character in a style sheet.
    return QDir::cleanPath(QDir::fromNativeSeparators(program_dir) + QStringLiteral("/../resources/icons"));
}

QString application_style_sheet(const QString& chevron_path, const QString& check_path)
{
    // The head must come first: a QMenu is also a QWidget and both rules have equal specificity,
    // so the later menu rule gives menus #11151b instead of the general #0f1115.
    QString sheet = QLatin1String(APP_QSS_HEAD) + QLatin1String(MENU_RULES) + QLatin1String(APP_QSS_TAIL);
    // replace changes every occurrence, which the check path relies on, as it stands in both the
    // checked and the checked-and-hovered rule. The paths go unescaped between double quotes, so
    // spaces are fine but a double quote would end the string early.
    sheet.replace(QLatin1String("__CHEVRON_PATH__"), chevron_path);
    sheet.replace(QLatin1String("__CHECK_PATH__"), check_path);
    return sheet;
}

}  // namespace theme_detail

void apply_dark_theme(QApplication& app)
{
    // For a program in /opt/app/bin the arrow is /opt/app/resources/icons/chevron-down.svg. Only
    // the paths are built here; Qt opens the files when it applies the rules.
    const QString icons = theme_detail::icon_directory(program_directory());
    const QString chevron = icons + QStringLiteral("/chevron-down.svg");
    const QString check = icons + QStringLiteral("/check.svg");
    app.setPalette(dark_palette());
    app.setStyleSheet(theme_detail::application_style_sheet(chevron, check));
}

void style_menu(QMenu& menu)
{
    // Replaces any sheet the menu had. A widget's own sheet takes precedence over the
    // application's where they conflict, so the menu looks the same with or without
    // apply_dark_theme as far as these rules reach.
    menu.setStyleSheet(MENU_QSS);
}

}  // namespace ui
