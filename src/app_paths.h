#pragma once

#include <QString>
#include <stdexcept>

#include "core/value.h"

namespace app_paths {

inline const QString APP_NAME = QStringLiteral("Skelvardyn");
inline const QString APP_VERSION = QStringLiteral("1.0.0");

// A directory that could not be created, or a temporary directory that is
// not safely ours.
class FileSystemError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Each call computes afresh and creates the directory (with parents).
QString get_user_data_dir();
QString get_runtime_state_dir();
QString get_user_fixtures_dir();
QString get_instance_lock_dir();
// Create only the parent directory.
QString get_release_config_path();
QString get_update_state_path();

// The system temporary directory: TMPDIR, TEMP or TMP when it names a
// directory in which files can be created, else the platform's.
QString temp_root();

// path, created private to the user (0700; its parent must exist), or
// tightened to that when it is ours. Refused with FileSystemError when it is
// a symbolic link, not a directory or another user's, since anyone may
// create names in a shared temporary directory. Only for directories of the
// program's own making.
QString private_dir(const QString& path);

// path as it stands, for a directory that the program did not make (such as
// the user's runtime directory): refused with FileSystemError unless it is a
// plain directory of the user's with no access for group or others. Changes
// nothing, since others may rely on its mode.
QString existing_private_dir(const QString& path);

// TMPROOT/"Skelvardyn" as private_dir makes it.
QString private_temp_app_dir();

// Creates path with its parents; false on any file-system failure.
bool make_dirs(const QString& path);

// The JSON object of a UTF-8 file, or an empty object: never fails, logs
// nothing. A byte-order mark makes the file unreadable.
core::Value load_optional_json(const QString& path);

namespace detail {
// The data directory that the cut rule derives from an application-data
// location: up to its first component named APP_NAME, else APP_NAME appended.
QString data_dir_candidate(const QString& location);
}  // namespace detail

}  // namespace app_paths
