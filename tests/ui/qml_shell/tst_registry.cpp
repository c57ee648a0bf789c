/*
 * Checks how fonts found on disk set the interface and monospace families of the shared typography
 * bridge, and how QML engines receive their import path and types. Both kinds of state last for
 * the whole process, so the tests depend on their order: defaults are read before a font is
 * loaded, later loads build on the families left by earlier ones, and no engine may be configured
 * before the last test. Results are read from the bridge, its change signal and the captured log.
 * main() fetches the bridge before the application exists, so that the first test can compare it
 * with the later one.
 */
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "core/logging.h"
#include "ui/qml_shell/registry.h"
#include "ui/qml_shell/shell_fixtures.h"

using namespace ui::qml_shell;
using core::logging::Level;
using namespace shell_fixtures;

namespace {

// The font tests copy real fonts from this system directory, so they need the DejaVu fonts
// installed there.
const QString DEJAVU = QStringLiteral("/usr/share/fonts/truetype/dejavu/");

// A fonts directory laid out like the assets' one, each slot filled from a
// fixture font file, with garbage, or left empty.
struct FontsDir {
    // Removed with its contents when the FontsDir goes out of scope, so loading has to happen
    // while the object is alive.
    QTemporaryDir dir;

    // QFile::copy() neither creates directories nor overwrites, so the slot's subdirectory is made
    // first and a slot can be filled once per FontsDir.
    void put(const QString& slot, const QString& source)
    {
        const QString target = dir.filePath(slot);
        QDir().mkpath(QFileInfo(target).path());
        QVERIFY(QFile::copy(source, target));
    }
    // The file exists but holds no font, which leads to the "Font load failed" warning and not
    // "Font missing". The QFile closes at the end of the function, so the bytes are on disk before
    // a load reads them.
    void put_garbage(const QString& slot)
    {
        const QString target = dir.filePath(slot);
        QDir().mkpath(QFileInfo(target).path());
        QFile f(target);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not a font at all");
    }
};

// As main found it, before the application object.
TypographyBridge* bridge_before_app = nullptr;

// Paths relative to the fonts directory, in the order in which the registry goes through them. A
// slot's name says nothing about the font a test puts there, which is why the log can read
// "InterVariable.ttf -> DejaVu Sans".
const QString UI_SLOT = QStringLiteral("Inter/InterVariable.ttf");
const QString ITALIC_SLOT = QStringLiteral("Inter/InterVariable-Italic.ttf");
const QString MONO_SLOT = QStringLiteral("JetBrainsMono/JetBrainsMonoVariable.ttf");

}  // namespace

class TestRegistry : public QObject {
    Q_OBJECT

private slots:
    // Clears the captured messages only. The families on the bridge carry over from one test to
    // the next.
    void init() { log.clear(); }

    // Before any font is loaded; keep first.
    void families_default_before_setup();
    void missing_fonts_keep_the_defaults();

    void classifies_families_data();
    void classifies_families();
    void loads_and_classifies_font_files();
    void unloadable_file_is_skipped();
    void setup_loads_the_assets_fonts();
    void every_engine_gets_the_import_path_and_the_types();

private:
    QStringList messages(Level level) const { return log.messages(level); }

    CapturedLog log{QStringLiteral("ui.qml_shell.registry")};
};

// The bridge made before the application must be the one handed out afterwards, and it must live
// in the application's thread. The families are read by property name, the way QML reaches them.
void TestRegistry::families_default_before_setup()
{
    TypographyBridge* bridge = registry::typography_bridge();
    QVERIFY(bridge_before_app);
    QCOMPARE(bridge, bridge_before_app);
    QCOMPARE(bridge->thread(), QCoreApplication::instance()->thread());
    QCOMPARE(bridge->property("familyUI").toString(), QStringLiteral("Inter Variable"));
    QCOMPARE(bridge->property("familyMono").toString(), QStringLiteral("JetBrains Mono"));
}

void TestRegistry::missing_fonts_keep_the_defaults()
{
    QTemporaryDir empty;
    // The temporary directory exists but this subdirectory is never created, so all three slots
    // are missing.
    const QString fonts = empty.filePath(QStringLiteral("fonts"));
    QSignalSpy changed(registry::typography_bridge(), &TypographyBridge::familyChanged);
    registry::detail::load_fonts_from(fonts);

    const QStringList expected = {
        "Font missing: " + QDir::toNativeSeparators(fonts + "/" + UI_SLOT),
        "Font missing: " + QDir::toNativeSeparators(fonts + "/" + ITALIC_SLOT),
        "Font missing: " + QDir::toNativeSeparators(fonts + "/" + MONO_SLOT),
    };
    QCOMPARE(messages(Level::Warning), expected);
    // The signal comes once per load, even when no font was found and both families keep their
    // values.
    QCOMPARE(changed.size(), 1);
    QCOMPARE(registry::family_ui(), QStringLiteral("Inter Variable"));
    QCOMPARE(registry::family_mono(), QStringLiteral("JetBrains Mono"));
}

// The rows pin two different rules: "mono" matches anywhere and in any case, so "Harmonograph"
// counts, while "JetBrains" has to be spelled exactly so, which leaves "Jetbrains Sans" out.
void TestRegistry::classifies_families_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<bool>("mono");
    QTest::newRow("Roboto Mono") << "Roboto Mono" << true;
    QTest::newRow("Fira MONO") << "Fira MONO" << true;
    QTest::newRow("JetBrains Mono NL") << "JetBrains Mono NL" << true;
    QTest::newRow("JetBrains as written") << "JetBrains Sans" << true;
    QTest::newRow("Jetbrains in another case") << "Jetbrains Sans" << false;
    QTest::newRow("mono inside a word") << "Harmonograph" << true;
    QTest::newRow("Inter") << "Inter" << false;
}

void TestRegistry::classifies_families()
{
    QFETCH(QString, family);
    QFETCH(bool, mono);
    QCOMPARE(registry::is_monospace_family(family), mono);
}

void TestRegistry::loads_and_classifies_font_files()
{
    {
        // The italic slot comes after the regular one, so its family wins.
        FontsDir fonts;
        fonts.put(UI_SLOT, DEJAVU + "DejaVuSans.ttf");
        fonts.put(ITALIC_SLOT, DEJAVU + "DejaVuSerif.ttf");
        fonts.put(MONO_SLOT, DEJAVU + "DejaVuSansMono.ttf");
        QSignalSpy changed(registry::typography_bridge(), &TypographyBridge::familyChanged);
        registry::detail::load_fonts_from(fonts.dir.path());

        // One signal for the whole load, although three fonts were read and the interface family
        // was set twice, first to DejaVu Sans and then to DejaVu Serif.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(registry::typography_bridge()->familyUI(), QStringLiteral("DejaVu Serif"));
        QCOMPARE(registry::typography_bridge()->familyMono(), QStringLiteral("DejaVu Sans Mono"));
        const QStringList expected = {
            "Font loaded: InterVariable.ttf -> DejaVu Sans",
            "Font loaded: InterVariable-Italic.ttf -> DejaVu Serif",
            "Font loaded: JetBrainsMonoVariable.ttf -> DejaVu Sans Mono",
        };
        QCOMPARE(messages(Level::Debug), expected);
        QVERIFY(messages(Level::Warning).isEmpty());
    }
    {
        // A monospace family in an interface slot replaces the monospace
        // family; the interface family keeps what the last load gave it.
        FontsDir fonts;
        // The bold file still reports the family "DejaVu Sans Mono". The family name decides where
        // a font goes, not the slot it was found in. The two empty slots leave both families
        // alone.
        fonts.put(UI_SLOT, DEJAVU + "DejaVuSansMono-Bold.ttf");
        registry::detail::load_fonts_from(fonts.dir.path());
        QCOMPARE(registry::family_mono(), QStringLiteral("DejaVu Sans Mono"));
        QCOMPARE(registry::family_ui(), QStringLiteral("DejaVu Serif"));
    }
}

void TestRegistry::unloadable_file_is_skipped()
{
    FontsDir fonts;
    fonts.put_garbage(UI_SLOT);
    fonts.put(ITALIC_SLOT, DEJAVU + "DejaVuSans.ttf");
    // A bad file must not end the load: the italic slot after it still sets the interface family,
    // replacing what the previous test left. The warnings follow slot order, with none for the
    // italic slot.
    registry::detail::load_fonts_from(fonts.dir.path());

    const QStringList expected = {
        "Font load failed: " + QDir::toNativeSeparators(fonts.dir.filePath(UI_SLOT)),
        "Font missing: " + QDir::toNativeSeparators(fonts.dir.filePath(MONO_SLOT)),
    };
    QCOMPARE(messages(Level::Warning), expected);
    QCOMPARE(registry::family_ui(), QStringLiteral("DejaVu Sans"));
}

void TestRegistry::setup_loads_the_assets_fonts()
{
    const QString fonts = QDir(QCoreApplication::applicationDirPath()).filePath("assets/qml/fonts");
    QCOMPARE(registry::fonts_dir(), QFileInfo(fonts).canonicalFilePath());
    // Checked before loading, so a font that was not copied is reported by its slot name and not
    // as a wrong family further down.
    for (const QString& slot : {UI_SLOT, ITALIC_SLOT, MONO_SLOT})
        QVERIFY2(QFileInfo::exists(QDir(fonts).filePath(slot)), qPrintable(slot + " not copied by the build"));

    registry::setup();
    QVERIFY(messages(Level::Warning).isEmpty());
    // The family stored in the font file is "Inter", while the built-in default is "Inter
    // Variable", so this value can only come from a loaded file.
    QCOMPARE(registry::family_ui(), QStringLiteral("Inter"));
    QCOMPARE(registry::family_mono(), QStringLiteral("JetBrains Mono"));
}

void TestRegistry::every_engine_gets_the_import_path_and_the_types()
{
    // Holds only as long as no earlier test configures an engine, since registration lasts for the
    // process.
    QVERIFY(!registry::video_types_registered());
    const QString import_path = QDir::toNativeSeparators(registry::assets_qml_dir());
    QVERIFY(import_path.endsWith(QStringLiteral("assets/qml")));
    // Each registration makes a type of its own; the ids tell them apart.
    const auto type_ids = [] {
        return QList<int>{qmlTypeId("Skelvardyn", 1, 0, "VideoPreviewItem"),
                          qmlTypeId("Skelvardyn", 1, 0, "HomeVideoTile")};
    };
    // qmlTypeId() gives -1 for a type that is not registered.
    QCOMPARE(type_ids(), QList<int>({-1, -1}));
    QList<int> first_ids;

    // The first engine triggers the registration. The next two must find the same ids, which shows
    // that the types are not registered again, while the import path has to be added to each
    // engine separately.
    for (int i = 0; i < 3; ++i) {
        QQmlApplicationEngine engine;
        registry::configure_engine(&engine);
        QVERIFY(registry::video_types_registered());
        QVERIFY(engine.importPathList().contains(import_path));
        if (i == 0)
            first_ids = type_ids();
        QVERIFY(!first_ids.contains(-1));
        QCOMPARE(type_ids(), first_ids);

        QQmlComponent component(&engine);
        component.setData("import QtQuick\n"
                          "import Skelvardyn 1.0\n"
                          "Item { VideoPreviewItem { flipH: true } HomeVideoTile { sourceCrop: Qt.rect(0, 0, 0.5, 1) } }\n",
                          QUrl());
        // create() passes ownership to the caller. Being declared after the engine, the root is
        // destroyed before it.
        std::unique_ptr<QObject> root(component.create());
        QVERIFY2(root, qPrintable(component.errorString()));
        const auto children = root->findChildren<QQuickItem*>();
        QCOMPARE(children.size(), 2);
        QCOMPARE(children[0]->metaObject()->className(), "video::VideoPreviewItem");
        QCOMPARE(children[0]->property("flipH").toBool(), true);
        QCOMPARE(children[1]->metaObject()->className(), "ui::qml_shell::HomeVideoTile");
        QCOMPARE(children[1]->property("sourceCrop").toRectF(), QRectF(0, 0, 0.5, 1));
    }
    // One message per engine, so three. This has to be compared before the engine below is
    // configured, which would add a fourth.
    QCOMPARE(messages(Level::Debug),
             QStringList(3, QStringLiteral("QML import path added: ") + registry::assets_qml_dir()));

    // The documents' own directory module is a separate, lower-case one.
    QQmlApplicationEngine engine;
    registry::configure_engine(&engine);
    QQmlComponent component(&engine);
    component.setData("import skelvardyn 1.0\nSVAppShell {}\n", QUrl());
    std::unique_ptr<QObject> shell(component.create());
    QVERIFY2(shell, qPrintable(component.errorString()));
}

// Written out instead of using QTEST_MAIN because the bridge has to be fetched before QApplication
// is constructed, an order the macro leaves no room for.
int main(int argc, char** argv)
{
    bridge_before_app = registry::typography_bridge();
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestRegistry test;
    // Tells Qt Test where the sources are, for finding test data. The macro brings its own
    // semicolon.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_registry.moc"
