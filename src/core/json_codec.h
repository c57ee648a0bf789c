#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/value.h"

namespace core::json {

// A value that has no JSON text (binary data, a discarded value).
class EncodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Deeper input is a parse failure.
inline constexpr int MAX_DEPTH = 512;

// Compact text: no blanks, keys in insertion order, every character outside
// U+0020..U+007E escaped as lower-case \u (surrogate pairs above U+FFFF),
// NaN and the infinities as words. Throws EncodeError.
std::string encode_compact(const Value& value);

struct IndentOptions {
    int indent = 2;
    bool sort_keys = false;
    bool ensure_ascii = true;
};
// Indented text for files: "key": value, one item per line.
std::string encode_indented(const Value& value, const IndentOptions& options = {});

// Integers beyond 64 bits have no kind of their own in Value: a reader asked
// to keep them exactly holds each as its decimal digits in a binary value of
// this subtype, and both writers write it back as that very number.
inline constexpr std::uint64_t BIG_INTEGER_SUBTYPE = 0x5349;
// The decimal text of such an integer, or none for any other value.
std::optional<std::string> big_integer_text(const Value& value);

std::string drop_invalid_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Parses one JSON value from UTF-8 text. Rejects invalid UTF-8, a byte-order
// mark, raw control characters in texts and trailing non-blank text. Reads
// NaN/Infinity/-Infinity as reals; a repeated key keeps its later value at
// its first place. On failure returns none and, when given, sets *error.
std::optional<Value> parse(std::string_view text, std::string* error = nullptr);

struct ParseOptions {
    // Integers beyond 64 bits become big integers instead of a failure.
    bool exact_integers = false;
};
std::optional<Value> parse(std::string_view text, const ParseOptions& options, std::string* error = nullptr);

}  // namespace core::json
