/*
 * Wraps one QML engine for a root document and gives documents a lookup of C++ objects by key. The
 * constructor configures the engine and publishes the lookup and the typography object in the root
 * context; the creator then adds its own properties and calls one of the load functions, which all
 * end in load_path. Success is judged by the root objects the engine holds.
 */
#include "ui/qml_shell/engine.h"

#include <QDir>
#include <QFileInfo>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QUrl>

#include "core/logging.h"
#include "ui/qml_shell/registry.h"

namespace ui::qml_shell {

namespace {
auto& log = core::logging::Logger::get(QStringLiteral("ui.qml_shell.engine"));
}

BridgeRegistry::BridgeRegistry(QObject* parent)
    : QObject(parent)
{
}

void BridgeRegistry::register_bridge(const QString& key, QObject* obj)
{
    // An object handed to QML from a slot without a Qt parent would otherwise
    // become QML's to collect.
    if (obj)
        QQmlEngine::setObjectOwnership(obj, QQmlEngine::CppOwnership);
    // Null is stored like any object: it replaces the earlier entry, and objectFor then answers as
    // it does for an unknown key.
    _bridges.insert(key, QPointer<QObject>(obj));
    log.debug(QStringLiteral("BridgeRegistry: registered '%s' -> %s"), key,
              obj ? obj->metaObject()->className() : "null");
}

QObject* BridgeRegistry::objectFor(const QString& key) const
{
    // value() yields an empty pointer for an unknown key, so a key never registered and an object
    // since destroyed both end in the warning and a null result.
    QObject* obj = _bridges.value(key).data();
    if (!obj)
        log.warning(QStringLiteral("BridgeRegistry: no bridge for key '%s'"), key);
    return obj;
}

QmlAppEngine::QmlAppEngine(QCoreApplication* app)
{
    Q_UNUSED(app);
    _registry = std::make_unique<BridgeRegistry>();
    _engine = std::make_unique<QQmlApplicationEngine>();
    registry::configure_engine(_engine.get());
    _engine->rootContext()->setContextProperty(QStringLiteral("registry"), _registry.get());
    _engine->rootContext()->setContextProperty(QStringLiteral("uiTypography"), registry::typography_bridge());
}

QmlAppEngine::~QmlAppEngine()
{
    // Member order alone would destroy the engine before the registry; the explicit reset keeps
    // that order even if the members are rearranged.
    _engine.reset();
}

QString QmlAppEngine::shell_qml_path()
{
    return QDir(registry::assets_qml_dir()).filePath(QStringLiteral("skelvardyn/shell/SVAppShell.qml"));
}

QString QmlAppEngine::pages_dir()
{
    return registry::pages_dir();
}

void QmlAppEngine::register_bridge(const QString& key, QObject* obj)
{
    _registry->register_bridge(key, obj);
}

void QmlAppEngine::set_context_property(const QString& name, const QVariant& value)
{
    _engine->rootContext()->setContextProperty(name, value);
}

void QmlAppEngine::set_context_property(const QString& name, QObject* obj)
{
    _engine->rootContext()->setContextProperty(name, obj);
}

void QmlAppEngine::set_context_properties(const ContextProperties& props)
{
    // The qualified name reaches the free function, which the member of the same name would
    // otherwise hide.
    qml_shell::set_context_properties(_engine->rootContext(), props);
}

bool QmlAppEngine::load_shell()
{
    return load_path(shell_qml_path());
}

bool QmlAppEngine::load_page(const QString& qml_filename)
{
    // filePath returns an absolute name unchanged, so only relative names are looked up in the
    // pages directory.
    return load_path(QDir(pages_dir()).filePath(qml_filename));
}

bool QmlAppEngine::load_path(const QString& qml_path)
{
    const QFileInfo info(qml_path);
    if (!info.exists()) {
        log.error(QStringLiteral("QML root not found: %s"), QDir::toNativeSeparators(qml_path));
        return false;
    }
    _engine->load(QUrl::fromLocalFile(info.absoluteFilePath()));
    // load() returns no result of its own, so the list of root objects has to tell whether it
    // worked.
    const auto roots = _engine->rootObjects().size();
    if (roots == 0) {
        log.error(QStringLiteral("QmlAppEngine: root failed to load (no root objects)"));
        return false;
    }
    log.info(QStringLiteral("QmlAppEngine: root loaded from %s - %d root object(s)"), info.fileName(),
             roots);
    return true;
}

}  // namespace ui::qml_shell
