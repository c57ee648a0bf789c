#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>

class QLocalSocket;

namespace core {

// One client per user and instance id: a lock file plus a local server
// through which a later start asks the running one to come to the front.
// The server's socket lies in a directory of the user's own, beside the lock
// where its path fits, so that no other user's client can take or answer it.
class SingleInstanceGuard : public QObject {
    Q_OBJECT

public:
    // Throws app_paths::FileSystemError when the lock directory cannot be made.
    explicit SingleInstanceGuard(const QString& app_id, QObject* parent = nullptr);
    ~SingleInstanceGuard() override;

    // True when this process now holds the lock; false after notifying the
    // running instance as far as it could be reached.
    bool acquire_or_notify();
    void release();

    const QString& app_id() const { return app_id_; }
    QString lock_file_path() const { return lock_path_; }
    const QString& server_name() const { return server_name_; }
    bool is_listening() const { return server_ != nullptr; }

signals:
    void activationRequested();

private:
    // The full name to listen on or connect to; throws
    // app_paths::FileSystemError when no directory of the user's own fits.
    QString channel_path() const;
    void start_server();
    void notify_primary();
    void drain_connections();
    void handle_socket(QLocalSocket* socket);

    QString app_id_;
    QString lock_dir_;
    QString lock_path_;
    std::unique_ptr<QLockFile> lock_;
    QString server_name_;
    QPointer<QLocalServer> server_;
};

}  // namespace core
