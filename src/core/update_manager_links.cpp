#include <QDesktopServices>
#include <QUrl>

#include "core/update_manager.h"
#include "core/value_rules.h"

namespace core {

namespace {

// Strict parsing refuses what a browser might read with another host than
// ours (a backslash before an at sign, for one), so the host that was checked
// is the host that opens.
std::optional<QUrl> parsed_url(const QString& text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

void open_in_desktop(const QString& address)
{
    QDesktopServices::openUrl(QUrl(address, QUrl::StrictMode));
}

}  // namespace

QSet<QString> UpdateManager::_allowed_hosts() const
{
    QSet<QString> hosts;
    for (const QString* address : {&_manifest_url, &_config.downloads_url, &_config.website_url}) {
        const std::optional<QUrl> url = parsed_url(trimmed(*address));
        if (url && !url->host().isEmpty())
            hosts.insert(url->host().toLower());
    }
    return hosts;
}

QString UpdateManager::_validated_external_url(const QString& raw) const
{
    const QString text = trimmed(raw);
    if (text.isEmpty())
        return QString();
    const std::optional<QUrl> url = parsed_url(text);
    if (!url || url->scheme().toLower() != QLatin1String("https"))
        return QString();
    const QString host = url->host().toLower();
    if (host.isEmpty() || !_allowed_hosts().contains(host))
        return QString();
    return text;
}

QString UpdateManager::_download_page_url() const
{
    const QString base = detail::without_trailing_slashes(_config.website_url);
    return base.isEmpty() ? QString() : base + QStringLiteral("/download");
}

void UpdateManager::openDownloadPage()
{
    const QString url = _validated_external_url(_download_page_url());
    if (!url.isEmpty()) {
        open_in_desktop(url);
        return;
    }
    emit operationFinished(QStringLiteral("Updates"), QStringLiteral("Download page is not available."),
                           QStringLiteral("warning"));
}

void UpdateManager::openReleaseNotes()
{
    // A stored address is checked now: the trusted hosts may have changed.
    const QString url = _validated_external_url(notesUrl());
    if (!url.isEmpty()) {
        open_in_desktop(url);
        return;
    }
    emit operationFinished(QStringLiteral("Updates"),
                           QStringLiteral("Release notes URL is not trusted for this release channel."),
                           QStringLiteral("warning"));
}

}  // namespace core
