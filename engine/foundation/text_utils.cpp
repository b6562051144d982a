#include "engine/foundation/text_utils.h"

#include <algorithm>

#include "platform/exceptions.h"
#include "platform/string_list.h"
#include "platform/unicode.h"

namespace kr {

namespace {

size_t WideLength(const char16_t* p) { return std::char_traits<char16_t>::length(p); }

}  // namespace

void krWideStrLower(char16_t* p) {
    if (p != nullptr) os::ToLowerSimple(p, WideLength(p), os::DefaultLocale());
}

const char16_t* WideStrPos(const char16_t* aText, const char16_t* aSub) {
    if (aText == nullptr || aSub == nullptr || *aText == 0 || *aSub == 0) return nullptr;
    std::u16string_view text(aText, WideLength(aText));
    size_t at = text.find(std::u16string_view(aSub, WideLength(aSub)));
    return at == std::u16string_view::npos ? nullptr : aText + at;
}

int32_t krWideStrPos(const char16_t* aText, const char16_t* aSub) {
    return WideStrPos(aText, aSub) != nullptr ? 0 : -1;
}

void krCopyStringToWideBuffer(std::u16string_view aString, char16_t* aBuffer, int32_t n) {
    if (aBuffer == nullptr || n < 0) return;
    size_t count = std::min(static_cast<size_t>(n), aString.size());
    std::copy_n(aString.data(), count, aBuffer);
    aBuffer[count] = 0;
}

void krStrSplit(std::u16string_view aString, std::string_view aSeparators, std::u16string& aLeft,
                std::u16string& aRight) {
    for (size_t i = 0; i < aString.size(); ++i) {
        char16_t c = aString[i];
        if (c < 256 && aSeparators.find(static_cast<char>(c)) != std::string_view::npos) {
            aLeft.assign(aString.substr(0, i));
            aRight.assign(aString.substr(i + 1));
            return;
        }
    }
    aLeft.assign(aString);
    aRight.clear();
}

void krWidenBytes(const uint8_t* aSrc, char16_t* aDst, int32_t n) {
    for (int32_t i = 0; i < n; ++i) aDst[i] = aSrc[i];
}

void krSwapWordBytes(char16_t* p, int32_t n) {
    for (int32_t i = 0; i < n; ++i) p[i] = static_cast<char16_t>((p[i] >> 8) | (p[i] << 8));
}

TkrStringArray krStringsToArray(const os::StringList* aList) {
    TkrStringArray a;
    if (aList == nullptr) return a;
    a.reserve(static_cast<size_t>(aList->Count()));
    for (int i = 0; i < aList->Count(); ++i) a.push_back((*aList)[i]);
    return a;
}

void krStringArrayToList(const TkrStringArray& aArray, os::StringList& aList) {
    os::StringList::UpdateScope update(aList);
    aList.Clear();
    for (const std::u16string& s : aArray) aList.Add(s);
}

TkrStringArray krStringArrayOf(std::u16string_view s) {
    TkrStringArray a;
    if (!s.empty()) a.emplace_back(s);
    return a;
}

void krAppendToStringArray(TkrStringArray& a, std::u16string_view s) { a.emplace_back(s); }

std::u16string krExtractFromStringArray(TkrStringArray& a, int32_t i) {
    if (i < 0 || static_cast<size_t>(i) >= a.size()) throw os::EListError(u"List index out of bounds");
    std::u16string result = std::move(a[static_cast<size_t>(i)]);
    a.erase(a.begin() + i);
    return result;
}

namespace {

inline char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

template <bool kFoldCase>
int32_t CompareBounded(const char16_t* a, const char16_t* b, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        char16_t x = kFoldCase ? AsciiUpper(a[i]) : a[i];
        char16_t y = kFoldCase ? AsciiUpper(b[i]) : b[i];
        if (x != y) return static_cast<int32_t>(x) - static_cast<int32_t>(y);
        if (x == 0) break;
    }
    return 0;
}

}  // namespace

int32_t krStrLCompW(const char16_t* a, const char16_t* b, int32_t n) {
    return CompareBounded<false>(a, b, n);
}

int32_t krStrLICompW(const char16_t* a, const char16_t* b, int32_t n) {
    return CompareBounded<true>(a, b, n);
}

bool krHasSqlSystemPrefix(std::u16string_view aName) { return aName.starts_with(u"$SQL$"); }

std::u16string_view krTrimLeft(std::u16string_view aText) {
    size_t start = 0;
    while (start < aText.size() && aText[start] <= u' ') ++start;
    return aText.substr(start);
}

std::u16string_view krTrimRight(std::u16string_view aText) {
    size_t end = aText.size();
    while (end > 0 && aText[end - 1] <= u' ') --end;
    return aText.substr(0, end);
}

std::u16string_view krTrim(std::u16string_view aText) { return krTrimRight(krTrimLeft(aText)); }

std::u16string krAddLineBreakForMultiLine(std::u16string_view aText) {
    std::vector<std::u16string_view> lines;
    size_t start = 0;
    while (start < aText.size()) {
        size_t end = aText.find_first_of(u"\r\n", start);
        if (end == std::u16string_view::npos) end = aText.size();
        lines.push_back(aText.substr(start, end - start));
        if (end < aText.size() && aText[end] == u'\r' && end + 1 < aText.size() && aText[end + 1] == u'\n')
            ++end;
        start = end + 1;
    }
    while (!lines.empty() && krTrim(lines.back()).empty()) lines.pop_back();
    if (lines.empty()) return {};
    if (lines.size() == 1) return std::u16string(krTrimRight(lines.front()));
    std::u16string result;
    for (std::u16string_view line : lines) {
        result.append(line);
        result.append(u"\r\n");
    }
    result.append(u"\r\n");
    return result;
}

}  // namespace kr
