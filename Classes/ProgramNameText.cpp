/*
 * Turns the raw bytes of a process name into printable one-line text. At each position a strict
 * UTF-8 character is decoded where possible; otherwise that single byte is escaped and decoding
 * resumes at the next byte. A decoded character passes through as itself, gets a short backslash
 * escape, or gets a hex escape chosen by its Unicode category.
 */
#include "ProgramNameText.h"

#include <optional>
#include <utility>

namespace {

// The character of the UTF-8 sequence that starts at bytes[at], and its
// length; none when no whole, shortest-form sequence of a Unicode scalar
// value starts there.
std::optional<std::pair<char32_t, int>> characterAt(const QByteArray& bytes, qsizetype at)
{
    const uchar lead = uchar(bytes[at]);
    if (lead < 0x80)
        return std::pair<char32_t, int>(lead, 1);
    int length = 0;
    char32_t c = 0;
    char32_t least = 0;
    if ((lead & 0xe0) == 0xc0) {
        length = 2;
        c = lead & 0x1f;
        least = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3;
        c = lead & 0x0f;
        least = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4;
        c = lead & 0x07;
        least = 0x10000;
    } else {
        return std::nullopt;
    }
    if (at + length > bytes.size())
        return std::nullopt;
    for (int i = 1; i < length; ++i) {
        const uchar next = uchar(bytes[at + i]);
        if ((next & 0xc0) != 0x80)
            return std::nullopt;
        c = (c << 6) | (next & 0x3f);
    }
    // Overlong forms (0xC0 0x80 decodes to 0, below least 0x80), values past U+10FFFF and
    // surrogates are all rejected, so their bytes are escaped one by one.
    if (c < least || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
        return std::nullopt;
    return std::pair<char32_t, int>(c, length);
}

QString escaped(char32_t c)
{
    return c < 0x100     ? QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'))
           : c < 0x10000 ? QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'))
                         : QStringLiteral("\\U%1").arg(uint(c), 8, 16, QLatin1Char('0'));
}

} // namespace

QString programNameText(const QByteArray& name)
{
    QString out;
    for (qsizetype at = 0; at < name.size();) {
        const std::optional<std::pair<char32_t, int>> character = characterAt(name, at);
        // Example: a name cut to "ab" then 0xE2 0x82 gives ab\xe2\x82, because the lead byte lacks
        // its third byte and the lone continuation byte matches no lead pattern.
        if (!character) {
            // Not a character: the byte itself.
            out += escaped(uchar(name[at]));
            ++at;
            continue;
        }
        const char32_t c = character->first;
        at += character->second;
        switch (c) {
        case U'\\': out += QStringLiteral("\\\\"); continue;
        case U'\t': out += QStringLiteral("\\t"); continue;
        case U'\n': out += QStringLiteral("\\n"); continue;
        case U'\r': out += QStringLiteral("\\r"); continue;
        default: break;
        }
        switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_PrivateUse:
        case QChar::Other_NotAssigned:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            out += escaped(c);
            break;
        default:
            out += QString::fromUcs4(&c, 1);
        }
    }
    return out;
}
