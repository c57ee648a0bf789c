/*
 * Runs the operator's link to a host system: it holds the typed fields, looks for servers on the
 * network, connects, and retries when a connection is lost. The session's signals drive the state:
 * a connection stops the scanning, and a loss either arms the reconnect timer or ends the attempt
 * and resumes scanning. Which of the two happens depends on the stored host, the attempt count,
 * and the flags for a terminal error and for the user's own disconnect. A loss can be handled
 * while a connect call is still running, so _losses_handled is compared around such calls.
 */
#include "ui/qml_shell/client_connection_bridge.h"

#include <QTimer>
#include <array>
#include <exception>
#include <utility>

#include "client_app/session.h"
#include "core/logging.h"
#include "core/product_identity.h"
#include "core/value_rules.h"

namespace ui::qml_shell {

namespace {

auto& log = core::logging::Logger::get(QStringLiteral("ui.qml_shell.client_connection_bridge"));

using client_app::RemoteClientSession;
using core::logging::Level;

constexpr double CONNECT_TIMEOUT_S = 2.0;
// The scan runs in a timer slot, so the event loop waits until the poll returns; the time given to
// it must stay short.
constexpr double SCAN_POLL_S = 0.01;

const QString READY = QStringLiteral("Ready.");
const QString HOST_REQUIRED = QStringLiteral("Enter a host IP or choose a discovered system.");
const QString OPERATOR_REQUIRED = QStringLiteral("Operator name is required.");
const QString AUTHENTICATING = QStringLiteral("Connected. Authenticating...");
const QString CONNECTED = QStringLiteral("Connected.");
const QString DISCONNECTED = QStringLiteral("Disconnected.");
const QString GAVE_UP = QStringLiteral("Could not reconnect.");

// Pairs an error code with the text shown in its place.
struct CodeLabel {
    const char* code;
    const char16_t* label;
};
constexpr std::array<CodeLabel, 4> CODE_LABELS = {{
    {remote::ErrorCode::AUTH_FAILED, u"Wrong password."},
    {remote::ErrorCode::AUTH_REQUIRED, u"Authentication required."},
    {remote::ErrorCode::PROTOCOL_MISMATCH, u"Protocol version mismatch \u2014 update the client or the host system."},
    {remote::ErrorCode::INTERNAL_ERROR, u"The host system reported an internal error."},
}};

// After one of these the server is not tried again when the connection ends.
constexpr std::array<const char*, 4> TERMINAL_CODES = {
    remote::ErrorCode::AUTH_REQUIRED, remote::ErrorCode::AUTH_FAILED,
    remote::ErrorCode::VERSION_MISMATCH, remote::ErrorCode::PROTOCOL_MISMATCH};

bool is_terminal(const QString& code)
{
    for (const char* terminal : TERMINAL_CODES) {
        // The whole code must match, including upper and lower case.
        if (code == QLatin1String(terminal))
            return true;
    }
    return false;
}

QString displayed_error(const QString& message, const QString& code)
{
    for (const CodeLabel& entry : CODE_LABELS) {
        if (code == QLatin1String(entry.code))
            return QString::fromUtf16(entry.label);
    }
    // A code without a label shows the session's own message; a version mismatch is such a case,
    // although it is terminal.
    return message;
}

// Whether the field took a new value.
bool replace(QString& field, const QString& value)
{
    // The setters emit on a true result alone, so writing back an equal value raises no signal and
    // a two-way binding in QML comes to rest.
    if (field == value)
        return false;
    field = value;
    return true;
}

QString reconnect_status(int attempts)
{
    return QStringLiteral("Reconnecting\u2026 (%1/%2)").arg(attempts).arg(ClientConnectionBridge::RECONNECT_LIMIT);
}

}  // namespace

ClientConnectionBridge::ClientConnectionBridge(QObject* parent)
    : ClientConnectionBridge(remote::LanDiscoveryScanner::Clock(), parent)
{
}

// Session and timers are children of this object and are deleted with it. The signals are
// connected before the first scan or connection can take place.
ClientConnectionBridge::ClientConnectionBridge(remote::LanDiscoveryScanner::Clock scanner_clock, QObject* parent)
    : QObject(parent),
      _session(new RemoteClientSession(this)),
      _scanner(remote::LanDiscoveryScanner::DEFAULT_TTL_S, std::move(scanner_clock)),
      _status_text(READY),
      _scan_timer(new QTimer(this)),
      _reconnect_timer(new QTimer(this))
{
    _scan_timer->setInterval(SCAN_INTERVAL);
    connect(_scan_timer, &QTimer::timeout, this, &ClientConnectionBridge::scan_now);
    _scan_timer->start();

    _reconnect_timer->setInterval(RECONNECT_INTERVAL);
    // Single shot, because the outcome of one attempt decides whether another is armed.
    _reconnect_timer->setSingleShot(true);
    connect(_reconnect_timer, &QTimer::timeout, this, &ClientConnectionBridge::_attempt_reconnect);

    connect(_session, &RemoteClientSession::connected_changed, this, &ClientConnectionBridge::_on_connected_changed);
    connect(_session, &RemoteClientSession::authenticated_changed, this,
            &ClientConnectionBridge::_on_authenticated_changed);
    connect(_session, &RemoteClientSession::error, this, &ClientConnectionBridge::_on_session_error);

    // The first scan waits for the event loop, so that the window is there
    // to show it.
    QTimer::singleShot(0, this, &ClientConnectionBridge::scan_now);
}

void ClientConnectionBridge::shutdown()
{
    // The loss handling inside the disconnect below, and any loss still
    // queued, may no longer arm a timer.
    _shut_down = true;
    _scan_timer->stop();
    _reconnect_timer->stop();
    // Separate try blocks, so that a failing disconnect does not keep the scanner from being
    // closed.
    try {
        _session->disconnect();
    } catch (const std::exception& e) {
        log.log_error(Level::Debug, core::logging::details_of(e), QStringLiteral("RemoteClientSession disconnect failed"));
    }
    try {
        _scanner.close();
    } catch (const std::exception& e) {
        log.log_error(Level::Debug, core::logging::details_of(e), QStringLiteral("LanDiscoveryScanner close failed"));
    }
}

void ClientConnectionBridge::set_intervals_for_testing(std::chrono::milliseconds scan,
                                                       std::chrono::milliseconds reconnect)
{
    // The scan timer is normally running and starts over with the new interval; the idle reconnect
    // timer takes it up when next armed.
    _scan_timer->setInterval(scan);
    _reconnect_timer->setInterval(reconnect);
}

// Each timer start after the constructor goes through here, which is what makes _shut_down final.
// Arming a running timer starts its wait again.
void ClientConnectionBridge::_arm(QTimer* timer)
{
    if (!_shut_down)
        timer->start();
}

// --- Fields and getters -----------------------------------------------------------

QString ClientConnectionBridge::appName() const
{
    return core::CLIENT_PUBLIC_NAME;
}

bool ClientConnectionBridge::connected() const
{
    return _session->is_connected();
}

bool ClientConnectionBridge::authenticated() const
{
    return _session->is_authenticated();
}

bool ClientConnectionBridge::canEditFields() const
{
    // While a reconnection is pending the session is not connected, yet the fields stay locked.
    return !_session->is_connected() && !_reconnecting;
}

void ClientConnectionBridge::setHost(const QString& value)
{
    if (replace(_host, value))
        emit hostChanged();
}

void ClientConnectionBridge::setPassword(const QString& value)
{
    if (replace(_password, value))
        emit passwordChanged();
}

void ClientConnectionBridge::setOperatorName(const QString& value)
{
    if (replace(_operator_name, value))
        emit operatorNameChanged();
}

void ClientConnectionBridge::_set_status(const QString& value)
{
    if (replace(_status_text, value))
        emit statusChanged();
}

void ClientConnectionBridge::_set_error(const QString& value)
{
    if (replace(_error_text, value))
        emit errorChanged();
}

void ClientConnectionBridge::_set_reconnecting(bool value)
{
    if (value == _reconnecting)
        return;
    _reconnecting = value;
    emit reconnectingChanged();
    // canEditFields depends on _reconnecting as well as on the connection, so a change here is
    // announced as a connection change too.
    emit connectedChanged();
}

// --- Discovery list ---------------------------------------------------------------

QStringList ClientConnectionBridge::discoveredSystems() const
{
    QStringList entries;
    // Rows follow the order of _systems, so a row number can be handed to selectDiscoveredSystem.
    for (const remote::ServerAdvert& advert : _systems)
        entries << QStringLiteral("%1 (%2:%3)").arg(advert.name(), advert.host(), QString::number(advert.control_port()));
    return entries;
}

void ClientConnectionBridge::scan_now()
{
    // After shutdown the scanner is closed.
    if (_shut_down || _session->is_connected())
        return;
    std::vector<remote::ServerAdvert> found = _scanner.poll(SCAN_POLL_S);
    // Trimmed as in connectToSystem, so blanks around a typed address do not hide its match.
    const QString current = core::trimmed(_host);
    _systems = std::move(found);
    emit discoveredSystemsChanged();
    // The old row means nothing in the new list, so it is looked up again by host. The first match
    // wins, and a host that was not found leaves -1.
    _selected_system_index = -1;
    for (std::size_t i = 0; i < _systems.size(); ++i) {
        if (_systems[i].host() == current) {
            _selected_system_index = int(i);
            break;
        }
    }
    // Emitted even for an equal number, since the list beneath it has been replaced.
    emit selectedSystemIndexChanged();
}

void ClientConnectionBridge::selectDiscoveredSystem(int index)
{
    // A row out of range becomes -1, which clears the choice but leaves the host text alone.
    const int idx = index >= 0 && index < int(_systems.size()) ? index : -1;
    if (idx != _selected_system_index) {
        _selected_system_index = idx;
        emit selectedSystemIndexChanged();
    }
    if (idx >= 0) {
        // A copy: a handler of the signals above may rescan.
        const QString host = _systems[std::size_t(idx)].host();
        setHost(host);
    }
}

// --- Connection lifecycle ---------------------------------------------------------

void ClientConnectionBridge::connectToSystem()
{
    const QString host = core::trimmed(_host);
    const QString operator_name = core::trimmed(_operator_name);
    if (host.isEmpty()) {
        _set_error(HOST_REQUIRED);
        return;
    }
    if (operator_name.isEmpty()) {
        _set_error(OPERATOR_REQUIRED);
        return;
    }
    _set_error(QString());

    // Retries use these copies, not the fields, so they repeat exactly what was entered for this
    // connection. The password is taken as typed, without trimming.
    _reconnect_host = host;
    _reconnect_port = remote::CONTROL_PORT;
    _reconnect_password = _password;
    _reconnect_operator = operator_name;

    // Everything left over from an earlier connection is cleared before the call below, because a
    // loss inside that call already reads these values. A stale _got_auth_error, for one, would
    // suppress the retries.
    _reconnect_timer->stop();
    _user_initiated_disconnect = false;
    _got_auth_error = false;
    _reconnect_attempts = 0;
    _set_reconnecting(false);

    // If the counter moves during the call, the loss handler has run inside it and its status must
    // not be overwritten.
    const int losses = _losses_handled;
    const bool up = _session->connect_to_server(host, remote::CONTROL_PORT, CONNECT_TIMEOUT_S, _password, operator_name);
    // A connection lost inside the call has had its status already.
    if (up && _losses_handled == losses)
        _set_status(AUTHENTICATING);
    emit connectedChanged();
}

void ClientConnectionBridge::disconnectFromSystem()
{
    // Set before the session is disconnected, since the loss handler may run inside that call and
    // would otherwise arm a retry.
    _user_initiated_disconnect = true;
    _reconnect_timer->stop();
    _reconnect_attempts = 0;
    _reconnect_host.clear();
    _set_reconnecting(false);

    const bool was_connected = _session->is_connected();
    _session->disconnect();
    // With a live connection, _on_connected_changed does the rest: status, scanning and resetting
    // the flag. The lines below serve the case where no connection existed.
    if (was_connected)
        return;
    _set_status(DISCONNECTED);
    _set_error(QString());
    // Stopped while a reconnection was pending; the list must not freeze.
    if (!_scan_timer->isActive())
        _arm(_scan_timer);
    emit connectedChanged();
    emit authenticatedChanged();
}

void ClientConnectionBridge::_on_connected_changed(bool connected)
{
    // Taken before the emission, so that a disconnect made by a listener can be noticed
    // afterwards.
    const int losses = _losses_handled;
    emit connectedChanged();
    if (connected) {
        // A listener that ended the connection in the emission above has
        // had the loss handled already.
        if (_losses_handled != losses)
            return;
        // The attempt count is left alone here and goes back to zero only after authentication. A
        // server that accepts and then drops the client thus still uses up the limit.
        _scan_timer->stop();
        _reconnect_timer->stop();
        _set_reconnecting(false);
        return;
    }
    // Counted before the cases part, so that a connect call in progress sees the loss whichever
    // way it is handled.
    ++_losses_handled;
    // After a terminal error the same details would fail again, so no retry is armed. The error
    // text set by _on_session_error stays, while the status changes to disconnected.
    if (_got_auth_error) {
        _reconnect_timer->stop();
        _got_auth_error = false;
        _user_initiated_disconnect = false;
        _reconnect_attempts = 0;
        _set_reconnecting(false);
        _arm(_scan_timer);
        _set_status(DISCONNECTED);
        return;
    }
    // A retry needs a loss that the user did not ask for, a stored host and attempts left. The
    // count goes up first, so the first loss shows attempt 1.
    if (!_user_initiated_disconnect && !_reconnect_host.isEmpty() && _reconnect_attempts < RECONNECT_LIMIT) {
        ++_reconnect_attempts;
        _set_reconnecting(true);
        _set_status(reconnect_status(_reconnect_attempts));
        _arm(_reconnect_timer);
        return;
    }
    // Reached after the user's own disconnect, without a stored host, or with the attempts used
    // up. The flag is cleared so that it cannot affect a later connection.
    _user_initiated_disconnect = false;
    _reconnect_attempts = 0;
    _set_reconnecting(false);
    _arm(_scan_timer);
    _set_status(DISCONNECTED);
}

void ClientConnectionBridge::_on_authenticated_changed(bool authenticated)
{
    emit authenticatedChanged();
    if (!authenticated)
        return;
    _set_error(QString());
    _set_status(CONNECTED);
    _got_auth_error = false;
    // A full login earns a fresh set of attempts for the next loss.
    _reconnect_attempts = 0;
    _set_reconnecting(false);
}

void ClientConnectionBridge::_on_session_error(const QString& msg, const QString& code)
{
    // Just noted here and acted on when the connection ends, so the error has to arrive before the
    // loss to prevent a retry.
    if (is_terminal(code))
        _got_auth_error = true;
    const QString display = displayed_error(msg, code);
    // Once authenticated, an error appears in the status line alone and the error field keeps its
    // text.
    if (!_session->is_authenticated())
        _set_error(display);
    _set_status(display);
}

void ClientConnectionBridge::_attempt_reconnect()
{
    // Checked again when the timer fires, as the user may have given up in the meantime.
    if (_user_initiated_disconnect || _reconnect_host.isEmpty()) {
        _set_reconnecting(false);
        return;
    }
    const int losses = _losses_handled;
    const bool up = _session->connect_to_server(_reconnect_host, _reconnect_port, CONNECT_TIMEOUT_S,
                                                _reconnect_password, _reconnect_operator);
    // A connection is not yet a login, so the reconnecting text stays until
    // _on_authenticated_changed replaces it.
    if (up) {
        // A connection lost inside the call has had its status already.
        if (_losses_handled == losses)
            _set_status(reconnect_status(_reconnect_attempts));
        return;
    }
    // A failed call uses up an attempt. With a limit of 3, a count of 1 becomes 2 and the timer is
    // armed again; the next failure makes it 3 and ends the retries.
    ++_reconnect_attempts;
    if (_reconnect_attempts < RECONNECT_LIMIT) {
        _set_reconnecting(true);
        _set_status(reconnect_status(_reconnect_attempts));
        _arm(_reconnect_timer);
        return;
    }
    _reconnect_attempts = 0;
    _set_reconnecting(false);
    // Scanning was stopped when the connection came up, so it must be resumed here for the list to
    // refresh again.
    _arm(_scan_timer);
    _set_status(GAVE_UP);
}

}  // namespace ui::qml_shell
