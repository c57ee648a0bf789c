/*
 * Builds a ReleaseConfig from build-time values, environment variables and a JSON settings file.
 * load_release_config hands the build-time addresses to detail::load_release_config_with, which
 * reads the file once and then settles each field. For the website, downloads and API addresses a
 * non-empty build-time value wins; otherwise, as for the remaining fields, a set environment
 * variable comes before the file. Nothing is cached, so a later call picks up changes to either
 * source.
 */
#include "core/release_config.h"

#include "app_paths.h"
#include "core/logging.h"
#include "core/value_rules.h"

#ifndef SV_EMBEDDED_WEBSITE_URL
// The build may define these three itself; each must be a quoted string literal, since
// QStringLiteral below takes nothing else.
#define SV_EMBEDDED_WEBSITE_URL "https://www.skelvardyn.com"
#endif
#ifndef SV_EMBEDDED_DOWNLOADS_URL
#define SV_EMBEDDED_DOWNLOADS_URL "https://downloads.skelvardyn.com"
#endif
#ifndef SV_EMBEDDED_API_BASE_URL
#define SV_EMBEDDED_API_BASE_URL "https://api.skelvardyn.com/v1"
#endif

namespace core {

// Initialised at program start, in no fixed order relative to globals of other source files, whose
// initialisers therefore must not rely on these.
const QString EMBEDDED_WEBSITE_URL = QStringLiteral(SV_EMBEDDED_WEBSITE_URL);
const QString EMBEDDED_DOWNLOADS_URL = QStringLiteral(SV_EMBEDDED_DOWNLOADS_URL);
const QString EMBEDDED_API_BASE_URL = QStringLiteral(SV_EMBEDDED_API_BASE_URL);

namespace {

logging::Logger& log()
{
    static logging::Logger& logger = logging::Logger::get(QStringLiteral("core.release_config"));
    return logger;
}

// A variable that is set but empty yields an empty string, not nullopt; the callers take that as
// the answer and do not look in the file.
std::optional<QString> environment(const QString& name)
{
    const QByteArray key = name.toLatin1();
    if (!qEnvironmentVariableIsSet(key.constData()))
        return std::nullopt;
    return qEnvironmentVariable(key.constData());
}

}  // namespace

bool bool_value(const std::optional<Value>& value, bool default_value)
{
    if (!value || value->is_null())
        return default_value;
    if (value->is_boolean())
        return value->get<bool>();
    const QString text = lower_cased(trimmed(text_form(*value)));
    return !(text.isEmpty() || text == QLatin1String("off") || text == QLatin1String("0")
             || text == QLatin1String("false") || text == QLatin1String("no"));
}

namespace detail {

ReleaseConfig load_release_config_with(const QString& embedded_website, const QString& embedded_downloads,
                                       const QString& embedded_api_base)
{
    const Value file = app_paths::load_optional_json(app_paths::get_release_config_path());
    const auto from_file = [&file](const QString& key) -> std::optional<Value> {
        const auto found = file.find(key.toStdString());
        if (found == file.end())
            return std::nullopt;
        return *found;
    };
    const auto pick = [&](const QString& env_name, const QString& key) -> QString {
        if (const auto env = environment(env_name))
            return trimmed(*env);
        const auto value = from_file(key);
        if (!value || !truth_value(*value))
            return QString();
        return trimmed(text_form(*value));
    };
    const auto embedded = [](const QString& value, const QString& picked, const QString& label) -> QString {
        if (value.isEmpty())
            return picked;
        // A setting that differs is reported, because it has no effect; one equal to the
        // build-time value passes without a warning.
        if (!picked.isEmpty() && picked != value)
            log().warning(QStringLiteral("Ignoring on-disk %s; using embedded build value."), label);
        return value;
    };

    ReleaseConfig config;
    config.api_base_url = embedded(embedded_api_base, pick(API_BASE_URL_ENV, API_BASE_URL_KEY), API_BASE_URL_KEY);
    config.downloads_url = embedded(embedded_downloads,
                                    pick(QStringLiteral("SKELVARDYN_DOWNLOADS_URL"), QStringLiteral("downloads_url")),
                                    QStringLiteral("downloads_url"));
    config.website_url = embedded(embedded_website,
                                  pick(QStringLiteral("SKELVARDYN_WEBSITE_URL"), QStringLiteral("website_url")),
                                  QStringLiteral("website_url"));
    config.update_manifest_url =
        pick(QStringLiteral("SKELVARDYN_UPDATE_MANIFEST_URL"), QStringLiteral("update_manifest_url"));
    config.support_url = pick(QStringLiteral("SKELVARDYN_SUPPORT_URL"), QStringLiteral("support_url"));
    // Wrapped as a Value so that environment text follows the same flag rule as the file: "off"
    // gives false. The default true applies when the variable is unset and the file has no value
    // or null.
    if (const auto env = environment(QStringLiteral("SKELVARDYN_AUTOMATIC_UPDATE_CHECKS")))
        config.automatic_update_checks = bool_value(Value(env->toStdString()), true);
    else
        config.automatic_update_checks = bool_value(from_file(QStringLiteral("automatic_update_checks")), true);
    return config;
}

}  // namespace detail

ReleaseConfig load_release_config()
{
    return detail::load_release_config_with(EMBEDDED_WEBSITE_URL, EMBEDDED_DOWNLOADS_URL, EMBEDDED_API_BASE_URL);
}

}  // namespace core
