#include "ui/qml_shell/client_workspace.h"

#include <QQmlApplicationEngine>
#include <QTimer>
#include <QWindow>
#include <stdexcept>

#include "core/product_identity.h"
#include "core/update_manager.h"
#include "ui/qml_shell/client_canvas_bridge.h"
#include "ui/qml_shell/client_connection_bridge.h"
#include "ui/qml_shell/engine.h"
#include "ui/qml_shell/pages/update_center_host.h"

namespace ui::qml_shell {

ClientWorkspaceBridge::ClientWorkspaceBridge(QObject* parent) : QObject(parent) {}

QString ClientWorkspaceBridge::appName() const
{
    return core::CLIENT_PUBLIC_NAME;
}

QString ClientWorkspaceBridge::windowTitle() const
{
    return core::CLIENT_PUBLIC_NAME;
}

void ClientWorkspaceBridge::setCurrentPage(const QString& page)
{
    QString name = page.trimmed();
    if (name.isEmpty())
        name = QStringLiteral("login");
    if (name == _current_page)
        return;
    _current_page = name;
    emit pageChanged();
}

ClientWorkspace::ClientWorkspace(QCoreApplication* app, QObject* parent)
    : QObject(parent), _app(app), _release_config(core::load_release_config())
{
    _update_manager = new core::UpdateManager(_release_config, QStringLiteral("client"), this);
    _update_center = new pages::QmlUpdateCenterHost(_update_manager, this, [this] { return window(); });
    try {
        _bridge = new ClientWorkspaceBridge(this);
        // The connection bridge subscribes to the session before the canvas
        // bridge does, so its handlers always run first.
        _connection_bridge = new ClientConnectionBridge(this);
        _canvas_bridge = new ClientCanvasBridge(_connection_bridge->session(), _connection_bridge);
    } catch (...) {
        // A discovery socket that cannot be bound ends construction here.
        _destroy_documents();
        throw;
    }
    connect(_connection_bridge, &ClientConnectionBridge::authenticatedChanged, this,
            &ClientWorkspace::_sync_page_from_connection);
    connect(_connection_bridge, &ClientConnectionBridge::connectedChanged, this,
            &ClientWorkspace::_sync_page_from_connection);
}

ClientWorkspace::~ClientWorkspace()
{
    _destroy_documents();
}

void ClientWorkspace::_destroy_documents()
{
    // Documents go before the objects they bind to: the main engine first,
    // then the update centre's, which binds to the update manager, an older
    // child that Qt would delete first.
    _engine.reset();
    delete _update_center;
    _update_center = nullptr;
}

QmlAppEngine* ClientWorkspace::build_engine()
{
    _engine = std::make_unique<QmlAppEngine>(_app);
    _engine->set_context_properties({
        {QStringLiteral("clientWorkspaceBridge"), _bridge},
        {QStringLiteral("clientWorkspaceActions"), this},
        {QStringLiteral("clientConnectionBridge"), _connection_bridge},
        {QStringLiteral("clientCanvasBridge"), _canvas_bridge},
        {QStringLiteral("updateManager"), _update_manager},
    });
    if (!_engine->load_page(QStringLiteral("ClientWindow.qml")))
        throw std::runtime_error("Failed to load ClientWindow.qml");
    _sync_page_from_connection();
    // Only an explicitly named manifest turns on the check at start-up; one
    // derived from the API base address is for checks the operator asks for.
    // A coarse timer, Qt's choice for this delay, may fire a tenth of a
    // second early.
    if (_release_config.automatic_update_checks && _release_config.updates_configured())
        QTimer::singleShot(STARTUP_CHECK_DELAY_MS, Qt::PreciseTimer, _update_manager,
                           &core::UpdateManager::startupCheck);
    return _engine.get();
}

void ClientWorkspace::showUpdateCenter()
{
    _update_center->show_center();
}

QWindow* ClientWorkspace::window() const
{
    if (!_engine)
        return nullptr;
    const auto roots = _engine->engine()->rootObjects();
    if (roots.isEmpty())
        return nullptr;
    return qobject_cast<QWindow*>(roots.first());
}

void ClientWorkspace::raise_and_activate()
{
    QWindow* main_window = window();
    if (!main_window)
        return;
    main_window->show();
    main_window->raise();
    main_window->requestActivate();
}

void ClientWorkspace::shutdown()
{
    // The canvas bridge withdraws the video subscription, which needs the
    // connection that the connection bridge's shutdown then ends.
    _canvas_bridge->shutdown();
    _connection_bridge->shutdown();
}

void ClientWorkspace::_sync_page_from_connection()
{
    const bool canvas = _connection_bridge->authenticated() || _connection_bridge->reconnecting();
    _bridge->setCurrentPage(canvas ? QStringLiteral("canvas") : QStringLiteral("login"));
}

}  // namespace ui::qml_shell
