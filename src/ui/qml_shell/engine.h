#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>

#include "ui/qml_shell/context_properties.h"

class QCoreApplication;
class QQmlApplicationEngine;

namespace ui::qml_shell {

// Bridge objects by key, for QML to look up. It neither owns nor re-parents
// what it holds; an object destroyed while registered reads as absent.
class BridgeRegistry : public QObject {
    Q_OBJECT

public:
    explicit BridgeRegistry(QObject* parent = nullptr);

    // Replaces any object already stored under the key.
    void register_bridge(const QString& key, QObject* obj);

public slots:
    QObject* objectFor(const QString& key) const;

private:
    QHash<QString, QPointer<QObject>> _bridges;
};

// The client's main QML engine with its bridge registry. Documents see the
// context properties `registry` and `uiTypography`, then the creator's own,
// which must be set before a document is loaded.
class QmlAppEngine {
public:
    explicit QmlAppEngine(QCoreApplication* app);
    ~QmlAppEngine();
    QmlAppEngine(const QmlAppEngine&) = delete;
    QmlAppEngine& operator=(const QmlAppEngine&) = delete;

    void register_bridge(const QString& key, QObject* obj);
    void set_context_property(const QString& name, const QVariant& value);
    void set_context_property(const QString& name, QObject* obj);
    void set_context_properties(const ContextProperties& props);

    // Each returns whether the engine holds a root object afterwards; earlier
    // loads count, since nothing unloads them.
    bool load_shell();
    bool load_page(const QString& qml_filename);
    bool load_path(const QString& qml_path);

    QQmlApplicationEngine* engine() const { return _engine.get(); }
    BridgeRegistry* bridge_registry() const { return _registry.get(); }

    static QString shell_qml_path();
    static QString pages_dir();

private:
    // Declared first so that it outlives the documents that bind to it.
    std::unique_ptr<BridgeRegistry> _registry;
    std::unique_ptr<QQmlApplicationEngine> _engine;
};

}  // namespace ui::qml_shell
