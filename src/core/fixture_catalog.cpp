/*
 * Merges fixture definitions from three places into one ordered object, and writes definitions
 * back out as JSON files. A build lists a directory, reads each file's "fixtures" array and feeds
 * the definitions through OrderedObject in the order built-in, user, session overlay, so the order
 * of the calls decides which definition of an id wins. Seeding and saving share one writer, which
 * wraps the definitions in the same "fixtures" root that the readers look for. The overlay is the
 * one piece of changing state kept here between calls; the directories are read afresh for each
 * build. Unreadable files are logged and passed over, while badly shaped content mostly throws.
 */
#include "core/fixture_catalog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <algorithm>
#include <string>
#include <unordered_map>

#include "app_paths.h"
#include "core/json_codec.h"
#include "core/logging.h"
#include "core/value_rules.h"

namespace core::fixture_catalog {

namespace {

using core::logging::ErrorDetails;
using core::logging::Level;

auto& log = core::logging::Logger::get(QStringLiteral("core.fixture_catalog"));

const QString JSON_SUFFIX = QStringLiteral(".json");

// Hands out a reference to the one overlay of the process, so an assignment through it is seen by
// every later caller. It is created on first use and holds an object at that point, which lets the
// lookups and the build loop run before any session was set.
Value& session_fixtures()
{
    static Value overlay = Value::object();
    return overlay;
}

QString native(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

// Builds an object of id -> definition in which a known id keeps its place,
// in constant time per entry.
class OrderedObject {
public:
    void set(const std::string& id, const Value& definition)
    {
        auto& entries = object_.get_ref<Value::object_t&>();
        // The size before insertion is the index the new entry will get. Indices are stored
        // because growth of the entries can move them in memory. For ids A, B, A the places are
        // A=0 and B=1; the third call adds nothing, overwrites slot 0 and leaves the order A, B.
        const auto [it, added] = places_.try_emplace(id, entries.size());
        if (added)
            entries.emplace_back(id, definition);
        else
            (entries.begin() + std::ptrdiff_t(it->second))->second = definition;
    }

    // To be called last: places_ keeps its indices after the object has been moved out, so a later
    // set() would work with places that no longer match.
    Value take() { return std::move(object_); }

private:
    Value object_ = Value::object();
    std::unordered_map<std::string, std::size_t> places_;
};

// The "fixture_type_id" of a definition when it is a non-empty text.
const std::string* qualifying_id(const Value& definition)
{
    const auto it = definition.find("fixture_type_id");
    if (it == definition.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
        return nullptr;
    return &it->get_ref<const std::string&>();
}

// A text as it is, a big integer as its digits, anything else by the value rules.
QString text_of(const Value& value)
{
    if (const auto digits = json::big_integer_text(value))
        return QString::fromStdString(*digits);
    return text_form(value);
}

// The root value of a UTF-8 JSON file, or none with the reason in *error.
std::optional<Value> read_json_file(const QString& path, ErrorDetails* error)
{
    // Stores the reason and yields the empty result in one step, so no failing path can return
    // without filling *error.
    const auto fail = [error](const QString& kind, const QString& message) {
        *error = {kind, message};
        return std::nullopt;
    };
    const QFileInfo info(path);
    // A path that does not exist passes both of these checks and fails at open, which then
    // supplies the system's own message.
    if (info.isDir())
        return fail(QStringLiteral("FileError"), QStringLiteral("Is a directory: ") + native(path));
    // A pipe or a device could block the read for good.
    if (info.exists() && !info.isFile())
        return fail(QStringLiteral("FileError"), QStringLiteral("Not a regular file: ") + native(path));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("FileError"), file.errorString());
    const QByteArray bytes = file.readAll();
    // readAll has no failure result of its own and may return only part of the data, so the error
    // state has to be asked for before the bytes are parsed.
    if (file.error() != QFileDevice::NoError)
        return fail(QStringLiteral("FileError"), file.errorString());
    const std::string_view text(bytes.constData(), std::size_t(bytes.size()));
    if (!json::is_valid_utf8(text))
        return fail(QStringLiteral("EncodingError"), QStringLiteral("the file is not valid UTF-8"));
    // The mark is itself valid UTF-8, so the check above lets it through and it needs its own
    // test.
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail(QStringLiteral("ParseError"), QStringLiteral("the file begins with a byte-order mark"));
    std::string message;
    auto root = json::parse(text, json::ParseOptions{.exact_integers = true}, &message);
    if (!root)
        return fail(QStringLiteral("ParseError"), QString::fromStdString(message));
    return root;
}

// A missing key and a value that is not an array both give an empty list, so such a file
// contributes nothing and is not an error. The result is a copy and does not depend on root
// afterwards.
Value fixtures_list(const Value& root)
{
    const auto it = root.find("fixtures");
    return it != root.end() && it->is_array() ? *it : Value::array();
}

// A definition that is not an object ends the whole build, whereas an object without a usable id
// is passed over silently.
void add_definitions(OrderedObject& catalog, const Value& definitions)
{
    for (const Value& definition : definitions) {
        if (!definition.is_object())
            throw FixtureCatalogError("fixture definition " + printable(definition).toStdString()
                                      + " is not a JSON object");
        if (const std::string* id = qualifying_id(definition))
            catalog.set(*id, definition);
    }
}

// Written whole: a failure leaves any earlier file as it was. Line ends are
// the platform's text line ends.
void write_fixture_file(const QString& path, const Value& fixtures, bool ensure_ascii)
{
    Value root = Value::object();
    root["fixtures"] = fixtures;
    const std::string text = json::encode_indented(root, {.indent = 2, .sort_keys = false, .ensure_ascii = ensure_ascii});
    // QSaveFile collects the data in a temporary file and replaces the target only in commit().
    // Each failure throws before or out of commit(), and the destructor then discards the
    // temporary file.
    QSaveFile file(path);
    const auto fail = [&file, &path]() {
        throw app_paths::FileSystemError("Could not write " + native(path).toStdString() + ": "
                                         + file.errorString().toStdString());
    };
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        fail();
    if (file.write(text.data(), qint64(text.size())) != qint64(text.size()))
        fail();
    if (!file.commit())
        fail();
}

// The name without its last extension; a name whose only dot leads it, such
// as ".json", has none.
QString stem(const QString& file_name)
{
    // "a.b.json" gives "a.b". Both ".json" (dot at 0) and "name." (dot at the last position) are
    // returned unchanged.
    const qsizetype dot = file_name.lastIndexOf(QLatin1Char('.'));
    return dot > 0 && dot < file_name.size() - 1 ? file_name.left(dot) : file_name;
}

// Takes the first definition's id, trimmed, and falls back to the source file's stem when the id
// is missing, counts as false or is blank. An id that is not text is turned into text first,
// unlike in qualifying_id, which accepts only strings.
QString seed_id(const Value& first, const QString& source)
{
    const auto it = first.find("fixture_type_id");
    if (it != first.end() && truth_value(*it)) {
        const QString id = trimmed(text_of(*it));
        if (!id.isEmpty())
            return id;
    }
    return stem(QFileInfo(source).fileName());
}

QString label_part(const Value& definition, const char* key)
{
    const auto it = definition.find(key);
    return it == definition.end() || it->is_null() ? QString() : text_of(*it);
}

// Only the part before the first dot counts. "com1.v2" becomes "COM1": four characters, a known
// prefix and a final digit, so it is reserved. "COM10" has five characters and is not. The
// superscript digits one, two and three count like ordinary digits.
bool is_reserved_device_name(const QString& fixture_type_id)
{
    // The device names count with any extension and with blanks before it.
    QString base = fixture_type_id.section(QLatin1Char('.'), 0, 0);
    while (base.endsWith(QLatin1Char(' ')))
        base.chop(1);
    base = base.toUpper();
    static const QStringList plain = {QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"),
                                      QStringLiteral("NUL")};
    if (plain.contains(base))
        return true;
    if (base.size() != 4 || !(base.startsWith(QLatin1String("COM")) || base.startsWith(QLatin1String("LPT"))))
        return false;
    const QChar last = base.back();
    return (last >= QLatin1Char('0') && last <= QLatin1Char('9')) || last == QChar(0x00B9) || last == QChar(0x00B2)
        || last == QChar(0x00B3);
}

}  // namespace

namespace detail {

// Judges the id without its ".json" suffix. Emptiness is not tested here: seed_id falls back to a
// file name, and overlay ids passed qualifying_id, which rejects empty text.
bool is_plain_file_name(const QString& fixture_type_id)
{
    if (fixture_type_id == QLatin1String(".") || fixture_type_id == QLatin1String(".."))
        return false;
    for (const QChar c : fixture_type_id) {
        // Separators of every platform, the drive and stream colon, the other
        // characters that Windows keeps out of names, and control characters.
        if (QStringView(u"/\\:<>\"|?*").contains(c) || c.category() == QChar::Other_Control)
            return false;
    }
    return !is_reserved_device_name(fixture_type_id);
}

QStringList list_fixture_dir(const QString& dir)
{
    // QDir takes an empty path to mean the current directory, so without this return an unknown
    // directory would list whatever the process was started in.
    if (dir.isEmpty())
        return {};
    const QDir directory(dir);
    struct Entry {
        std::u32string lowered;
        std::u32string name;
        QString path;
    };
    std::vector<Entry> entries;
    // Directories and special files are listed too when their name matches; read_json_file then
    // rejects them with a reason that reaches the log. Sorting is left to the code below.
    const QStringList names =
        directory.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString& name : names) {
        const QString lowered = lower_cased(name);
        if (!lowered.endsWith(JSON_SUFFIX))
            continue;
        // QString compares UTF-16 units, which puts U+1F600 (first unit D83D) before U+FF21.
        // UTF-32 text compares by code point and puts it after.
        const auto ucs4 = [](const QString& s) {
            const QList<uint> cps = s.toUcs4();
            return std::u32string(cps.begin(), cps.end());
        };
        entries.push_back({ucs4(lowered), ucs4(name), directory.filePath(name)});
    }
    // By code point; names that differ only in letter case by their own code points.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        // The order is more than cosmetic: when two files define the same id, the one sorted later
        // replaces the earlier one's definition in the catalogue.
        return a.lowered != b.lowered ? a.lowered < b.lowered : a.name < b.name;
    });
    QStringList paths;
    for (const Entry& e : entries)
        paths.append(e.path);
    return paths;
}

Value load_builtin_fixtures_from(const QString& builtin_dir)
{
    Value definitions = Value::array();
    for (const QString& path : list_fixture_dir(builtin_dir)) {
        for (Value& definition : _read_fixture_file(path))
            definitions.push_back(std::move(definition));
    }
    return definitions;
}

// The overlay entries go in directly because set_session_fixtures admitted only objects with a
// non-empty id. An exception on the way discards the local, half-filled catalogue and leaves the
// overlay untouched.
Value build_fixture_catalog_from(const QString& builtin_dir)
{
    OrderedObject catalog;
    add_definitions(catalog, load_builtin_fixtures_from(builtin_dir));
    add_definitions(catalog, _load_custom_fixture_files());
    for (const auto& [id, definition] : session_fixtures().items())
        catalog.set(id, definition);
    return catalog.take();
}

// Each source file becomes one target named after its first definition, but the whole list is
// written. If two sources lead to the same name, the one listed first is written and the second
// finds the target present. An exception stops the loop, and files already written stay.
void seed_builtin_fixtures_from(const QString& builtin_dir)
{
    const QDir user_dir(app_paths::get_user_fixtures_dir());
    for (const QString& source : list_fixture_dir(builtin_dir)) {
        const Value definitions = _read_fixture_file(source);
        if (definitions.empty())
            continue;
        if (!definitions[0].is_object())
            throw FixtureCatalogError("the first definition of " + native(source).toStdString()
                                      + " is not a JSON object");
        const QString id = seed_id(definitions[0], source);
        if (!is_plain_file_name(id)) {
            log.warning(QStringLiteral("Failed to seed built-in fixture %s"), native(source));
            continue;
        }
        const QString target = user_dir.filePath(id + JSON_SUFFIX);
        // exists() follows links and is false for a link whose destination is gone, hence the
        // separate isSymLink() test.
        const QFileInfo target_info(target);
        // A user's edited copy is never replaced; a link of that name counts too.
        if (target_info.exists() || target_info.isSymLink())
            continue;
        // A failed write costs only this one file; the loop goes on with the next source.
        try {
            write_fixture_file(target, definitions, true);
        } catch (const app_paths::FileSystemError& error) {
            log.log_error(Level::Warning, core::logging::details_of(error),
                          QStringLiteral("Failed to seed built-in fixture %s"), native(target));
            continue;
        }
        log.info(QStringLiteral("Seeded built-in fixture %s"), target_info.fileName());
    }
}

}  // namespace detail

QString _builtin_fixtures_dir()
{
    // applicationDirPath() needs an application object. The empty result makes list_fixture_dir
    // return no files.
    if (!QCoreApplication::instance())
        return {};
    const QString program_dir = QCoreApplication::applicationDirPath();
    // canonicalFilePath() is empty when the path cannot be resolved, in which case the unresolved
    // directory is used.
    const QString resolved = QFileInfo(program_dir).canonicalFilePath();
    return QDir(resolved.isEmpty() ? program_dir : resolved).filePath(QStringLiteral("assets/fixtures_builtin"));
}

// Treats two failures differently: a file that cannot be read or parsed is logged and counts as
// empty, while a parsed root that is not an object throws and so ends the load or seeding that
// asked for it.
Value _read_fixture_file(const QString& p)
{
    ErrorDetails error;
    const std::optional<Value> root = read_json_file(p, &error);
    if (!root) {
        log.log_error(Level::Warning, error, QStringLiteral("Failed to read fixture file %s"), native(p));
        return Value::array();
    }
    if (!root->is_object())
        throw FixtureCatalogError("the root of fixture file " + native(p).toStdString() + " is not a JSON object");
    return fixtures_list(*root);
}

Value _load_builtin_fixtures()
{
    return detail::load_builtin_fixtures_from(_builtin_fixtures_dir());
}

// More lenient than _read_fixture_file: a root that is not an object is also just logged, so one
// such user file does not keep the others from loading. The definitions themselves are not checked
// until add_definitions.
Value _load_custom_fixture_files()
{
    Value definitions = Value::array();
    for (const QString& path : detail::list_fixture_dir(app_paths::get_user_fixtures_dir())) {
        ErrorDetails error;
        std::optional<Value> root = read_json_file(path, &error);
        // Dropping the root sends this case down the same logging path as a read failure.
        if (root && !root->is_object()) {
            error = {QStringLiteral("FixtureCatalogError"), QStringLiteral("the root is not a JSON object")};
            root.reset();
        }
        if (!root) {
            log.log_error(Level::Warning, error, QStringLiteral("Failed to load custom fixture file %s"), native(path));
            continue;
        }
        for (const Value& definition : fixtures_list(*root))
            definitions.push_back(definition);
    }
    return definitions;
}

Value build_fixture_catalog()
{
    return detail::build_fixture_catalog_from(_builtin_fixtures_dir());
}

QString fixture_label(const Value& catalog, const QString& fixture_type_id)
{
    const auto it = catalog.find(fixture_type_id.toStdString());
    // This test comes before the type check, so an entry that counts as false, such as null,
    // yields the id and does not throw.
    if (it == catalog.end() || !truth_value(*it))
        return fixture_type_id;
    if (!it->is_object())
        throw FixtureCatalogError("fixture definition " + printable(*it).toStdString() + " is not a JSON object");
    const QString manufacturer = label_part(*it, "manufacturer");
    const QString model = label_part(*it, "model");
    if (trimmed(manufacturer).isEmpty() && trimmed(model).isEmpty())
        return fixture_type_id;
    // The trim works on the joined text, so with manufacturer "X" and no model, "X — " becomes "X
    // —" and the dash stays.
    return trimmed(manufacturer + QStringLiteral(" \u2014 ") + model);
}

void seed_builtin_fixtures()
{
    detail::seed_builtin_fixtures_from(_builtin_fixtures_dir());
}

void set_session_fixtures(const Value& defs)
{
    Value& overlay = session_fixtures();
    // Cleared before the argument is checked, so a rejected argument leaves an empty overlay and
    // not the previous one.
    overlay = Value::object();
    if (!defs.is_null() && !defs.is_array())
        throw FixtureCatalogError("session fixtures " + printable(defs).toStdString() + " are not a list");
    OrderedObject entries;
    // A null value iterates as empty, which makes it equivalent to an empty list. Entries that do
    // not qualify are skipped without an error, unlike those from files.
    for (const Value& definition : defs) {
        if (!definition.is_object())
            continue;
        if (const std::string* id = qualifying_id(definition))
            entries.set(*id, definition);
    }
    overlay = entries.take();
    log.debug(QStringLiteral("Session fixture overlay set: %d type(s)"), overlay.size());
}

void clear_session_fixtures()
{
    session_fixtures() = Value::object();
    log.debug(QStringLiteral("Session fixture overlay cleared."));
}

// Returns a copy, which stays valid when the overlay is later replaced or cleared.
std::optional<Value> get_session_fixture(const QString& fixture_type_id)
{
    const Value& overlay = session_fixtures();
    const auto it = overlay.find(fixture_type_id.toStdString());
    if (it == overlay.end())
        return std::nullopt;
    return *it;
}

// Unlike seeding, this replaces an existing regular file of that name. The overlay keeps its
// entry, which still wins over the saved file in later builds.
std::optional<QString> save_session_fixture_to_library(const QString& fixture_type_id)
{
    const std::optional<Value> definition = get_session_fixture(fixture_type_id);
    if (!definition || !truth_value(*definition))
        return std::nullopt;
    if (!detail::is_plain_file_name(fixture_type_id))
        throw FixtureCatalogError("fixture type id " + printable(text_value(fixture_type_id)).toStdString()
                                  + " does not make a plain file name");
    const QString target = QDir(app_paths::get_user_fixtures_dir()).filePath(fixture_type_id + JSON_SUFFIX);
    // QSaveFile resolves a link and would replace the file it points to, possibly outside the user
    // directory, so the link is refused before writing.
    if (QFileInfo(target).isSymLink())
        throw app_paths::FileSystemError("Refusing to write through the symbolic link " + native(target).toStdString());
    write_fixture_file(target, Value::array({*definition}), false);
    log.info(QStringLiteral("Imported session fixture '%s' to library: %s"), fixture_type_id, native(target));
    return target;
}

}  // namespace core::fixture_catalog
