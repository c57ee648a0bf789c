#pragma once

#include <QObject>
#include <QString>
#include <memory>

#include "core/release_config.h"

class QCoreApplication;
class QWindow;

namespace core {
class UpdateManager;
}

namespace ui::qml_shell {

class ClientCanvasBridge;
class ClientConnectionBridge;
class QmlAppEngine;

namespace pages {
class QmlUpdateCenterHost;
}

// The page that the client window shows, and the client's shown name.
class ClientWorkspaceBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString appName READ appName CONSTANT)
    Q_PROPERTY(QString windowTitle READ windowTitle CONSTANT)
    Q_PROPERTY(QString currentPage READ currentPage NOTIFY pageChanged)

public:
    explicit ClientWorkspaceBridge(QObject* parent = nullptr);

    QString appName() const;
    QString windowTitle() const;
    QString currentPage() const { return _current_page; }

public slots:
    // Blank or empty names mean "login"; any other name is stored trimmed.
    void setCurrentPage(const QString& page);

signals:
    void pageChanged();

private:
    QString _current_page = QStringLiteral("login");
};

// The root of the client's object graph. It owns the update manager, the
// update-centre window, the page bridge and the connection bridge (which in
// turn owns the session and the canvas bridge), and the main QML engine.
class ClientWorkspace : public QObject {
    Q_OBJECT

public:
    // Errors of what it creates (a window document that does not load, a
    // discovery socket that cannot be bound) leave the constructor.
    explicit ClientWorkspace(QCoreApplication* app, QObject* parent = nullptr);
    ~ClientWorkspace() override;

    // Builds the main engine and loads the client window; throws
    // std::runtime_error("Failed to load ClientWindow.qml") when it cannot.
    QmlAppEngine* build_engine();

    void shutdown();
    void raise_and_activate();
    // The client window, once it is loaded.
    QWindow* window() const;

    ClientWorkspaceBridge* bridge() const { return _bridge; }
    ClientConnectionBridge* connection_bridge() const { return _connection_bridge; }
    ClientCanvasBridge* canvas_bridge() const { return _canvas_bridge; }
    core::UpdateManager* update_manager() const { return _update_manager; }
    pages::QmlUpdateCenterHost* update_center() const { return _update_center; }
    const core::ReleaseConfig& release_config() const { return _release_config; }

    static constexpr int STARTUP_CHECK_DELAY_MS = 2200;

public slots:
    void showUpdateCenter();

private:
    void _sync_page_from_connection();
    void _destroy_documents();

    QCoreApplication* _app;
    std::unique_ptr<QmlAppEngine> _engine;
    core::ReleaseConfig _release_config;
    core::UpdateManager* _update_manager = nullptr;
    pages::QmlUpdateCenterHost* _update_center = nullptr;
    ClientWorkspaceBridge* _bridge = nullptr;
    ClientConnectionBridge* _connection_bridge = nullptr;
    ClientCanvasBridge* _canvas_bridge = nullptr;
};

}  // namespace ui::qml_shell
