#pragma once

#include <QDate>
#include <QNetworkRequest>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTime>
#include <optional>
#include <vector>

#include "core/release_config.h"
#include "core/value.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace core {

// The outcome of the last update check, kept across runs in the state file.
struct UpdateSnapshot {
    QString latest_version;
    QString release_date;
    QString download_url;
    QString notes_url;
    QString message = QStringLiteral("Update checks are not configured.");
    QString severity = QStringLiteral("info");
    QString last_checked_at;
    bool update_available = false;

    bool operator==(const UpdateSnapshot&) const = default;
};

inline const QString MANIFEST_NOT_HTTPS = QStringLiteral("Update manifest URL must use HTTPS.");

// A manifest that does not answer within this time ends the check as a
// network error, so a stalled reply never leaves the manager busy.
inline constexpr int MANIFEST_TRANSFER_TIMEOUT_MS = 15000;

// Real manifests are a few KiB; a larger body ends the check as a failure.
inline constexpr qint64 MANIFEST_MAX_BYTES = 4 * 1024 * 1024;

class UpdateManagerTestPeer;

// Checks the update manifest of one release channel over HTTPS, keeps the
// outcome in "update_state.json" and opens trusted product pages. GUI thread
// only. QML re-reads every property on stateChanged.
class UpdateManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    Q_PROPERTY(bool backendConfigured READ backendConfigured NOTIFY stateChanged)
    Q_PROPERTY(QString currentVersion READ currentVersion CONSTANT)
    Q_PROPERTY(QString latestVersion READ latestVersion NOTIFY stateChanged)
    Q_PROPERTY(QString lastCheckedText READ lastCheckedText NOTIFY stateChanged)
    Q_PROPERTY(QString releaseDateText READ releaseDateText NOTIFY stateChanged)
    Q_PROPERTY(QString statusText READ statusText NOTIFY stateChanged)
    Q_PROPERTY(bool updateAvailable READ updateAvailable NOTIFY stateChanged)
    Q_PROPERTY(QString notesUrl READ notesUrl NOTIFY stateChanged)
    Q_PROPERTY(QString downloadUrl READ downloadUrl NOTIFY stateChanged)

public:
    // Reads the state file; throws app_paths::FileSystemError when no state
    // directory can be created.
    explicit UpdateManager(ReleaseConfig config, const QString& channel = QStringLiteral("server"),
                           QObject* parent = nullptr);

    bool busy() const { return _busy; }
    bool backendConfigured() const { return _updates_configured(); }
    QString currentVersion() const;
    QString latestVersion() const;
    QString lastCheckedText() const;
    QString releaseDateText() const;
    QString statusText() const { return _status_body(); }
    bool updateAvailable() const { return _snapshot.update_available; }
    QString notesUrl() const { return _snapshot.notes_url; }
    QString downloadUrl() const;

    const QString& channel() const { return _channel; }
    const QString& manifest_url() const { return _manifest_url; }
    const QString& state_path() const { return _state_path; }
    const UpdateSnapshot& snapshot() const { return _snapshot; }

    // Trusted links: HTTPS on a host of the manifest, downloads or website
    // address, compared whole.
    QSet<QString> _allowed_hosts() const;
    QString _validated_external_url(const QString& raw) const;

signals:
    void stateChanged();
    void operationFinished(const QString&, const QString&, const QString&);

public slots:
    void manualCheck();
    void startupCheck();
    void openDownloadPage();
    void openReleaseNotes();

private:
    friend class UpdateManagerTestPeer;

    QString _resolve_manifest_url() const;
    QString _status_body() const;
    bool _updates_configured() const { return !_manifest_url.isEmpty(); }
    // None when the manifest address does not use HTTPS.
    std::optional<QNetworkRequest> _base_request() const;
    QString _download_page_url() const;
    void _set_busy(bool busy);
    void _load_state();
    void _persist_state();
    void _check(bool notify_user, const QString& reason);
    // too_large: the body passed MANIFEST_MAX_BYTES and the reply was dropped.
    void _finish(QNetworkReply* reply, bool notify_user, const QString& reason, bool too_large);
    void _finalize_manifest(const Value& payload);
    // A reply that failed or was not JSON: stored, shown and told.
    void _record_failure(const QString& message, bool notify_user);
    void _notify(bool notify_user, const QString& title);

    ReleaseConfig _config;
    QString _channel;
    QString _manifest_url;
    QNetworkAccessManager* _network = nullptr;
    bool _busy = false;
    UpdateSnapshot _snapshot;
    QString _state_path;
};

// An ISO-8601 date or date and time as the state file and manifests write
// them; without an offset it is a local time.
struct IsoDateTime {
    QDate date;
    QTime time;  // whole seconds
    int microseconds = 0;
    std::optional<qint64> offset_us;  // east of UTC
};

// The current instant in UTC, as ISO-8601 text with the offset "+00:00".
QString _utc_now();
std::optional<IsoDateTime> _parse_dt(const QString& value);
// "YYYY-MM-DD HH:MM" in local time, or "Never".
QString _fmt_dt(const std::optional<IsoDateTime>& value);
// Indented by two spaces, sorted keys, ASCII escapes; replaced whole.
// Throws app_paths::FileSystemError.
void _write_json(const QString& path, const Value& data);

// A version text as whole numbers of any size, each as its decimal digits
// without leading zeros.
using VersionNumbers = std::vector<QString>;
VersionNumbers _parse_version(const QString& value);
bool version_greater(const VersionNumbers& a, const VersionNumbers& b);

namespace detail {
// Trimmed of white space, then of every trailing "/".
QString without_trailing_slashes(const QString& address);
}  // namespace detail

}  // namespace core
