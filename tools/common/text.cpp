// Text for JSON and for terminals.

#include <cstdio>

#include "toolkit.h"

namespace kel::tools {
namespace {

// Length of the well-formed UTF-8 sequence at the start of text (1 to 4), or 0
// when it is not one: overlong forms, surrogates and values past U+10FFFF are
// refused as JSON parsers refuse them.
std::size_t utf8_length(std::string_view text) {
    // text must not be empty, since its first byte is read unconditionally; the callers loop only
    // while text remains.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        // Only the second byte needs a narrowed range. After E0, values below A0 would be
        // overlong; after ED, values above 9F would be surrogates, so ED A0 80 (U+D800) is
        // refused. F0 and F4 below likewise cut off overlong forms and values past U+10FFFF.
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // The size test comes first so that a sequence cut off at the end of text is refused before
    // byte(1) is read.
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return length;
}

// format must take exactly one unsigned value. The longest result here, "\xc2\x9f" written out, is
// 8 characters and fits buf with its NUL.
void append_hex_escape(std::string *out, const char *format, unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, format, value);
    *out += buf;
}

}  // namespace

void append_json_string(std::string *out, std::string_view text) {
    *out += '"';
    while (!text.empty()) {
        const unsigned char c = static_cast<unsigned char>(text[0]);
        const std::size_t n = utf8_length(text);
        if (n == 0) {
            *out += "\\ufffd";
            // Only one byte is dropped, so decoding resumes at the next one. For E2 82 followed by
            // a quote, this gives two replacement characters and then an escaped quote, and the
            // quote is not swallowed.
            text.remove_prefix(1);
            continue;
        }
        // A multi-byte sequence starts at 0xC2 or above, matches none of the cases and is copied
        // whole, all n bytes, by the default branch.
        switch (c) {
            case '"':
                *out += "\\\"";
                break;
            case '\\':
                *out += "\\\\";
                break;
            case '\n':
                *out += "\\n";
                break;
            case '\r':
                *out += "\\r";
                break;
            case '\t':
                *out += "\\t";
                break;
            case '\b':
                *out += "\\b";
                break;
            case '\f':
                *out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    append_hex_escape(out, "\\u%04x", c);
                } else {
                    out->append(text.data(), n);
                }
        }
        text.remove_prefix(n);
    }
    *out += '"';
}

// Walks text one UTF-8 sequence at a time like append_json_string, but keeps the value of an
// invalid byte in its escape instead of replacing it.
std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const unsigned char c = static_cast<unsigned char>(text[0]);
        const std::size_t n = utf8_length(text);
        if (n == 0) {
            append_hex_escape(&out, "\\x%02x", c);
            text.remove_prefix(1);
            continue;
        }
        // Doubling the backslash keeps a literal \n typed as two characters distinct from an
        // escaped newline.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            append_hex_escape(&out, "\\x%02x", c);
        } else if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) {
            // C1 control characters (U+0080..U+009F) drive terminals as well. Both
            // bytes are escaped, so the text differs from a lone byte 0x80..0x9F.
            append_hex_escape(&out, "\\xc2\\x%02x", static_cast<unsigned char>(text[1]));
        } else {
            out.append(text.data(), n);
        }
        text.remove_prefix(n);
    }
    return out;
}

bool is_utf8(std::string_view text) {
    while (!text.empty()) {
        const std::size_t n = utf8_length(text);
        if (n == 0) return false;
        text.remove_prefix(n);
    }
    return true;
}

std::string base64(std::string_view text) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups of three: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, padding
    // included.
    out.reserve((text.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto byte = [&](std::size_t at) {
        // Going through unsigned char prevents sign extension, which would set the upper bits of
        // word for bytes from 0x80 up.
        return static_cast<uint32_t>(static_cast<unsigned char>(text[at]));
    };
    for (; i + 3 <= text.size(); i += 3) {
        // Three bytes make 24 bits, read as four 6-bit digits from the top: "Man" is 0x4D616E,
        // digits 19, 22, 5 and 46, so "TWFu".
        const uint32_t word = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        for (int shift = 18; shift >= 0; shift -= 6) out += kDigits[(word >> shift) & 63];
    }
    if (const std::size_t rest = text.size() - i; rest > 0) {
        // The one or two bytes left are placed as in a full group with zeros below them, and '='
        // stands for each missing byte: "M" gives "TQ==" and "Ma" gives "TWE=".
        const uint32_t word = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
        out += kDigits[(word >> 18) & 63];
        out += kDigits[(word >> 12) & 63];
        out += rest == 2 ? kDigits[(word >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace kel::tools
