/*
 * Carries an update check from the request to the stored outcome. A check without a usable HTTPS
 * address ends at once; otherwise _check starts an asynchronous GET and returns, and the reply's
 * finished signal leads to _finish. That sorts the reply into a failure or a manifest, and both
 * ways update the shared snapshot, save it and emit stateChanged before any operationFinished, so
 * listeners find the new state in place. The version functions decide whether the manifest's
 * version is newer than the running one.
 */
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <algorithm>
#include <memory>

#include "app_paths.h"
#include "core/json_codec.h"
#include "core/logging.h"
#include "core/update_manager.h"
#include "core/value_rules.h"

namespace core {

namespace {
auto& log = logging::Logger::get(QStringLiteral("core.update_manager"));

const QString WARNING = QStringLiteral("warning");
// The shift by 20 turns bytes into MiB: 4 * 1024 * 1024 gives 4.
const QString MANIFEST_TOO_LARGE = QStringLiteral("Manifest is larger than %1 MiB").arg(MANIFEST_MAX_BYTES >> 20);
}  // namespace

void UpdateManager::manualCheck()
{
    _check(true, QStringLiteral("manual"));
}

void UpdateManager::startupCheck()
{
    _check(false, QStringLiteral("startup"));
}

std::optional<QNetworkRequest> UpdateManager::_base_request() const
{
    // The comparison is case-sensitive, and none makes _check stop before anything is sent.
    if (!_manifest_url.startsWith(QLatin1String("https://")))
        return std::nullopt;
    QNetworkRequest request{QUrl(_manifest_url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    return request;
}

void UpdateManager::_check(bool notify_user, const QString& reason)
{
    if (!_updates_configured()) {
        emit stateChanged();
        if (notify_user)
            emit operationFinished(QStringLiteral("Updates"), QStringLiteral("Update checks are not configured yet."),
                                   WARNING);
        return;
    }
    const std::optional<QNetworkRequest> request = _base_request();
    if (!request) {
        // Changed in memory only: no request went out, so neither the state file nor
        // last_checked_at is touched.
        _snapshot.message = MANIFEST_NOT_HTTPS;
        _snapshot.severity = WARNING;
        emit stateChanged();
        _notify(notify_user, QStringLiteral("Update check failed"));
        return;
    }
    _set_busy(true);
    // Overlapping checks are allowed: each reply is handled on its own.
    QNetworkReply* reply = _network->get(*request);
    // The body is held unread until the reply ends, so the buffer limit
    // stops the download just past the cap, where the reply is dropped; a
    // larger Content-Length is refused before any of the body comes.
    reply->setReadBufferSize(MANIFEST_MAX_BYTES + 1);
    // Shared because the lambdas outlive this call and the finished handler must see what
    // enforce_cap recorded.
    const auto too_large = std::make_shared<bool>(false);
    const auto enforce_cap = [reply, too_large] {
        // A missing Content-Length reads as 0 and passes, leaving the count of buffered bytes to
        // decide: 4194304 are accepted, 4194305 are not. The flag keeps a later signal from
        // aborting again.
        if (!*too_large
            && (reply->header(QNetworkRequest::ContentLengthHeader).toLongLong() > MANIFEST_MAX_BYTES
                || reply->bytesAvailable() > MANIFEST_MAX_BYTES)) {
            *too_large = true;
            // Aborting makes the reply emit finished, so the flag has to be set before this call
            // for _finish to report the size.
            reply->abort();
        }
    };
    connect(reply, &QNetworkReply::metaDataChanged, this, enforce_cap);
    connect(reply, &QNetworkReply::readyRead, this, enforce_cap);
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, notify_user, reason, too_large] { _finish(reply, notify_user, reason, *too_large); });
}

void UpdateManager::_finish(QNetworkReply* reply, bool notify_user, const QString& reason, bool too_large)
{
    // Cleared before the outcome is announced, so whoever reacts to the later signals no longer
    // finds this check marked as running.
    _set_busy(false);
    // The size flag is asked first because an aborted reply also carries an error, whose text
    // would hide the real reason.
    if (too_large || reply->error() != QNetworkReply::NoError) {
        const QString error_text = too_large ? MANIFEST_TOO_LARGE : reply->errorString();
        _snapshot.last_checked_at = _utc_now();
        log.warning(QStringLiteral("Update check network error: %s"), error_text);
        _record_failure(QStringLiteral("Update check failed: ") + error_text, notify_user);
    } else {
        const QByteArray body = reply->readAll();
        // An empty body counts as an empty object, not as invalid JSON.
        const std::optional<Value> parsed =
            body.isEmpty() ? std::optional<Value>(Value::object())
                           : json::parse(std::string_view(body.constData(), std::size_t(body.size())));
        if (!parsed) {
            _record_failure(QStringLiteral("Update manifest returned invalid JSON."), notify_user);
        } else {
            // Valid JSON of another kind, such as a list, is treated as an empty object, so every
            // field reads as missing.
            _finalize_manifest(parsed->is_object() ? *parsed : Value::object());
            _notify(notify_user,
                    reason == QLatin1String("manual") ? QStringLiteral("Updates") : QStringLiteral("Update status"));
        }
    }
    // This runs inside the reply's own signal, so deletion has to wait for the event loop.
    reply->deleteLater();
}

// Only message and severity change here; the version, links and update_available of the last good
// check survive a failure, so statusText can go on announcing a known update.
void UpdateManager::_record_failure(const QString& message, bool notify_user)
{
    _snapshot.message = message;
    _snapshot.severity = WARNING;
    _persist_state();
    emit stateChanged();
    _notify(notify_user, QStringLiteral("Update check failed"));
}

// Sends the snapshot's message and severity, so the snapshot must be filled in before the call.
void UpdateManager::_notify(bool notify_user, const QString& title)
{
    if (notify_user)
        emit operationFinished(title, _snapshot.message, _snapshot.severity);
}

void UpdateManager::_finalize_manifest(const Value& payload)
{
    // A missing key gives an empty text that overwrites the old value, so nothing from an earlier
    // manifest lingers.
    const auto text = [&](const char* key) {
        const auto it = payload.find(key);
        return it == payload.end() ? QString() : text_form(or_empty(*it));
    };
    _snapshot.latest_version = text("version");
    _snapshot.release_date = text("release_date");
    const QString download = text("download_url");
    // The configured page steps in only when the manifest names none, and it passes through the
    // same validation.
    _snapshot.download_url = _validated_external_url(download.isEmpty() ? _config.downloads_url : download);
    _snapshot.notes_url = _validated_external_url(text("notes_url"));
    _snapshot.last_checked_at = _utc_now();
    _snapshot.update_available = !_snapshot.latest_version.isEmpty()
        && version_greater(_parse_version(_snapshot.latest_version), _parse_version(app_paths::APP_VERSION));
    _snapshot.message = _snapshot.update_available
        ? QStringLiteral("Version ") + _snapshot.latest_version + QStringLiteral(" is available.")
        : QStringLiteral("You are running the latest version available to this channel.");
    _snapshot.severity = QStringLiteral("info");
    _persist_state();
    emit stateChanged();
}

// Keeps the digits of each dot-separated piece: "v1.02.10b" gives 1, 2, 10. A piece without digits
// becomes "0", so later numbers keep their positions.
VersionNumbers _parse_version(const QString& value)
{
    VersionNumbers numbers;
    for (const QString& piece : trimmed(value).split(QLatin1Char('.'))) {
        QString digits;
        for (const QChar c : piece) {
            if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
                digits += c;
        }
        qsizetype first = 0;
        // Stops before the last digit, so "000" becomes "0" and not an empty text.
        while (first + 1 < digits.size() && digits[first] == QLatin1Char('0'))
            ++first;
        digits = digits.mid(first);
        numbers.push_back(digits.isEmpty() ? QStringLiteral("0") : digits);
    }
    return numbers;
}

bool version_greater(const VersionNumbers& a, const VersionNumbers& b)
{
    // Without leading zeros, the longer digit text is the larger number.
    const auto less = [](const QString& x, const QString& y) {
        // "9" is below "10" by length; at equal length, text order is number order.
        return x.size() != y.size() ? x.size() < y.size() : x < y;
    };
    // The lists are passed in reverse to ask whether b comes before a. Equal lists give false, and
    // a list that merely extends the other is greater: 1.2.1 over 1.2.
    return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(), less);
}

}  // namespace core
