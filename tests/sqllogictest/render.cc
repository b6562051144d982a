/*
 * Turns result rows into the text a sqllogictest script compares, either value by value or as one
 * hash line. RenderResult renders each value by its column's type letter into one flat list and
 * orders that list as the sort mode asks. The hash functions take the list as it stands, so
 * sorting has to come first: the digest depends on the order. Nothing is kept between calls.
 */
#include "tests/sqllogictest/render.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <stdexcept>

namespace kr::slt {
namespace {

// The length of the UTF-8 character at s[i], or 0 when the bytes there are not one.
size_t Utf8Length(const std::string& s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A stray
    // continuation byte such as 0x80 matches no pattern and gives 0.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    }
    return n;
}

// Each character outside printable ASCII becomes one '@', however many bytes it has: C3 A9 gives a
// single '@'. A byte that starts no valid character is replaced alone, so the loop always moves
// on.
std::string Printable(const std::string& text) {
    if (text.empty()) return "(empty)";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        size_t n = Utf8Length(text, i);
        out += (n == 1 && c >= 0x20 && c <= 0x7E) ? c : '@';
        i += n == 0 ? 1 : n;
    }
    return out;
}

std::string Format(const char* fmt, double v) {
    // The largest double has 309 digits before the point under "%.3f", which fits with its sign
    // and decimals.
    char buf[400];
    std::snprintf(buf, sizeof buf, fmt, v);
    return buf;
}

std::string ShortestReal(double v) {
    // Takes the fewest digits that read back as the same double: 0.1 stays "0.1", while 0.1 + 0.2
    // needs all 17. NaN equals nothing, itself included, so it leaves the loop.
    for (int precision = 15; precision <= 17; ++precision) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.*g", precision, v);
        if (std::strtod(buf, nullptr) == v) return buf;
    }
    return Format("%.17g", v);
}

int64_t TruncateToInt(double v) {
    if (std::isnan(v)) return 0;
    // The bound is 2^63, since INT64_MAX has no exact double. Casting a value out of range is
    // undefined, so NaN and both ends are handled before the cast.
    if (v >= 9.2233720368547758e18) return INT64_MAX;
    if (v <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(v);
}

// Puts aOrder in the byte order of the rows it numbers, value by value; row r is the aWidth values from
// aValues[r * aWidth]. Each row is compared as one text, its values joined by a byte below every byte a
// rendered value holds: the same order as comparing value by value, a prefix first, with one comparison
// of two texts.
void SortRows(const std::vector<std::string>& aValues, size_t aWidth, std::vector<size_t>& aOrder) {
    constexpr char kSeparator = '\x01';
    const auto row = [&](size_t aRow) {
        return aValues.begin() + static_cast<std::ptrdiff_t>(aRow * aWidth);
    };
    const bool joinable = std::all_of(aValues.begin(), aValues.end(), [&](const std::string& aValue) {
        return std::all_of(aValue.begin(), aValue.end(),
                           [&](char c) { return static_cast<unsigned char>(c) > kSeparator; });
    });
    // With a byte at or below the separator in some value, joined keys could order differently, so
    // the values are compared one by one.
    if (!joinable) {
        std::sort(aOrder.begin(), aOrder.end(), [&](size_t a, size_t b) {
            return std::lexicographical_compare(row(a), row(a + 1), row(b), row(b + 1));
        });
        return;
    }
    std::vector<std::string> keys(aOrder.size());
    // Keys are indexed by row number, so aOrder must hold each number from 0 to its size minus
    // one. For rows (a, z) and (a!, b) the separator sorts below '!', which puts the first row
    // ahead.
    for (size_t r = 0; r < keys.size(); ++r)
        for (size_t i = 0; i < aWidth; ++i) {
            if (i > 0) keys[r] += kSeparator;
            keys[r] += aValues[r * aWidth + i];
        }
    std::sort(aOrder.begin(), aOrder.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
}

}  // namespace

std::string RenderValue(const Value& value, char type) {
    if (value.Kind == ValueKind::Null) return "NULL";
    switch (type) {
    case 'I':
        switch (value.Kind) {
        case ValueKind::Real: return std::to_string(TruncateToInt(value.Real));
        // Only the leading number counts: "12abc" gives 12 and "abc" gives 0.
        case ValueKind::Text: return std::to_string(std::strtoll(value.Text.c_str(), nullptr, 10));
        default: return std::to_string(value.Integer);
        }
    case 'R':
        switch (value.Kind) {
        case ValueKind::Real: return Format("%.3f", value.Real);
        case ValueKind::Text: return Format("%.3f", std::strtod(value.Text.c_str(), nullptr));
        default: return Format("%.3f", static_cast<double>(value.Integer));
        }
    case 'T':
        switch (value.Kind) {
        case ValueKind::Real: return ShortestReal(value.Real);
        case ValueKind::Text: return Printable(value.Text);
        default: return std::to_string(value.Integer);
        }
    default: throw std::invalid_argument(std::string("unknown type letter ") + type);
    }
}

std::vector<std::string> RenderResult(const std::vector<Row>& rows, const std::string& types, SortMode sort) {
    // The values row by row in one list, each row types.size() long.
    const size_t width = types.size();
    std::vector<std::string> values;
    values.reserve(rows.size() * width);
    for (const Row& row : rows) {
        if (row.size() != width) throw std::invalid_argument("a row does not have one value per type");
        for (size_t i = 0; i < width; ++i) values.push_back(RenderValue(row[i], types[i]));
    }
    // Value sort ignores row boundaries: rows (3, 1) and (2, 4) give 1 2 3 4, where row sort gives
    // 2 4 3 1. Both compare text, so "10" comes before "9".
    if (sort == SortMode::ValueSort) std::sort(values.begin(), values.end());
    if (sort != SortMode::RowSort || width == 0) return values;
    std::vector<size_t> order(rows.size());
    std::iota(order.begin(), order.end(), size_t{0});
    SortRows(values, width, order);
    std::vector<std::string> sorted;
    sorted.reserve(values.size());
    // Each row number occurs once in the order, so no value is moved from twice.
    for (size_t r : order)
        for (size_t i = 0; i < width; ++i) sorted.push_back(std::move(values[r * width + i]));
    return sorted;
}

std::string HashValues(const std::vector<std::string>& values) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
        throw std::runtime_error("MD5 is not available from OpenSSL");
    // The values and their line feeds go to the digest in blocks, not two calls a value.
    constexpr size_t kBlock = 64 * 1024;
    std::string block;
    block.reserve(kBlock);
    for (const std::string& v : values) {
        block += v;
        // The line feed after every value, the last included, keeps "ab", "c" apart from "a",
        // "bc".
        block += '\n';
        if (block.size() >= kBlock) {
            EVP_DigestUpdate(ctx.get(), block.data(), block.size());
            block.clear();
        }
    }
    // Adds what remains below a full block; an empty remainder leaves the digest unchanged.
    EVP_DigestUpdate(ctx.get(), block.data(), block.size());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &length);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

// Counts values, not rows: two rows of three columns give "6 values hashing to".
std::string HashLine(const std::vector<std::string>& values) {
    return std::to_string(values.size()) + " values hashing to " + HashValues(values);
}

}  // namespace kr::slt
