/*
 * Checks the JSON writers, the reader and the UTF-8 helpers, first against fixed rows and then
 * against Python's json module. For the second part a seeded Generator builds values and damaged
 * texts, which go to a Python script as lines of hex, and its replies are compared by position.
 * The typed helper describes a value without using the codec, so an error shared by writer and
 * reader cannot hide. Most checks look at re-encoded compact text, because that form shows
 * integers and reals apart.
 */
#include <QtTest>
#include <QProcess>
#include <QStandardPaths>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include "core/json_codec.h"

using core::Value;
namespace json = core::json;

// Needed for the Value columns below, since Qt Test keeps table cells in a QVariant.
Q_DECLARE_METATYPE(Value)
Q_DECLARE_METATYPE(std::string)

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

QByteArray bytes(const std::string& s)
{
    // The explicit length matters: generated texts can contain U+0000, at which a conversion from
    // a C string would stop.
    return QByteArray(s.data(), qsizetype(s.size()));
}

// By code units: QString::fromUcs4 would drop a U+FEFF.
std::string utf8(char32_t cp)
{
    QString text;
    // Code points from U+10000 up take two UTF-16 units: U+1F600 becomes D83D DE00. The argument
    // must not be a surrogate itself, since half a pair has no UTF-8 form.
    if (QChar::requiresSurrogates(cp)) {
        text += QChar(QChar::highSurrogate(cp));
        text += QChar(QChar::lowSurrogate(cp));
    } else {
        text += QChar(char16_t(cp));
    }
    return text.toStdString();
}

// The value in a form that owes nothing to the codec (kinds, the bits of
// reals, the bytes of texts), so the reference can check that our JSON text
// carries this very value and not merely some value in canonical form.
std::string typed(const Value& v)
{
    // Hex keeps blanks and line breaks out of the result, which travels as one blank-separated
    // field of a line in agreesWithPythonJson.
    const auto hex = [](const std::string& s) { return QByteArray(s.data(), qsizetype(s.size())).toHex().toStdString(); };
    switch (v.type()) {
    case Value::value_t::null: return "n";
    case Value::value_t::boolean: return v.get<bool>() ? "t" : "f";
    // Signed and unsigned storage share the letter i, so 5 gives "i5;" either way. How the library
    // stores an integer is not part of the value being compared.
    case Value::value_t::number_integer: return "i" + std::to_string(v.get<std::int64_t>()) + ";";
    case Value::value_t::number_unsigned: return "i" + std::to_string(v.get<std::uint64_t>()) + ";";
    case Value::value_t::number_float: {
        std::uint64_t bits = 0;
        const double d = v.get<double>();
        // Copying the bits keeps apart what printing might merge, such as 0.0 and -0.0. The value
        // 1.0 becomes "d3ff0000000000000;".
        std::memcpy(&bits, &d, sizeof bits);
        // Sixteen hex digits and the terminating zero.
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
        return std::string("d") + text + ";";
    }
    case Value::value_t::string: return "s" + hex(v.get_ref<const std::string&>()) + ";";
    case Value::value_t::array: {
        // The count in front makes the nesting unambiguous without closing marks: [[1],2] gives
        // "a2;a1;i1;i2;" and [[1,2]] gives "a1;a2;i1;i2;".
        std::string out = "a" + std::to_string(v.size()) + ";";
        for (const auto& item : v)
            out += typed(item);
        return out;
    }
    case Value::value_t::object: {
        // Members follow in the order the object holds them, so a change in key order changes this
        // form too.
        std::string out = "o" + std::to_string(v.size()) + ";";
        for (const auto& [key, item] : v.items())
            out += "s" + hex(key) + ";" + typed(item);
        return out;
    }
    // Binary and discarded values end up here; Generator produces neither.
    default: return "?";
    }
}

// Generates loosely typed values and damaged texts from a fixed seed, so a
// failure names a case that comes back on the next run.
class Generator {
public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    // Builds a random value by recursion. From depth 4 on only kinds 0 to 5 can be drawn, all of
    // them scalars, so containers nest at most four deep and the recursion ends.
    Value value(int depth = 0)
    {
        const int kind = pick(depth >= 4 ? 6 : 9);
        switch (kind) {
        case 0: return Value(nullptr);
        case 1: return Value(pick(2) == 1);
        case 2: return Value(integer());
        // Two of the kinds map to reals, which doubles their share; number formatting has many
        // edge cases.
        case 3:
        case 4: return Value(real());
        case 5: return Value(text());
        case 6:
        case 7: {
            Value arr = Value::array();
            for (int n = pick(5); n > 0; --n)
                arr.push_back(value(depth + 1));
            return arr;
        }
        default: {
            Value obj = Value::object();
            // A key drawn twice replaces the earlier member, so the object may end up with fewer
            // than n members. In the assignment the right side is evaluated first, so the value
            // takes its random numbers before the key does; splitting the statement in the other
            // order would change all later cases.
            for (int n = pick(5); n > 0; --n)
                obj[text()] = value(depth + 1);
            return obj;
        }
        }
    }

    // Applies one to three random edits to a copy. Some leave valid JSON, such as a blank between
    // two tokens, so the result may be accepted or refused, and the comparison with Python decides
    // which is right.
    std::string damaged(const std::string& text)
    {
        std::string out = text;
        for (int n = 1 + pick(3); n > 0; --n) {
            // The position may equal the size, which means appending. That suits the inserts, but
            // the erase below has to exclude it.
            const std::size_t at = out.empty() ? 0 : std::size_t(pick(int(out.size()) + 1));
            switch (pick(9)) {
            case 0: if (!out.empty() && at < out.size()) out.erase(at, 1); break;
            case 1: out.insert(at, 1, char(0x80 + pick(0x80))); break;       // stray high byte
            case 2: out.insert(at, "\xed\xa0\x80"); break;                  // encoded surrogate
            case 3: out.insert(at, "\xc0\xaf"); break;                      // overlong
            case 4: out.insert(at, 1, char(pick(0x20))); break;             // raw control
            case 5: out.insert(at, utf8(char32_t(0xA0 + pick(0x2000)))); break;
            case 6: out.insert(0, "\xef\xbb\xbf"); break;                   // byte-order mark
            // Goes to the very start whatever position was drawn, as that is where a byte-order
            // mark has its meaning.
            case 7: out.insert(at, std::string(1, " \t\r\n"[pick(4)])); break;
            default: {
                static const char* const tokens[] = {"NaN", "-Infinity", "Infinity", ",", ":", "\"", "{", "]",
                                                     "\\u00e9", "\\ud83d\\ude00", "1e999", "-0", "0.5e-3"};
                // The bound must match the number of tokens above: a larger one would read past
                // the array, a smaller one would leave tokens unused.
                out.insert(at, tokens[pick(13)]);
            }
            }
        }
        return out;
    }

    // Yields 0 to n - 1, so n must be at least 1. The standard fixes the engine's sequence but not
    // the distribution's algorithm, so a seed repeats its cases only with the same standard
    // library.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

private:
    // Mixes small numbers from -10 to 10 with values within two of either 64-bit limit, where an
    // overflow in reading or writing would show. The default case covers 0 up to the maximum, as
    // that is the range of a distribution built without bounds.
    std::int64_t integer()
    {
        switch (pick(4)) {
        case 0: return pick(21) - 10;
        case 1: return std::numeric_limits<std::int64_t>::min() + pick(3);
        case 2: return std::numeric_limits<std::int64_t>::max() - pick(3);
        default: return std::uniform_int_distribution<std::int64_t>()(rng_);
        }
    }

    double real()
    {
        // Chosen around the points where the notation changes, for example 1e-4 against 1e-5
        // (written 1e-05) and 1e15 against 1e16 (written 1e+16), with the smallest subnormal, the
        // largest double and the non-finite values added. The draw below relies on there being
        // twenty entries.
        static const double specials[] = {0.0, -0.0, 1.0, 0.5, 0.1, 1e15, 1e16, 9.999999999999999e15,
                                          1e-4, 1e-5, 0.00011, 2.5e-07, 1.5e16, 5e-324, NaN, Inf, -Inf,
                                          1.7976931348623157e308, 123456789.125, -3.0};
        switch (pick(3)) {
        case 0: return specials[pick(20)];
        case 1: {
            // Any bit pattern: subnormals, huge exponents, NaN payloads.
            const std::uint64_t bits = std::uniform_int_distribution<std::uint64_t>()(rng_);
            double d;
            std::memcpy(&d, &bits, sizeof d);
            return d;
        }
        default:
            // The power of ten runs from -10 to 19, which spreads the results from about 1e16 down
            // to tiny fractions instead of crowding them near a million.
            return std::uniform_real_distribution<double>(-1e6, 1e6)(rng_) / std::pow(10.0, pick(30) - 10);
        }
    }

    // Gives up to seven characters, each from a randomly chosen class that the writer may treat
    // differently: printable ASCII, controls, characters with special escapes, and code points of
    // two, three and four UTF-8 bytes.
    std::string text()
    {
        std::string out;
        for (int n = pick(8); n > 0; --n) {
            char32_t cp = 0;
            switch (pick(7)) {
            case 0: cp = char32_t(0x20 + pick(0x5F)); break;
            case 1: cp = char32_t(pick(0x20)); break;
            case 2: cp = U"\"\\/\x7f"[pick(4)]; break;
            case 3: cp = char32_t(0x80 + pick(0x780)); break;
            case 4: cp = char32_t(0x800 + pick(0xD000)); break;        // below the surrogates
            case 5: cp = char32_t(0xE000 + pick(0x2000)); break;        // private use, FEFF, FFFF
            default: cp = char32_t(0x10000 + pick(0x100000)); break;    // astral
            }
            if (cp >= 0xD800 && cp <= 0xDFFF)
                cp = U'x';
            out += utf8(cp);
        }
        return out;
    }

    std::mt19937_64 rng_;
};

}  // namespace

class TstJsonCodec : public QObject {
    Q_OBJECT

private slots:
    void encodeCompact_data()
    {
        QTest::addColumn<Value>("value");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("key order, no blanks")
            << Value::object({{"type", "list_trackers"}, {"b", 1}, {"a", Value::array({1, 2.5, nullptr, true, false})}})
            << QByteArray(R"({"type":"list_trackers","b":1,"a":[1,2.5,null,true,false]})");
        // A whole real keeps its ".0". Without it the text would read back as an integer and the
        // kind would be lost.
        QTest::newRow("real 1") << Value(1.0) << QByteArray("1.0");
        QTest::newRow("integer 2") << Value(2) << QByteArray("2");
        QTest::newRow("negative zero") << Value(-0.0) << QByteArray("-0.0");
        // The exponent has a sign and at least two digits, as in Python's output, where plain C++
        // shortest formatting could choose other forms.
        QTest::newRow("1e-05") << Value(1e-05) << QByteArray("1e-05");
        QTest::newRow("1e+16") << Value(1e16) << QByteArray("1e+16");
        QTest::newRow("NaN") << Value(NaN) << QByteArray("NaN");
        QTest::newRow("Infinity") << Value(Inf) << QByteArray("Infinity");
        QTest::newRow("-Infinity") << Value(-Inf) << QByteArray("-Infinity");
        QTest::newRow("e acute") << Value("\u00e9") << QByteArray("\"\\u00e9\"");
        QTest::newRow("DEL") << Value("\x7f") << QByteArray("\"\\u007f\"");
        QTest::newRow("astral") << Value(utf8(0x1F600)) << QByteArray("\"\\ud83d\\ude00\"");
        QTest::newRow("slash stays") << Value("a/b") << QByteArray(R"("a/b")");
        QTest::newRow("named escapes") << Value("\"\\\b\f\n\r\t") << QByteArray("\"\\\"\\\\\\b\\f\\n\\r\\t\"");
        QTest::newRow("other control") << Value("\x01\x1f") << QByteArray("\"\\u0001\\u001f\"");
        QTest::newRow("line separator") << Value("\u2028") << QByteArray("\"\\u2028\"");
        QTest::newRow("non-ASCII key") << Value::object({{"\u00fc", 1}}) << QByteArray("{\"\\u00fc\":1}");
        QTest::newRow("empty containers") << Value::array({Value::array(), Value::object()}) << QByteArray("[[],{}]");
    }
    void encodeCompact()
    {
        QFETCH(Value, value);
        QFETCH(QByteArray, expected);
        QCOMPARE(bytes(json::encode_compact(value)), expected);
    }

    void encodeRefusesValuesWithoutJsonText()
    {
        // Raw bytes have no JSON form, and 0xFF does not occur in UTF-8. Both must throw instead
        // of producing text that a reader would refuse.
        QVERIFY_THROWS_EXCEPTION(json::EncodeError, json::encode_compact(Value::binary({1, 2})));
        QVERIFY_THROWS_EXCEPTION(json::EncodeError, json::encode_compact(Value("\xff")));
    }

    void encodeIndented()
    {
        const Value v = Value::object({{"b", Value::array({1, Value::object()})}, {"a", "\u00e9"}, {"c", Value::array()}});
        // By default keys stay in insertion order, non-ASCII text is escaped and each level adds
        // two blanks. Empty containers stay on one line.
        QCOMPARE(bytes(json::encode_indented(v)),
                 QByteArray("{\n  \"b\": [\n    1,\n    {}\n  ],\n  \"a\": \"\\u00e9\",\n  \"c\": []\n}"));
        // The same value with two blanks per level, keys sorted and non-ASCII text written raw.
        QCOMPARE(bytes(json::encode_indented(v, {2, true, false})),
                 QByteArray("{\n  \"a\": \"\u00e9\",\n  \"b\": [\n    1,\n    {}\n  ],\n  \"c\": []\n}"));
        QCOMPARE(bytes(json::encode_indented(Value(3))), QByteArray("3"));
    }

    void parse_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("reencoded");
        QTest::newRow("object") << QByteArray(" {\"a\" : 1 ,\"b\":[2.0 , \"x\"]}\r\n") << true
                                << QByteArray(R"({"a":1,"b":[2.0,"x"]})");
        // The later value wins but the key keeps its first position, hence a before b in the
        // result.
        QTest::newRow("repeated key keeps later value at first place")
            << QByteArray(R"({"a":1,"b":2,"a":3})") << true << QByteArray(R"({"a":3,"b":2})");
        QTest::newRow("NaN and infinities") << QByteArray("[NaN,Infinity,-Infinity]") << true
                                            << QByteArray("[NaN,Infinity,-Infinity]");
        // A point or an exponent makes a number real, so 2e0 comes back as 2.0. The text -0 is an
        // integer and loses its sign, while -0.0 keeps it.
        QTest::newRow("integers and reals apart") << QByteArray("[2,2.0,2e0,-0,-0.0]") << true
                                                  << QByteArray("[2,2.0,2.0,0,-0.0]");
        // Reals out of range are not errors: they overflow to an infinity or shrink to 0.0.
        // Integers out of range are refused, as a row further down shows.
        QTest::newRow("beyond the double range") << QByteArray("[1e999,-1e999,1e-999]") << true
                                                 << QByteArray("[Infinity,-Infinity,0.0]");
        QTest::newRow("escapes") << QByteArray("\"\\u00E9\\/\\ud83d\\ude00\"") << true
                                 << QByteArray("\"\\u00e9/\\ud83d\\ude00\"");
        // Half a surrogate pair cannot be stored as UTF-8, so U+FFFD takes its place and the text
        // is still accepted.
        QTest::newRow("lone surrogate") << QByteArray("\"\\ud800\"") << true << QByteArray("\"\\ufffd\"");
        QTest::newRow("raw UTF-8") << QByteArray("\"\xc3\xa9\"") << true << QByteArray("\"\\u00e9\"");
        QTest::newRow("scalar") << QByteArray("true") << true << QByteArray("true");
        QTest::newRow("empty") << QByteArray("") << false << QByteArray();
        QTest::newRow("blanks only") << QByteArray(" \t ") << false << QByteArray();
        // The reader does not skip a byte-order mark; a caller that may meet one has to remove it
        // first.
        QTest::newRow("byte-order mark") << QByteArray("\xef\xbb\xbf{}") << false << QByteArray();
        QTest::newRow("raw control in text") << QByteArray("\"a\nb\"") << false << QByteArray();
        QTest::newRow("trailing data") << QByteArray("{} x") << false << QByteArray();
        QTest::newRow("two values") << QByteArray("{}{}") << false << QByteArray();
        QTest::newRow("leading zero") << QByteArray("01") << false << QByteArray();
        QTest::newRow("bare point") << QByteArray("1.") << false << QByteArray();
        QTest::newRow("-NaN") << QByteArray("-NaN") << false << QByteArray();
        QTest::newRow("single quotes") << QByteArray("{'a':1}") << false << QByteArray();
        QTest::newRow("trailing comma") << QByteArray("[1,]") << false << QByteArray();
        QTest::newRow("form feed is not blank") << QByteArray("\f{}") << false << QByteArray();
        // This is 2^63, one above the signed 64-bit maximum. By default it is refused rather than
        // rounded to a real; exactBigIntegers covers the option that keeps it.
        QTest::newRow("integer beyond 64 bits") << QByteArray("9223372036854775808") << false << QByteArray();
        QTest::newRow("invalid UTF-8") << QByteArray("\"\xff\"") << false << QByteArray();
    }
    void parse()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, ok);
        QFETCH(QByteArray, reencoded);
        std::string error;
        // The view is built with its length, so the reader is not dependent on a terminating zero.
        const auto value = json::parse(std::string_view(text.constData(), std::size_t(text.size())), &error);
        QCOMPARE(value.has_value(), ok);
        // Success is judged by the compact text, which reveals kinds and key order. On failure the
        // reader must also have filled in a message.
        if (ok)
            QCOMPARE(bytes(json::encode_compact(*value)), reencoded);
        else
            QVERIFY(!error.empty());
    }

    // Asked to, the reader keeps integers beyond 64 bits, and both writers
    // give back the very digits; smaller integers keep their own kind.
    void exactBigIntegers()
    {
        const std::string text = "[123456789012345678901234567890,-9223372036854775809,9223372036854775808,"
                                 "{\"n\":-100000000000000000000000000000000000000000}]";
        // The same text is refused without the option, so callers that did not ask for big
        // integers do not meet them.
        QVERIFY(!json::parse(text));
        const auto v = json::parse(text, json::ParseOptions{.exact_integers = true});
        QVERIFY(v);
        QCOMPARE(json::big_integer_text((*v)[0]), std::optional<std::string>("123456789012345678901234567890"));
        QCOMPARE(bytes(json::encode_compact(*v)), bytes(text));
        QCOMPARE(bytes(json::encode_indented((*v)[3])),
                 QByteArray("{\n  \"n\": -100000000000000000000000000000000000000000\n}"));

        // Both ends of the signed 64-bit range still fit, so even with the option set they must
        // stay ordinary integers, for which big_integer_text gives nothing.
        const auto small = json::parse("[9223372036854775807,-9223372036854775808,-0,1.5]", {.exact_integers = true});
        QVERIFY(small);
        for (int i = 0; i < 3; ++i)
            QVERIFY((*small)[i].is_number_integer());
        QCOMPARE(json::big_integer_text((*small)[0]), std::nullopt);
        QCOMPARE(bytes(json::encode_compact(*small)), QByteArray("[9223372036854775807,-9223372036854775808,0,1.5]"));

        // Only digits of the integer form pass for a big integer.
        const Value forged = Value::binary({'1', 'x'}, json::BIG_INTEGER_SUBTYPE);
        // The subtype alone is not enough. Digits are written without quotes, so letting "1x"
        // through would put broken JSON into the output.
        QVERIFY_THROWS_EXCEPTION(json::EncodeError, json::encode_compact(forged));
    }

    void parseKeepsKindsApart()
    {
        const auto v = json::parse("[2,2.0]");
        QVERIFY(v);
        QVERIFY((*v)[0].is_number_integer());
        QVERIFY((*v)[1].is_number_float());
    }

    void nestingLimit()
    {
        const auto nested = [](int depth) {
            return std::string(std::size_t(depth), '[') + std::string(std::size_t(depth), ']');
        };
        // The limit is inclusive: MAX_DEPTH open brackets pass and one more is refused.
        QVERIFY(json::parse(nested(json::MAX_DEPTH)));
        QVERIFY(!json::parse(nested(json::MAX_DEPTH + 1)));
        // Far deeper input fails without exhausting the stack.
        QVERIFY(!json::parse(std::string(1000000, '[')));
        QVERIFY(!json::parse(std::string(300000, '{') ));
    }

    void manyRepeatedKeysStayFast()
    {
        std::string text = "{";
        for (int i = 0; i < 200000; ++i)
            text += "\"k" + std::to_string(i % 50000) + "\":" + std::to_string(i) + ",";
        // Turns the comma after the last member into the closing brace.
        text.back() = '}';
        const auto v = json::parse(text);
        QVERIFY(v);
        QCOMPARE(int(v->size()), 50000);
        // k0 occurs at i = 0, 50000, 100000 and 150000, so the last value is 150000 while the key
        // still comes first. No time is asserted, but scanning all earlier keys for each of the
        // 200000 members would take billions of comparisons and make the slowdown plain.
        QCOMPARE((*v)["k0"].get<int>(), 150000);
        QCOMPARE(v->begin().key(), std::string("k0"));
    }

    void dropInvalidUtf8_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("valid") << QByteArray("a\xc3\xa9\xf0\x9f\x98\x80") << QByteArray("a\xc3\xa9\xf0\x9f\x98\x80");
        // The literal is split because a hex escape takes in every hex digit that follows: joined,
        // the b would become part of it.
        QTest::newRow("stray byte") << QByteArray("a\xff" "b") << QByteArray("ab");
        QTest::newRow("truncated at end") << QByteArray("ab\xe2\x82") << QByteArray("ab");
        // The sequence lacks its third byte. Only the two bytes of the broken sequence go; the A
        // that interrupts it must survive.
        QTest::newRow("truncated before ASCII") << QByteArray("\xe2\x82" "A") << QByteArray("A");
        // These three bytes have the right shape but would decode to U+D800, which UTF-8 excludes.
        // The overlong slash and the value above U+10FFFF below are likewise well shaped yet
        // invalid.
        QTest::newRow("encoded surrogate") << QByteArray("x\xed\xa0\x80y") << QByteArray("xy");
        QTest::newRow("overlong") << QByteArray("\xc0\xaf/") << QByteArray("/");
        QTest::newRow("beyond U+10FFFF") << QByteArray("\xf4\x90\x80\x80!") << QByteArray("!");
        QTest::newRow("lone continuation") << QByteArray("\x80\xbf" "z") << QByteArray("z");
    }
    void dropInvalidUtf8()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        const std::string out = json::drop_invalid_utf8(std::string_view(input.constData(), std::size_t(input.size())));
        QCOMPARE(bytes(out), expected);
        QVERIFY(json::is_valid_utf8(out));
        // Ties both helpers together: an input counts as valid exactly when dropping invalid bytes
        // leaves it unchanged.
        QCOMPARE(json::is_valid_utf8(std::string_view(input.constData(), std::size_t(input.size()))), input == expected);
    }

    // The same generated values and damaged texts through our codec and
    // through Python's json module, which the dialect follows.
    void agreesWithPythonJson()
    {
        // Without an interpreter the slot is reported as skipped, not failed, so the fixed rows
        // above remain the only check.
        const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
        if (python.isEmpty())
            QSKIP("python3 is not installed");

        Generator gen(20261221);
        std::vector<Value> values;
        std::vector<std::string> damaged;
        QByteArray input;
        for (int i = 0; i < 3000; ++i) {
            values.push_back(gen.value());
            const std::string text = json::encode_compact(values.back());
            // An E line holds our compact text in hex and the typed form of the value. Hex keeps
            // line breaks and blanks inside a text from upsetting the line format.
            input += "E " + bytes(text).toHex() + " " + bytes(typed(values.back())) + "\n";
        }
        for (int i = 0; i < 3000; ++i) {
            const Value& v = values[std::size_t(i)];
            // Every third text is indented with raw non-ASCII characters, so damage also hits line
            // breaks and multi-byte sequences. The others are compact.
            std::string text = i % 3 == 0 ? json::encode_indented(v, {2, false, false}) : json::encode_compact(v);
            // Every second text is wrapped in an object that repeats the key "a", which checks
            // that both readers keep the later value.
            if (i % 2 == 0)
                text = R"({"a":)" + text + R"(,"a":)" + json::encode_compact(values[std::size_t(i) / 2]) + "}";
            damaged.push_back(gen.damaged(text));
            input += "D " + bytes(damaged.back()).toHex() + "\n";
        }

        QProcess proc;
        // SV_TESTS_DIR must be defined by the build as a string literal, since it is joined to the
        // rest of the path at compile time.
        proc.start(python, {QStringLiteral(SV_TESTS_DIR "/core/json_reference.py")});
        QVERIFY(proc.waitForStarted());
        proc.write(input);
        // Closing the channel gives the script its end of input. Without it a script reading to
        // the end would wait until the timeout below.
        proc.closeWriteChannel();
        QVERIFY(proc.waitForFinished(60000));
        QCOMPARE(proc.exitCode(), 0);
        const QList<QByteArray> lines = proc.readAllStandardOutput().split('\n');
        // Replies are matched by position: 3000 for the values, then 3000 for the damaged texts.
        // Splitting after a final line break adds an empty element, hence "at least".
        QVERIFY(lines.size() >= 6000);

        for (std::size_t i = 0; i < values.size(); ++i) {
            const QList<QByteArray> ref = lines[qsizetype(i)].split(' ');
            QCOMPARE(ref.size(), 5);
            const Value& v = values[i];
            const QByteArray compact = bytes(json::encode_compact(v));
            // Checked first, because equal text alone would not show that Python reads back the
            // value we started from. The other fields are Python's own output in hex, one per
            // writer setting: compact, indented, sorted, and unsorted with raw characters.
            QVERIFY2(ref[4] == "same", ("Python reads another value from " + compact).constData());
            QVERIFY2(compact == QByteArray::fromHex(ref[0]), compact.constData());
            QCOMPARE(bytes(json::encode_indented(v)), QByteArray::fromHex(ref[1]));
            QCOMPARE(bytes(json::encode_indented(v, {2, true, true})), QByteArray::fromHex(ref[2]));
            QCOMPARE(bytes(json::encode_indented(v, {2, false, false})), QByteArray::fromHex(ref[3]));
        }
        int parsed = 0;
        int refused = 0;
        for (std::size_t i = 0; i < damaged.size(); ++i) {
            const QByteArray ref = lines[qsizetype(values.size() + i)];
            // The reference gives no verdict here, so the case counts neither as parsed nor as
            // refused.
            if (ref == "SKIP")
                continue;
            // The reader refuses invalid UTF-8, so bad bytes are dropped first. Otherwise most
            // damaged texts would fail for that reason alone and the grammar would hardly be
            // compared.
            const auto ours = json::parse(json::drop_invalid_utf8(damaged[i]));
            const QByteArray label = "case " + QByteArray::number(qulonglong(i)) + ": " + bytes(damaged[i]).toHex();
            if (ref == "ERR") {
                QVERIFY2(!ours, label.constData());
                ++refused;
            } else {
                QVERIFY2(ours, label.constData());
                // The first three characters of the reply are a prefix; the rest is the hex of the
                // compact text expected for the parsed value.
                QVERIFY2(bytes(json::encode_compact(*ours)) == QByteArray::fromHex(ref.mid(3)), label.constData());
                ++parsed;
            }
        }
        // Both outcomes must be well represented for the comparison to mean much.
        QVERIFY(parsed > 300);
        QVERIFY(refused > 300);
    }
};

// Runs on a QCoreApplication without a display, which is enough for QProcess here.
QTEST_GUILESS_MAIN(TstJsonCodec)
#include "tst_json_codec.moc"
