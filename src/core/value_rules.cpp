/*
 * Converts loosely typed JSON values to truth, text, integers and reals under one fixed set of
 * rules. Text from a Value passes through text_form, which decodes strings with from_utf8 and
 * writes reals with format_real. The numeric readers trim that text, turn it into code points and
 * let read_digits reduce digits of any script to ASCII before parsing. Input they can't convert
 * ends in an InvalidValueError whose message quotes the value through printable. The functions
 * share no mutable state, so calls need no particular order.
 */
#include "core/value_rules.h"

#include <QChar>
#include <QStringDecoder>
#include <QVector>
#include <string>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/json_codec.h"

namespace core {

namespace {

// A surrogate pair becomes one element here, so positions in the result are not positions in the
// QString.
std::u32string to_code_points(const QString& text)
{
    const QList<uint> ucs4 = text.toUcs4();
    return std::u32string(ucs4.begin(), ucs4.end());
}

// QString::fromUcs4 would take a leading U+FEFF for a byte-order mark and
// drop it.
QString from_code_points(const char32_t* cps, qsizetype count)
{
    QString out;
    out.reserve(count);
    for (qsizetype i = 0; i < count; ++i) {
        const char32_t c = cps[i];
        // Code points above U+FFFF need two UTF-16 units; the high surrogate has to come first.
        if (QChar::requiresSurrogates(c)) {
            out.append(QChar(QChar::highSurrogate(c)));
            out.append(QChar(QChar::lowSurrogate(c)));
        } else {
            out.append(QChar(char16_t(c)));
        }
    }
    return out;
}

}  // namespace

QString from_utf8(std::string_view bytes)
{
    // QString::fromUtf8 drops a leading byte-order mark. Text that starts with one takes the
    // decoder path, where ConvertInitialBom keeps it as U+FEFF, so no character of a value is
    // lost.
    if (!bytes.starts_with("\xEF\xBB\xBF"))
        return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
    // Stateless makes the single decode call final: a sequence cut off at the end is treated as an
    // error instead of being held back for more input.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringConverter::Flag::ConvertInitialBom | QStringConverter::Flag::Stateless);
    return decoder.decode(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
}

// Zero, null, false and empty strings or containers are false. A string is judged by length alone,
// so "0" and "false" are true.
bool truth_value(const Value& value)
{
    switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
        return false;
    case Value::value_t::boolean:
        return value.get<bool>();
    case Value::value_t::number_integer:
        return value.get<std::int64_t>() != 0;
    case Value::value_t::number_unsigned:
        return value.get<std::uint64_t>() != 0;
    case Value::value_t::number_float:
        return value.get<double>() != 0.0;  // NaN compares unequal: true
    case Value::value_t::string:
        return !value.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object:
        return !value.empty();
    case Value::value_t::binary:
        return !value.get_binary().empty();
    }
    return false;
}

// Zero, false and empty containers are replaced as well as null, so a caller that must tell 0 from
// a missing value can't use this.
Value or_empty(const Value& value)
{
    return truth_value(value) ? value : Value("");
}

// Gives a text for each kind of value and does not fail on null, which reads "None". Callers that
// want an empty text for null apply or_empty first. Strings come back without quotes; printable
// adds them.
QString text_form(const Value& value)
{
    switch (value.type()) {
    case Value::value_t::string:
        return from_utf8(value.get_ref<const std::string&>());
    case Value::value_t::null:
    case Value::value_t::discarded:
        return QStringLiteral("None");
    case Value::value_t::boolean:
        return value.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    case Value::value_t::number_integer:
        return QString::number(value.get<std::int64_t>());
    case Value::value_t::number_unsigned:
        return QString::number(value.get<std::uint64_t>());
    case Value::value_t::number_float:
        return QString::fromStdString(format_real(value.get<double>()));
    case Value::value_t::array:
    case Value::value_t::object:
        // A container the encoder refuses still gets a short placeholder, so building an error
        // message from it does not throw an EncodeError of its own.
        try {
            return QString::fromStdString(json::encode_compact(value));
        } catch (const json::EncodeError&) {
            return value.is_array() ? QStringLiteral("[...]") : QStringLiteral("{...}");
        }
    case Value::value_t::binary:
        return QStringLiteral("b'...'");
    }
    return QStringLiteral("None");
}

bool is_white_space(char32_t c)
{
    // The second range takes in the four separator controls 0x1C to 0x1F along with the space.
    if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20))
        return true;
    switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Moves two bounds inwards and copies once at the end: for "  a " they stop at 2 and 3, leaving
// one unit. If the text is all white space, begin reaches end and the result is empty.
QString trimmed(const QString& text)
{
    // Every white-space character lies in the BMP, so code units suffice.
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && is_white_space(text.at(begin).unicode()))
        ++begin;
    while (end > begin && is_white_space(text.at(end - 1).unicode()))
        --end;
    // With nothing to cut, the same implicitly shared string is returned and no characters are
    // copied.
    if (begin == 0 && end == text.size())
        return text;
    return text.mid(begin, end - begin);
}

QString trimmed(const Value& value)
{
    return trimmed(text_form(value));
}

namespace {

// Unicode's Cased property: the cased letters, the other characters with a
// case mapping (Roman numerals, circled letters) and the few Other_Lowercase
// and Other_Uppercase characters that have none.
bool is_cased(char32_t c)
{
    const auto cat = QChar::category(c);
    if (cat == QChar::Letter_Uppercase || cat == QChar::Letter_Lowercase || cat == QChar::Letter_Titlecase)
        return true;
    if (QChar::toLower(c) != c || QChar::toUpper(c) != c)
        return true;
    return c == 0x00AA || c == 0x00BA || (c >= 0x1F130 && c <= 0x1F149) || (c >= 0x1F150 && c <= 0x1F169)
        || (c >= 0x1F170 && c <= 0x1F189);
}

// These characters are stepped over when is_final_sigma looks for a neighbouring letter, so an
// apostrophe or combining accent neither ends a word nor counts as part of one.
bool is_case_ignorable(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_Enclosing:
    case QChar::Other_Format:
    case QChar::Letter_Modifier:
    case QChar::Symbol_Modifier:
        return true;
    default:
        break;
    }
    // Word_Break MidLetter, MidNumLet and Single_Quote characters.
    switch (c) {
    case U'\'': case U'.': case U':': case 0x00B7: case 0x0387: case 0x055F: case 0x05F4:
    case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13:
    case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
        return true;
    default:
        return false;
    }
}

// Unicode's Final_Sigma condition for the capital sigma at index i.
bool is_final_sigma(const std::u32string& cps, qsizetype i)
{
    // The sigma needs a cased letter before it. A sigma that stands alone or starts a word fails
    // here and takes the ordinary form.
    qsizetype j = i - 1;
    while (j >= 0 && is_case_ignorable(cps[j]))
        --j;
    if (j < 0 || !is_cased(cps[j]))
        return false;
    // It must also have no cased letter after it. In "ΑΣ." the point is skipped and the end is
    // reached, so the sigma is final; in "ΑΣ'Α" the search passes the apostrophe, finds a letter,
    // and it is not.
    qsizetype k = i + 1;
    while (k < qsizetype(cps.size()) && is_case_ignorable(cps[k]))
        ++k;
    return k >= qsizetype(cps.size()) || !is_cased(cps[k]);
}

}  // namespace

// Capital sigma is the one letter whose lower case is chosen here by its neighbours: "ΣΑΣ" becomes
// "σας", with two different forms. Text without it takes the direct path through toLower.
QString lower_cased(const QString& text)
{
    const std::u32string cps = to_code_points(text);
    bool has_sigma = false;
    for (char32_t c : cps) {
        if (c == 0x03A3) {
            has_sigma = true;
            break;
        }
    }
    if (!has_sigma)
        return text.toLower();
    QString out;
    out.reserve(text.size());
    // The context is read from cps, which stays in its original case, and not from the output
    // built so far.
    for (qsizetype i = 0; i < qsizetype(cps.size()); ++i) {
        const char32_t c = cps[i];
        if (c == 0x03A3) {
            out.append(QChar(is_final_sigma(cps, i) ? 0x03C2 : 0x03C3));
        } else {
            out.append(from_code_points(&c, 1).toLower());
        }
    }
    return out;
}

namespace {

// Marked noreturn because to_integer ends its default case with this call and has no return after
// it.
[[noreturn]] void fail_integer(const Value& value)
{
    throw InvalidValueError("invalid literal for integer conversion: "
                            + printable(value).toStdString());
}

[[noreturn]] void fail_real(const Value& value)
{
    throw InvalidValueError("could not convert to real: " + printable(value).toStdString());
}

// Reads a run of decimal digits of any script with single underscores between
// them into ASCII digits. Returns the number of code points consumed, or -1 if
// the run is malformed (leading, trailing or doubled underscore, no digit).
qsizetype read_digits(const std::u32string& cps, qsizetype pos, std::string& out)
{
    const qsizetype start = pos;
    bool last_was_digit = false;
    while (pos < qsizetype(cps.size())) {
        const char32_t c = cps[pos];
        if (c == U'_') {
            // An underscore is accepted only straight after a digit, which rules out a leading or
            // doubled one. The flag is then cleared, so the next character must be a digit.
            if (!last_was_digit)
                return -1;
            last_was_digit = false;
            ++pos;
            continue;
        }
        if (QChar::category(c) != QChar::Number_DecimalDigit)
            break;
        // The digit's value is what gets written, so an Arabic-Indic three goes out as ASCII '3'
        // and from_chars can read it.
        const int d = QChar::digitValue(c);
        if (d < 0 || d > 9)
            break;
        out.push_back(char('0' + d));
        last_was_digit = true;
        ++pos;
    }
    // No digit and no underscore at this position gives 0 instead of -1. That difference lets
    // to_real accept ".5", where the integer part is absent but not malformed.
    if (pos == start)
        return 0;
    // Catches a trailing underscore, as in "1_" or "1_x". By then the digits read are already in
    // out, so callers must give up on -1 and not use it.
    if (!last_was_digit)
        return -1;
    // The count includes underscores: "1_000" returns 5 while out receives the four digits "1000".
    return pos - start;
}

}  // namespace

// Reals are cut towards zero, so -3.9 gives -3, and booleans give 1 or 0. Strings must be whole
// integers after trimming: " -1_000 " gives -1000, but "1.5" fails. Null, containers and values
// outside 64 signed bits throw InvalidValueError.
std::int64_t to_integer(const Value& value)
{
    switch (value.type()) {
    case Value::value_t::number_integer:
        return value.get<std::int64_t>();
    case Value::value_t::number_unsigned: {
        const auto u = value.get<std::uint64_t>();
        // Checked before the cast, since an unsigned value above the signed maximum would come out
        // negative.
        if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            fail_integer(value);
        return std::int64_t(u);
    }
    case Value::value_t::boolean:
        return value.get<bool>() ? 1 : 0;
    case Value::value_t::number_float: {
        // The range test has to precede the cast: converting a NaN, an infinity or a too large
        // double to an integer is undefined behaviour.
        const double d = std::trunc(value.get<double>());
        // 2^63 is exactly representable; the valid range is [-2^63, 2^63).
        if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            fail_integer(value);
        return std::int64_t(d);
    }
    case Value::value_t::string: {
        const std::u32string cps = to_code_points(trimmed(text_form(value)));
        qsizetype pos = 0;
        bool negative = false;
        if (pos < qsizetype(cps.size()) && (cps[pos] == U'+' || cps[pos] == U'-')) {
            negative = cps[pos] == U'-';
            ++pos;
        }
        std::string digits;
        const qsizetype used = read_digits(cps, pos, digits);
        // Requires at least one digit and nothing behind the run: "12abc" uses 2 of 5 code points
        // and is refused.
        if (used <= 0 || pos + used != qsizetype(cps.size()))
            fail_integer(value);
        // The sign goes in before parsing, because the lowest 64-bit value has no positive
        // counterpart that could be parsed and then negated.
        if (negative)
            digits.insert(digits.begin(), '-');
        std::int64_t result = 0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), result);
        // Digit runs too long for 64 bits arrive here as a range error and fail instead of
        // wrapping.
        if (ec != std::errc() || ptr != digits.data() + digits.size())
            fail_integer(value);
        return result;
    }
    default:
        fail_integer(value);
    }
}

namespace detail {

// Expects the ASCII form built by to_real, without a leading plus. NaN signals text that can't be
// parsed; a number beyond the range of double becomes a signed infinity or a signed zero instead
// of an error.
double parse_decimal_real(std::string_view ascii)
{
    double result = 0.0;
    const char* first = ascii.data();
    const char* last = ascii.data() + ascii.size();
    const auto [ptr, ec] = std::from_chars(first, last, result, std::chars_format::general);
    if (ec == std::errc() && ptr == last)
        return result;
    // For a range error from_chars leaves result unchanged, so the direction must be worked out
    // from the text. Any other failure means the text is not a number.
    if (ec != std::errc::result_out_of_range)
        return std::numeric_limits<double>::quiet_NaN();
    // Out of range: decide between overflow and underflow from the position of
    // the first significant digit and the exponent.
    const bool negative = !ascii.empty() && ascii.front() == '-';
    std::size_t i = (!ascii.empty() && (ascii.front() == '-' || ascii.front() == '+')) ? 1 : 0;
    long long int_digits = 0;
    long long first_sig = -1;  // index among mantissa digits
    long long index = 0;
    bool after_point = false;
    for (; i < ascii.size(); ++i) {
        const char c = ascii[i];
        if (c == '.') {
            after_point = true;
            continue;
        }
        if (c == 'e' || c == 'E')
            break;
        if (!after_point)
            ++int_digits;
        // Leading zeros are counted but not taken as significant: in "0.001e400" the first
        // significant digit has index 3.
        if (c != '0' && first_sig < 0)
            first_sig = index;
        ++index;
    }
    long long exponent = 0;
    if (i < ascii.size()) {
        ++i;
        bool exp_negative = false;
        if (i < ascii.size() && (ascii[i] == '+' || ascii[i] == '-')) {
            exp_negative = ascii[i] == '-';
            ++i;
        }
        for (; i < ascii.size(); ++i) {
            // Growth stops once the exponent reaches a billion, so even a very long run of
            // exponent digits can't overflow. The sign of the sum below is all that matters by
            // then.
            if (exponent < 1000000000LL)
                exponent = exponent * 10 + (ascii[i] - '0');
        }
        if (exp_negative)
            exponent = -exponent;
    }
    double magnitude = 0.0;
    // The sum is the power of ten of the first significant digit. "1e400" gives 1 - 0 - 1 + 400 =
    // 400, hence infinity; "1e-400" gives -400, hence zero; "0.001e400" gives 1 - 3 - 1 + 400 =
    // 397, infinity again.
    if (first_sig >= 0 && int_digits - first_sig - 1 + exponent > 0)
        magnitude = std::numeric_limits<double>::infinity();
    return negative ? -magnitude : magnitude;
}

}  // namespace detail

// Strings are rebuilt as plain ASCII while their grammar is checked: "+1_0.5E3" becomes "+10.5e3",
// loses its plus and yields 10500. Integers beyond 2^53 may be rounded to the nearest double. Null
// and containers throw InvalidValueError.
double to_real(const Value& value)
{
    switch (value.type()) {
    case Value::value_t::number_float:
        return value.get<double>();
    case Value::value_t::number_integer:
        return double(value.get<std::int64_t>());
    case Value::value_t::number_unsigned:
        return double(value.get<std::uint64_t>());
    case Value::value_t::boolean:
        return value.get<bool>() ? 1.0 : 0.0;
    case Value::value_t::string: {
        const QString text = trimmed(text_form(value));
        const std::u32string cps = to_code_points(text);
        qsizetype pos = 0;
        std::string ascii;
        if (pos < qsizetype(cps.size()) && (cps[pos] == U'+' || cps[pos] == U'-')) {
            ascii.push_back(char(cps[pos]));
            ++pos;
        }
        // The special words are compared without regard to case and after the sign, so "-Infinity"
        // works. They must be recognised before read_digits, which finds no digit in them.
        const QString word = from_code_points(cps.data() + pos, qsizetype(cps.size()) - pos).toLower();
        if (word == QLatin1String("nan")) {
            return std::numeric_limits<double>::quiet_NaN();
        }
        if (word == QLatin1String("inf") || word == QLatin1String("infinity")) {
            const double inf = std::numeric_limits<double>::infinity();
            return ascii == "-" ? -inf : inf;
        }
        const qsizetype int_used = read_digits(cps, pos, ascii);
        if (int_used < 0)
            fail_real(value);
        pos += int_used;
        qsizetype frac_used = 0;
        if (pos < qsizetype(cps.size()) && cps[pos] == U'.') {
            ascii.push_back('.');
            ++pos;
            frac_used = read_digits(cps, pos, ascii);
            if (frac_used < 0)
                fail_real(value);
            pos += frac_used;
        }
        // One side of the point may be empty, but not both: ".5" passes, while "." and an empty
        // text fail.
        if (int_used == 0 && frac_used == 0)
            fail_real(value);
        if (pos < qsizetype(cps.size()) && (cps[pos] == U'e' || cps[pos] == U'E')) {
            ascii.push_back('e');
            ++pos;
            if (pos < qsizetype(cps.size()) && (cps[pos] == U'+' || cps[pos] == U'-')) {
                ascii.push_back(char(cps[pos]));
                ++pos;
            }
            const qsizetype exp_used = read_digits(cps, pos, ascii);
            // An exponent mark needs digits after it, so "1e" and "1e+" are refused.
            if (exp_used <= 0)
                fail_real(value);
            pos += exp_used;
        }
        if (pos != qsizetype(cps.size()))
            fail_real(value);
        // from_chars takes neither a leading '+' nor a bare trailing point.
        if (!ascii.empty() && ascii.front() == '+')
            ascii.erase(ascii.begin());
        const double result = detail::parse_decimal_real(ascii);
        // The word "nan" has already returned above, so a NaN at this point can only mean that
        // parsing failed.
        if (std::isnan(result))
            fail_real(value);
        return result;
    }
    default:
        fail_real(value);
    }
}

// Strings are put in single quotes with quotes, backslashes and control characters escaped, so an
// error message stays on one line and shows stray spaces. Other kinds read as in text_form, which
// keeps the string '1' distinct from the number 1.
QString printable(const Value& value)
{
    if (!value.is_string())
        return text_form(value);
    const QString text = text_form(value);
    QString out;
    out.reserve(text.size() + 2);
    out.append(QLatin1Char('\''));
    for (QChar ch : text) {
        const char16_t c = ch.unicode();
        switch (c) {
        case u'\\': out.append(QLatin1String("\\\\")); break;
        case u'\'': out.append(QLatin1String("\\'")); break;
        case u'\n': out.append(QLatin1String("\\n")); break;
        case u'\r': out.append(QLatin1String("\\r")); break;
        case u'\t': out.append(QLatin1String("\\t")); break;
        default:
            if (c < 0x20 || c == 0x7F) {
                // Padded to two hexadecimal digits, so code 1 appears as \x01.
                out.append(QStringLiteral("\\x%1").arg(int(c), 2, 16, QLatin1Char('0')));
            } else {
                out.append(ch);
            }
        }
    }
    out.append(QLatin1Char('\''));
    return out;
}

// Writes the shortest digits that read back as the same double, and keeps a point or an exponent
// in finite results so that they don't look like integers: 3.0 gives "3.0".
std::string format_real(double value)
{
    if (std::isnan(value))
        return "nan";
    if (std::isinf(value))
        return value > 0 ? "inf" : "-inf";
    // Zero is handled apart to keep its sign, which the comparison with 0.0 ignores.
    if (value == 0.0)
        return std::signbit(value) ? "-0.0" : "0.0";

    char buf[64];
    // Without a precision argument to_chars yields the shortest round-trip digits. Scientific form
    // puts one digit before the point, so digits and exponent can be separated and laid out anew
    // below.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    (void)ec;  // 64 bytes always suffice for a double
    std::string_view sci(buf, std::size_t(end - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.')
            digits.push_back(c);
    }
    int exponent = 0;
    // from_chars does not accept a leading plus, so it is stepped over; a minus is left for it to
    // read.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    const int n = int(digits.size());

    // Exponents from -4 to 15 are written out in full: 1e15 gives "1000000000000000.0", while 1e16
    // goes to the exponent form below.
    if (exponent >= -4 && exponent <= 15) {
        if (exponent >= 0) {
            // All digits lie before the point, so zeros fill the gap: 1500 has digits "15" and
            // exponent 3, gets 3 + 1 - 2 = 2 zeros and becomes "1500.0".
            if (n <= exponent + 1) {
                out += digits;
                out.append(std::size_t(exponent + 1 - n), '0');
                out += ".0";
            } else {
                // The point falls inside the digits: 12.5 has "125" and exponent 1, so two digits
                // go before it.
                out += digits.substr(0, std::size_t(exponent + 1));
                out.push_back('.');
                out += digits.substr(std::size_t(exponent + 1));
            }
        } else {
            out += "0.";
            // The first digit stands at place -exponent after the point: 0.00125 has exponent -3
            // and needs two zeros before "125".
            out.append(std::size_t(-exponent - 1), '0');
            out += digits;
        }
        return out;
    }
    out.push_back(digits[0]);
    // A single digit takes no point, giving "1e+16" and not "1.e+16".
    if (n > 1) {
        out.push_back('.');
        out += digits.substr(1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int abs_exp = exponent < 0 ? -exponent : exponent;
    // The exponent has at least two digits, as in "1.5e-07"; longer ones such as 300 are written
    // as they are.
    if (abs_exp < 10)
        out.push_back('0');
    out += std::to_string(abs_exp);
    return out;
}

}  // namespace core
