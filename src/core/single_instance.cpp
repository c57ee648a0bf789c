#include "core/single_instance.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#if defined(Q_OS_UNIX)
#include <sys/un.h>
#include <unistd.h>
#endif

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

#if defined(Q_OS_UNIX)
// Qt keeps two bytes of sun_path for itself: the terminating zero and room
// for an abstract name.
constexpr qsizetype MAX_SOCKET_PATH = qsizetype(sizeof(sockaddr_un::sun_path)) - 2;
#endif

}  // namespace

SingleInstanceGuard::SingleInstanceGuard(const QString& app_id, QObject* parent) : QObject(parent)
{
    app_id_ = trimmed(app_id);
    if (app_id_.isEmpty())
        app_id_ = QStringLiteral("skelvardyn");
    lock_dir_ = app_paths::get_instance_lock_dir();
    lock_path_ = lock_dir_ + QLatin1Char('/') + app_id_ + QStringLiteral(".lock");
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

QString SingleInstanceGuard::channel_path() const
{
#if defined(Q_OS_UNIX)
    // A bare name would be one socket in the shared temporary directory for
    // every user of the machine. A long home cannot hold the socket beside
    // the lock, so the user's runtime directory takes it, or else a short
    // directory of the user's own in the temporary directory. The runtime
    // directory is not the program's: it is used only when already private,
    // never made so.
    struct Candidate {
        QString dir;
        bool made_here;
    };
    QList<Candidate> candidates = {{lock_dir_, true}};
    const QString runtime_dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime_dir))
        candidates.append({QDir::cleanPath(runtime_dir), false});
    candidates.append({app_paths::temp_root() + QStringLiteral("/skelvardyn-") + QString::number(::geteuid()), true});
    std::string refused;
    for (const Candidate& candidate : candidates) {
        const QString path = candidate.dir + QLatin1Char('/') + server_name_;
        // Normal for a long home, so not worth a line of its own.
        if (QFile::encodeName(path).size() > MAX_SOCKET_PATH) {
            refused = "No socket path of at most " + std::to_string(MAX_SOCKET_PATH)
                      + " bytes holds " + path.toStdString();
            continue;
        }
        try {
            const QString dir = candidate.made_here ? app_paths::private_dir(candidate.dir)
                                                    : app_paths::existing_private_dir(candidate.dir);
            return dir + QLatin1Char('/') + server_name_;
        } catch (const app_paths::FileSystemError& e) {
            refused = e.what();
        }
        // The last refusal is the caller's to report.
        if (&candidate != &candidates.back())
            log().warning(QStringLiteral("Not using a directory for single-instance activation: %s"),
                          QString::fromStdString(refused));
    }
    throw app_paths::FileSystemError(refused);
#else
    // A named pipe: Qt's own namespace, with no path to choose.
    return server_name_;
#endif
}

void SingleInstanceGuard::start_server()
{
    QString path;
    try {
        path = channel_path();
    } catch (const app_paths::FileSystemError& e) {
        log().warning(QStringLiteral("Could not listen for single-instance activation: %s"),
                      QString::fromUtf8(e.what()));
        return;
    }
    if (!QLocalServer::removeServer(path)) {
        log().log_error(logging::Level::Debug,
                        {QStringLiteral("QLocalServer::removeServer"),
                         QStringLiteral("could not remove %1").arg(path)},
                        QStringLiteral("Failed removing stale local server name"));
    }
    auto* server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server, &QLocalServer::newConnection, this, &SingleInstanceGuard::drain_connections);
    if (!server->listen(path)) {
        log().warning(QStringLiteral("Could not listen for single-instance activation: %s"), server->errorString());
        server->deleteLater();
        return;
    }
    server_ = server;
}

void SingleInstanceGuard::notify_primary()
{
    QString path;
    try {
        path = channel_path();
    } catch (const app_paths::FileSystemError& e) {
        log().debug(QStringLiteral("Single-instance activation notify failed: %s"), QString::fromUtf8(e.what()));
        return;
    }
    auto* socket = new QLocalSocket(this);
    socket->connectToServer(path, QIODevice::WriteOnly);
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
