#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <vector>

#include "remote/discovery.h"
#include "remote/protocol.h"

class QTimer;

namespace client_app {
class RemoteClientSession;
}

namespace ui::qml_shell {

// The login side of the client window: the host, password and operator
// fields, the servers heard on the LAN, the status and error lines, and the
// connection with its automatic reconnection. It owns the client's one
// control session (a Qt child, reused for every connection) and the
// discovery scanner.
//
// Its handlers subscribe to the session in the constructor, before any
// other listener can, so they see every session signal first.
class ClientConnectionBridge : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString appName READ appName CONSTANT)
    Q_PROPERTY(QString host READ host NOTIFY hostChanged)
    Q_PROPERTY(QString password READ password NOTIFY passwordChanged)
    Q_PROPERTY(QString operatorName READ operatorName NOTIFY operatorNameChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY statusChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorChanged)
    Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
    Q_PROPERTY(bool authenticated READ authenticated NOTIFY authenticatedChanged)
    Q_PROPERTY(QStringList discoveredSystems READ discoveredSystems NOTIFY discoveredSystemsChanged)
    Q_PROPERTY(int selectedSystemIndex READ selectedSystemIndex NOTIFY selectedSystemIndexChanged)
    Q_PROPERTY(bool canEditFields READ canEditFields NOTIFY connectedChanged)
    Q_PROPERTY(bool canConnect READ canConnect NOTIFY connectedChanged)
    Q_PROPERTY(bool reconnecting READ reconnecting NOTIFY reconnectingChanged)

public:
    static constexpr int RECONNECT_LIMIT = 10;
    static constexpr std::chrono::milliseconds SCAN_INTERVAL{1000};
    static constexpr std::chrono::milliseconds RECONNECT_INTERVAL{2000};

    // Binds the discovery port at once; throws std::system_error when it
    // cannot.
    explicit ClientConnectionBridge(QObject* parent = nullptr);
    // For tests only: the discovery scanner tells the time by this clock,
    // so that a test can let adverts expire without waiting three seconds.
    explicit ClientConnectionBridge(remote::LanDiscoveryScanner::Clock scanner_clock, QObject* parent = nullptr);

    client_app::RemoteClientSession* session() const { return _session; }

    // Stops the timers, disconnects the session and closes the scanner.
    // Afterwards no scan and no reconnection try runs, whatever reaches the
    // bridge later.
    void shutdown();

    // For tests only: shorter timer intervals, so that a whole reconnection
    // cycle runs quickly. The program keeps the constants above.
    void set_intervals_for_testing(std::chrono::milliseconds scan, std::chrono::milliseconds reconnect);

    QString appName() const;
    QString host() const { return _host; }
    QString password() const { return _password; }
    QString operatorName() const { return _operator_name; }
    QString statusText() const { return _status_text; }
    QString errorText() const { return _error_text; }
    bool connected() const;
    bool authenticated() const;
    QStringList discoveredSystems() const;
    int selectedSystemIndex() const { return _selected_system_index; }
    bool canEditFields() const;
    bool canConnect() const { return canEditFields(); }
    bool reconnecting() const { return _reconnecting; }

public slots:
    void setHost(const QString& value);
    void setPassword(const QString& value);
    void setOperatorName(const QString& value);
    void selectDiscoveredSystem(int index);
    void scan_now();
    void connectToSystem();
    void disconnectFromSystem();

signals:
    void hostChanged();
    void passwordChanged();
    void operatorNameChanged();
    void statusChanged();
    void errorChanged();
    void connectedChanged();
    void authenticatedChanged();
    void discoveredSystemsChanged();
    void selectedSystemIndexChanged();
    void reconnectingChanged();

private:
    void _set_status(const QString& value);
    void _set_error(const QString& value);
    void _set_reconnecting(bool value);
    void _on_connected_changed(bool connected);
    void _on_authenticated_changed(bool authenticated);
    void _on_session_error(const QString& msg, const QString& code);
    void _attempt_reconnect();
    // Every timer start goes through here, so that none starts after
    // shutdown.
    void _arm(QTimer* timer);

    client_app::RemoteClientSession* _session;
    remote::LanDiscoveryScanner _scanner;
    std::vector<remote::ServerAdvert> _systems;
    int _selected_system_index = -1;
    QString _host;
    QString _password;
    QString _operator_name;
    QString _status_text;
    QString _error_text;
    bool _user_initiated_disconnect = false;
    bool _got_auth_error = false;
    int _reconnect_attempts = 0;
    QString _reconnect_host;
    int _reconnect_port = remote::CONTROL_PORT;
    QString _reconnect_password;
    QString _reconnect_operator;
    bool _reconnecting = false;
    bool _shut_down = false;
    // Losses of a connection handled so far: tells a caller whether the
    // connection it brought up was lost again inside its own call.
    int _losses_handled = 0;
    QTimer* _scan_timer;
    QTimer* _reconnect_timer;
};

}  // namespace ui::qml_shell
