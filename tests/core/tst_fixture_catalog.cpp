/*
 * Checks how fixture definitions are merged into one catalogue, how built-in files are seeded into
 * the user's directory, and how a session fixture is imported there. The cases write small JSON
 * files into a temporary built-in directory and into a test-mode user directory, call the
 * catalogue functions, then compare the result, the files on disk and the captured log. The
 * session overlay, the user directory and the log outlive a single case, so init() resets all
 * three before each one. The last two cases work on the installed built-in files and on names from
 * the core library's top level.
 */
#include <QtTest>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

#include "app_paths.h"
#include "core/core.h"
#include "core/json_codec.h"
#include "core/logging.h"
#include "support/log_capture.h"

using core::Value;
using core::logging::Level;
namespace catalog = core::fixture_catalog;
using catalog::FixtureCatalogError;

Q_DECLARE_METATYPE(Value)

namespace {

// Log checks go through this logger name, so it has to match the one the catalogue code logs
// under.
const QString LOGGER = QStringLiteral("core.fixture_catalog");

// Creates missing parent directories and replaces old content. The QtTest macros return only from
// this helper: a failed write marks the test as failed, but the calling case still runs on.
void write(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// A file that can't be opened reads as empty bytes, so a missing file and an empty one look alike
// here. Callers compare with non-empty content or check existence separately.
QByteArray read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Integers are parsed exactly, so numbers beyond 64 bits, as in the golden source, survive the
// comparison. Text that doesn't parse is a mistake in the test itself and aborts the whole run.
Value json(const QByteArray& text)
{
    auto v = core::json::parse(std::string_view(text.constData(), std::size_t(text.size())), {.exact_integers = true});
    if (!v)
        qFatal("bad JSON in test: %s", text.constData());
    return *v;
}

// Joins the text in unchecked, which lets a case pass wrong entries or bytes that aren't UTF-8.
QByteArray fixtures_file(const QByteArray& definitions)
{
    return "{\"fixtures\": " + definitions + "}";
}

// Keeps the catalogue's own iteration order, so comparing with a list checks the order of the ids
// as well as their presence.
QStringList ids(const Value& catalog)
{
    QStringList out;
    for (const auto& [id, definition] : catalog.items())
        out << QString::fromStdString(id);
    return out;
}

// Hidden and system entries are included, so a leftover temporary file, a dangling link or a pipe
// would show up in a comparison. Directories are listed too.
QStringList file_names(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Every kind of value the layout knows, members in no sorted order.
const QByteArray GOLDEN_SOURCE = R"({"other": "not copied", "fixtures": [{"fixture_type_id": "golden",
  "manufacturer": "\u00dcn\u00efcode Works", "model": "Beam \u20ac \ud83d\ude00",
  "notes": "tab\there\nline \"q\" back\\slash a\/b \u0001 \u007f",
  "nan": NaN, "inf": Infinity, "ninf": -Infinity, "big": 123456789012345678901234567890,
  "neg": -9223372036854775809, "real": 1e16, "small": 0.00001, "one": 1.0, "negzero": -0.0,
  "empty_list": [], "empty_object": {}, "nested": {"z": [1, [2, {}]], "a": null, "t": true, "f": false}}]})";

// The exact bytes expected for GOLDEN_SOURCE after writing: two-space indent, no final line break,
// the root member "other" gone. Some spellings change on the way: a\/b becomes a/b, 1e16 becomes
// 1e+16 and 0.00001 becomes 1e-05. The flag changes only the three strings below; U+0001 is
// escaped in both forms.
QByteArray golden(bool escaped)
{
    // The raw literal is split after \xaf because a hex escape takes in every hex digit that
    // follows, and the "c" of "code" is one.
    const QByteArray manufacturer = escaped ? "\\u00dcn\\u00efcode Works" : "\xc3\x9cn\xc3\xaf" "code Works";
    const QByteArray model = escaped ? "Beam \\u20ac \\ud83d\\ude00" : "Beam \xe2\x82\xac \xf0\x9f\x98\x80";
    // DEL is ASCII but not printable, so the escaped form spells it out while the raw form keeps
    // the byte.
    const QByteArray del = escaped ? "\\u007f" : "\x7f";
    return "{\n"
           "  \"fixtures\": [\n"
           "    {\n"
           "      \"fixture_type_id\": \"golden\",\n"
           "      \"manufacturer\": \"" + manufacturer + "\",\n"
           "      \"model\": \"" + model + "\",\n"
           "      \"notes\": \"tab\\there\\nline \\\"q\\\" back\\\\slash a/b \\u0001 " + del + "\",\n"
           "      \"nan\": NaN,\n"
           "      \"inf\": Infinity,\n"
           "      \"ninf\": -Infinity,\n"
           "      \"big\": 123456789012345678901234567890,\n"
           "      \"neg\": -9223372036854775809,\n"
           "      \"real\": 1e+16,\n"
           "      \"small\": 1e-05,\n"
           "      \"one\": 1.0,\n"
           "      \"negzero\": -0.0,\n"
           "      \"empty_list\": [],\n"
           "      \"empty_object\": {},\n"
           "      \"nested\": {\n"
           "        \"z\": [\n"
           "          1,\n"
           "          [\n"
           "            2,\n"
           "            {}\n"
           "          ]\n"
           "        ],\n"
           "        \"a\": null,\n"
           "        \"t\": true,\n"
           "        \"f\": false\n"
           "      }\n"
           "    }\n"
           "  ]\n"
           "}";
}

}  // namespace

class TstFixtureCatalog : public QObject {
    Q_OBJECT

    support::LogCapture log_;
    // Replaced for each case; dropping the old object deletes its directory with everything in it.
    std::unique_ptr<QTemporaryDir> builtin_;
    // A fixed location given by app_paths, not a temporary one, so files stay there until the next
    // init() empties it.
    QString user_;

    // Without a name this is the directory itself.
    QString builtin(const QString& name = QString()) const
    {
        return name.isEmpty() ? builtin_->path() : QDir(builtin_->path()).filePath(name);
    }
    QString user(const QString& name) const { return QDir(user_).filePath(name); }
    QStringList warnings() const { return log_.messages(LOGGER, Level::Warning); }
    QStringList infos() const { return log_.messages(LOGGER, Level::Info); }
    // Only the built-in directory is passed in. The user directory and the session overlay are
    // picked up by the catalogue code, so a case sets those up beforehand.
    Value build() const { return catalog::detail::build_fixture_catalog_from(builtin()); }
    void seed() const { catalog::detail::seed_builtin_fixtures_from(builtin()); }

private slots:
    void initTestCase()
    {
        // Every case empties the user fixtures directory: never the real one,
        // even when the test runs outside its wrapper.
        QStandardPaths::setTestModeEnabled(true);
        // QStandardPaths derives application-specific locations from these names, so they are set
        // before the first path is asked for.
        QCoreApplication::setOrganizationName(QStringLiteral("Skelvardyn"));
        QCoreApplication::setApplicationName(QStringLiteral("Skelvardyn Client"));
        // When initTestCase() fails, QtTest runs no test function, so init() never gets to delete
        // a directory outside the test location.
        QVERIFY(app_paths::get_user_fixtures_dir().contains(QStringLiteral("/.qttest/")));
    }

    // QtTest calls this before each test function and again before each data row, so rows don't
    // see one another's files.
    void init()
    {
        user_ = app_paths::get_user_fixtures_dir();
        QDir(user_).removeRecursively();
        QDir().mkpath(user_);
        builtin_ = std::make_unique<QTemporaryDir>();
        QVERIFY(builtin_->isValid());
        // The overlay belongs to the process, not to this object, and would otherwise carry over
        // from the previous case.
        catalog::clear_session_fixtures();
        // Comes last because clearing the overlay logs a debug line itself, which would break the
        // cases that expect no records at all.
        log_.clear();
    }

    // Not recursive, "*.json" in any case, hidden names too, sorted by the
    // lower-cased names code point by code point.
    void listingOrder()
    {
        for (const char* name : {"z.json", "B.json", "a2.json", "a.json", "A.JSON", ".hidden.json", "\xc3\xa4.json",
                                 "\xef\xbd\x9a.json", "\xf0\x9f\x98\x80.json", "notes.txt", "x.json.bak"})
            write(builtin(QString::fromUtf8(name)), "{}");
        // A directory whose name ends in .json is listed like a file; it is the later reading that
        // rejects it.
        QDir(builtin()).mkpath("sub.json");
        write(builtin("plain/inner.json"), "{}");
        QStringList names;
        for (const QString& path : catalog::detail::list_fixture_dir(builtin()))
            names << QFileInfo(path).fileName();
        // "a.json" precedes "a2.json" because the dot (0x2E) is below "2" (0x32). The last two
        // names tell code points from UTF-16 units: U+FF5A is below U+1F600, but the latter's
        // first surrogate, 0xD83D, is below 0xFF5A and would turn the order round.
        QCOMPARE(names, (QStringList{".hidden.json", "A.JSON", "a.json", "a2.json", "B.json", "sub.json", "z.json",
                                     QString::fromUtf8("\xc3\xa4.json"), QString::fromUtf8("\xef\xbd\x9a.json"),
                                     QString::fromUtf8("\xf0\x9f\x98\x80.json")}));
        QVERIFY(catalog::detail::list_fixture_dir(builtin("missing")).isEmpty());
        // QDir takes an empty path for the current directory, so an empty path must be answered
        // without listing anything.
        QVERIFY(catalog::detail::list_fixture_dir(QString()).isEmpty());
    }

    // Missing directories are a normal state: the catalogue is an empty object and nothing is
    // logged. By the end the user directory exists again although there was nothing to copy.
    void nothingAnywhere()
    {
        QDir(user_).removeRecursively();
        const QString missing = builtin("missing");
        QCOMPARE(catalog::detail::build_fixture_catalog_from(missing), Value::object());
        catalog::detail::seed_builtin_fixtures_from(missing);
        QVERIFY(QFileInfo(user_).isDir());
        QVERIFY(file_names(user_).isEmpty());
        QVERIFY(log_.records().empty());
    }

    // Later wins: a later definition in one file, a later file, a user file
    // over a built-in one, the overlay over both; each id keeps the place
    // where it first occurred.
    void mergeOrder()
    {
        // X takes the value 1, then 2 within this file, then 3 from B.json, which sorts after
        // a.json once lower-cased. Entries whose id is empty, not a string or absent are dropped.
        // Ids aren't trimmed, so " X " and the two blanks are types of their own.
        write(builtin("a.json"), fixtures_file(R"([{"fixture_type_id": "X", "v": 1}, {"fixture_type_id": "Y", "v": 1},
            {"fixture_type_id": "X", "v": 2}, {"fixture_type_id": ""}, {"fixture_type_id": 5}, {"v": "no id"},
            {"fixture_type_id": " X ", "v": "padded"}, {"fixture_type_id": "  ", "v": "blank"}])"));
        write(builtin("B.json"), fixtures_file(R"([{"fixture_type_id": "X", "v": 3}, {"fixture_type_id": "Z", "v": 1}])"));
        write(user("mine.json"), fixtures_file(R"([{"fixture_type_id": "Y", "v": "user"}, {"fixture_type_id": "U"}])"));
        catalog::set_session_fixtures(json(R"([{"fixture_type_id": "Z", "v": "show"}, {"fixture_type_id": "W"}])"));
        const Value c = build();
        // The first four ids come from a.json, Z from B.json, U from the user file and W from the
        // overlay. Y and Z have been overridden but haven't moved.
        QCOMPARE(ids(c), (QStringList{"X", "Y", " X ", "  ", "Z", "U", "W"}));
        QCOMPARE(c.at("X").at("v"), Value(3));
        QCOMPARE(c.at("Y").at("v"), Value("user"));
        QCOMPARE(c.at("Z").at("v"), Value("show"));
        QCOMPARE(c.at(" X ").at("v"), Value("padded"));
        // Dropping entries without a usable id isn't worth a warning.
        QVERIFY(log_.messages(LOGGER, Level::Warning).isEmpty());

        // Each build reads the files again and returns a catalogue of its own.
        write(user("mine.json"), fixtures_file(R"([{"fixture_type_id": "Y", "v": "edited"}])"));
        catalog::clear_session_fixtures();
        QCOMPARE(build()["Y"]["v"], Value("edited"));
        // With the overlay gone, the built-in value of Z shows through again.
        QCOMPARE(build()["Z"]["v"], Value(1));
        // The catalogue built earlier is untouched by the edited file and the cleared overlay.
        QCOMPARE(c.at("Z").at("v"), Value("show"));
    }

    // A file that can't be read or parsed costs only its own definitions and one warning; the good
    // files around it still count.
    void unreadableFilesAreSkipped()
    {
        write(builtin("1-good.json"), fixtures_file(R"([{"fixture_type_id": "good"}])"));
        write(builtin("2-broken.json"), "{\"fixtures\": [");
        // A byte order mark alone makes a file unreadable, even though the JSON after it is valid.
        write(builtin("3-bom.json"), "\xef\xbb\xbf" + fixtures_file(R"([{"fixture_type_id": "bom"}])"));
        // The single byte 0xE9 is Latin-1 and not valid UTF-8 at this place.
        write(builtin("4-latin1.json"), fixtures_file("[{\"fixture_type_id\": \"caf\xe9\"}]"));
        QDir(builtin()).mkpath("5-dir.json");
        // This file and the next two parse well but have no list under "fixtures". They add
        // nothing and, unlike the broken ones, cause no warning.
        write(builtin("6-object.json"), R"({"fixtures": {"fixture_type_id": "object"}})");
        write(builtin("7-text.json"), R"({"fixtures": "none"})");
        write(builtin("8-missing.json"), R"({"types": []})");
        write(user("1-broken.json"), "not json");
        // A list at the root of a user file is only a warning. The same in a built-in file fails
        // the build, as malformedContentFailsTheBuild() shows.
        write(user("2-list.json"), R"([{"fixture_type_id": "list"}])");
        write(user("3-good.json"), fixtures_file(R"([{"fixture_type_id": "mine"}])"));
        write(user("4-bom.json"), "\xef\xbb\xbf{}");
        QDir(user_).mkpath("5-dir.json");
        write(user("6-object.json"), R"({"fixtures": {}})");
        // A dangling link is still listed, so it is reported and not passed over in silence.
        QVERIFY(QFile::link(user("missing"), user("7-dangling.json")));
        QStringList unreadable_builtin{"2-broken.json", "3-bom.json", "4-latin1.json", "5-dir.json"};
        QStringList unreadable_user{"1-broken.json", "2-list.json", "4-bom.json", "5-dir.json", "7-dangling.json"};
#ifdef Q_OS_UNIX
        // A pipe would block the read for good: it counts as unreadable.
        QCOMPARE(mkfifo(QFile::encodeName(builtin("9-pipe.json")).constData(), 0600), 0);
        QCOMPARE(mkfifo(QFile::encodeName(user("8-pipe.json")).constData(), 0600), 0);
        unreadable_builtin << "9-pipe.json";
        unreadable_user << "8-pipe.json";
#endif

        QCOMPARE(ids(build()), (QStringList{"good", "mine"}));
        QStringList expected;
        // Built-in files are read before user files, each group in listing order, and the two
        // groups have different wording.
        for (const QString& name : unreadable_builtin)
            expected << "Failed to read fixture file " + builtin(name);
        for (const QString& name : unreadable_user)
            expected << "Failed to load custom fixture file " + user(name);
        QCOMPARE(warnings(), expected);
        // Each record must carry the underlying error, so a build that skips files logs nothing
        // beyond these failures.
        for (const auto& record : log_.records()) {
            QVERIFY(record.error);
            QVERIFY(!record.error->message.isEmpty());
        }
    }

    // The "file" column selects the directory the text goes to; it isn't a file name.
    void malformedContentFailsTheBuild_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("built-in root is a list") << "builtin" << QByteArray(R"([{"fixture_type_id": "a"}])");
        QTest::newRow("built-in entry is a number") << "builtin" << fixtures_file("[5]");
        // The valid entry before the number doesn't save the file: one entry that isn't an object
        // makes the whole build throw.
        QTest::newRow("user entry is a number") << "user" << fixtures_file(R"([{"fixture_type_id": "a"}, 5])");
        QTest::newRow("user entry is null") << "user" << fixtures_file("[null]");
    }
    void malformedContentFailsTheBuild()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, text);
        write(file == "builtin" ? builtin("f.json") : user("f.json"), text);
        QVERIFY_THROWS_EXCEPTION(FixtureCatalogError, build());
        QVERIFY(log_.records().empty());
    }

    void sessionOverlay()
    {
        // Of these eight entries only A and C count. The second A replaces the first, which is why
        // the log speaks of 2 types.
        catalog::set_session_fixtures(json(R"([{"fixture_type_id": "A", "v": 1}, 7, "B", [], {"fixture_type_id": ""},
            {"fixture_type_id": null}, {"fixture_type_id": "A", "v": 2}, {"fixture_type_id": "C"}])"));
        QCOMPARE(catalog::get_session_fixture("A"), std::optional<Value>(json(R"({"fixture_type_id": "A", "v": 2})")));
        QVERIFY(catalog::get_session_fixture("C"));
        QCOMPARE(catalog::get_session_fixture("B"), std::nullopt);
        // Each call replaces the whole overlay: C from the call before is gone. As in files, " A "
        // and "A" are separate ids.
        catalog::set_session_fixtures(json(R"([{"fixture_type_id": " A "}, {"fixture_type_id": "A", "v": 1}])"));
        QVERIFY(catalog::get_session_fixture(" A ") && catalog::get_session_fixture("A"));
        QCOMPARE(ids(build()), (QStringList{" A ", "A"}));
        catalog::set_session_fixtures(json(R"([{"fixture_type_id": "A", "v": 2}, {"fixture_type_id": "C"}])"));
        QCOMPARE(ids(build()), (QStringList{"A", "C"}));

        // A list without one usable entry is accepted and leaves the overlay empty.
        catalog::set_session_fixtures(json(R"([1, {"v": "no id"}])"));
        QCOMPARE(catalog::get_session_fixture("A"), std::nullopt);
        // Null stands for an empty overlay, whereas an object, as in the next call, is refused
        // with an exception.
        catalog::set_session_fixtures(Value());
        QVERIFY_THROWS_EXCEPTION(FixtureCatalogError, catalog::set_session_fixtures(json(R"({"fixture_type_id": "A"})")));
        catalog::set_session_fixtures(json(R"([{"fixture_type_id": "D"}])"));
        catalog::clear_session_fixtures();
        QCOMPARE(catalog::get_session_fixture("D"), std::nullopt);
        // One line per accepted call: 2, 2, 2, 0 for the list without usable entries, 0 for null,
        // 1 for D, then the clearing. The refused object leaves no line.
        QCOMPARE(log_.messages(LOGGER, Level::Debug),
                 (QStringList{"Session fixture overlay set: 2 type(s)", "Session fixture overlay set: 2 type(s)",
                              "Session fixture overlay set: 2 type(s)", "Session fixture overlay set: 0 type(s)",
                              "Session fixture overlay set: 0 type(s)", "Session fixture overlay set: 1 type(s)",
                              "Session fixture overlay cleared."}));
    }

    // Manufacturer and model are joined by an em dash. If one is missing, the dash stays without a
    // blank on its outer side; if both are, the label is the id.
    void labels_data()
    {
        QTest::addColumn<QByteArray>("definition");
        QTest::addColumn<QString>("label");
        QTest::newRow("both") << QByteArray(R"({"manufacturer": "Acme", "model": "Beam 7"})")
                              << QString::fromUtf8("Acme \xe2\x80\x94 Beam 7");
        QTest::newRow("manufacturer alone") << QByteArray(R"({"manufacturer": "Acme"})")
                                            << QString::fromUtf8("Acme \xe2\x80\x94");
        QTest::newRow("model alone") << QByteArray(R"({"model": "Beam 7", "manufacturer": ""})")
                                     << QString::fromUtf8("\xe2\x80\x94 Beam 7");
        // U+3000, the ideographic space, counts as white space too, so both parts are blank and
        // the id is used.
        QTest::newRow("white space only") << QByteArray(R"({"manufacturer": " \t", "model": "\u3000"})") << "T";
        QTest::newRow("neither") << QByteArray(R"({"fixture_type_id": "T"})") << "T";
        QTest::newRow("empty definition") << QByteArray("{}") << "T";
        QTest::newRow("null definition") << QByteArray("null") << "T";
        // A number is turned into text, while null counts as missing.
        QTest::newRow("a number and null") << QByteArray(R"({"manufacturer": 3, "model": null})")
                                           << QString::fromUtf8("3 \xe2\x80\x94");
    }
    void labels()
    {
        QFETCH(QByteArray, definition);
        QFETCH(QString, label);
        Value c = Value::object();
        c["T"] = json(definition);
        QCOMPARE(core::fixture_label(c, "T"), label);
        // An id the catalogue doesn't hold is its own label, so callers need no check beforehand.
        QCOMPARE(core::fixture_label(c, "missing"), QStringLiteral("missing"));
    }

    // The target file is named after the first definition's id, trimmed, or after the source file
    // if that id is unusable. Here spot.json becomes generic_spot.json and padded.json becomes
    // wash.json.
    void seeding()
    {
        write(builtin("spot.json"),
              R"({"fixtures": [{"fixture_type_id": "generic_spot", "notes": "540\u00b0"}, {"fixture_type_id": "second"}]})");
        // The fallback drops only the last extension, so "no-id.v2" keeps its inner dot.
        write(builtin("no-id.v2.json"), fixtures_file(R"([{"model": "M"}])"));
        // Only the first definition decides the name, but all three are copied, including those
        // without an id.
        write(builtin("multi.json"), fixtures_file(R"([{"fixture_type_id": "multi", "n": 1}, {"n": 2}, {"n": 3}])"));
        // The number 0 counts as no id, so the source name is used, whereas 12 in number.json
        // gives 12.json.
        write(builtin("zero.json"), fixtures_file(R"([{"fixture_type_id": 0}])"));
        write(builtin("blank.json"), fixtures_file(R"([{"fixture_type_id": " \t "}])"));
        write(builtin("padded.json"), fixtures_file(R"([{"fixture_type_id": "  wash  "}])"));
        write(builtin("number.json"), fixtures_file(R"([{"fixture_type_id": 12}])"));
        // A file without definitions is passed over: no target, no message.
        write(builtin("empty.json"), fixtures_file("[]"));
        write(builtin("bom.json"), "\xef\xbb\xbf" + fixtures_file(R"([{"fixture_type_id": "bom"}])"));
        write(builtin("sep.json"), fixtures_file(R"([{"fixture_type_id": "../escape"}])"));
        // "aux" is a reserved device name on Windows and is refused on every platform.
        write(builtin("device.json"), fixtures_file(R"([{"fixture_type_id": "aux"}])"));
        // This id has no forbidden character, but 300 letters exceed the usual 255-byte limit for
        // a file name, so the failure comes from the write and not from the name check.
        write(builtin("long.json"), fixtures_file("[{\"fixture_type_id\": \"" + QByteArray(300, 'x') + "\"}]"));
        // A user's own copy under the target's name stays as it is.
        write(user("generic_spot.json"), "edited by hand");
        seed();

        QCOMPARE(file_names(user_), (QStringList{"12.json", "blank.json", "generic_spot.json", "multi.json",
                                                 "no-id.v2.json", "wash.json", "zero.json"}));
        QCOMPARE(read(user("generic_spot.json")), QByteArray("edited by hand"));
        QCOMPARE(json(read(user("no-id.v2.json"))), json(fixtures_file(R"([{"model": "M"}])")));
        QCOMPARE(json(read(user("multi.json"))),
                 json(fixtures_file(R"([{"fixture_type_id": "multi", "n": 1}, {"n": 2}, {"n": 3}])")));
        // The order follows the source names, not the targets: 12.json comes from number.json and
        // wash.json from padded.json. generic_spot.json is absent because the user's copy was
        // kept.
        QCOMPARE(infos(), (QStringList{"Seeded built-in fixture blank.json", "Seeded built-in fixture multi.json",
                                       "Seeded built-in fixture no-id.v2.json",
                                       "Seeded built-in fixture 12.json", "Seeded built-in fixture wash.json",
                                       "Seeded built-in fixture zero.json"}));
        // A refused id is reported with the source path, a failed write with the target path. None
        // of the four stops the files after it.
        QCOMPARE(warnings(), (QStringList{"Failed to read fixture file " + builtin("bom.json"),
                                          "Failed to seed built-in fixture " + builtin("device.json"),
                                          "Failed to seed built-in fixture " + user(QString(300, 'x') + ".json"),
                                          "Failed to seed built-in fixture " + builtin("sep.json")}));
        // Held in a local so that both iterators below belong to the same list.
        const auto records = log_.records();
        const auto long_record = std::find_if(records.begin(), records.end(), [](const auto& r) {
            return r.message.contains(QString(300, 'x'));
        });
        // The record is certain to be found: the comparison of warnings above leaves the function
        // if the long name isn't among them.
        QVERIFY(long_record->error && !long_record->error->message.isEmpty());
        QVERIFY(!QFileInfo::exists(QDir(user_).filePath("../escape.json")));

        // A new built-in type reaches the user directory at the next seeding;
        // nothing else is written again.
        QFile::remove(user("wash.json"));
        write(builtin("new.json"), fixtures_file(R"([{"fixture_type_id": "new"}])"));
        log_.clear();
        seed();
        // wash.json returns because only the presence of the target decides; no memory is kept of
        // what was seeded before. Its source padded.json sorts after new.json.
        QCOMPARE(infos(), (QStringList{"Seeded built-in fixture new.json", "Seeded built-in fixture wash.json"}));
        log_.clear();
        // With all targets in place, a further run writes nothing.
        seed();
        QVERIFY(infos().isEmpty());
    }

    void seedingStopsAtMalformedContent_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("root is a list") << QByteArray("[]");
        QTest::newRow("first definition is a text") << fixtures_file(R"(["spot", {"fixture_type_id": "b"}])");
    }
    // Unlike an unreadable file, wrongly shaped content ends the run with an exception. What
    // a.json gave stays on disk, and c.json is never reached.
    void seedingStopsAtMalformedContent()
    {
        QFETCH(QByteArray, text);
        write(builtin("a.json"), fixtures_file(R"([{"fixture_type_id": "first"}])"));
        write(builtin("b.json"), text);
        write(builtin("c.json"), fixtures_file(R"([{"fixture_type_id": "third"}])"));
        QVERIFY_THROWS_EXCEPTION(FixtureCatalogError, seed());
        QCOMPARE(file_names(user_), QStringList{"first.json"});
    }

    // A link at the target counts as the user's file: it is neither followed
    // nor replaced.
    void seedingLeavesLinksAlone()
    {
        write(builtin("linked.json"), fixtures_file(R"([{"fixture_type_id": "linked"}])"));
        const QString elsewhere = builtin("elsewhere");
        // The link points to nothing. QFileInfo::exists() is false for such a link, so an
        // existence check alone would take the target for free.
        QVERIFY(QFile::link(elsewhere, user("linked.json")));
        seed();
        QVERIFY(!QFileInfo::exists(elsewhere));
        QVERIFY(QFileInfo(user("linked.json")).isSymLink());
        QVERIFY(infos().isEmpty());
    }

    // Seeded files escape every character outside printable ASCII, imported
    // ones keep them; both keep member order, NaN, infinities, exact big
    // integers and shortest reals. Other root members are not copied.
    void goldenFiles()
    {
        write(builtin("golden.json"), GOLDEN_SOURCE);
        seed();
        QCOMPARE(read(user("golden.json")), golden(true));

        QFile::remove(user("golden.json"));
        catalog::set_session_fixtures(json(GOLDEN_SOURCE)["fixtures"]);
        const auto path = catalog::save_session_fixture_to_library("golden");
        QCOMPARE(path, std::optional<QString>(user("golden.json")));
        QCOMPARE(read(*path), golden(false));
        // Read back, both forms give the same catalogue entry.
        write(user("escaped.json"), golden(true));
        const Value c = build();
        // Compared as text because the entry holds a NaN, which is never equal to itself.
        QCOMPARE(core::json::encode_compact(c.at("golden")), core::json::encode_compact(json(GOLDEN_SOURCE)["fixtures"][0]));
    }

    void importIntoTheLibrary()
    {
        QDir(user_).removeRecursively();
        // An id that isn't in the overlay is an ordinary outcome: no value, no exception and no
        // log line.
        QCOMPARE(catalog::save_session_fixture_to_library("absent"), std::nullopt);
        QVERIFY(!QFileInfo::exists(user_));  // not even created
        QVERIFY(log_.records().empty());

        catalog::set_session_fixtures(json(R"([{"fixture_type_id": "Spot A", "model": "one"}])"));
        // The user directory is still missing at this point, so saving has to create it.
        const auto first = catalog::save_session_fixture_to_library("Spot A");
        QCOMPARE(first, std::optional<QString>(user("Spot A.json")));
        QCOMPARE(json(read(*first)), json(R"({"fixtures": [{"fixture_type_id": "Spot A", "model": "one"}]})"));
        QCOMPARE(infos(), QStringList{"Imported session fixture 'Spot A' to library: " + user("Spot A.json")});

        catalog::set_session_fixtures(json(R"([{"fixture_type_id": "Spot A", "model": "two"}])"));
        // Importing replaces an existing file of that name, while seeding leaves it alone.
        catalog::save_session_fixture_to_library("Spot A");
        QCOMPARE(json(read(*first)), json(R"({"fixtures": [{"fixture_type_id": "Spot A", "model": "two"}]})"));
        // The listing includes hidden names, so this also shows that replacing the file left
        // nothing else behind.
        QCOMPARE(file_names(user_), QStringList{"Spot A.json"});
    }

    void unsafeIdsAreRefused_data()
    {
        QTest::addColumn<QString>("id");
        QTest::newRow("slash") << "../outside";
        QTest::newRow("backslash") << "a\\b";
        QTest::newRow("colon") << "c:stream";
        // The length is given because the string would otherwise end at the NUL.
        QTest::newRow("NUL") << QString::fromUtf16(u"a\u0000b", 3);
        QTest::newRow("dot") << ".";
        QTest::newRow("dot dot") << "..";
        QTest::newRow("line feed") << "a\nb";
        QTest::newRow("C1 control") << QString::fromUtf8("a\xc2\x85");
        // Device names are matched in any case, and also with an extension or a trailing blank, as
        // the next rows show.
        QTest::newRow("device name") << "con";
        QTest::newRow("device name with extension") << "NUL.mode";
        QTest::newRow("device name with blank") << "PRN ";
        QTest::newRow("numbered port") << "Lpt1";
        // U+00B9, the superscript one, counts as a port digit just like a plain 1.
        QTest::newRow("superscript port") << QString::fromUtf8("COM\xc2\xb9");
        QTest::newRow("reserved character") << "why?";
    }
    void unsafeIdsAreRefused()
    {
        QFETCH(QString, id);
        QVERIFY(!catalog::detail::is_plain_file_name(id));
        Value def = Value::object();
        def["fixture_type_id"] = id.toStdString();
        catalog::set_session_fixtures(Value::array({def}));
        // The overlay takes any non-empty id. The name rule applies only when the id is to become
        // a file name.
        QVERIFY(catalog::get_session_fixture(id));
        QVERIFY_THROWS_EXCEPTION(FixtureCatalogError, catalog::save_session_fixture_to_library(id));
        QVERIFY(file_names(user_).isEmpty());
        // Looks one level up as well, where "../outside" would have landed.
        QVERIFY(file_names(QFileInfo(user_).absolutePath()) == QStringList{"fixtures"});
    }

    // Near misses that must stay allowed: "CONSOLE" only begins like a device, "COM10" has two
    // digits, "..a" isn't the parent directory. Letters outside ASCII and a single blank are fine
    // too.
    void plainIds()
    {
        for (const char* id : {"generic_spot", "..a", "a.", "CONSOLE", "COM10", "nul_", "caf\xc3\xa9 spot", " "})
            QVERIFY2(catalog::detail::is_plain_file_name(QString::fromUtf8(id)), id);
    }

    // Seeding passes over a link quietly, but here the user asked for the import, so the caller
    // gets an exception. Both the link and the file behind it keep their state.
    void importNeverWritesThroughALink()
    {
        const QString elsewhere = builtin("shared.json");
        write(elsewhere, "shared");
        QVERIFY(QFile::link(elsewhere, user("Spot.json")));
        catalog::set_session_fixtures(json(R"([{"fixture_type_id": "Spot"}])"));
        QVERIFY_THROWS_EXCEPTION(app_paths::FileSystemError, catalog::save_session_fixture_to_library("Spot"));
        QCOMPARE(read(elsewhere), QByteArray("shared"));
        QVERIFY(QFileInfo(user("Spot.json")).isSymLink());
    }

    // The same overlong name that is just a warning during seeding is an exception here, and no
    // success message is logged.
    void importWriteFailureReachesTheCaller()
    {
        const QString id(300, 'x');
        catalog::set_session_fixtures(json("[{\"fixture_type_id\": \"" + id.toUtf8() + "\"}]"));
        QVERIFY_THROWS_EXCEPTION(app_paths::FileSystemError, catalog::save_session_fixture_to_library(id));
        QVERIFY(infos().isEmpty());
    }

    // The files installed with the program, beside the test executable.
    void installedBuiltinFiles()
    {
        const QString dir = catalog::_builtin_fixtures_dir();
        QCOMPARE(dir, QDir(QFileInfo(QCoreApplication::applicationDirPath()).canonicalFilePath())
                          .filePath("assets/fixtures_builtin"));
        // init() has emptied the user directory and the overlay, so this catalogue holds built-in
        // types only and can be compared in size with the built-in loader below.
        const Value c = core::build_fixture_catalog();
        QVERIFY(c.size() >= 4);
        QCOMPARE(core::fixture_label(c, "generic_moving_spot_16bit"),
                 QString::fromUtf8("Generic \xe2\x80\x94 Moving Spot 16-bit"));
        QCOMPARE(catalog::_load_builtin_fixtures().size(), c.size());
        catalog::seed_builtin_fixtures();
        // Finding each type first in a file named after its id means that each installed type
        // needs a source file of its own.
        for (const auto& [id, definition] : c.items()) {
            const QString file = user(QString::fromStdString(id) + ".json");
            QCOMPARE(json(read(file))["fixtures"][0], definition);
            const QByteArray text = read(file);
            // The cast matters where char is signed: bytes from 0x80 up would be negative there
            // and pass the comparison.
            QVERIFY(std::all_of(text.begin(), text.end(), [](char b) { return (unsigned char)b < 0x80; }));
        }
        QVERIFY(warnings().isEmpty());
    }

    // The names that the core library offers at its top level.
    void topLevelNames()
    {
        const core::IntensityMask mask{.feather = 0.0};
        QCOMPARE(core::compute_mask_attenuation({mask}, 0.5, 0.5), 1.0);
        QCOMPARE(core::masks_from_json(core::masks_to_json({mask})), std::vector<core::IntensityMask>{mask});
        // The three mesh corners are paired with 16-bit pan and tilt values, where 65535 is full
        // scale. The corner (1, 0) maps to full pan and (0, 1) to full tilt, so in fractions the
        // transform changes nothing: 0.25 and 0.5 come out as they went in.
        const auto transforms = core::compute_transforms_from_calib_data(json(R"({
            "mesh_points": [[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]], "completed_fixtures": ["F"],
            "calib_data": {"F": {"0": [0, 0], "1": [65535, 0], "2": [0, 65535]}}})"));
        QCOMPARE(core::apply_transform(transforms.at("F"), 0.25, 0.5).pan, 0.25);
        QCOMPARE(core::apply_homography(transforms.at("F"), 0.25, 0.5).tilt, 0.5);
        QCOMPARE(core::fixture_label(core::build_fixture_catalog(), "none"), QStringLiteral("none"));
    }
};

// Creates a QCoreApplication without any GUI. The moc include below is needed because a class with
// Q_OBJECT is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(TstFixtureCatalog)
#include "tst_fixture_catalog.moc"
