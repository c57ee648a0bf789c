/*
 * Converts between JSON text and Value trees, checking UTF-8 on the way in and out. The writers
 * walk a tree recursively and append to one string, passing leaves to write_scalar and texts to
 * write_string; EncodeError ends the walk. Parser is a recursive descent reader built around the
 * shared cursor pos_: its parse functions start on the first character of their piece and leave
 * the cursor just behind it. A Failure thrown at any depth is caught in run, which turns it into
 * an empty result. Both directions and the two UTF-8 helpers rely on utf8_sequence for decoding.
 */
#include "core/json_codec.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/value_rules.h"

namespace core::json {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at bytes[i]; returns its length, or 0 when the
// sequence is invalid (overlong, surrogate, beyond U+10FFFF, truncated).
std::size_t utf8_sequence(std::string_view bytes, std::size_t i, char32_t& cp)
{
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t min = 0;
    // C0 and C1 could only begin overlong forms, and bytes from F5 up would pass U+10FFFF, so
    // neither range is accepted as a lead byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > bytes.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(bytes[i + k]);
        if ((b & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // The length alone does not prove the shortest form: E0 80 80 decodes to 0, below the minimum
    // 0x800, and F4 90 80 80 decodes to 0x110000. cp has been written by then, so callers must
    // look at the returned length first.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// Expects a code point up to U+10FFFF that is no surrogate; parse_string sees to that. U+20AC
// becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

void append_u_escape(std::string& out, unsigned unit)
{
    out += "\\u";
    out.push_back(HEX[(unit >> 12) & 0xF]);
    out.push_back(HEX[(unit >> 8) & 0xF]);
    out.push_back(HEX[(unit >> 4) & 0xF]);
    out.push_back(HEX[unit & 0xF]);
}

// Checks the text one sequence at a time while copying, so invalid UTF-8 is refused rather than
// passed into the output. Control characters without a short form are escaped whatever
// ensure_ascii says.
void write_string(std::string& out, std::string_view text, bool ensure_ascii)
{
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        const std::size_t len = utf8_sequence(text, i, cp);
        if (len == 0)
            throw EncodeError("text holds invalid UTF-8");
        switch (cp) {
        case U'"': out += "\\\""; break;
        case U'\\': out += "\\\\"; break;
        case U'\b': out += "\\b"; break;
        case U'\f': out += "\\f"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        default:
            if (cp < 0x20) {
                append_u_escape(out, unsigned(cp));
            } else if (ensure_ascii && cp > 0x7E) {
                if (cp >= 0x10000) {
                    // For U+1F600, v is 0xF600; its upper ten bits, 0x3D, give d83d and its lower
                    // ten bits, 0x200, give de00.
                    const char32_t v = cp - 0x10000;
                    append_u_escape(out, unsigned(0xD800 + (v >> 10)));
                    append_u_escape(out, unsigned(0xDC00 + (v & 0x3FF)));
                } else {
                    append_u_escape(out, unsigned(cp));
                }
            } else {
                out.append(text.substr(i, len));
            }
        }
        i += len;
    }
    out.push_back('"');
}

// Accepts an optional minus and digits without a leading zero, so 0 and -12 pass while 007, a lone
// minus and the empty text do not.
bool is_integer_text(std::string_view text)
{
    if (text.starts_with('-'))
        text.remove_prefix(1);
    if (text.empty() || (text.front() == '0' && text.size() > 1))
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Kinds without a branch end in the EncodeError at the bottom, as does binary data that is not a
// big integer written in plain digits.
void write_scalar(std::string& out, const Value& value, bool ensure_ascii)
{
    switch (value.type()) {
    case Value::value_t::null:
        out += "null";
        return;
    case Value::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Value::value_t::number_integer:
        out += std::to_string(value.get<std::int64_t>());
        return;
    case Value::value_t::number_unsigned:
        out += std::to_string(value.get<std::uint64_t>());
        return;
    case Value::value_t::number_float: {
        const double d = value.get<double>();
        if (std::isnan(d))
            out += "NaN";
        else if (std::isinf(d))
            out += d > 0 ? "Infinity" : "-Infinity";
        else
            out += format_real(d);
        return;
    }
    case Value::value_t::string:
        write_string(out, value.get_ref<const std::string&>(), ensure_ascii);
        return;
    case Value::value_t::binary:
        if (const auto digits = big_integer_text(value); digits && is_integer_text(*digits)) {
            out += *digits;
            return;
        }
        break;
    default:
        break;
    }
    throw EncodeError(std::string("a value of kind ") + value.type_name() + " has no JSON text");
}

// Recurses for nested containers. The comma is written before every item but the first, so an
// empty container comes out as {} or [].
void write_compact(std::string& out, const Value& value)
{
    if (value.is_object()) {
        out.push_back('{');
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            if (!first)
                out.push_back(',');
            first = false;
            write_string(out, key, true);
            out.push_back(':');
            write_compact(out, item);
        }
        out.push_back('}');
    } else if (value.is_array()) {
        out.push_back('[');
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out.push_back(',');
            first = false;
            write_compact(out, item);
        }
        out.push_back(']');
    } else {
        write_scalar(out, value, true);
    }
}

// level is the depth of the container itself: its items are indented one step deeper and its
// closing bracket returns to level. With indent 2, the items of a container at level 1 stand
// behind four spaces. opt.indent must not be negative, because the product becomes an unsigned
// count.
void write_indented(std::string& out, const Value& value, const IndentOptions& opt, int level)
{
    const auto newline = [&](int lvl) {
        out.push_back('\n');
        out.append(std::size_t(opt.indent * lvl), ' ');
    };
    if (value.is_object()) {
        if (value.empty()) {
            out += "{}";
            return;
        }
        // Pointers are sorted instead of the entries, which leaves value unchanged and copies no
        // subtree.
        std::vector<const std::pair<const std::string, Value>*> entries;
        const auto& obj = value.get_ref<const Value::object_t&>();
        for (const auto& entry : obj)
            entries.push_back(&entry);
        if (opt.sort_keys) {
            // Compares keys byte by byte, which for UTF-8 is code point order: Z comes before a.
            std::stable_sort(entries.begin(), entries.end(),
                             [](auto a, auto b) { return a->first < b->first; });
        }
        out.push_back('{');
        bool first = true;
        for (const auto* entry : entries) {
            if (!first)
                out.push_back(',');
            first = false;
            newline(level + 1);
            write_string(out, entry->first, opt.ensure_ascii);
            out += ": ";
            write_indented(out, entry->second, opt, level + 1);
        }
        newline(level);
        out.push_back('}');
    } else if (value.is_array()) {
        if (value.empty()) {
            out += "[]";
            return;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& item : value) {
            if (!first)
                out.push_back(',');
            first = false;
            newline(level + 1);
            write_indented(out, item, opt, level + 1);
        }
        newline(level);
        out.push_back(']');
    } else {
        write_scalar(out, value, opt.ensure_ascii);
    }
}

class Parser {
public:
    Parser(std::string_view text, const ParseOptions& options) : text_(text), options_(options) {}

    // Requires the whole text to be one value with optional blanks around it. Only Failure is
    // caught, and *error is written on failure alone, so it keeps its old content after a success.
    // Empty text gives "Expecting value at offset 0".
    std::optional<Value> run(std::string* error)
    {
        try {
            skip_blank();
            Value v = parse_value(0);
            skip_blank();
            if (pos_ != text_.size())
                fail("Extra data");
            return v;
        } catch (const Failure& f) {
            if (error)
                *error = f.message + " at offset " + std::to_string(f.offset);
            return std::nullopt;
        }
    }

private:
    // Carries the cursor position out of the recursion, which is why some callers move pos_ back
    // to the culprit before they call fail.
    struct Failure {
        std::string message;
        std::size_t offset;
    };

    [[noreturn]] void fail(const char* message) const { throw Failure{message, pos_}; }

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    void skip_blank()
    {
        while (!at_end()) {
            const char c = peek();
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                return;
            ++pos_;
        }
    }

    // Matches a prefix only: trueish yields true here, and the leftover ish then fails in
    // next_item or run.
    bool consume_word(std::string_view word)
    {
        if (text_.substr(pos_, word.size()) == word) {
            pos_ += word.size();
            return true;
        }
        return false;
    }

    // depth counts the containers around this value. A top-level array is parsed with depth 1, and
    // the bracket that would reach depth 513 fails in open_container.
    Value parse_value(int depth)
    {
        if (at_end())
            fail("Expecting value");
        switch (peek()) {
        case '{': return parse_object(depth + 1);
        case '[': return parse_array(depth + 1);
        case '"': return Value(parse_string());
        case 't':
            if (consume_word("true")) return Value(true);
            break;
        case 'f':
            if (consume_word("false")) return Value(false);
            break;
        case 'n':
            if (consume_word("null")) return Value(nullptr);
            break;
        case 'N':
            if (consume_word("NaN")) return Value(std::numeric_limits<double>::quiet_NaN());
            break;
        case 'I':
            if (consume_word("Infinity")) return Value(std::numeric_limits<double>::infinity());
            break;
        case '-':
            if (consume_word("-Infinity")) return Value(-std::numeric_limits<double>::infinity());
            return parse_number();
        default:
            if (peek() >= '0' && peek() <= '9')
                return parse_number();
        }
        fail("Expecting value");
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // Takes the longest number the grammar allows and leaves the rest: 012 yields 0 with 12 left
    // over, which the caller then rejects. Only a fraction or an exponent makes a real, so 1 is an
    // integer while 1.0 and 1e2 are reals.
    Value parse_number()
    {
        const std::size_t start = pos_;
        if (peek() == '-')
            ++pos_;
        if (at_end() || !is_digit(peek()))
            fail("Expecting value");
        if (peek() == '0') {
            ++pos_;
        } else {
            while (!at_end() && is_digit(peek()))
                ++pos_;
        }
        bool is_real = false;
        if (!at_end() && peek() == '.' && pos_ + 1 < text_.size() && is_digit(text_[pos_ + 1])) {
            is_real = true;
            ++pos_;
            while (!at_end() && is_digit(peek()))
                ++pos_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            // Looks ahead with p and moves pos_ only once a digit is certain; from 2e+ only the 2
            // is taken.
            std::size_t p = pos_ + 1;
            if (p < text_.size() && (text_[p] == '+' || text_[p] == '-'))
                ++p;
            if (p < text_.size() && is_digit(text_[p])) {
                is_real = true;
                pos_ = p;
                while (!at_end() && is_digit(peek()))
                    ++pos_;
            }
        }
        const std::string_view number = text_.substr(start, pos_ - start);
        if (is_real)
            return Value(core::detail::parse_decimal_real(number));
        std::int64_t integer = 0;
        const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), integer);
        if (ec != std::errc() || ptr != number.data() + number.size()) {
            // Reached above 9223372036854775807 or below -9223372036854775808. The digits are kept
            // as bytes, which write_scalar later writes back unchanged.
            if (options_.exact_integers)
                return Value::binary(std::vector<std::uint8_t>(number.begin(), number.end()), BIG_INTEGER_SUBTYPE);
            pos_ = start;
            fail("Integer out of range");
        }
        return Value(integer);
    }

    unsigned parse_hex4()
    {
        if (pos_ + 4 > text_.size())
            fail("Invalid \\uXXXX escape");
        unsigned v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') v |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= unsigned(c - 'A' + 10);
            else {
                // Steps back over the characters read: with 12G4 three have been consumed at the
                // G, and pos_ returns to the 1.
                pos_ -= std::size_t(k + 1);
                fail("Invalid \\uXXXX escape");
            }
        }
        return v;
    }

    std::string parse_string()
    {
        ++pos_;  // opening quote
        std::string out;
        while (true) {
            if (at_end())
                fail("Unterminated string");
            const char c = peek();
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (static_cast<unsigned char>(c) < 0x20)
                fail("Invalid control character in string");
            if (c == '\\') {
                ++pos_;
                if (at_end())
                    fail("Unterminated string");
                const char e = text_[pos_++];
                switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    char32_t cp = parse_hex4();
                    if (cp >= 0xD800 && cp <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
                        const std::size_t save = pos_;
                        pos_ += 2;
                        const unsigned low = parse_hex4();
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                        } else {
                            pos_ = save;
                        }
                    }
                    // A lone surrogate has no UTF-8 form.
                    if (cp >= 0xD800 && cp <= 0xDFFF)
                        cp = 0xFFFD;
                    append_utf8(out, cp);
                    break;
                }
                default:
                    --pos_;
                    fail("Invalid escape");
                }
                continue;
            }
            char32_t cp = 0;
            const std::size_t len = utf8_sequence(text_, pos_, cp);
            if (len == 0)
                fail("Invalid UTF-8");
            out.append(text_.substr(pos_, len));
            pos_ += len;
        }
    }

    // Consumes the opening bracket; true when the container is empty and its
    // closing bracket has been consumed too.
    bool open_container(int depth, char close)
    {
        // Tested before the bracket is consumed, so the reported offset points at it. The limit
        // bounds the recursion through parse_value.
        if (depth > MAX_DEPTH)
            fail("Nesting too deep");
        ++pos_;
        skip_blank();
        if (!at_end() && peek() == close) {
            ++pos_;
            return true;
        }
        return false;
    }

    // After an item: true when a comma announces another, false when the
    // closing bracket ends the container.
    bool next_item(char close)
    {
        skip_blank();
        if (!at_end() && peek() == ',') {
            ++pos_;
            return true;
        }
        if (!at_end() && peek() == close) {
            ++pos_;
            return false;
        }
        fail("Expecting ',' delimiter");
    }

    Value parse_array(int depth)
    {
        Value arr = Value::array();
        if (open_container(depth, ']'))
            return arr;
        do {
            skip_blank();
            // A trailing comma fails here: in [1,] the bracket after the comma does not start a
            // value.
            arr.push_back(parse_value(depth));
        } while (next_item(']'));
        return arr;
    }

    Value parse_object(int depth)
    {
        if (open_container(depth, '}'))
            return Value::object();
        ObjectBuilder obj;
        do {
            skip_blank();
            // Also rejects a trailing comma, since a closing brace is no quote; parse_string
            // relies on standing on one.
            if (at_end() || peek() != '"')
                fail("Expecting property name enclosed in double quotes");
            std::string key = parse_string();
            skip_blank();
            if (at_end() || peek() != ':')
                fail("Expecting ':' delimiter");
            ++pos_;
            skip_blank();
            obj.set(std::move(key), parse_value(depth));
        } while (next_item('}'));
        return obj.take();
    }

    // Not owned: the text has to stay alive until run returns.
    std::string_view text_;
    ParseOptions options_;
    std::size_t pos_ = 0;
};

}  // namespace

// Builds into a local string, so when EncodeError is thrown the caller receives no partial text.
std::string encode_compact(const Value& value)
{
    std::string out;
    write_compact(out, value);
    return out;
}

std::string encode_indented(const Value& value, const IndentOptions& options)
{
    std::string out;
    write_indented(out, value, options, 0);
    return out;
}

// For the bytes 61 E2 82 62, E2 lacks its third byte and is skipped, 82 is skipped next, and the
// result is ab.
std::string drop_invalid_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp = 0;
        const std::size_t len = utf8_sequence(bytes, i, cp);
        if (len == 0) {
            // Skipping one byte drops exactly what a maximal-subpart decoder
            // drops: continuation bytes can never start a valid sequence.
            ++i;
            continue;
        }
        out.append(bytes.substr(i, len));
        i += len;
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp = 0;
        const std::size_t len = utf8_sequence(bytes, i, cp);
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

// The default options leave exact_integers off, so 9223372036854775808 is a failure here.
std::optional<Value> parse(std::string_view text, std::string* error)
{
    return Parser(text, {}).run(error);
}

std::optional<Value> parse(std::string_view text, const ParseOptions& options, std::string* error)
{
    return Parser(text, options).run(error);
}

// Checks the kind and the subtype but not the bytes themselves; write_scalar tests the digits
// before it puts them into the text unquoted.
std::optional<std::string> big_integer_text(const Value& value)
{
    if (!value.is_binary())
        return std::nullopt;
    const auto& bytes = value.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != BIG_INTEGER_SUBTYPE)
        return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace core::json
