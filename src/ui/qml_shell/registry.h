#pragma once

#include <QObject>
#include <QString>

class QQmlEngine;

namespace ui::qml_shell {

// The one object through which QML reads the interface and monospace font
// families. It holds nothing: both properties read the registry's current
// values, which reach QML when familyChanged is emitted.
class TypographyBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString familyUI READ familyUI NOTIFY familyChanged)
    Q_PROPERTY(QString familyMono READ familyMono NOTIFY familyChanged)

public:
    using QObject::QObject;

    QString familyUI() const;
    QString familyMono() const;

signals:
    void familyChanged();
};

namespace registry {

inline const QString DEFAULT_FAMILY_UI = QStringLiteral("Inter Variable");
inline const QString DEFAULT_FAMILY_MONO = QStringLiteral("JetBrains Mono");
inline const QString QML_TYPES_URI = QStringLiteral("Skelvardyn");

struct FontFile {
    const char* directory;
    const char* file;
};
// Tried in this order; a later family of the same class wins.
inline constexpr FontFile FONT_FILES[] = {
    {"Inter", "InterVariable.ttf"},
    {"Inter", "InterVariable-Italic.ttf"},
    {"JetBrainsMono", "JetBrainsMonoVariable.ttf"},
};

// Directories fixed for the life of the process, worked out at first use
// (after the application object exists) from the directory that holds the
// executable, symbolic links resolved. They never follow where start-up
// finds its assets directory for the window icon.
QString program_dir();
QString assets_qml_dir();  // the QML import path
QString fonts_dir();
QString pages_dir();       // page documents of every engine

// The family names as the fonts loaded so far set them.
QString family_ui();
QString family_mono();

// Loads the fonts of the assets directory. Needs the application object.
void setup();

// Every QML engine goes through this before it loads a document: the import
// path, and on the first call of the process the two painted video types.
void configure_engine(QQmlEngine* engine);
bool video_types_registered();

// The process's one typography bridge, made when the program loads, before
// any application object; never deleted.
TypographyBridge* typography_bridge();

// "JetBrains" as written, or "mono" in any case, anywhere in the name.
bool is_monospace_family(const QString& family);

namespace detail {
// The font loading of setup, over the same file table in another directory.
void load_fonts_from(const QString& fonts_dir);
}  // namespace detail

}  // namespace registry
}  // namespace ui::qml_shell
