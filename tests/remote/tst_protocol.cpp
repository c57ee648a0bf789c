/*
 * Pins down the remote protocol by exact text: builders make messages as values, the codec turns
 * them into bytes and back, and the results are compared with literal JSON. Most checks are table
 * driven, with a data function filling rows and a test of the same name running once per row. Rows
 * often hold a deferred build call instead of a finished message, so that the test body can start
 * a log capture first and then count the debug records the call leaves. The groups run from
 * constants and client messages through line decoding and version comparison to the server state
 * and the discovery advert. Throughout, the tests separate input that is quietly defaulted or
 * dropped, input that is dropped with a log record, and input that raises.
 */
#include <QtTest>
#include <array>
#include <cmath>
#include <functional>
#include <limits>

#include "core/json_codec.h"
#include "core/value_rules.h"
#include "remote/protocol.h"
#include "support/log_capture.h"
#include "support/thread_cpu_time.h"

using core::Value;
using support::LogCapture;

using Builder = std::function<Value()>;
// Qt Test keeps table cells as QVariant, so a column of this type needs the metatype declaration;
// without it addColumn and QFETCH on a Builder do not compile.
Q_DECLARE_METATYPE(Builder)

namespace {

// Debug records are filtered by this name. A renamed logger would make each expected count of 1
// come out as 0.
const QString PROTOCOL_LOGGER = QStringLiteral("remote.protocol");
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// Input values written in the wire dialect, so that tables can hold NaN,
// reals and nested values literally.
Value J(const char* text)
{
    // Table rows call this inside deferred builders, where an exception could pass for the one a
    // test expects. A typing mistake in a literal therefore ends the whole run through qFatal,
    // with the text and the parser's reason.
    std::string error;
    std::optional<Value> value = core::json::parse(text, &error);
    if (!value)
        qFatal("bad test JSON %s: %s", text, error.c_str());
    return *value;
}

// Comparing encoded text instead of values shows things that value equality may hide: key order, 2
// against 2.0, and 0.0 against -0.0. It also lets NaN be compared, since NaN is unequal to itself
// as a number.
QByteArray compact(const Value& value)
{
    return remote::encode_json(value);
}

}  // namespace

// Qt Test calls the private slots itself and pairs each X_data with X by name, so both must be
// renamed together. The class has no fields: the tests share no state and can be run singly or in
// any order.
class TstProtocol : public QObject {
    Q_OBJECT

private slots:
    // The expected values are written out as literals on purpose, so that changing a constant
    // fails here and shows up as a change of what goes over the wire.
    void constantsAndVocabulary()
    {
        QCOMPARE(remote::PROTOCOL_VERSION, 2);
        QCOMPARE(remote::DISCOVERY_PORT, 43991);
        QCOMPARE(remote::CONTROL_PORT, 43992);
        QCOMPARE(QByteArray(remote::DISCOVERY_MAGIC), QByteArray("skelvardyn-discovery-v1"));

        // The whole list is compared in order, so adding, removing or moving a message type fails
        // until this list is changed as well. The error codes below are held the same way.
        QStringList types;
        for (const char* t : remote::MessageType::ALL)
            types << QString::fromLatin1(t);
        QCOMPARE(types, QStringList({"hello", "tracker_list", "list_trackers", "select_tracker", "tracker_move",
                                     "tracker_rise", "video_subscribe", "server_state", "ack", "error"}));
        QStringList codes;
        for (const char* c : remote::ErrorCode::ALL)
            codes << QString::fromLatin1(c);
        QCOMPARE(codes, QStringList({"auth_failed", "auth_required", "tracker_locked", "unknown_tracker",
                                     "protocol_mismatch", "version_mismatch", "internal_error"}));
    }

    // Each row gives the exact line, newline included, and the number of debug records the build
    // call must leave. Key order is part of the expected bytes.
    void builderLines_data()
    {
        using namespace remote;
        QTest::addColumn<Builder>("build");
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("debugRecords");

        QTest::newRow("list trackers") << Builder([] { return make_list_trackers_message(); })
                                       << QByteArray("{\"type\":\"list_trackers\"}\n") << 0;

        // Three text rules meet in one row: the role is trimmed and lower-cased, the operator name
        // is trimmed only, and the password keeps its outer blanks because they may belong to it.
        QTest::newRow("hello, all keys") << Builder([] { return make_hello_message(" CLIENT ", " pw ", " Ann "); })
                                         << QByteArray("{\"type\":\"hello\",\"role\":\"client\",\"protocol_version\":2,"
                                                       "\"app_version\":\"1.0.0\",\"password\":\" pw \","
                                                       "\"operator_name\":\"Ann\"}\n")
                                         << 0;
        // A null role still writes its key, with empty text, whereas the password and operator
        // name disappear when not given.
        QTest::newRow("hello, absent role, no optional keys")
            << Builder([] { return make_hello_message(nullptr); })
            << QByteArray("{\"type\":\"hello\",\"role\":\"\",\"protocol_version\":2,\"app_version\":\"1.0.0\"}\n") << 0;
        // Three spaces are a non-empty password and are sent unchanged. The operator name is
        // trimmed first, and U+3000 counts as a blank, so nothing is left and its key is omitted.
        QTest::newRow("hello, blank password kept, blank operator left out")
            << Builder([] { return make_hello_message("client", "   ", " \u3000 "); })
            << QByteArray("{\"type\":\"hello\",\"role\":\"client\",\"protocol_version\":2,\"app_version\":\"1.0.0\","
                          "\"password\":\"   \"}\n")
            << 0;
        QTest::newRow("hello, empty password left out, operator kept")
            << Builder([] { return make_hello_message("client", "", "Bo"); })
            << QByteArray("{\"type\":\"hello\",\"role\":\"client\",\"protocol_version\":2,\"app_version\":\"1.0.0\","
                          "\"operator_name\":\"Bo\"}\n")
            << 0;

        // Any false value, here the number 0 and the boolean false, counts as not given. The next
        // row shows that other numbers are written as text, 1234 becoming "1234".
        QTest::newRow("hello, false password and operator left out")
            << Builder([] { return make_hello_message("client", 0, false); })
            << QByteArray("{\"type\":\"hello\",\"role\":\"client\",\"protocol_version\":2,\"app_version\":\"1.0.0\"}\n")
            << 0;
        QTest::newRow("hello, numbers in text form")
            << Builder([] { return make_hello_message(7, 1234, 2.5); })
            << QByteArray("{\"type\":\"hello\",\"role\":\"7\",\"protocol_version\":2,\"app_version\":\"1.0.0\","
                          "\"password\":\"1234\",\"operator_name\":\"2.5\"}\n")
            << 0;

        // The tracker key is written even when there is no name, unlike the optional keys of
        // hello.
        QTest::newRow("select, absent name") << Builder([] { return make_select_tracker_message(nullptr); })
                                             << QByteArray("{\"type\":\"select_tracker\",\"tracker\":\"\"}\n") << 0;
        QTest::newRow("select, false name") << Builder([] { return make_select_tracker_message(0); })
                                            << QByteArray("{\"type\":\"select_tracker\",\"tracker\":\"\"}\n") << 0;
        QTest::newRow("select, trimmed") << Builder([] { return make_select_tracker_message(" Spot 1 "); })
                                         << QByteArray("{\"type\":\"select_tracker\",\"tracker\":\"Spot 1\"}\n") << 0;
        // Output is pure ASCII: U+1F600 becomes the surrogate pair d83d and de00, and 0x7f is
        // escaped too, while the slash is left alone. The final tab does not appear as an escape
        // because trimming removes it before encoding.
        QTest::newRow("select, escapes")
            << Builder([] { return make_select_tracker_message("\u00e9/\U0001F600\x7f\"\\\t"); })
            << QByteArray("{\"type\":\"select_tracker\",\"tracker\":\"\\u00e9/\\ud83d\\ude00\\u007f\\\"\\\\\"}\n") << 0;

        // Coordinates are converted to reals, so 0 is written as 0.0 and a reader that keeps
        // integers and reals apart sees one type.
        QTest::newRow("move, integers become reals") << Builder([] { return make_tracker_move_message(0, 1); })
                                                     << QByteArray("{\"type\":\"tracker_move\",\"nx\":0.0,\"ny\":1.0}\n")
                                                     << 0;
        // The value 1.5 goes out unchanged. Limiting to the range 0 to 1 is done for positions in
        // the server state, not for a move request.
        QTest::newRow("move, unclamped and text")
            << Builder([] { return make_tracker_move_message(1.5, " 0.25 "); })
            << QByteArray("{\"type\":\"tracker_move\",\"nx\":1.5,\"ny\":0.25}\n") << 0;
        // These bare words are not standard JSON but belong to the dialect used here, and the
        // decoder accepts them as well.
        QTest::newRow("move, NaN and -Infinity") << Builder([] { return make_tracker_move_message(NaN, -Inf); })
                                                 << QByteArray("{\"type\":\"tracker_move\",\"nx\":NaN,\"ny\":-Infinity}\n")
                                                 << 0;
        // Pins the number format at the change of notation: 0.0001 stays in plain decimals, while
        // 0.00001 turns to an exponent with two digits.
        QTest::newRow("move, small real") << Builder([] { return make_tracker_move_message(0.00001, 0.0001); })
                                          << QByteArray("{\"type\":\"tracker_move\",\"nx\":1e-05,\"ny\":0.0001}\n") << 0;

        // Reals are cut towards zero, so 2.9 gives 2 and -2.9 gives -2, where rounding down would
        // give -3.
        QTest::newRow("rise 2.9") << Builder([] { return make_tracker_rise_message(2.9); })
                                  << QByteArray("{\"type\":\"tracker_rise\",\"delta\":2}\n") << 0;
        QTest::newRow("rise -2.9") << Builder([] { return make_tracker_rise_message(-2.9); })
                                   << QByteArray("{\"type\":\"tracker_rise\",\"delta\":-2}\n") << 0;
        QTest::newRow("rise true") << Builder([] { return make_tracker_rise_message(true); })
                                   << QByteArray("{\"type\":\"tracker_rise\",\"delta\":1}\n") << 0;
        QTest::newRow("rise text") << Builder([] { return make_tracker_rise_message(" -7 "); })
                                   << QByteArray("{\"type\":\"tracker_rise\",\"delta\":-7}\n") << 0;

        // -1 converts without trouble and is then raised to 0, so no record is left. In the next
        // two rows the conversion itself fails; the port is also 0, but one record tells of it.
        QTest::newRow("video, negative port") << Builder([] { return make_video_subscribe_message(-1); })
                                              << QByteArray("{\"type\":\"video_subscribe\",\"enabled\":true,\"udp_port\":0}\n")
                                              << 0;
        QTest::newRow("video, word port") << Builder([] { return make_video_subscribe_message("word"); })
                                          << QByteArray("{\"type\":\"video_subscribe\",\"enabled\":true,\"udp_port\":0}\n")
                                          << 1;
        QTest::newRow("video, null port") << Builder([] { return make_video_subscribe_message(nullptr, false); })
                                          << QByteArray("{\"type\":\"video_subscribe\",\"enabled\":false,\"udp_port\":0}\n")
                                          << 1;
        QTest::newRow("video, text port, enabled 0")
            << Builder([] { return make_video_subscribe_message(" 5000 ", 0); })
            << QByteArray("{\"type\":\"video_subscribe\",\"enabled\":false,\"udp_port\":5000}\n") << 0;
        // There is no upper limit: 70000 passes although it does not fit a 16-bit UDP port. Any
        // non-empty text counts as true for the enabled flag.
        QTest::newRow("video, large port and zone")
            << Builder([] { return make_video_subscribe_message(70000, "yes", " z1 "); })
            << QByteArray("{\"type\":\"video_subscribe\",\"enabled\":true,\"udp_port\":70000,\"zone_id\":\"z1\"}\n") << 0;
        // A zone of 0 counts as not given, so the zone_id key is missing altogether instead of
        // holding "0".
        QTest::newRow("video, false zone") << Builder([] { return make_video_subscribe_message(5000, true, 0); })
                                           << QByteArray("{\"type\":\"video_subscribe\",\"enabled\":true,\"udp_port\":5000}\n")
                                           << 0;
        // A real port is cut to 5000, and a zone of blanks trims to nothing and is left out.
        QTest::newRow("video, real port, blank zone")
            << Builder([] { return make_video_subscribe_message(5000.9, true, "  "); })
            << QByteArray("{\"type\":\"video_subscribe\",\"enabled\":true,\"udp_port\":5000}\n") << 0;
    }

    // Runs once per row. The two encoders are held together here: a line must be the JSON text
    // plus exactly one newline.
    void builderLines()
    {
        QFETCH(Builder, build);
        QFETCH(QByteArray, line);
        QFETCH(int, debugRecords);
        // The capture has to exist before build() runs, since the records counted at the end are
        // made during the build.
        LogCapture capture;
        const Value message = build();
        QCOMPARE(remote::encode_line(message), line);
        QCOMPARE(remote::encode_json(message) + '\n', line);
        QCOMPARE(int(capture.debug_records(PROTOCOL_LOGGER).size()), debugRecords);
    }

    // The smallest message serves as a check on framing: the JSON text takes 24 bytes and the
    // newline makes 25, so a stray blank or a CR would show in the size.
    void listTrackersLineIs25Bytes()
    {
        const QByteArray line = remote::encode_line(remote::make_list_trackers_message());
        QCOMPARE(line.size(), 25);
        QCOMPARE(line.back(), '\n');
        QCOMPARE(line.count('\n'), 1);
    }

    // The record quotes the rejected value, which is what lets a reader of the log find the bad
    // setting.
    void portFailureIsLoggedWithItsValue()
    {
        LogCapture capture;
        remote::make_video_subscribe_message("word");
        const auto records = capture.debug_records(PROTOCOL_LOGGER);
        // A failed QCOMPARE returns from the test, so this check also guards the access to
        // records[0] below.
        QCOMPARE(records.size(), std::size_t(1));
        QCOMPARE(records[0].message, QStringLiteral("Could not parse udp_port 'word', using 0"));
    }

    // Unlike the video port, coordinates and the rise have no fallback value. Anything that cannot
    // be converted must raise, so that no movement is sent that nobody asked for.
    void buildersRaiseOnUnconvertibleNumbers_data()
    {
        QTest::addColumn<Builder>("build");
        QTest::newRow("move, word") << Builder([] { return remote::make_tracker_move_message("left", 0.5); });
        QTest::newRow("move, null y") << Builder([] { return remote::make_tracker_move_message(0.5, nullptr); });
        QTest::newRow("move, list") << Builder([] { return remote::make_tracker_move_message(J("[1]"), 0.5); });
        // NaN and infinity are accepted as coordinates, which are reals, but neither has an
        // integer value to send as a rise.
        QTest::newRow("rise, NaN") << Builder([] { return remote::make_tracker_rise_message(NaN); });
        QTest::newRow("rise, infinity") << Builder([] { return remote::make_tracker_rise_message(Inf); });
        // The text "2.5" is refused although the number 2.5 would be cut to 2: text has to spell a
        // whole number.
        QTest::newRow("rise, fraction text") << Builder([] { return remote::make_tracker_rise_message("2.5"); });
        QTest::newRow("rise, map") << Builder([] { return remote::make_tracker_rise_message(J("{}")); });
    }

    // The exception must come out of the builder itself, before any encoding takes place.
    void buildersRaiseOnUnconvertibleNumbers()
    {
        QFETCH(Builder, build);
        QVERIFY_THROWS_EXCEPTION(core::InvalidValueError, build());
    }

    // Building and changing the message succeed; the failure comes from encoding, since bytes have
    // no JSON form. It has its own exception type, distinct from the one for bad builder
    // arguments.
    void encodingAValueWithoutJsonFormFails()
    {
        Value message = remote::make_list_trackers_message();
        message["blob"] = Value::binary({1, 2, 3});
        QVERIFY_THROWS_EXCEPTION(core::json::EncodeError, remote::encode_line(message));
    }

    // An empty decoded column means no message came back. The record count then tells the two
    // reasons apart: 1 for text that does not parse, 0 for valid JSON that is not a map.
    void decodeLine_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("decoded");  // compact JSON; empty for none
        QTest::addColumn<int>("debugRecords");

        QTest::newRow("plain") << QByteArray("{\"type\":\"ack\"}\n") << QByteArray("{\"type\":\"ack\"}") << 0;
        QTest::newRow("CR LF") << QByteArray("{\"type\":\"ack\",\"n\":1}\r\n") << QByteArray("{\"type\":\"ack\",\"n\":1}")
                               << 0;
        QTest::newRow("no line end") << QByteArray("{\"a\":[1,2.0,null,true]}") << QByteArray("{\"a\":[1,2.0,null,true]}")
                                     << 0;
        // Vertical tab and form feed are not JSON whitespace, so this row works only because the
        // line is stripped before it is parsed.
        QTest::newRow("ASCII blanks around") << QByteArray("\t\v\f \r{ \"a\" : 1 }\v\n") << QByteArray("{\"a\":1}") << 0;
        // An empty line is a decode failure with a record, not a quiet skip; the same holds for no
        // bytes at all and for blanks alone.
        QTest::newRow("empty line") << QByteArray("\n") << QByteArray() << 1;
        QTest::newRow("no bytes") << QByteArray() << QByteArray() << 1;
        QTest::newRow("blanks") << QByteArray("   \t \r\n") << QByteArray() << 1;
        // The mark is valid UTF-8, so it is not dropped like broken bytes and is not a blank
        // either. It stays in front of the brace and the parse fails.
        QTest::newRow("byte-order mark") << QByteArray("\xef\xbb\xbf{\"a\":1}\n") << QByteArray() << 1;
        // Arrays, texts, numbers and null parse correctly but are not messages, so they give no
        // result and no record.
        QTest::newRow("array") << QByteArray("[1,2]\n") << QByteArray() << 0;
        QTest::newRow("text") << QByteArray("\"hello\"\n") << QByteArray() << 0;
        QTest::newRow("number") << QByteArray("42\n") << QByteArray() << 0;
        QTest::newRow("null") << QByteArray("null\n") << QByteArray() << 0;
        QTest::newRow("garbage") << QByteArray("\x01\x02garbage{\n") << QByteArray() << 1;
        QTest::newRow("trailing text") << QByteArray("{\"a\":1} x\n") << QByteArray() << 1;
        QTest::newRow("two objects") << QByteArray("{}{}\n") << QByteArray() << 1;
        QTest::newRow("raw control character in text") << QByteArray("{\"a\":\"x\x01y\"}\n") << QByteArray() << 1;
        // The length is passed because the constructor would otherwise stop at the NUL. Of the 8
        // bytes, 7 are the object and the last is the NUL, which counts as trailing text.
        QTest::newRow("NUL byte") << QByteArray("{\"a\":1}\0", 8) << QByteArray() << 1;
        // Only the broken bytes go: 0xff, the lead byte 0xc3 with no continuation, and the cut-off
        // sequence e2 82. The bracket after 0xc3 is a character of its own and is kept, which
        // leaves "A(B".
        QTest::newRow("invalid UTF-8 dropped") << QByteArray("{\"name\":\"A\xff\xc3(B\xe2\x82\"}\n")
                                               << QByteArray("{\"name\":\"A(B\"}") << 0;
        QTest::newRow("valid UTF-8 kept") << QByteArray("{\"name\":\"\xc3\xa9\"}") << QByteArray("{\"name\":\"\\u00e9\"}")
                                          << 0;
        // Keys keep the place where they first appeared while the last value wins, so "a" stays
        // ahead of "b" and holds 3.
        QTest::newRow("repeated key keeps later value at first place")
            << QByteArray("{\"a\":1,\"b\":2,\"a\":3}\n") << QByteArray("{\"a\":3,\"b\":2}") << 0;
        QTest::newRow("NaN and infinities") << QByteArray("{\"x\":NaN,\"y\":Infinity,\"z\":-Infinity}\n")
                                            << QByteArray("{\"x\":NaN,\"y\":Infinity,\"z\":-Infinity}") << 0;
        // A number with an exponent is a real, so 1e3 comes back as 1000.0. 1e999 exceeds the
        // range of a double and becomes Infinity instead of failing the line.
        QTest::newRow("integer and real kept apart") << QByteArray("{\"i\":2,\"r\":2.0,\"e\":1e3,\"big\":1e999}")
                                                     << QByteArray("{\"i\":2,\"r\":2.0,\"e\":1000.0,\"big\":Infinity}")
                                                     << 0;
        // 2000 open brackets have to come back as an ordinary decode failure with one record, not
        // as an exception or an exhausted stack.
        QTest::newRow("too deep") << QByteArray(2000, '[') << QByteArray() << 1;
        QTest::newRow("unterminated") << QByteArray("{\"a\":\n") << QByteArray() << 1;
    }

    // Decoding reports failure by an empty optional, so a bad line does not throw and the row can
    // go on to examine the log.
    void decodeLine()
    {
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, decoded);
        QFETCH(int, debugRecords);
        LogCapture capture;
        const std::optional<Value> message = remote::decode_line(line);
        // A missing message is mapped to an empty byte array. That cannot be mixed up with a
        // decoded one, whose compact form has at least the two braces.
        QCOMPARE(message ? compact(*message) : QByteArray(), decoded);
        const auto records = capture.debug_records(PROTOCOL_LOGGER);
        QCOMPARE(int(records.size()), debugRecords);
        for (const auto& r : records) {
            QCOMPARE(r.message, QStringLiteral("Failed to decode JSON payload"));
            // The message text is the same for all failures; the parser's own reason travels in
            // the attached error, which therefore must be present and not empty.
            QVERIFY(r.error.has_value());
            QVERIFY(!r.error->message.isEmpty());
        }
        // The unfiltered count has to match too, so a record from another logger or at another
        // level would be noticed.
        QCOMPARE(int(capture.records().size()), debugRecords);
    }

    // Separates the two entry points: decode_json accepts just the blanks JSON itself allows,
    // while decode_line first strips the wider ASCII set. The same bytes with a vertical tab in
    // front fail in the one and pass in the other.
    void decodeJsonLeavesNonJsonBlanksToTheLineReader()
    {
        LogCapture capture;
        QVERIFY(!remote::decode_json(QByteArray("\v{\"a\":1}")));
        // Checked directly after the failing call, before the later calls could add records of
        // their own.
        QCOMPARE(capture.debug_records(PROTOCOL_LOGGER).size(), std::size_t(1));
        QVERIFY(remote::decode_json(QByteArray(" \r\n{\"a\":1}\t")));
        QVERIFY(remote::decode_line(QByteArray("\v{\"a\":1}")));
    }

    // Lines are split at newlines, so a newline inside a text must not reach the wire as such. The
    // password holds one, and U+2028 as well, and the encoded line must still contain a single
    // newline, the one at its end.
    void encodedLinesDecodeBackWhole()
    {
        const Value message = remote::make_hello_message("client", "p\u00e4ss\nw\u2028rd", "\U0001F600 Ann");
        const QByteArray line = remote::encode_line(message);
        QCOMPARE(line.count('\n'), 1);
        QVERIFY(!line.contains('\r'));
        // The cast matters where char is signed: a byte of 0x80 or more would be negative there
        // and pass the comparison unnoticed.
        for (char c : line)
            QVERIFY(uchar(c) < 0x80);
        // Decoding undoes the escapes, so the password comes back with its newline and the name
        // with its emoji.
        const std::optional<Value> back = remote::decode_line(line);
        QVERIFY(back);
        QCOMPARE(*back, message);
    }

    // The version is split at dots, and the digits within each of the first two parts are joined
    // into a number. Missing or digitless parts count as 0. The number columns are unused in rows
    // that raise.
    void majorMinor_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<qint64>("major");
        QTest::addColumn<qint64>("minor");
        QTest::addColumn<bool>("raises");

        QTest::newRow("1.2.3") << "1.2.3" << qint64(1) << qint64(2) << false;
        QTest::newRow("1") << "1" << qint64(1) << qint64(0) << false;
        QTest::newRow("1.0") << "1.0" << qint64(1) << qint64(0) << false;
        QTest::newRow("empty") << "" << qint64(0) << qint64(0) << false;
        QTest::newRow("v1.2") << "v1.2" << qint64(1) << qint64(2) << false;
        // Letters are dropped and the digits on both sides of them join, so the part "2beta3"
        // reads as 23, not as 2.
        QTest::newRow("1.2beta3") << "1.2beta3" << qint64(1) << qint64(23) << false;
        // The empty part between the dots is the minor and gives 0; the 5 is in third place and is
        // ignored.
        QTest::newRow("1..5") << "1..5" << qint64(1) << qint64(0) << false;
        QTest::newRow(".5") << ".5" << qint64(0) << qint64(5) << false;
        // A comma does not separate parts. The whole text is the major part, and its digits join
        // to 12.
        QTest::newRow("1,2") << "1,2" << qint64(12) << qint64(0) << false;
        QTest::newRow("blanks around") << " \u00a01.4.2\u3000\t" << qint64(1) << qint64(4) << false;
        // Decimal digits of other scripts count by their value: U+0661 and U+0660 are 1 and 0,
        // together 10.
        QTest::newRow("Arabic-Indic digits") << "\u0661\u0660.\u0662" << qint64(10) << qint64(2) << false;
        QTest::newRow("full-width digits") << "\uff13.\uff14" << qint64(3) << qint64(4) << false;
        // U+1D7D0 takes two code units in a QString, so the text must be read by code point; taken
        // unit by unit, the digit would be lost and the major would be 0.
        QTest::newRow("mathematical digit beyond U+FFFF") << "\U0001D7D0.1" << qint64(2) << qint64(1) << false;
        // Leading zeros do not switch to octal: "010" is 10, not 8.
        QTest::newRow("leading zeros") << "010.007" << qint64(10) << qint64(7) << false;
        // The third part is not converted, so a character that raises in the minor, as in the next
        // row, does no harm here.
        QTest::newRow("patch text ignored") << "2.3.\u00b2x" << qint64(2) << qint64(3) << false;
        // A superscript is not dropped as a letter is, and it has no decimal value to use either,
        // so the version is refused. The circled digit below behaves alike.
        QTest::newRow("superscript in minor") << "1.\u00b2" << qint64(0) << qint64(0) << true;
        QTest::newRow("circled digit in major") << "\u2460.0" << qint64(0) << qint64(0) << true;
        // Twenty nines do not fit into 64 bits; the conversion must raise instead of wrapping
        // round to some other version.
        QTest::newRow("too many digits") << "99999999999999999999.0" << qint64(0) << qint64(0) << true;
    }

    // Rows that raise must do so through the public functions as well. The bad version goes in
    // first place for one and in second place for the other, so an error on either side reaches
    // the caller.
    void majorMinor()
    {
        QFETCH(QString, version);
        QFETCH(qint64, major);
        QFETCH(qint64, minor);
        QFETCH(bool, raises);
        if (raises) {
            QVERIFY_THROWS_EXCEPTION(core::InvalidValueError, remote::detail::app_major_minor(version));
            QVERIFY_THROWS_EXCEPTION(core::InvalidValueError, remote::app_versions_compatible(version, "1.0"));
            QVERIFY_THROWS_EXCEPTION(core::InvalidValueError, remote::version_mismatch_message("1.0", version));
        } else {
            const auto pair = remote::detail::app_major_minor(version);
            QCOMPARE(pair.first, major);
            QCOMPARE(pair.second, minor);
        }
    }

    // Two versions agree when major and minor are equal; the patch part plays no role.
    void versionsCompatible_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("compatible");
        QTest::newRow("patch differs") << "1.2.3" << "1.2.9" << true;
        QTest::newRow("minor differs") << "1.2" << "1.3" << false;
        QTest::newRow("major differs") << "1.2" << "2.2" << false;
        QTest::newRow("1 and 1.0") << "1" << "1.0" << true;
        QTest::newRow("empty and 0.0") << "" << "0.0" << true;
        QTest::newRow("prefix and suffix") << "v1.2" << "1.2-rc" << true;
        // The part "2-rc1" yields the digits 2 and 1, thus minor 21 against 2. The row above has a
        // suffix without digits and stays at 2.
        QTest::newRow("suffix digits join the minor") << "1.2-rc1" << "1.2" << false;
        QTest::newRow("Arabic-Indic and ASCII") << "\u0661.\u0662.9" << "1.2" << true;
        QTest::newRow("joined digits") << "1.2beta3" << "1.23" << true;
    }

    // Each pair is compared in both orders, because either end of a connection may be the one that
    // asks.
    void versionsCompatible()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, compatible);
        QCOMPARE(remote::app_versions_compatible(a, b), compatible);
        QCOMPARE(remote::app_versions_compatible(b, a), compatible);
    }

    // The target column is the version the message tells the older side to update to, that is, the
    // one with the higher major and minor.
    void mismatchMessage_data()
    {
        QTest::addColumn<QString>("local");
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("target");
        QTest::newRow("peer newer") << "1.0.0" << "1.1.0" << "1.1.0";
        QTest::newRow("local newer") << "1.2.0" << "1.1.9" << "1.2.0";
        // As text "2.0" would sort after "10.0"; the choice has to use the parsed numbers.
        QTest::newRow("compared as numbers") << "2.0" << "10.0" << "10.0";
        // Patch numbers are not weighed, so 1.2.7 does not win over 1.2.0 and the tie goes to the
        // local version.
        QTest::newRow("equal pairs name local") << "1.2.0" << "1.2.7" << "1.2.0";
        // Blanks are ignored for the comparison, yet the message repeats the text exactly as it
        // was handed in.
        QTest::newRow("inserted untrimmed") << " 1.3 " << "1.2" << " 1.3 ";
    }

    void mismatchMessage()
    {
        QFETCH(QString, local);
        QFETCH(QString, peer);
        QFETCH(QString, target);
        QCOMPARE(remote::version_mismatch_message(local, peer),
                 "Version mismatch: the two ends run " + local + " and " + peer
                     + ". Remote sessions require the same major.minor version \u2014 update the older app to "
                     + target + ".");
    }

    // States the sentence in one piece, apart from the assembled form used by the table test. The
    // dash is given as the UTF-8 bytes e2 80 94, which is U+2014.
    void mismatchMessageExactText()
    {
        const QString text = remote::version_mismatch_message("1.0.0", "1.1.0");
        QCOMPARE(text, QString::fromUtf8("Version mismatch: the two ends run 1.0.0 and 1.1.0. Remote sessions require "
                                         "the same major.minor version \xe2\x80\x94 update the older app to 1.1.0."));
    }

    // ---- server state ------------------------------------------------------

    void serverStateDefaults()
    {
        // All keys are present even when there is nothing to report, and the omitted arguments
        // give empty maps, an empty zone list and remote_enabled true. A reader need not handle
        // missing keys.
        QCOMPARE(compact(remote::make_server_state_message(Value::array(), Value::object(), Value::object())),
                 QByteArray("{\"type\":\"server_state\",\"trackers\":[],\"tracker_positions\":{},"
                            "\"tracker_colors\":{},\"tracker_rises\":{},\"tracker_locks\":{},\"zones\":[],"
                            "\"remote_enabled\":true}"));
        // False parameters count as empty.
        QCOMPARE(remote::make_server_state_message(nullptr, 0, ""),
                 remote::make_server_state_message(Value::array(), Value::object(), Value::object()));
    }

    // Each row feeds one argument and looks at one key of the result, so the column "key" must
    // name the one that belongs to that argument.
    void serverStateSanitises_data()
    {
        QTest::addColumn<Builder>("build");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<int>("debugRecords");
        using remote::make_server_state_message;
        // The helpers capture the pointer by value, and the JSON is parsed when the builder runs,
        // after this function has returned. They must therefore be given string literals, which
        // live for the whole program, not pointers into a temporary string.
        const auto trackers = [](const char* json) {
            return Builder([=] { return make_server_state_message(J(json), nullptr, nullptr); });
        };
        const auto positions = [](const char* json) {
            return Builder([=] { return make_server_state_message(nullptr, J(json), nullptr); });
        };
        const auto colours = [](const char* json) {
            return Builder([=] { return make_server_state_message(nullptr, nullptr, J(json)); });
        };
        const auto rises = [](const char* json) {
            return Builder([=] { return make_server_state_message(nullptr, nullptr, nullptr, J(json)); });
        };
        const auto locks = [](const char* json) {
            return Builder([=] { return make_server_state_message(nullptr, nullptr, nullptr, nullptr, J(json)); });
        };
        // The flag is the last parameter, so all before it are passed as null and count as empty.
        const auto enabled = [](const char* json) {
            return Builder([=] {
                return make_server_state_message(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, J(json));
            });
        };

        // The list is cleaned but not made unique: " A " becomes "A" and stays beside the later
        // "A". An entry of U+3000 alone trims to nothing and is dropped.
        QTest::newRow("trackers trimmed, empty dropped, duplicates kept")
            << trackers("[\" A \",\"\",\"B\",\"A\",\"\\u3000\"]") << "trackers" << QByteArray("[\"A\",\"B\",\"A\"]") << 0;
        // A null becomes the text "None", which is not empty and so survives the filter.
        QTest::newRow("trackers in text form") << trackers("[1,null,2.5]") << "trackers"
                                               << QByteArray("[\"1\",\"None\",\"2.5\"]") << 0;

        // The first two items are used and limited to 0 to 1, so 2.0 becomes 1.0.
        QTest::newRow("position clamped, third item ignored") << positions("{\"A\":[0.5,2.0,9]}") << "tracker_positions"
                                                              << QByteArray("{\"A\":[0.5,1.0]}") << 0;
        // NaN ends up at the upper limit, 1.0. It compares false with everything, so the result
        // depends on how the limiting is written, and rearranging min and max could change it.
        QTest::newRow("position NaN and negative") << positions("{\"A\":[NaN,-3]}") << "tracker_positions"
                                                   << QByteArray("{\"A\":[1.0,0.0]}") << 0;
        // Negative zero must come out as plain 0.0; the text comparison would show a "-0.0".
        QTest::newRow("position negative zero and integer") << positions("{\"A\":[-0.0,1]}") << "tracker_positions"
                                                            << QByteArray("{\"A\":[0.0,1.0]}") << 0;
        QTest::newRow("position infinities") << positions("{\"A\":[Infinity,-Infinity]}") << "tracker_positions"
                                             << QByteArray("{\"A\":[1.0,0.0]}") << 0;
        QTest::newRow("position texts") << positions("{\"A\":[\"0.25\",\" 0.75 \"]}") << "tracker_positions"
                                        << QByteArray("{\"A\":[0.25,0.75]}") << 0;
        // A wrong shape drops the entry without a record, and the text "0.5,0.5" is not split into
        // numbers. The sound entry D is still kept.
        QTest::newRow("position too short or not a list")
            << positions("{\"A\":[0.5],\"B\":\"0.5,0.5\",\"C\":{\"x\":1},\"D\":[0.1,0.2]}") << "tracker_positions"
            << QByteArray("{\"D\":[0.1,0.2]}") << 0;
        // Here the shape is right but an item does not convert. Each such entry is dropped with
        // one record, hence two.
        QTest::newRow("position word logged") << positions("{\"A\":[\"left\",0.5],\"B\":[0.5,null]}")
                                              << "tracker_positions" << QByteArray("{}") << 2;
        QTest::newRow("position empty names dropped") << positions("{\"\":[0.1,0.1],\" \\t\":[0.2,0.2]}")
                                                      << "tracker_positions" << QByteArray("{}") << 0;
        // " A " and "A" are the same tracker after trimming. The later value replaces the earlier
        // one but stays in its place ahead of "B".
        QTest::newRow("position names trimmed: later value at earlier place")
            << positions("{\"A\":[0.1,0.1],\"B\":[0.3,0.3],\" A \":[0.2,0.2]}") << "tracker_positions"
            << QByteArray("{\"A\":[0.2,0.2],\"B\":[0.3,0.3]}") << 0;

        // Channels are limited to 0 to 255 and cut to integers: 300 gives 255, -5 gives 0 and
        // 127.9 gives 127.
        QTest::newRow("colour clamped and truncated") << colours("{\"A\":[300,-5,127.9]}") << "tracker_colors"
                                                      << QByteArray("{\"A\":[255,0,127]}") << 0;
        QTest::newRow("colour fourth item ignored") << colours("{\"A\":[1,\"2\",true,4]}") << "tracker_colors"
                                                    << QByteArray("{\"A\":[1,2,1]}") << 0;
        QTest::newRow("colour too short") << colours("{\"A\":[1,2]}") << "tracker_colors" << QByteArray("{}") << 0;
        // Text must hold a whole number, so "12.5" fails and the colour is dropped with a record,
        // although the real 12.5 would be cut to 12.
        QTest::newRow("colour fraction text logged") << colours("{\"A\":[1,\"12.5\",3]}") << "tracker_colors"
                                                     << QByteArray("{}") << 1;

        // Rises are cut to integers but not limited, so 1000 and -100000 pass. Names are trimmed
        // as for positions.
        QTest::newRow("rise truncated") << rises("{\"A\":2.9,\"B\":1000,\"C\":\" -4 \",\" D \":-100000}")
                                        << "tracker_rises" << QByteArray("{\"A\":2,\"B\":1000,\"C\":-4,\"D\":-100000}") << 0;
        QTest::newRow("rise word and list logged") << rises("{\"A\":\"word\",\"B\":[1],\"C\":3}") << "tracker_rises"
                                                   << QByteArray("{\"C\":3}") << 2;

        // Locks follow rules of their own: neither names nor holders are trimmed. A pair goes when
        // its name is empty or its holder counts as false, which removes "", null and 0, while 5
        // is kept as the text "5".
        QTest::newRow("locks kept untrimmed, false pairs dropped")
            << locks("{\"A\":\"ann\",\"B\":\"\",\"\":\"x\",\" C \":\" bo \",\"D\":null,\"E\":5,\"F\":0}") << "tracker_locks"
            << QByteArray("{\"A\":\"ann\",\" C \":\" bo \",\"E\":\"5\"}") << 0;

        QTest::newRow("remote_enabled 0") << enabled("0") << "remote_enabled" << QByteArray("false") << 0;
        QTest::newRow("remote_enabled empty text") << enabled("\"\"") << "remote_enabled" << QByteArray("false") << 0;
        // The flag goes by truth value, not by meaning: "false" is a non-empty text and counts as
        // true.
        QTest::newRow("remote_enabled text false") << enabled("\"false\"") << "remote_enabled" << QByteArray("true") << 0;
        QTest::newRow("remote_enabled left out")
            << Builder([] { return make_server_state_message(nullptr, nullptr, nullptr); }) << "remote_enabled"
            << QByteArray("true") << 0;
    }

    // Only the named key is compared, which keeps a row independent of the rest of the message.
    void serverStateSanitises()
    {
        QFETCH(Builder, build);
        QFETCH(QString, key);
        QFETCH(QByteArray, expected);
        QFETCH(int, debugRecords);
        LogCapture capture;
        const Value message = build();
        QCOMPARE(compact(message.at(key.toStdString())), expected);
        QCOMPARE(int(capture.debug_records(PROTOCOL_LOGGER).size()), debugRecords);
    }

    // One bad entry in each of three maps shows that the records come in the order positions,
    // colours, rises. The name in the log is the trimmed one, 'A' for " A ", and each record
    // carries the conversion error.
    void serverStateLogsTheTrimmedNameWithDetails()
    {
        LogCapture capture;
        remote::make_server_state_message(nullptr, J("{\" A \":[\"left\",0]}"), J("{\"B\":[1,2,\"x\"]}"),
                                          J("{\"C\":\"up\"}"));
        const auto records = capture.debug_records(PROTOCOL_LOGGER);
        QCOMPARE(records.size(), std::size_t(3));
        QCOMPARE(records[0].message, QStringLiteral("Could not parse tracker position for 'A', skipping"));
        QCOMPARE(records[1].message, QStringLiteral("Could not parse tracker color for 'B', skipping"));
        QCOMPARE(records[2].message, QStringLiteral("Could not parse tracker rise for 'C', skipping"));
        for (const auto& r : records)
            QVERIFY(r.error.has_value());
    }

    // Building each map takes time in proportion to its entries: ten times
    // the entries take about ten times as long (a cost that grew with the
    // square would take a hundred), with the same order and later-wins rule.
    void serverStateScalesLinearly()
    {
        // Makes four maps of n entries each. It needs n of at least 6, since the extra position "
        // T5 " has to collide with an existing "T5".
        const auto state_of = [](int n) {
            core::ObjectBuilder positions, colours, rises, locks;
            for (int i = 0; i < n; ++i) {
                const std::string name = "T" + std::to_string(i);
                positions.set(name, Value::array({0.5, 0.25}));
                colours.set(name, Value::array({1, 2, 3}));
                // The first rise is 0 and must still be kept, as the size check below demands;
                // false values are dropped from locks but not from rises.
                rises.set(name, i);
                locks.set(name, "op");
            }
            // Trimmed to the name of the sixth entry: its later value at its place.
            positions.set(" T5 ", Value::array({0.75, 0.75}));
            // The order of this array is the parameter order of the message builder, which is
            // handed the elements 0 to 3 in turn.
            return std::array{positions.take(), colours.take(), rises.take(), locks.take()};
        };
        // On this thread's processor time, so that other work on a loaded
        // machine does not count.
        const auto seconds_to_build = [](const std::array<Value, 4>& state, Value* out) {
            // The timed span covers the build and the assignment to out, including the release of
            // the previous message. Writing the result out also leaves the last message for the
            // checks that follow.
            const double start = support::thread_cpu_seconds();
            *out = remote::make_server_state_message(nullptr, state[0], state[1], state[2], state[3]);
            return support::thread_cpu_seconds() - start;
        };

        // Entries per map; 100,000 in all for the larger state.
        constexpr int small = 2500;
        constexpr int large = 10 * small;
        const auto small_state = state_of(small);
        const auto large_state = state_of(large);
        Value message;
        // Starting from infinity lets the first run set the value. The quickest of five is taken
        // because disturbance can only add time.
        double small_s = std::numeric_limits<double>::infinity();
        for (int i = 0; i < 5; ++i)
            small_s = std::min(small_s, seconds_to_build(small_state, &message));
        // The quickest of a few runs counts, unless one is far beyond noise.
        double large_s = std::numeric_limits<double>::infinity();
        // The limit of 30 lies between the expected factor of 10 and the 100 of quadratic cost. If
        // the small state takes 2 ms, a run under 60 ms passes at once, one over 600 ms ends the
        // attempts as hopeless, and anything between is measured again, up to three runs.
        for (int i = 0; i < 3; ++i) {
            large_s = std::min(large_s, seconds_to_build(large_state, &message));
            if (large_s < 30 * small_s || large_s > 300 * small_s)
                break;
        }
        QVERIFY2(large_s < 30 * small_s, qPrintable(QStringLiteral("4 x %1 entries: %2 s, 4 x %3 entries: %4 s")
                                                        .arg(small).arg(small_s).arg(large).arg(large_s)));

        // Exactly large entries, though one more position was put in: " T5 " has to merge with
        // "T5" instead of adding an entry.
        for (const char* key : {"tracker_positions", "tracker_colors", "tracker_rises", "tracker_locks"})
            QCOMPARE(int(message.at(key).size()), large);
        // The object type is an ordered sequence of pairs, which is why entries can be reached by
        // index. The reference avoids copying 25,000 of them.
        const auto& positions = message.at("tracker_positions").get_ref<const Value::object_t&>();
        QCOMPARE((positions.begin() + 5)->first, std::string("T5"));
        QCOMPARE((positions.begin() + 5)->second, Value::array({0.75, 0.75}));
        // The late " T5 " was set last, so finding T24999 at the end proves that it was not
        // appended.
        QCOMPARE(positions.back().first, "T" + std::to_string(large - 1));
    }

    // Walks the message in its stored order, which is also the order of the encoded text. All
    // parameters are filled so that each key holds real content.
    void serverStateKeyOrder()
    {
        const Value message = remote::make_server_state_message(
            J("[\"A\"]"), J("{\"A\":[0.5,0.5]}"), J("{\"A\":[1,2,3]}"), J("{\"A\":4}"), J("{\"A\":\"ann\"}"),
            J("[{\"id\":\"z\"}]"), false);
        QStringList keys;
        for (auto it = message.begin(); it != message.end(); ++it)
            keys << QString::fromStdString(it.key());
        QCOMPARE(keys, QStringList({"type", "trackers", "tracker_positions", "tracker_colors", "tracker_rises",
                                    "tracker_locks", "zones", "remote_enabled"}));
        QCOMPARE(message.at("type"), Value("server_state"));
        QCOMPARE(message.at("remote_enabled"), Value(false));
    }

    // Unlike tracker entries, zones are rebuilt key by key into a fixed layout. Rows compare the
    // complete list, so a changed default or key order shows in several of them.
    void serverStateZones_data()
    {
        QTest::addColumn<QByteArray>("zones");
        QTest::addColumn<QByteArray>("expected");
        // The id alone is enough for a zone. The default rectangle covers the full unit square,
        // the crop takes nothing off, and the id is trimmed.
        QTest::newRow("id only")
            << QByteArray("[{\"id\":\" z1 \"}]")
            << QByteArray("[{\"id\":\"z1\",\"name\":\"\",\"canvas_rect\":{\"x\":0.0,\"y\":0.0,\"w\":1.0,\"h\":1.0},"
                          "\"canvas_z\":0,\"crop\":{\"left\":0.0,\"top\":0.0,\"right\":0.0,\"bottom\":0.0},"
                          "\"rotation_deg\":0.0,\"video_feed\":{}}]");
        // The input keys stand in reverse to show that the output order is fixed. Unknown keys
        // vanish at the top level and inside crop and rectangle, but the feed's content passes
        // whole. The width 2 is not limited, and the name keeps its blanks although the id would
        // not.
        QTest::newRow("every key converted, extras dropped")
            << QByteArray("[{\"other\":1,\"video_feed\":{\"url\":\"rtsp://cam\",\"opts\":{\"a\":1}},\"rotation_deg\":90,"
                          "\"crop\":{\"left\":\"0.1\",\"x\":5},\"canvas_z\":\"3\",\"canvas_rect\":{\"x\":\"0.5\",\"y\":1,"
                          "\"w\":2,\"h\":0.25,\"z\":9},\"name\":\" Stage \",\"id\":7}]")
            << QByteArray("[{\"id\":\"7\",\"name\":\" Stage \",\"canvas_rect\":{\"x\":0.5,\"y\":1.0,\"w\":2.0,\"h\":0.25},"
                          "\"canvas_z\":3,\"crop\":{\"left\":0.1,\"top\":0.0,\"right\":0.0,\"bottom\":0.0},"
                          "\"rotation_deg\":90.0,\"video_feed\":{\"url\":\"rtsp://cam\",\"opts\":{\"a\":1}}}]");
        // Null, 0 and an empty list count as an empty map and give the defaults. The name is
        // different: a missing one is empty text, while an explicit null becomes "None".
        QTest::newRow("false rectangle, crop and feed give defaults")
            << QByteArray("[{\"id\":\"z\",\"canvas_rect\":null,\"crop\":0,\"video_feed\":[],\"name\":null}]")
            << QByteArray("[{\"id\":\"z\",\"name\":\"None\",\"canvas_rect\":{\"x\":0.0,\"y\":0.0,\"w\":1.0,\"h\":1.0},"
                          "\"canvas_z\":0,\"crop\":{\"left\":0.0,\"top\":0.0,\"right\":0.0,\"bottom\":0.0},"
                          "\"rotation_deg\":0.0,\"video_feed\":{}}]");
        // A list of key and value pairs is accepted as a map, with the usual rule for repeats: "b"
        // keeps its first place and takes the later value 3.
        QTest::newRow("feed as pairs")
            << QByteArray("[{\"id\":\"z\",\"video_feed\":[[\"b\",2],[\"a\",1],[\"b\",3]]}]")
            << QByteArray("[{\"id\":\"z\",\"name\":\"\",\"canvas_rect\":{\"x\":0.0,\"y\":0.0,\"w\":1.0,\"h\":1.0},"
                          "\"canvas_z\":0,\"crop\":{\"left\":0.0,\"top\":0.0,\"right\":0.0,\"bottom\":0.0},"
                          "\"rotation_deg\":0.0,\"video_feed\":{\"b\":3,\"a\":1}}]");
        // A map without a usable id is skipped without failing the message, and the others keep
        // their order; the result is not sorted.
        QTest::newRow("zones without id skipped, order kept")
            << QByteArray("[{\"id\":\"  \"},{\"name\":\"x\"},{\"id\":\"b\"},{\"id\":\"\"},{\"id\":\"a\"}]")
            << QByteArray("[{\"id\":\"b\",\"name\":\"\",\"canvas_rect\":{\"x\":0.0,\"y\":0.0,\"w\":1.0,\"h\":1.0},"
                          "\"canvas_z\":0,\"crop\":{\"left\":0.0,\"top\":0.0,\"right\":0.0,\"bottom\":0.0},"
                          "\"rotation_deg\":0.0,\"video_feed\":{}},"
                          "{\"id\":\"a\",\"name\":\"\",\"canvas_rect\":{\"x\":0.0,\"y\":0.0,\"w\":1.0,\"h\":1.0},"
                          "\"canvas_z\":0,\"crop\":{\"left\":0.0,\"top\":0.0,\"right\":0.0,\"bottom\":0.0},"
                          "\"rotation_deg\":0.0,\"video_feed\":{}}]");
    }

    // J expects text ended by a NUL, which constData() of a QByteArray provides.
    void serverStateZones()
    {
        QFETCH(QByteArray, zones);
        QFETCH(QByteArray, expected);
        const Value message =
            remote::make_server_state_message(nullptr, nullptr, nullptr, nullptr, nullptr, J(zones.constData()));
        QCOMPARE(compact(message.at("zones")), expected);
    }

    // Zones and the outer shape of the arguments are strict where tracker entries are lenient: a
    // fault makes the whole message fail instead of dropping one entry. The second column says
    // which exception type is due.
    void serverStateRejectsMalformedState_data()
    {
        QTest::addColumn<Builder>("build");
        QTest::addColumn<bool>("conversion");  // a failed value conversion rather than a wrong shape
        using remote::make_server_state_message;
        const auto zones = [](const char* json) {
            return Builder([=] { return make_server_state_message(nullptr, nullptr, nullptr, nullptr, nullptr, J(json)); });
        };
        QTest::newRow("rectangle x is a word") << zones("[{\"id\":\"z\",\"canvas_rect\":{\"x\":\"abc\"}}]") << true;
        // A null inside the rectangle is a failed conversion, although a null in place of the
        // whole rectangle gives the default one.
        QTest::newRow("rectangle x is null") << zones("[{\"id\":\"z\",\"canvas_rect\":{\"x\":null}}]") << true;
        QTest::newRow("canvas_z with fraction text") << zones("[{\"id\":\"z\",\"canvas_z\":\"1.5\"}]") << true;
        QTest::newRow("rotation is a list") << zones("[{\"id\":\"z\",\"rotation_deg\":[1]}]") << true;
        // The valid zone ahead of it does not rescue the list: an item that is not a map raises,
        // whereas a map without an id is merely skipped.
        QTest::newRow("zone list holds a text") << zones("[{\"id\":\"z\"},\"zone\"]") << false;
        QTest::newRow("zones is a map") << zones("{\"id\":\"z\"}") << false;
        QTest::newRow("rectangle is a text") << zones("[{\"id\":\"z\",\"canvas_rect\":\"0,0,1,1\"}]") << false;
        QTest::newRow("crop is a list") << zones("[{\"id\":\"z\",\"crop\":[0,0,0,0]}]") << false;
        QTest::newRow("feed is a number") << zones("[{\"id\":\"z\",\"video_feed\":5}]") << false;
        QTest::newRow("feed pair too short") << zones("[{\"id\":\"z\",\"video_feed\":[[\"a\"]]}]") << false;
        // Only false values stand in for an empty container. A 5 for the trackers, or a non-empty
        // list where a map is needed, raises.
        QTest::newRow("trackers is a number")
            << Builder([] { return make_server_state_message(5, nullptr, nullptr); }) << false;
        QTest::newRow("positions is a list")
            << Builder([] { return make_server_state_message(nullptr, J("[[0.5,0.5]]"), nullptr); }) << false;
        QTest::newRow("locks is a text")
            << Builder([] { return make_server_state_message(nullptr, nullptr, nullptr, nullptr, "ann"); }) << false;
    }

    // The builder is run inside the check, so J is called there too; it does not throw on bad
    // text, which leaves the message builder as the source of the exception.
    void serverStateRejectsMalformedState()
    {
        QFETCH(Builder, build);
        QFETCH(bool, conversion);
        if (conversion)
            QVERIFY_THROWS_EXCEPTION(core::InvalidValueError, build());
        else
            QVERIFY_THROWS_EXCEPTION(std::invalid_argument, build());
    }

    // ---- server advert -----------------------------------------------------

    void advertToDict()
    {
        // With nothing but a host given, this shows the constructor's defaults and the fixed key
        // order of the datagram.
        QCOMPARE(compact(remote::ServerAdvert(QStringLiteral("10.0.0.5")).to_dict()),
                 QByteArray("{\"magic\":\"skelvardyn-discovery-v1\",\"host\":\"10.0.0.5\",\"name\":\"Skelvardyn Server\","
                            "\"control_port\":43992,\"protocol_version\":2,\"remote_enabled\":true,"
                            "\"app_version\":\"1.0.0\"}"));
        // The constructor stores what it is given: the host keeps its blanks and the app version
        // may be empty. Cleaning is left to from_dict.
        QCOMPARE(compact(remote::ServerAdvert(" h ", "B\u00fchne", 7, 3, false, "").to_dict()),
                 QByteArray("{\"magic\":\"skelvardyn-discovery-v1\",\"host\":\" h \",\"name\":\"B\\u00fchne\","
                            "\"control_port\":7,\"protocol_version\":3,\"remote_enabled\":false,\"app_version\":\"\"}"));
    }

    // Rows go from JSON text through from_dict and back through to_dict, so one text comparison
    // covers all fields of the result.
    void advertFromDict_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QByteArray>("advert");  // to_dict of the result, compact; empty for none
        QTest::addColumn<int>("debugRecords");
        // Writes an advert in the exact key order of to_dict, so it can serve as input and as
        // expectation. Port, version and enabled are inserted as bare JSON tokens; the other three
        // go between quotes and must already be escaped.
        const auto advert = [](const char* host, const char* name, const char* port, const char* version,
                               const char* enabled, const char* app) {
            return QByteArray("{\"magic\":\"skelvardyn-discovery-v1\",\"host\":\"") + host + "\",\"name\":\"" + name
                   + "\",\"control_port\":" + port + ",\"protocol_version\":" + version + ",\"remote_enabled\":"
                   + enabled + ",\"app_version\":\"" + app + "\"}";
        };
        // The valid magic as a ready key and value pair, so that the rows below can concentrate on
        // a single other field.
        const QByteArray M = "\"magic\":\"skelvardyn-discovery-v1\"";

        // Host, name and app version are trimmed on reading, unlike in the constructor.
        QTest::newRow("complete") << advert(" 10.0.0.5 ", " Stage ", "5000", "3", "false", " 1.2.0 ")
                                  << advert("10.0.0.5", "Stage", "5000", "3", "false", "1.2.0") << 0;
        // A missing app version reads as empty text, not as the 1.0.0 that the constructor would
        // fill in, so an advert that does not state its version can be told apart.
        QTest::newRow("minimal: defaults, empty app version")
            << "{" + M + ",\"host\":\"h\"}" << advert("h", "Skelvardyn Server", "43992", "2", "true", "") << 0;
        // The magic is trimmed before comparison, but its case counts, as the next row shows. A
        // wrong or missing magic is no error, just not an advert, and leaves no record.
        QTest::newRow("magic with blanks") << QByteArray("{\"magic\":\" skelvardyn-discovery-v1\\t\",\"host\":\"h\"}")
                                           << advert("h", "Skelvardyn Server", "43992", "2", "true", "") << 0;
        QTest::newRow("magic in capitals") << QByteArray("{\"magic\":\"SKELVARDYN-DISCOVERY-V1\",\"host\":\"h\"}")
                                           << QByteArray() << 0;
        QTest::newRow("other magic") << QByteArray("{\"magic\":\"skelvardyn-discovery-v2\",\"host\":\"h\"}")
                                     << QByteArray() << 0;
        QTest::newRow("no magic") << QByteArray("{\"host\":\"h\"}") << QByteArray() << 0;
        QTest::newRow("no host") << "{" + M + "}" << QByteArray() << 0;
        QTest::newRow("blank host") << "{" + M + ",\"host\":\" \\u00a0 \"}" << QByteArray() << 0;
        // A null host turns into the text "None" and is accepted, while a missing or blank host
        // gives no advert.
        QTest::newRow("null host") << "{" + M + ",\"host\":null}"
                                   << advert("None", "Skelvardyn Server", "43992", "2", "true", "") << 0;
        QTest::newRow("number host") << "{" + M + ",\"host\":42}"
                                     << advert("42", "Skelvardyn Server", "43992", "2", "true", "") << 0;
        QTest::newRow("port as text") << "{" + M + ",\"host\":\"h\",\"control_port\":\"43992\"}"
                                      << advert("h", "Skelvardyn Server", "43992", "2", "true", "") << 0;
        // A number is cut to 43000, but the text "43000.0" in the next row is not a whole number
        // in text form; the default port is used and one record is left.
        QTest::newRow("port with fraction") << "{" + M + ",\"host\":\"h\",\"control_port\":43000.7}"
                                            << advert("h", "Skelvardyn Server", "43000", "2", "true", "") << 0;
        QTest::newRow("port as fraction text") << "{" + M + ",\"host\":\"h\",\"control_port\":\"43000.0\"}"
                                               << advert("h", "Skelvardyn Server", "43992", "2", "true", "") << 1;
        QTest::newRow("port null") << "{" + M + ",\"host\":\"h\",\"control_port\":null}"
                                   << advert("h", "Skelvardyn Server", "43992", "2", "true", "") << 1;
        QTest::newRow("port array") << "{" + M + ",\"host\":\"h\",\"control_port\":[1]}"
                                    << advert("h", "Skelvardyn Server", "43992", "2", "true", "") << 1;
        QTest::newRow("port true") << "{" + M + ",\"host\":\"h\",\"control_port\":true}"
                                   << advert("h", "Skelvardyn Server", "1", "2", "true", "") << 0;
        // Numbers that convert are kept without a range check, so a user of the advert has to
        // expect ports such as -5.
        QTest::newRow("ports out of range pass") << "{" + M + ",\"host\":\"h\",\"control_port\":-5,\"protocol_version\":70000}"
                                                 << advert("h", "Skelvardyn Server", "-5", "70000", "true", "") << 0;
        // A value too large for 64 bits is treated as unreadable: default port and one record,
        // with no wrapping.
        QTest::newRow("port beyond 64 bits") << "{" + M + ",\"host\":\"h\",\"control_port\":\"99999999999999999999\"}"
                                             << advert("h", "Skelvardyn Server", "43992", "2", "true", "") << 1;
        QTest::newRow("version word") << "{" + M + ",\"host\":\"h\",\"protocol_version\":\"two\"}"
                                      << advert("h", "Skelvardyn Server", "43992", "2", "true", "") << 1;
        // A name that trims to nothing falls back to the default name, whereas a blank host makes
        // the whole advert void.
        QTest::newRow("blank name") << "{" + M + ",\"host\":\"h\",\"name\":\"  \"}"
                                    << advert("h", "Skelvardyn Server", "43992", "2", "true", "") << 0;
        // Truth value again decides: the non-empty text "false" leaves remote control enabled, and
        // the number 0 switches it off.
        QTest::newRow("remote_enabled text false") << "{" + M + ",\"host\":\"h\",\"remote_enabled\":\"false\"}"
                                                   << advert("h", "Skelvardyn Server", "43992", "2", "true", "") << 0;
        QTest::newRow("remote_enabled 0") << "{" + M + ",\"host\":\"h\",\"remote_enabled\":0}"
                                          << advert("h", "Skelvardyn Server", "43992", "2", "false", "") << 0;
        QTest::newRow("other keys ignored") << "{\"extra\":[1,2]," + M + ",\"host\":\"h\",\"app_version\":\"9\"}"
                                            << advert("h", "Skelvardyn Server", "43992", "2", "true", "9") << 0;
        QTest::newRow("not a map") << QByteArray("[\"skelvardyn-discovery-v1\",\"h\"]") << QByteArray() << 0;
    }

    // An unusable advert is an empty optional, not an exception, so other traffic arriving on the
    // discovery port can be passed over.
    void advertFromDict()
    {
        QFETCH(QByteArray, data);
        QFETCH(QByteArray, advert);
        QFETCH(int, debugRecords);
        LogCapture capture;
        const std::optional<remote::ServerAdvert> result = remote::ServerAdvert::from_dict(J(data.constData()));
        QCOMPARE(result ? compact(result->to_dict()) : QByteArray(), advert);
        QCOMPARE(int(capture.debug_records(PROTOCOL_LOGGER).size()), debugRecords);
        QCOMPARE(int(capture.records().size()), debugRecords);
    }

    // The input names the version before the port, yet the port is reported first: records follow
    // the reading order of from_dict, not the order of the data.
    void advertDebugRecordsComeInFieldOrder()
    {
        LogCapture capture;
        const auto advert = remote::ServerAdvert::from_dict(
            J("{\"protocol_version\":null,\"control_port\":\"x\",\"magic\":\"skelvardyn-discovery-v1\",\"host\":\"h\"}"));
        QVERIFY(advert);
        QCOMPARE(capture.messages(), std::vector<QString>({"Could not parse control_port, using default",
                                                           "Could not parse protocol_version, using default"}));
        // These records stand on their text alone, in contrast to the decode and server state
        // records, which carry an error.
        for (const auto& r : capture.records())
            QVERIFY(!r.error.has_value());
    }

    // Covers the full path of a datagram: to_dict, encode_json, decode_json, from_dict. The
    // adverts have no outer blanks in their texts, because from_dict would trim them and the
    // comparison at the end would fail.
    void advertSurvivesTheWire()
    {
        const remote::ServerAdvert adverts[] = {
            remote::ServerAdvert("192.168.1.20"),
            remote::ServerAdvert("fe80::1", "B\u00fchne \U0001F3AD \"Nord\"", 0, -1, false, "2.0.0-\u00df"),
        };
        for (const auto& advert : adverts) {
            // A datagram is a unit in itself, so the form without the closing newline is used, and
            // decode_json reads it.
            const QByteArray datagram = remote::encode_json(advert.to_dict());
            QVERIFY(!datagram.endsWith('\n'));
            const std::optional<Value> data = remote::decode_json(datagram);
            QVERIFY(data);
            const auto back = remote::ServerAdvert::from_dict(*data);
            QVERIFY(back);
            QCOMPARE(*back, advert);
        }
        // Shows that equality looks at the name and the flag; if it ignored them, the round trip
        // above would prove less than it seems to.
        QVERIFY(!(remote::ServerAdvert("h", "a") == remote::ServerAdvert("h", "b")));
        QVERIFY(!(remote::ServerAdvert("h") == remote::ServerAdvert("h", core::DEFAULT_REMOTE_INSTANCE_NAME,
                                                                    remote::CONTROL_PORT, 2, false)));
    }
};

// Needs no GUI, so the tests run without a display. The moc include below it is required because a
// class with Q_OBJECT is defined in a source file, and it must come after the class.
QTEST_GUILESS_MAIN(TstProtocol)
#include "tst_protocol.moc"
