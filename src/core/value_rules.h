#pragma once

#include <QString>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/value.h"

namespace core {

// A failed integer or real conversion.
class InvalidValueError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

bool truth_value(const Value& value);

// The value when its truth value is true, else the empty text.
Value or_empty(const Value& value);

// The value's text form: a text is itself, none is "None", flags are
// "True"/"False", reals use format_real.
QString text_form(const Value& value);

bool is_white_space(char32_t c);
QString trimmed(const QString& text);
QString trimmed(const Value& value);  // trimmed text form
QString lower_cased(const QString& text);

std::int64_t to_integer(const Value& value);  // throws InvalidValueError
double to_real(const Value& value);           // throws InvalidValueError

// %r in debug texts: a text in single quotes, anything else its text form.
QString printable(const Value& value);

// Shortest text that reads back as the same double; positional for decimal
// exponents -4..15, exponent form outside; "nan", "inf", "-inf".
std::string format_real(double value);

// UTF-8 bytes as text, invalid sequences replaced. Unlike QString::fromUtf8,
// a leading U+FEFF is kept: it is a character of the text, not a mark.
QString from_utf8(std::string_view bytes);

// A QString as a JSON text value.
inline Value text_value(const QString& text) { return Value(text.toStdString()); }

}  // namespace core

namespace core::detail {
// Reads ASCII decimal text (sign, digits, optional fraction and exponent,
// already checked); beyond the double range gives an infinity or zero.
double parse_decimal_real(std::string_view ascii);
}  // namespace core::detail
