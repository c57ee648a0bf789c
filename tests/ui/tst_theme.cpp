/*
 * Checks the dark theme from its style sheet text down to drawn pixels. Some tests read the
 * application's sheet and palette after apply_dark_theme; others draw a small widget tree or a
 * menu into an image and look for the theme's colours and icons. The icons are read from beside
 * the program directory, so they must be in place there before the tests run. Sheet and palette
 * belong to the shared application, and cleanup resets both after each test.
 */
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QtTest>
#include <functional>

#include "ui/theme.h"

namespace {

// Gives a lower-case #rrggbb name without alpha, so expected colours must be written that way.
QString at(const QImage& img, QPoint p)
{
    return QColor(img.pixel(p)).name();
}

// Pixels of `area` (in image coordinates) that satisfy `pred`.
int count_pixels(const QImage& img, const QRect& area, const std::function<bool(QColor)>& pred)
{
    int n = 0;
    // Cutting the area to the image keeps pixel() in range; right() and bottom() of a QRect are
    // the last pixels inside it, hence the <= below.
    const QRect r = area.intersected(img.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            n += pred(QColor(img.pixel(x, y))) ? 1 : 0;
    return n;
}

// The text colour #e5e7eb is 229, 231, 235 and passes; the indicator's blue #3b82f6 has red at 59
// and fails, so a light mark stands out from it.
bool light(QColor c)
{
    return c.red() > 200 && c.green() > 200 && c.blue() > 200;
}

// A small window: a disabled button, a checked box and a combo box.
struct Tree {
    // The widgets below are created without a parent; adding them to root's layout makes root
    // their owner, so nothing here deletes them.
    QWidget root;
    QPushButton* disabled = new QPushButton(QStringLiteral("Disabled MMMM"));
    QCheckBox* checked = new QCheckBox(QStringLiteral("Checked"));
    QComboBox* combo = new QComboBox;

    Tree()
    {
        auto* layout = new QVBoxLayout(&root);
        // The margin leaves bare window around the widgets, which is what the probe at (3, 3)
        // reads.
        layout->setContentsMargins(10, 10, 10, 10);
        disabled->setEnabled(false);
        disabled->setMinimumSize(160, 40);
        checked->setChecked(true);
        combo->addItem(QStringLiteral("One"));
        combo->setMinimumWidth(160);
        layout->addWidget(disabled);
        layout->addWidget(checked);
        layout->addWidget(combo);
        root.resize(240, 200);
        root.show();
    }
    QImage shot() { return root.grab().toImage(); }
    QRect in_root(QWidget* w) const { return QRect(w->mapTo(&root, QPoint(0, 0)), w->size()); }
    QRect indicator() const
    {
        QStyleOptionButton opt;
        opt.initFrom(checked);
        // The style reports the box in the check box's own coordinates; translating it by the
        // widget's place in root makes the rectangle fit the image from shot().
        const QRect r = checked->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &opt, checked);
        return r.translated(checked->mapTo(&root, QPoint(0, 0)));
    }
};

// Beside the program directory, whose links are resolved.
QString program_icons()
{
    const QString dir = QFileInfo(QCoreApplication::applicationFilePath()).canonicalPath();
    // cleanPath folds the .. away, so /x/bin leads to /x/resources/icons, which can be compared as
    // text with the path in the sheet.
    return QDir::cleanPath(dir + "/../resources/icons");
}

QString applied_path(const QString& sheet, const QString& file)
{
    // The file name is escaped so that its dot matches only a dot, and excluding quotes keeps the
    // match inside one quoted url. With no match the captured text is empty, so a missing entry
    // fails the comparison.
    const QRegularExpression re(QStringLiteral("url\\(\"([^\"]*%1)\"\\)").arg(QRegularExpression::escape(file)));
    return re.match(sheet).captured(1);
}

}  // namespace

class TstTheme : public QObject {
    Q_OBJECT

private slots:
    void cleanup()
    {
        qApp->setStyleSheet(QString());
        qApp->setPalette(QPalette());
    }

    void icon_paths_lie_beside_the_program_directory()
    {
        QCOMPARE(ui::theme_detail::icon_directory("C:/Apps/Tool"), QString("C:/Apps/resources/icons"));
        QCOMPARE(ui::theme_detail::icon_directory("/opt/Stage Tools/bin"),
                 QString("/opt/Stage Tools/resources/icons"));
#ifdef Q_OS_WIN
        QCOMPARE(ui::theme_detail::icon_directory("C:\\Apps\\Tool"), QString("C:/Apps/resources/icons"));
#endif

        ui::apply_dark_theme(*qApp);
        const QString sheet = qApp->styleSheet();
        QVERIFY(!sheet.contains("__CHEVRON_PATH__"));
        QVERIFY(!sheet.contains("__CHECK_PATH__"));
        const QString icons = program_icons();
        QCOMPARE(applied_path(sheet, "chevron-down.svg"), icons + "/chevron-down.svg");
        QCOMPARE(applied_path(sheet, "check.svg"), icons + "/check.svg");
        // The sheet uses the check mark in two places and the chevron in one; counting full paths
        // catches a rule left with another path.
        QCOMPARE(sheet.count(icons + "/check.svg"), 2);
        QCOMPARE(sheet.count(icons + "/chevron-down.svg"), 1);
        // The build puts the icons there.
        QVERIFY(QFile::exists(icons + "/chevron-down.svg"));
        QVERIFY(QFile::exists(icons + "/check.svg"));
        QVERIFY(!sheet.contains("QMenu::separator"));
    }

    void palette_roles()
    {
        ui::apply_dark_theme(*qApp);
        const QPalette p = QApplication::palette();
        const struct { QPalette::ColorRole role; const char* colour; } roles[] = {
            {QPalette::Window, "#0f1115"}, {QPalette::WindowText, "#e5e7eb"},
            {QPalette::Base, "#11151b"}, {QPalette::AlternateBase, "#0f131a"},
            {QPalette::ToolTipBase, "#11151b"}, {QPalette::ToolTipText, "#e5e7eb"},
            {QPalette::Text, "#e5e7eb"}, {QPalette::Button, "#1c222d"},
            {QPalette::ButtonText, "#e5e7eb"}, {QPalette::BrightText, "#ffffff"},
            {QPalette::Highlight, "#1e2530"}, {QPalette::HighlightedText, "#ffffff"},
            {QPalette::PlaceholderText, "#9ca3af"},
        };
        for (const auto& r : roles) {
            QCOMPARE(p.color(QPalette::Active, r.role).name(), QString(r.colour));
            QCOMPARE(p.color(QPalette::Inactive, r.role).name(), QString(r.colour));
        }
        // Disabled text turns grey, while the window colour checked after the loop stays as it is
        // in the other groups.
        for (auto role : {QPalette::Text, QPalette::ButtonText, QPalette::WindowText})
            QCOMPARE(p.color(QPalette::Disabled, role).name(), QString("#6b7280"));
        QCOMPARE(p.color(QPalette::Disabled, QPalette::Window).name(), QString("#0f1115"));
    }

    void applying_twice_equals_once()
    {
        ui::apply_dark_theme(*qApp);
        const QString sheet = qApp->styleSheet();
        const QPalette palette = QApplication::palette();
        ui::apply_dark_theme(*qApp);
        // Catches a second call that appends to the sheet instead of replacing it.
        QCOMPARE(qApp->styleSheet(), sheet);
        QVERIFY(QApplication::palette() == palette);
    }

    void rendered_tree_shows_the_theme()
    {
        ui::apply_dark_theme(*qApp);
        Tree t;
        QVERIFY(QTest::qWaitForWindowExposed(&t.root));
        const QImage img = t.shot();
        QCOMPARE(at(img, QPoint(3, 3)), QString("#0f1115"));

        // Disabled button: background #141923, border #202534, text #6b7280.
        const QRect button = t.in_root(t.disabled);
        QCOMPARE(at(img, button.topLeft() + QPoint(6, 4)), QString("#141923"));
        QCOMPARE(at(img, QPoint(button.left(), button.center().y())), QString("#202534"));
        QCOMPARE(at(img, QPoint(button.center().x(), button.top())), QString("#202534"));
        // Text edges are blended, so just the pixels in the exact colour are counted, and one is
        // enough. The 2 px inset keeps the border out.
        const int ink = count_pixels(img, button.adjusted(2, 2, -2, -2),
                                     [](QColor c) { return c.name() == QLatin1String("#6b7280"); });
        QVERIFY2(ink > 0, "no pixel in the disabled text colour");

        // Checked box: a blue indicator with the light check mark from check.svg.
        const QRect ind = t.indicator();
        QVERIFY(ind.width() >= 14);
        QCOMPARE(at(img, ind.topLeft() + QPoint(2, 1)), QString("#3b82f6"));
        QVERIFY2(count_pixels(img, ind, light) > 3, "check mark not drawn");

        // Combo box: the chevron is drawn in its drop-down.
        const QRect combo = t.in_root(t.combo);
        // With combo.right() at 229 this covers x 204 to 227: the drop-down end, without the item
        // text on the left or the last two pixels at the right edge.
        const QRect drop(combo.right() - 25, combo.top() + 2, 24, combo.height() - 4);
        QVERIFY2(count_pixels(img, drop, light) > 2, "chevron not drawn");
    }

    void icon_path_with_blanks_still_draws()
    {
        QTemporaryDir tmp;
        const QString dir = tmp.path() + "/Stage Tools/resources/icons";
        QVERIFY(QDir().mkpath(dir));
        const QString icons = program_icons();
        QVERIFY(QFile::copy(icons + "/check.svg", dir + "/check.svg"));
        QVERIFY(QFile::copy(icons + "/chevron-down.svg", dir + "/chevron-down.svg"));

        auto light_in_indicator = [&](const QString& check_path) {
            Tree t;
            // The sheet is set on root alone and this test sets none on the application, so the
            // icon paths passed in are the ones drawn.
            t.root.setStyleSheet(ui::theme_detail::application_style_sheet(dir + "/chevron-down.svg", check_path));
            const QImage img = t.shot();
            return count_pixels(img, t.indicator(), light);
        };
        QVERIFY(light_in_indicator(dir + "/check.svg") > 3);
        QCOMPARE(light_in_indicator(dir + "/missing.svg"), 0);  // the mark really is the file
    }

    void style_menu_draws_separators()
    {
        auto separator_rows = [](QMenu& menu) {
            menu.addAction(QStringLiteral("Open"));
            menu.addSeparator();
            menu.addAction(QStringLiteral("Close"));
            const QImage img = menu.grab().toImage();
            const int x = img.width() / 2;
            QList<int> rows;
            // A row counts only if the rows above and below differ, so a thicker block of this
            // colour is not taken for a line. Starting at 2 and stopping before height - 2 keeps y
            // - 1 and y + 1 inside the image.
            for (int y = 2; y < img.height() - 2; ++y) {
                const bool line = at(img, QPoint(x, y)) == QLatin1String("#2a2f3a");
                if (line && at(img, QPoint(x, y - 1)) != QLatin1String("#2a2f3a")
                    && at(img, QPoint(x, y + 1)) != QLatin1String("#2a2f3a"))
                    rows << y;
            }
            return rows;
        };
        ui::apply_dark_theme(*qApp);
        QMenu styled;
        ui::style_menu(styled);
        QVERIFY(styled.styleSheet().contains("QMenu::separator"));
        const QList<int> lines = separator_rows(styled);
        QCOMPARE(lines.size(), 1);
        // The menu is grabbed again unchanged, so the row found above still holds.
        const QImage img = styled.grab().toImage();
        QCOMPARE(at(img, QPoint(img.width() / 2, lines.first() - 3)), QString("#11151b"));
        // The separator keeps 8px from the sides inside the menu's padding.
        QCOMPARE(at(img, QPoint(6, lines.first())), QString("#11151b"));

        // The application theme is still applied here, which shows that the line comes from
        // style_menu.
        QMenu plain;
        QVERIFY(separator_rows(plain).isEmpty());
    }
};

QTEST_MAIN(TstTheme)
#include "tst_theme.moc"
