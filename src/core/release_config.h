#pragma once

#include <QString>
#include <optional>

#include "core/value.h"

namespace core {

// Distribution-wide addresses and switches; built afresh on every load.
struct ReleaseConfig {
    QString website_url;
    QString downloads_url;
    QString update_manifest_url;
    QString api_base_url;
    QString support_url;
    bool automatic_update_checks = true;

    bool updates_configured() const { return !update_manifest_url.isEmpty(); }
    bool operator==(const ReleaseConfig&) const = default;
};

// Build-time addresses; a non-empty one wins over the environment and the
// settings file.
extern const QString EMBEDDED_WEBSITE_URL;
extern const QString EMBEDDED_DOWNLOADS_URL;
extern const QString EMBEDDED_API_BASE_URL;

inline const QString API_BASE_URL_ENV = QStringLiteral("SKELVARDYN_API_BASE_URL");
inline const QString API_BASE_URL_KEY = QStringLiteral("api_base_url");

ReleaseConfig load_release_config();

// Flag rule: none gives the default, flags themselves, anything else by its
// trimmed, lower-cased text form ("", "off", "0", "false", "no" are false).
bool bool_value(const std::optional<Value>& value, bool default_value);

namespace detail {
// The same loading with explicit build-time values.
ReleaseConfig load_release_config_with(const QString& embedded_website, const QString& embedded_downloads,
                                       const QString& embedded_api_base);
}  // namespace detail

}  // namespace core
