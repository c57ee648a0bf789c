/*
 * Finds the asset directories from the executable's place, loads the font files and readies QML
 * engines. Loading writes the family names into two strings of this file, which both the registry
 * getters and the typography bridge read, so the bridge needs no copy. Its change signal makes
 * bindings read them again, which lets fonts load before or after a document binds to them.
 */
#include "ui/qml_shell/registry.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QQmlEngine>
#include <QtQml/qqml.h>

#include "core/logging.h"
#include "ui/qml_shell/video_tile.h"
#include "video/preview_item.h"

namespace ui::qml_shell {

namespace {

auto& log = core::logging::Logger::get(QStringLiteral("ui.qml_shell.registry"));

// Only a font that loads overwrites these, so with every file missing the getters still return the
// default names.
QString g_family_ui = registry::DEFAULT_FAMILY_UI;
QString g_family_mono = registry::DEFAULT_FAMILY_MONO;
bool g_video_types_registered = false;

// Made as the program loads, before any application object exists, and
// kept until the process ends: QML documents of every engine bind to it.
// Whatever uses the registry links this file, so the object is always there.
TypographyBridge* const g_typography = new TypographyBridge;

void _register_qml_types()
{
    // Type registration holds for the whole process while configure_engine runs for each engine,
    // so the flag lets only the first call register.
    if (g_video_types_registered)
        return;
    // Kept in a named variable because constData() points into it and must stay valid for both
    // registrations.
    const QByteArray uri = registry::QML_TYPES_URI.toUtf8();
    qmlRegisterType<video::VideoPreviewItem>(uri.constData(), 1, 0, "VideoPreviewItem");
    qmlRegisterType<HomeVideoTile>(uri.constData(), 1, 0, "HomeVideoTile");
    g_video_types_registered = true;
}

void _load_fonts()
{
    registry::detail::load_fonts_from(registry::fonts_dir());
}

}  // namespace

QString TypographyBridge::familyUI() const
{
    return g_family_ui;
}

QString TypographyBridge::familyMono() const
{
    return g_family_mono;
}

namespace registry {

QString program_dir()
{
    // Known once the application object exists; fixed from then on.
    static QString dir;
    // Before the application object exists the result is empty and is not kept, so a later call
    // can still work it out.
    if (dir.isEmpty() && QCoreApplication::instance()) {
        const QString path = QCoreApplication::applicationDirPath();
        // canonicalFilePath is empty when the path cannot be resolved; the plain absolute path
        // then serves.
        const QString resolved = QFileInfo(path).canonicalFilePath();
        dir = resolved.isEmpty() ? QDir(path).absolutePath() : resolved;
    }
    return dir;
}

QString assets_qml_dir()
{
    return QDir(program_dir()).filePath(QStringLiteral("assets/qml"));
}

QString fonts_dir()
{
    return QDir(assets_qml_dir()).filePath(QStringLiteral("fonts"));
}

QString pages_dir()
{
    return QDir(assets_qml_dir()).filePath(QStringLiteral("skelvardyn/pages"));
}

QString family_ui()
{
    return g_family_ui;
}

QString family_mono()
{
    return g_family_mono;
}

bool is_monospace_family(const QString& family)
{
    return family.contains(QStringLiteral("JetBrains"), Qt::CaseSensitive)
        || family.contains(QStringLiteral("mono"), Qt::CaseInsensitive);
}

void setup()
{
    _load_fonts();
}

void configure_engine(QQmlEngine* engine)
{
    engine->addImportPath(QDir::toNativeSeparators(assets_qml_dir()));
    _register_qml_types();
    log.debug(QStringLiteral("QML import path added: %s"), assets_qml_dir());
}

bool video_types_registered()
{
    return g_video_types_registered;
}

TypographyBridge* typography_bridge()
{
    return g_typography;
}

namespace detail {

void load_fonts_from(const QString& fonts_dir)
{
    for (const FontFile& font : FONT_FILES) {
        const QString path = QDir(fonts_dir).filePath(QString::fromLatin1(font.directory) + QLatin1Char('/')
                                                      + QString::fromLatin1(font.file));
        const QString native = QDir::toNativeSeparators(path);
        // A file that is missing, fails to load or yields no family is skipped, so the remaining
        // fonts still load.
        if (!QFileInfo::exists(path)) {
            log.warning(QStringLiteral("Font missing: %s"), native);
            continue;
        }
        const int id = QFontDatabase::addApplicationFont(native);
        if (id == -1) {
            log.warning(QStringLiteral("Font load failed: %s"), native);
            continue;
        }
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (families.isEmpty())
            continue;
        // Only the first family in a file counts. "JetBrains Mono" would set the monospace name,
        // while "Inter Variable" matches neither test and would set the interface name.
        const QString family = families.first();
        if (is_monospace_family(family))
            g_family_mono = family;
        else
            g_family_ui = family;
        log.debug(QStringLiteral("Font loaded: %s -> %s"), QString::fromLatin1(font.file), family);
    }
    // Sent once after the loop, even if nothing loaded, so bindings read both names again in their
    // final state and not after each font.
    emit typography_bridge()->familyChanged();
}

}  // namespace detail
}  // namespace registry
}  // namespace ui::qml_shell
