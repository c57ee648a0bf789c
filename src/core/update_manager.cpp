/*
 * Keeps the outcome of the last update check between runs and turns it into the texts QML shows.
 * Construction settles the manifest address from the configuration, then reads the state file into
 * the snapshot that the getters draw on. When a check ends, the network side changes that snapshot
 * and calls _persist_state to write it back under the same keys. The free functions handle the
 * time texts: _utc_now stamps a check, _parse_dt reads such a stamp or a manifest's date, and
 * _fmt_dt shows it in local time.
 */
#include "core/update_manager.h"

#include <QDateTime>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QSaveFile>
#include <chrono>

#include "app_paths.h"
#include "core/json_codec.h"
#include "core/log_config.h"
#include "core/value_rules.h"

namespace core {

UpdateManager::UpdateManager(ReleaseConfig config, const QString& channel, QObject* parent)
    : QObject(parent)
    , _config(std::move(config))
{
    // A blank channel becomes "server", so the channel part of a built manifest address is never
    // empty.
    const QString normalised = trimmed(channel);
    _channel = normalised.isEmpty() ? QStringLiteral("server") : normalised;
    _manifest_url = _resolve_manifest_url();
    _network = new QNetworkAccessManager(this);
    _network->setTransferTimeout(MANIFEST_TRANSFER_TIMEOUT_MS);
    _state_path = app_paths::get_update_state_path();
    // Must come last: it reads _state_path, and its fallback message depends on whether
    // _manifest_url is empty.
    _load_state();
}

QString detail::without_trailing_slashes(const QString& address)
{
    // White space goes first, so that slashes in front of it are found too: "a/b// " gives "a/b".
    // A text of slashes alone ends up empty, which counts as no address.
    QString text = trimmed(address);
    while (text.endsWith(QLatin1Char('/')))
        text.chop(1);
    return text;
}

QString UpdateManager::_resolve_manifest_url() const
{
    // An explicit manifest address wins and is only trimmed; its trailing slashes stay and the
    // channel plays no part in it.
    const QString explicit_url = trimmed(_config.update_manifest_url);
    if (!explicit_url.isEmpty())
        return explicit_url;
    const QString base = detail::without_trailing_slashes(_config.api_base_url);
    // An empty result is the mark that _updates_configured tests for, so no check will send a
    // request.
    if (base.isEmpty())
        return QString();
    return base + QStringLiteral("/update-manifest/") + _channel + QStringLiteral("/stable");
}

QString UpdateManager::currentVersion() const
{
    return app_paths::APP_VERSION;
}

QString UpdateManager::latestVersion() const
{
    return _snapshot.latest_version.isEmpty() ? app_paths::APP_VERSION : _snapshot.latest_version;
}

QString UpdateManager::lastCheckedText() const
{
    return _fmt_dt(_parse_dt(_snapshot.last_checked_at));
}

QString UpdateManager::releaseDateText() const
{
    return _fmt_dt(_parse_dt(_snapshot.release_date));
}

QString UpdateManager::downloadUrl() const
{
    return _snapshot.download_url.isEmpty() ? _config.downloads_url : _snapshot.download_url;
}

QString UpdateManager::_status_body() const
{
    // This test comes first, so without a manifest address even an update remembered from an
    // earlier run is not announced here.
    if (!_updates_configured())
        return QStringLiteral("Update manifest URL is not configured.");
    if (_snapshot.update_available)
        return QStringLiteral("Version ") + _snapshot.latest_version + QStringLiteral(" is available.");
    return _snapshot.message;
}

void UpdateManager::_set_busy(bool busy)
{
    // The signal goes out on a real change only; a second check begun while one is running emits
    // nothing here.
    if (busy == _busy)
        return;
    _busy = busy;
    emit stateChanged();
}

void UpdateManager::_load_state()
{
    const Value data = app_paths::load_optional_json(_state_path);
    // A key that is absent, or whose value counts as false, gives the fallback. Other values are
    // taken in their text form, so the file need not hold strings.
    const auto text = [&](const char* key, const QString& fallback = QString()) {
        const auto it = data.find(key);
        return it != data.end() && truth_value(*it) ? text_form(*it) : fallback;
    };
    // Filled aside and assigned whole, so a field absent from the file gets its fallback and not a
    // value left over from before.
    UpdateSnapshot snapshot;
    snapshot.latest_version = text("latest_version");
    snapshot.release_date = text("release_date");
    snapshot.download_url = text("download_url");
    snapshot.notes_url = text("notes_url");
    snapshot.message = text("message", _updates_configured() ? QStringLiteral("No update check performed yet.")
                                                             : QStringLiteral("Update checks are not configured."));
    snapshot.severity = text("severity", QStringLiteral("info"));
    snapshot.last_checked_at = text("last_checked_at");
    const auto available = data.find("update_available");
    snapshot.update_available = available != data.end() && truth_value(*available);
    _snapshot = snapshot;
}

void UpdateManager::_persist_state()
{
    // These keys must match the ones _load_state looks up; a key renamed on one side only would
    // silently load as its fallback.
    Value data = Value::object();
    data["latest_version"] = text_value(_snapshot.latest_version);
    data["release_date"] = text_value(_snapshot.release_date);
    data["download_url"] = text_value(_snapshot.download_url);
    data["notes_url"] = text_value(_snapshot.notes_url);
    data["message"] = text_value(_snapshot.message);
    data["severity"] = text_value(_snapshot.severity);
    data["last_checked_at"] = text_value(_snapshot.last_checked_at);
    data["update_available"] = _snapshot.update_available;
    try {
        _write_json(_state_path, data);
    } catch (...) {
        // The outcome stays in memory and QML must still hear of it, so the
        // error is recorded as the crash hook would and goes no further.
        log_config::log_unhandled_error(std::current_exception());
    }
}

void _write_json(const QString& path, const Value& data)
{
    const QString dir = QFileInfo(path).absolutePath();
    if (!app_paths::make_dirs(dir))
        throw app_paths::FileSystemError("Could not create directory " + dir.toStdString());
    const std::string text = json::encode_indented(data, {.indent = 2, .sort_keys = true, .ensure_ascii = true});
    // QSaveFile writes to a temporary file and replaces the target in commit(). The chain stops at
    // the first failure, a short write included, so commit() is then not reached and the earlier
    // file stays as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)
        || file.write(text.data(), qint64(text.size())) != qint64(text.size()) || !file.commit()) {
        throw app_paths::FileSystemError("Could not write " + path.toStdString() + ": "
                                         + file.errorString().toStdString());
    }
}

QString _utc_now()
{
    using namespace std::chrono;
    // One reading of the clock supplies both seconds and fraction, so they cannot disagree across
    // a second boundary.
    const auto micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    QString text =
        QDateTime::fromSecsSinceEpoch(micros / 1000000, Qt::UTC).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
    // Padded to six digits: 42 microseconds become ".000042". On a whole second the fraction is
    // left out, a form _parse_dt accepts as well.
    if (const auto fraction = micros % 1000000)
        text += QStringLiteral(".%1").arg(fraction, 6, 10, QLatin1Char('0'));
    return text + QStringLiteral("+00:00");
}

std::optional<IsoDateTime> _parse_dt(const QString& value)
{
    if (value.isEmpty())
        return std::nullopt;
    // The pattern knows numeric offsets only, so "Z" is spelt out first.
    const QString text = QString(value).replace(QLatin1Char('Z'), QStringLiteral("+00:00"));
    // Date, any one separator, HH[:MM[:SS]] with .fff or .ffffff after the
    // last of them, then an optional offset +HH:MM[:SS[.ffffff]].
    static const QRegularExpression pattern(
        QStringLiteral("\\A([0-9]{4})-([0-9]{2})-([0-9]{2})"
                       "(?:(.)([0-9]{2})(?::([0-9]{2})(?::([0-9]{2}))?)?(?:\\.([0-9]{6}|[0-9]{3}))?"
                       "(?:([+-])([0-9]{2}):([0-9]{2})(?::([0-9]{2})(?:\\.([0-9]{6}))?)?)?)?\\z"),
        QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    // A group that did not take part is empty and reads as 0, so a date alone means midnight and
    // an hour alone means that hour sharp.
    const auto number = [&](int group) { return m.captured(group).toInt(); };
    // Three digits are milliseconds and six are microseconds: "250" gives 250000, "000250" gives
    // 250.
    const auto micros = [&](int group) {
        const QString digits = m.captured(group);
        return digits.isEmpty() ? 0 : digits.toInt() * (digits.size() == 3 ? 1000 : 1);
    };

    IsoDateTime result;
    result.date = QDate(number(1), number(2), number(3));
    result.time = QTime(number(5), number(6), number(7));
    result.microseconds = micros(8);
    // The pattern checks only the number of digits; month 13, day 32 or hour 24 is refused here.
    if (!result.date.isValid() || !result.time.isValid())
        return std::nullopt;
    if (m.hasCaptured(9)) {
        // The first factor is widened to 64 bits so that the whole sum is: "+05:30" is 19800
        // seconds, or 19800000000 microseconds, too large for a 32-bit int. Offsets of a day or
        // more are refused.
        const qint64 offset_us = (qint64(number(10)) * 3600 + number(11) * 60 + number(12)) * 1000000 + micros(13);
        if (offset_us >= qint64(86400) * 1000000)
            return std::nullopt;
        result.offset_us = m.captured(9) == QLatin1String("-") ? -offset_us : offset_us;
    }
    return result;
}

QString _fmt_dt(const std::optional<IsoDateTime>& value)
{
    const QString never = QStringLiteral("Never");
    if (!value)
        return never;
    QDate date = value->date;
    QTime time = value->time;
    // Without an offset the value is already local and is shown unconverted.
    if (value->offset_us) {
        // QDateTime keeps milliseconds: the time's and the offset's
        // microseconds are summed first and rounded down once, since
        // cutting each apart can move the instant into the next minute.
        const qint64 shift_us = value->microseconds - *value->offset_us;
        // Division truncates towards zero, so a negative remainder takes one more off to round
        // down: 500 microseconds at offset +1 second give -999500, which becomes -999 - 1 = -1000
        // ms.
        const qint64 shift_ms = shift_us / 1000 - (shift_us % 1000 < 0 ? 1 : 0);
        const QDateTime local = QDateTime(value->date, value->time, Qt::UTC).addMSecs(shift_ms).toLocalTime();
        date = local.date();
        time = local.time();
    }
    // The shift to local time can carry a date near either end out of the years that four digits
    // can show.
    if (!date.isValid() || date.year() < 1 || date.year() > 9999)
        return never;
    const QLatin1Char zero('0');
    return QStringLiteral("%1-%2-%3 %4:%5")
        .arg(date.year(), 4, 10, zero)
        .arg(date.month(), 2, 10, zero)
        .arg(date.day(), 2, 10, zero)
        .arg(time.hour(), 2, 10, zero)
        .arg(time.minute(), 2, 10, zero);
}

}  // namespace core
