/*
 * Lets the first process for an id run and turns a later start into a message to it. A lock file
 * decides which is which: acquire_or_notify either starts a local server or sends "activate" to
 * the existing one. In the first process the event loop carries a connection through
 * drain_connections to handle_socket, which emits activationRequested. Both sides derive the
 * server name from the same id, and so find each other.
 */
#include "core/single_instance.h"

#include <QLocalServer>
#include <QLocalSocket>

#include "app_paths.h"
#include "core/json_codec.h"
#include "core/logging.h"
#include "core/value_rules.h"

namespace core {

namespace {

logging::Logger& log()
{
    static logging::Logger& logger = logging::Logger::get(QStringLiteral("core.single_instance"));
    return logger;
}

}  // namespace

SingleInstanceGuard::SingleInstanceGuard(const QString& app_id, QObject* parent) : QObject(parent)
{
    app_id_ = trimmed(app_id);
    if (app_id_.isEmpty())
        app_id_ = QStringLiteral("skelvardyn");
    lock_path_ = app_paths::get_instance_lock_dir() + QLatin1Char('/') + app_id_ + QStringLiteral(".lock");
    lock_ = std::make_unique<QLockFile>(lock_path_);
    // A running primary never turns stale by age; a dead owner still does.
    lock_->setStaleLockTime(0);
    server_name_ = QStringLiteral("skelvardyn.instance.") + app_id_;
}

SingleInstanceGuard::~SingleInstanceGuard() = default;

bool SingleInstanceGuard::acquire_or_notify()
{
    if (lock_->tryLock(0)) {
        start_server();
        return true;
    }
    log().info(QStringLiteral("Another instance is already running for %s"), app_id_);
    notify_primary();
    return false;
}

void SingleInstanceGuard::start_server()
{
    // A crashed process can leave its socket file behind on Unix, and listen would then fail. The
    // lock must be held before this removal, or it would cut off a running primary.
    if (!QLocalServer::removeServer(server_name_)) {
        log().log_error(logging::Level::Debug,
                        {QStringLiteral("QLocalServer::removeServer"),
                         QStringLiteral("could not remove %1").arg(server_name_)},
                        QStringLiteral("Failed removing stale local server name"));
    }
    auto* server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server, &QLocalServer::newConnection, this, &SingleInstanceGuard::drain_connections);
    // A failure here costs just the activation channel: the lock stays held and acquire_or_notify
    // still returns true.
    if (!server->listen(server_name_)) {
        log().warning(QStringLiteral("Could not listen for single-instance activation: %s"), server->errorString());
        server->deleteLater();
        return;
    }
    server_ = server;
}

void SingleInstanceGuard::notify_primary()
{
    auto* socket = new QLocalSocket(this);
    socket->connectToServer(server_name_, QIODevice::WriteOnly);
    // The blocking waits need no running event loop and hold up the starting process for about 300
    // ms each at most.
    if (!socket->waitForConnected(300)) {
        log().debug(QStringLiteral("Single-instance activation notify failed: %s"), socket->errorString());
        socket->deleteLater();
        return;
    }
    socket->write("activate\n");
    socket->flush();
    socket->waitForBytesWritten(300);
    socket->disconnectFromServer();
    socket->deleteLater();
}

void SingleInstanceGuard::drain_connections()
{
    if (!server_)
        return;
    while (server_->hasPendingConnections()) {
        QLocalSocket* socket = server_->nextPendingConnection();
        if (!socket)
            return;
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { handle_socket(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void SingleInstanceGuard::handle_socket(QLocalSocket* socket)
{
    QString text;
    // An exception must not pass from a slot into Qt's event loop, so a failure here counts as no
    // request.
    try {
        const QByteArray bytes = socket->readAll();
        text = trimmed(from_utf8(
            json::drop_invalid_utf8(std::string_view(bytes.constData(), std::size_t(bytes.size())))));
    } catch (...) {
        text.clear();
    }
    if (text.startsWith(QLatin1String("activate")))
        emit activationRequested();
}

void SingleInstanceGuard::release()
{
    // Closing comes before unlocking: once the lock is free a new primary may listen on the same
    // name, and a late close could remove its socket file.
    if (server_) {
        server_->close();
        server_->deleteLater();
        server_ = nullptr;
    }
    lock_->unlock();
}

}  // namespace core
