/*
 * Checks how dynamically typed values turn into truth, text, integers and reals, and how text is
 * trimmed, lowered and quoted. Most tests are tables: a slot ending in _data adds named rows, and
 * Qt Test runs the slot of the same name once for each row, which fetches the columns and compares
 * the result of one core function. The two number tables also hold inputs that must be refused;
 * there the test expects an InvalidValueError instead of a result. No state passes from one test
 * to the next, so rows can be added in any order.
 */
#include <QtTest>
#include <cmath>
#include <limits>

#include "core/value_rules.h"

using core::Value;

namespace {

// Serves as input only. NaN == NaN is false, so the tests look at its truth, its text, its refusal
// as an integer, or std::isnan.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// One character as text; QString::fromUcs4 would drop a U+FEFF.
QString u(char32_t cp)
{
    // A QChar holds 16 bits, so a character above U+FFFF needs two of them: U+10400 becomes 0xD801
    // followed by 0xDC00.
    if (QChar::requiresSurrogates(cp))
        return QString(QChar(QChar::highSurrogate(cp))) + QChar(QChar::lowSurrogate(cp));
    return QString(QChar(char16_t(cp)));
}

}  // namespace

// QTest::addColumn and QFETCH carry values by their metatype. The macro must stand at global scope
// and before the first column of this type.
Q_DECLARE_METATYPE(Value)

class TstValueRules : public QObject {
    Q_OBJECT

private slots:
    void truthValue_data()
    {
        QTest::addColumn<Value>("value");
        QTest::addColumn<bool>("expected");
        QTest::newRow("none") << Value(nullptr) << false;
        QTest::newRow("false") << Value(false) << false;
        QTest::newRow("true") << Value(true) << true;
        QTest::newRow("integer 0") << Value(0) << false;
        QTest::newRow("integer -1") << Value(-1) << true;
        QTest::newRow("real 0.0") << Value(0.0) << false;
        // Negative zero compares equal to zero, so it is false as well, although its text form
        // keeps the sign.
        QTest::newRow("real -0.0") << Value(-0.0) << false;
        // NaN is not equal to zero, and that alone makes it true.
        QTest::newRow("real NaN") << Value(NaN) << true;
        QTest::newRow("empty text") << Value("") << false;
        // Text is judged by being empty or not, never by the word or number it spells.
        QTest::newRow("text false") << Value("false") << true;
        QTest::newRow("text 0") << Value("0") << true;
        QTest::newRow("empty list") << Value::array() << false;
        // Containers count by their number of entries; a list whose only entry is itself false is
        // still true.
        QTest::newRow("list of 0") << Value::array({0}) << true;
        QTest::newRow("empty map") << Value::object() << false;
        QTest::newRow("map") << Value::object({{"a", nullptr}}) << true;
    }
    void truthValue()
    {
        QFETCH(Value, value);
        QFETCH(bool, expected);
        QCOMPARE(core::truth_value(value), expected);
    }

    void orEmpty()
    {
        QCOMPARE(core::or_empty(Value(nullptr)), Value(""));
        // Zero is replaced too, so the rule is the truth value and not just a test for null. A
        // value that is kept keeps its type: 3 stays an integer.
        QCOMPARE(core::or_empty(Value(0)), Value(""));
        QCOMPARE(core::or_empty(Value("x")), Value("x"));
        QCOMPARE(core::or_empty(Value(3)), Value(3));
    }

    void textForm_data()
    {
        QTest::addColumn<Value>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("text") << Value("a b") << "a b";
        QTest::newRow("integer") << Value(42) << "42";
        QTest::newRow("negative integer") << Value(-7) << "-7";
        // This number has no positive counterpart in 64 bits, so code that negates first and
        // prints the digits afterwards would overflow here.
        QTest::newRow("int64 min") << Value(std::numeric_limits<std::int64_t>::min()) << "-9223372036854775808";
        // A whole real keeps its ".0", which tells it apart from an integer in text.
        QTest::newRow("real 1") << Value(1.0) << "1.0";
        QTest::newRow("real 0.5") << Value(0.5) << "0.5";
        // The exponent form begins at 1e16; 1e15 is still written out with all its digits.
        QTest::newRow("1e16") << Value(1e16) << "1e+16";
        QTest::newRow("1.5e16") << Value(1.5e16) << "1.5e+16";
        QTest::newRow("1e15") << Value(1e15) << "1000000000000000.0";
        QTest::newRow("0.0001") << Value(0.0001) << "0.0001";
        // At the small end 0.0001 is the last power of ten written out. The exponent has at least
        // two digits, hence "1e-05".
        QTest::newRow("0.00001") << Value(0.00001) << "1e-05";
        QTest::newRow("2.5e-07") << Value(2.5e-07) << "2.5e-07";
        // The digits are the fewest that read back as the same double, so 0.1 does not show its
        // binary rounding error.
        QTest::newRow("0.1") << Value(0.1) << "0.1";
        QTest::newRow("one third") << Value(1.0 / 3.0) << "0.3333333333333333";
        QTest::newRow("123456.789") << Value(123456.789) << "123456.789";
        QTest::newRow("denormal") << Value(5e-324) << "5e-324";
        QTest::newRow("largest") << Value(1.7976931348623157e308) << "1.7976931348623157e+308";
        QTest::newRow("1e100") << Value(1e100) << "1e+100";
        QTest::newRow("-0.0") << Value(-0.0) << "-0.0";
        QTest::newRow("-2.5") << Value(-2.5) << "-2.5";
        QTest::newRow("nan") << Value(NaN) << "nan";
        QTest::newRow("inf") << Value(Inf) << "inf";
        QTest::newRow("-inf") << Value(-Inf) << "-inf";
        // Booleans have words of their own and must not fall into the integer case, which would
        // give "1".
        QTest::newRow("true") << Value(true) << "True";
        QTest::newRow("false") << Value(false) << "False";
        QTest::newRow("none") << Value(nullptr) << "None";
        // The three bytes are U+FEFF in UTF-8. Text decoding that treats them as a byte order mark
        // would lose the character.
        QTest::newRow("leading U+FEFF stays") << Value("\xef\xbb\xbfx") << QString(u(0xFEFF) + "x");
    }
    void textForm()
    {
        QFETCH(Value, value);
        QFETCH(QString, expected);
        QCOMPARE(core::text_form(value), expected);
    }

    void textFormOfContainersIsNotEmpty()
    {
        // Only the presence of some text is required here; the exact form for containers is left
        // open.
        QVERIFY(!core::text_form(Value::array()).isEmpty());
        QVERIFY(!core::text_form(Value::object()).isEmpty());
        QVERIFY(!core::text_form(Value::array({1, "x"})).isEmpty());
    }

    void trimmedRemovesExactlyTheWhiteSpaceSet()
    {
        const QList<char32_t> white{0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x1F, 0x20,
                                    0x85, 0xA0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                    0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029,
                                    0x202F, 0x205F, 0x3000};
        // Guards the table itself: an entry lost from it would make the second loop demand that
        // this character stays.
        QCOMPARE(white.size(), 29);
        for (char32_t c : white) {
            const QString ws = u(c);
            // The same character stands at both ends and in the middle, which shows that inner
            // white space is kept.
            QCOMPARE(core::trimmed(ws + "a" + ws + "b" + ws), QString("a" + ws + "b"));
        }
        // Every other character below U+3001 stays.
        for (char32_t c = 0; c <= 0x3001; ++c) {
            // Surrogates are halves of a pair and no characters by themselves, so they are left
            // out.
            if (white.contains(c) || (c >= 0xD800 && c <= 0xDFFF))
                continue;
            const QString s = u(c);
            QCOMPARE(core::trimmed(s), s);
        }
        QCOMPARE(core::trimmed(u(0x200B) + "x"), QString(u(0x200B) + "x"));
        QCOMPARE(core::trimmed(u(0xFEFF) + "x" + u(0xFEFF)), QString(u(0xFEFF) + "x" + u(0xFEFF)));
        // A value is trimmed by way of its text form, so null gives "None" and not empty text.
        QCOMPARE(core::trimmed(Value(nullptr)), QString("None"));
        QCOMPARE(core::trimmed(Value(" 5 ")), QString("5"));
        // U+FEFF is not white space, so trimming stops at it and the blank behind it survives;
        // only the last blank goes.
        QCOMPARE(core::trimmed(Value("\xef\xbb\xbf 5 ")), QString(u(0xFEFF) + " 5"));
    }

    void lowerCased_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("ascii") << "ABC def" << "abc def";
        // One character becomes two, an i and a combining dot, so the result can be longer than
        // the input.
        QTest::newRow("dotted capital I") << u(0x130) << QString("i" + u(0x307));
        QTest::newRow("sharp s stays") << u(0xDF) << u(0xDF);
        // Capital sigma has two small forms: U+03C2 at the end of a word and U+03C3 elsewhere.
        QTest::newRow("final sigma") << QString(u(0x39F) + u(0x394) + u(0x39F) + u(0x3A3))
                                     << QString(u(0x3BF) + u(0x3B4) + u(0x3BF) + u(0x3C2));
        QTest::newRow("sigma inside a word") << QString(u(0x3A3) + u(0x391)) << QString(u(0x3C3) + u(0x3B1));
        // With no cased letter before it, a sigma does not end a word and takes the ordinary form.
        QTest::newRow("sigma alone") << u(0x3A3) << u(0x3C3);
        QTest::newRow("sigma before blank") << QString("A" + u(0x3A3) + " B")
                                            << QString("a" + u(0x3C2) + " b");
        // The character is a surrogate pair and has to be mapped as a whole; lowering each 16-bit
        // unit would leave it unchanged.
        QTest::newRow("astral capital") << u(0x10400) << u(0x10428);
        // Final or not is decided past case-ignorable characters, by the
        // Unicode Cased property of the neighbours.
        QTest::newRow("sigma past U+FEFF") << QString("A" + u(0xFEFF) + u(0x3A3))
                                           << QString("a" + u(0xFEFF) + u(0x3C2));
        QTest::newRow("sigma after ordinal indicator") << QString(u(0xAA) + u(0x3A3)) << QString(u(0xAA) + u(0x3C2));
        QTest::newRow("sigma after Roman numeral") << QString(u(0x216B) + u(0x3A3))
                                                   << QString(u(0x217B) + u(0x3C2));
        // The squared capital has no small form but still counts as cased, so the sigma before it
        // is not final.
        QTest::newRow("sigma before squared capital") << QString("A" + u(0x3A3) + u(0x1F130))
                                                      << QString("a" + u(0x3C3) + u(0x1F130));
        QTest::newRow("sigma past Armenian abbreviation mark")
            << QString("A" + u(0x3A3) + u(0x55F) + "B") << QString("a" + u(0x3C3) + u(0x55F) + "b");
    }
    void lowerCased()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(core::lower_cased(text), expected);
    }

    void toInteger_data()
    {
        QTest::addColumn<Value>("value");
        // Where ok is false, the expected column is only a filler and is not compared.
        QTest::addColumn<bool>("ok");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("integer") << Value(7) << true << qint64(7);
        QTest::newRow("text between blanks") << Value(" 42 ") << true << qint64(42);
        QTest::newRow("text with plus") << Value("+5") << true << qint64(5);
        QTest::newRow("text negative") << Value("-12") << true << qint64(-12);
        QTest::newRow("leading zeros") << Value("007") << true << qint64(7);
        QTest::newRow("underscore") << Value("1_000") << true << qint64(1000);
        // An underscore is allowed only singly and between two digits, so this row and the next
        // two are refused.
        QTest::newRow("double underscore") << Value("1__000") << false << qint64(0);
        QTest::newRow("leading underscore") << Value("_1") << false << qint64(0);
        QTest::newRow("trailing underscore") << Value("1_") << false << qint64(0);
        // Text must be a whole number as written, while a real such as 2.9 is accepted and cut.
        QTest::newRow("text 4.0") << Value("4.0") << false << qint64(0);
        QTest::newRow("hex") << Value("0x10") << false << qint64(0);
        QTest::newRow("exponent") << Value("1e3") << false << qint64(0);
        QTest::newRow("empty") << Value("") << false << qint64(0);
        QTest::newRow("sign only") << Value("-") << false << qint64(0);
        QTest::newRow("inner blank") << Value("1 2") << false << qint64(0);
        // Decimal digits of other scripts count: U+0664 is 4 and U+0662 is 2. The superscript two
        // below is no decimal digit and is refused.
        QTest::newRow("arabic-indic") << Value("\u0664\u0662") << true << qint64(42);
        QTest::newRow("superscript") << Value("\u00b2") << false << qint64(0);
        // The literal is split because 4 and 2 are hex digits and would otherwise be read as part
        // of the last escape.
        QTest::newRow("leading U+FEFF") << Value("\xef\xbb\xbf" "42") << false << qint64(0);
        // Cutting goes toward zero, so -2.9 gives -2 and not -3.
        QTest::newRow("real -2.9") << Value(-2.9) << true << qint64(-2);
        QTest::newRow("real 2.9") << Value(2.9) << true << qint64(2);
        QTest::newRow("real nan") << Value(NaN) << false << qint64(0);
        QTest::newRow("real inf") << Value(Inf) << false << qint64(0);
        // 1e19 lies above the 64-bit limit of about 9.22e18. Casting such a double is undefined in
        // C++, so the range has to be checked first.
        QTest::newRow("real too large") << Value(1e19) << false << qint64(0);
        QTest::newRow("true") << Value(true) << true << qint64(1);
        QTest::newRow("false") << Value(false) << true << qint64(0);
        QTest::newRow("none") << Value(nullptr) << false << qint64(0);
        QTest::newRow("list") << Value::array({1}) << false << qint64(0);
        QTest::newRow("map") << Value::object() << false << qint64(0);
        // One more than the largest 64-bit integer, which the next row still accepts.
        QTest::newRow("beyond 64 bits") << Value("9223372036854775808") << false << qint64(0);
        QTest::newRow("int64 max") << Value("9223372036854775807") << true
                                   << std::numeric_limits<qint64>::max();
    }
    void toInteger()
    {
        QFETCH(Value, value);
        QFETCH(bool, ok);
        QFETCH(qint64, expected);
        if (ok) {
            // The cast gives both sides the same type, which QCOMPARE needs where std::int64_t and
            // qint64 are different types.
            QCOMPARE(qint64(core::to_integer(value)), expected);
        } else {
            QVERIFY_THROWS_EXCEPTION(core::InvalidValueError, core::to_integer(value));
        }
    }

    void toReal_data()
    {
        QTest::addColumn<Value>("value");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<double>("expected");
        QTest::newRow("real") << Value(0.25) << true << 0.25;
        QTest::newRow("integer") << Value(3) << true << 3.0;
        QTest::newRow("true") << Value(true) << true << 1.0;
        QTest::newRow("false") << Value(false) << true << 0.0;
        QTest::newRow("text 1e3") << Value("1e3") << true << 1000.0;
        QTest::newRow("text between blanks") << Value(" 0.25 ") << true << 0.25;
        QTest::newRow("text .5") << Value(".5") << true << 0.5;
        QTest::newRow("text 5.") << Value("5.") << true << 5.0;
        QTest::newRow("text -1.5E-2") << Value("-1.5E-2") << true << -0.015;
        QTest::newRow("text +2") << Value("+2") << true << 2.0;
        QTest::newRow("underscores") << Value("1_0.2_5") << true << 10.25;
        QTest::newRow("Infinity") << Value("Infinity") << true << Inf;
        QTest::newRow("-inf") << Value("-inf") << true << -Inf;
        // Text beyond the range of a double becomes infinity, and text too small for it becomes
        // zero; neither is an error, unlike an integer that is too large.
        QTest::newRow("1e999") << Value("1e999") << true << Inf;
        QTest::newRow("-1e999") << Value("-1e999") << true << -Inf;
        QTest::newRow("1e-999") << Value("1e-999") << true << 0.0;
        QTest::newRow("arabic-indic") << Value("\u0661.\u0665") << true << 1.5;
        QTest::newRow("word") << Value("abc") << false << 0.0;
        QTest::newRow("empty") << Value("") << false << 0.0;
        QTest::newRow("point only") << Value(".") << false << 0.0;
        QTest::newRow("exponent without digits") << Value("1e") << false << 0.0;
        // The C function strtod accepts this form and "nan(1)" below, so these rows fail if text
        // is handed to it unchecked.
        QTest::newRow("hex") << Value("0x1p3") << false << 0.0;
        QTest::newRow("nan with payload") << Value("nan(1)") << false << 0.0;
        // A parser that stops at the first unknown character would take "inf" and ignore the rest.
        QTest::newRow("infinit") << Value("infinit") << false << 0.0;
        QTest::newRow("underscore before point") << Value("1_.5") << false << 0.0;
        QTest::newRow("leading U+FEFF") << Value("\xef\xbb\xbf" "1.5") << false << 0.0;
        QTest::newRow("U+FEFF before a word") << Value("\xef\xbb\xbfnan") << false << 0.0;
        QTest::newRow("U+FEFF after the sign") << Value("-\xef\xbb\xbfinf") << false << 0.0;
        QTest::newRow("none") << Value(nullptr) << false << 0.0;
        QTest::newRow("list") << Value::array() << false << 0.0;
    }
    void toReal()
    {
        QFETCH(Value, value);
        QFETCH(bool, ok);
        QFETCH(double, expected);
        if (ok) {
            // QCOMPARE allows doubles a tiny relative difference, so this does not prove equality
            // to the last bit.
            QCOMPARE(core::to_real(value), expected);
        } else {
            QVERIFY_THROWS_EXCEPTION(core::InvalidValueError, core::to_real(value));
        }
    }

    void toRealNaNWords()
    {
        QVERIFY(std::isnan(core::to_real(Value("NaN"))));
        // Blanks and a sign are accepted around the word, and the sign does not matter to
        // std::isnan.
        QVERIFY(std::isnan(core::to_real(Value(" -nan "))));
        QVERIFY(std::isnan(core::to_real(Value(NaN))));
    }

    void printable_data()
    {
        QTest::addColumn<Value>("value");
        QTest::addColumn<QString>("expected");
        QTest::newRow("text") << Value("abc") << "'abc'";
        QTest::newRow("quote and backslash") << Value("it's \\") << "'it\\'s \\\\'";
        // A newline has a short escape; the other control character is written as \x and two hex
        // digits.
        QTest::newRow("control") << Value("a\nb\x01") << "'a\\nb\\x01'";
        QTest::newRow("integer") << Value(42) << "42";
        QTest::newRow("none") << Value(nullptr) << "None";
        QTest::newRow("real") << Value(1.0) << "1.0";
    }
    void printable()
    {
        QFETCH(Value, value);
        QFETCH(QString, expected);
        QCOMPARE(core::printable(value), expected);
    }
};

// Generates a main function with a QCoreApplication, so no display is needed. The moc output is
// included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TstValueRules)
#include "tst_value_rules.moc"
