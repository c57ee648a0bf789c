#pragma once

// The fixture-type catalogue: definitions merged from the built-in fixture
// files beside the program, the user's fixture files and the open show's
// in-memory overlay, later sources winning. Also seeds the built-in files
// into the user's directory and saves overlay definitions there. The overlay
// is process-wide and unguarded: use the module from one thread at a time.

#include <QString>
#include <QStringList>
#include <optional>
#include <stdexcept>

#include "core/value.h"

namespace core::fixture_catalog {

// Fixture content that ends a build or a seeding (a file whose root is not an
// object, a definition that is not an object), and a fixture type id that
// makes no plain file name.
class FixtureCatalogError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Fixture type id -> definition, as an ordered object: ids in the order in
// which they first occurred, a later definition replacing an earlier one in
// its place. Throws FixtureCatalogError, and app_paths::FileSystemError when
// there is no user directory.
Value build_fixture_catalog();

// "manufacturer — model" of the type, or the id when the catalogue lacks it
// or names neither part.
QString fixture_label(const Value& catalog, const QString& fixture_type_id);

// Copies each built-in file whose type the user directory lacks (decided by
// file name) into it. Throws as build_fixture_catalog does.
void seed_builtin_fixtures();

// Replaces the overlay with the object entries of defs (a list, or null for
// none) that have a non-empty text "fixture_type_id".
void set_session_fixtures(const Value& defs);
void clear_session_fixtures();
std::optional<Value> get_session_fixture(const QString& fixture_type_id);

// Writes the overlay's definition into the user directory as
// "<id>.json" and returns its path; none when the overlay lacks the id.
// Throws FixtureCatalogError for an id that makes no plain file name and
// app_paths::FileSystemError when the file cannot be written (a symbolic
// link at the target is never written through).
std::optional<QString> save_session_fixture_to_library(const QString& fixture_type_id);

// ---- Internal steps, under their own names for the module's tests ----------

// "assets/fixtures_builtin" beside the executable, links resolved; empty
// without an application object, which counts as a missing directory.
QString _builtin_fixtures_dir();
// The "fixtures" list of one built-in file; an unreadable file logs a warning
// and gives an empty list.
Value _read_fixture_file(const QString& p);
Value _load_builtin_fixtures();
Value _load_custom_fixture_files();

namespace detail {
// Whether "<id>.json" is one plain file name on every platform.
bool is_plain_file_name(const QString& fixture_type_id);
// The "*.json" entries of a directory (any letter case, hidden ones too), not
// recursive, as paths in the order of their lower-cased names.
QStringList list_fixture_dir(const QString& dir);
// The operations above over another built-in directory.
Value load_builtin_fixtures_from(const QString& builtin_dir);
Value build_fixture_catalog_from(const QString& builtin_dir);
void seed_builtin_fixtures_from(const QString& builtin_dir);
}  // namespace detail

}  // namespace core::fixture_catalog
