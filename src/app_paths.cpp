/*
 * Works out where the program keeps its data, runtime state and temporary files, and makes the
 * directories on demand. The data directory comes from the platform's application-data location;
 * when that cannot be made, a private directory under a usable temporary root takes its place, and
 * the runtime and fixtures directories have the same fallback of their own. Nothing is cached, so
 * a change of environment or file system between two calls can change the answer. A directory that
 * cannot be made or accepted ends in FileSystemError, while make_dirs returns false and the JSON
 * loader gives an empty object.
 */
#include "app_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <cerrno>
#include <optional>

#if defined(Q_OS_UNIX)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/json_codec.h"

namespace app_paths {

namespace {

// A superuser process finds its data directory by the ordinary rule: no
// directory of another user is chosen on its behalf.
std::optional<QString> sudo_user_data_dir()
{
    return std::nullopt;
}

// With an empty dir the bare name comes back, a path relative to the working directory. A trailing
// slash is not doubled: "/" and "tmp" give "/tmp".
QString join(const QString& dir, const QString& name)
{
    if (dir.isEmpty())
        return name;
    if (dir.endsWith(QLatin1Char('/')))
        return dir + name;
    return dir + QLatin1Char('/') + name;
}

bool can_create_files_in(const QString& dir)
{
    if (!QFileInfo(dir).isDir())
        return false;
    // Creating a file is the test itself, since permission bits do not show a read-only mount. The
    // probe is deleted when it goes out of scope.
    QTemporaryFile probe(join(dir, QStringLiteral("sv-probe-XXXXXX")));
    return probe.open();
}

QString make_or_throw(const QString& path)
{
    if (!make_dirs(path))
        throw FileSystemError("Could not create directory " + path.toStdString());
    return path;
}

QString sub_dir_with_fallback(const QString& name)
{
    // A plain file called like the subdirectory is enough to make the first choice fail. The
    // second choice has no further fallback and throws.
    const QString primary = join(get_user_data_dir(), name);
    if (make_dirs(primary))
        return primary;
    return make_or_throw(join(private_temp_app_dir(), name));
}

}  // namespace

bool make_dirs(const QString& path)
{
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    if (info.isDir())
        return true;
    // A dangling link counts as not existing, hence the separate link test. A link to a directory
    // has already been accepted above.
    if (info.exists() || info.isSymLink())
        return false;
    return QDir().mkpath(path);
}

QString temp_root()
{
    QStringList candidates;
    for (const char* var : {"TMPDIR", "TEMP", "TMP"}) {
        const QString value = qEnvironmentVariable(var);
        if (!value.isEmpty())
            candidates.append(value);
    }
#if defined(Q_OS_UNIX)
    // QDir::tempPath() hands back TMPDIR even when no file can be made there.
    candidates << QStringLiteral("/tmp") << QStringLiteral("/var/tmp") << QStringLiteral("/usr/tmp");
#else
    candidates.append(QDir::tempPath());
#endif
    // The order is the priority: with TMPDIR naming a missing directory and TEMP a usable one,
    // TEMP wins. A relative value is made absolute here.
    for (const QString& dir : candidates) {
        if (can_create_files_in(dir))
            return QDir(dir).absolutePath();
    }
    return QDir::tempPath();
}

namespace {

#if defined(Q_OS_UNIX)
// Examined (and, when asked, tightened) through one descriptor that refuses
// a link, so nothing swapped in after the check can redirect the change of
// mode.
QString checked_private_dir(const QString& path, bool tighten)
{
    const QByteArray native = QFile::encodeName(path);
    // The last path component may not be a link, and every later check uses this descriptor, not
    // the path.
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            throw FileSystemError("No such directory: " + path.toStdString());
        throw FileSystemError("Refusing directory that is not a plain directory: " + path.toStdString());
    }
    struct stat st {};
    const bool examined = ::fstat(fd, &st) == 0;
    const bool ours = examined && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
    // The mask covers the group and other bits: mode 0750 leaves 0050 and counts as open, 0700
    // leaves 0.
    const bool closed_to_others = (st.st_mode & 0077) == 0;
    // Evaluation stops early on purpose: the mode is changed only when the directory is ours, is
    // open to others and tighten is set.
    const bool private_now = ours && (closed_to_others || (tighten && ::fchmod(fd, 0700) == 0));
    ::close(fd);
    // The outcomes were kept in flags so that the descriptor is closed before any of these throws.
    if (!examined)
        throw FileSystemError("Could not examine directory " + path.toStdString());
    if (!ours)
        throw FileSystemError("Refusing directory owned by another user: " + path.toStdString());
    if (!private_now && !tighten)
        throw FileSystemError("Refusing directory open to group or others: " + path.toStdString());
    if (!private_now)
        throw FileSystemError("Could not make directory private: " + path.toStdString());
    return path;
}
#endif

}  // namespace

QString private_dir(const QString& path)
{
#if defined(Q_OS_UNIX)
    // An existing name is no failure yet; the check that follows decides whether it is acceptable.
    // mkdir makes one level only, so a missing parent throws here.
    if (::mkdir(QFile::encodeName(path).constData(), 0700) != 0 && errno != EEXIST)
        throw FileSystemError("Could not create directory " + path.toStdString());
    return checked_private_dir(path, true);
#else
    return make_or_throw(path);
#endif
}

QString existing_private_dir(const QString& path)
{
#if defined(Q_OS_UNIX)
    return checked_private_dir(path, false);
#else
    if (!QFileInfo(path).isDir())
        throw FileSystemError("No such directory: " + path.toStdString());
    return path;
#endif
}

QString private_temp_app_dir()
{
    return private_dir(join(temp_root(), APP_NAME));
}

QString get_user_data_dir()
{
#if defined(Q_OS_UNIX)
    if (::geteuid() == 0) {
        if (const auto dir = sudo_user_data_dir(); dir && make_dirs(*dir))
            return *dir;
    }
#endif
    const QString candidate =
        detail::data_dir_candidate(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    if (make_dirs(candidate))
        return candidate;
    return private_temp_app_dir();
}

namespace detail {

QString data_dir_candidate(const QString& location)
{
    if (location.isEmpty())
        return APP_NAME;
    // For "/home/u/share/Skelvardyn/Skelvardyn" the leading slash becomes the prefix and the parts
    // are cut after the first match, giving "/home/u/share/Skelvardyn". Only a whole component
    // matches, so "/opt/Skelvardyn-old" becomes "/opt/Skelvardyn-old/Skelvardyn".
    const QString clean = QDir::fromNativeSeparators(location);
    QStringList parts = clean.split(QLatin1Char('/'));
    // A leading "/" is a component of its own; a drive ("C:") already is one.
    QString prefix;
    if (clean.startsWith(QLatin1Char('/'))) {
        prefix = QStringLiteral("/");
        parts.removeFirst();
    }
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (parts[i] == APP_NAME)
            return prefix + parts.mid(0, i + 1).join(QLatin1Char('/'));
    }
    return join(clean, APP_NAME);
}

}  // namespace detail

QString get_runtime_state_dir()
{
    return sub_dir_with_fallback(QStringLiteral("runtime"));
}

QString get_user_fixtures_dir()
{
    return sub_dir_with_fallback(QStringLiteral("fixtures"));
}

QString get_instance_lock_dir()
{
    // The runtime directory has already gone through its own fallback, so a failure here throws.
    return make_or_throw(join(get_runtime_state_dir(), QStringLiteral("locks")));
}

QString get_release_config_path()
{
    return join(get_user_data_dir(), QStringLiteral("release_config.json"));
}

QString get_update_state_path()
{
    return join(get_runtime_state_dir(), QStringLiteral("update_state.json"));
}

core::Value load_optional_json(const QString& path)
{
    try {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return core::Value::object();
        const QByteArray bytes = file.readAll();
        // readAll can return the bytes read before a failure, so the error state is checked before
        // they are used.
        if (file.error() != QFileDevice::NoError)
            return core::Value::object();
        const std::string_view text(bytes.constData(), std::size_t(bytes.size()));
        if (!core::json::is_valid_utf8(text))
            return core::Value::object();
        auto value = core::json::parse(text);
        if (value && value->is_object())
            return std::move(*value);
    } catch (...) {
        // Nothing about the file may escape.
    }
    return core::Value::object();
}

}  // namespace app_paths
