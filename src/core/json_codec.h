#pragma once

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

std::string drop_invalid_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// Parses one JSON value from UTF-8 text. Rejects invalid UTF-8, a byte-order
// mark, raw control characters in texts and trailing non-blank text. Reads
// NaN/Infinity/-Infinity as reals; a repeated key keeps its later value at
// its first place. On failure returns none and, when given, sets *error.
std::optional<Value> parse(std::string_view text, std::string* error = nullptr);

}  // namespace core::json
