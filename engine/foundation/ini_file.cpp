/*
 * Parses INI text into a list of lines before the first section and a list of sections, answers
 * lookups from that memory, and turns the lists back into text for saving. The constructor picks
 * the encoding from the leading bytes and hands UTF-16 text to Parse; Text does the reverse, and
 * UpdateFile encodes its result in the remembered encoding. Lookups take the first match through
 * FindSection and FindKey, while EraseSection and DeleteKey remove all matches. Edits stay in
 * memory until UpdateFile is called.
 */
#include "engine/foundation/ini_file.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "engine/foundation/text_utils.h"
#include "platform/exceptions.h"
#include "platform/file.h"
#include "platform/string_list.h"
#include "platform/text.h"

namespace kr {

namespace {

// Joins byte pairs into UTF-16 units; the caller has already cut off the byte-order mark.
// Little-endian bytes 41 00 and big-endian bytes 00 41 both give 0x0041. The loop needs a full
// pair, so an odd last byte adds nothing.
std::u16string DecodeUtf16(std::string_view aBytes, bool aBigEndian) {
    std::u16string text;
    text.reserve(aBytes.size() / 2);
    for (size_t i = 0; i + 1 < aBytes.size(); i += 2) {
        // The step through uint8_t matters where char is signed: a byte from 0x80 up would
        // otherwise turn negative and overwrite the other half of the unit.
        const auto first = static_cast<uint8_t>(aBytes[i]);
        const auto second = static_cast<uint8_t>(aBytes[i + 1]);
        text += static_cast<char16_t>(aBigEndian ? (first << 8 | second) : (second << 8 | first));
    }
    return text;
}

}  // namespace

TkrIniFile::TkrIniFile(std::filesystem::path aFileName) : fFileName(std::move(aFileName)) {
    if (!os::FileExists(fFileName)) return;
    std::ifstream in(fFileName, std::ios::binary);
    if (!in) os::RaiseLastOSError(u"Cannot open " + os::PathToText(fFileName));
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string_view view(bytes);
    // The mark is cut off before parsing so that it cannot become part of the first line, where it
    // would hide a section header. Without a mark, fEncoding keeps its default, Utf8.
    if (view.starts_with("\xEF\xBB\xBF")) {
        fEncoding = Encoding::Utf8Bom;
        Parse(os::Utf8ToUtf16(view.substr(3)));
    } else if (view.starts_with("\xFF\xFE")) {
        fEncoding = Encoding::Utf16LE;
        Parse(DecodeUtf16(view.substr(2), false));
    } else if (view.starts_with("\xFE\xFF")) {
        fEncoding = Encoding::Utf16BE;
        Parse(DecodeUtf16(view.substr(2), true));
    } else {
        Parse(os::Utf8ToUtf16(view));
    }
}

// Blank lines are dropped here, and Text puts its own blank lines between sections. A header that
// occurs twice makes two sections of the same name, of which lookups see the first.
void TkrIniFile::Parse(std::u16string_view aText) {
    std::vector<Line>* target = &fPreamble;
    size_t start = 0;
    while (start < aText.size()) {
        size_t end = aText.find_first_of(u"\r\n", start);
        if (end == std::u16string_view::npos) end = aText.size();
        const std::u16string_view raw = aText.substr(start, end - start);
        start = end;
        // CR LF counts as one line end, and so does a CR or LF alone.
        if (start < aText.size() && aText[start] == u'\r') ++start;
        if (start < aText.size() && aText[start] == u'\n') ++start;

        const std::u16string_view line = krTrim(raw);
        if (line.empty()) continue;
        if (line.front() == u'[' && line.back() == u']') {
            fSections.push_back(Section{std::u16string(krTrim(line.substr(1, line.size() - 2))), {}});
            // Adding a section may move the earlier ones in memory, so target is set again right
            // after each push_back.
            target = &fSections.back().lines;
            continue;
        }
        // The first equals sign splits the line: "a = b=c" gives the key "a" and the value " b=c",
        // leading space included. A line that starts with a semicolon, has no equals sign or has
        // nothing before it is stored whole with an empty key.
        const size_t equals = raw.find(u'=');
        if (line.front() != u';' && equals != std::u16string_view::npos &&
            !krTrim(raw.substr(0, equals)).empty())
            target->push_back(
                Line{std::u16string(krTrim(raw.substr(0, equals))), std::u16string(raw.substr(equals + 1))});
        else
            target->push_back(Line{std::u16string(), std::u16string(raw)});
    }
}

// The pointer refers into fSections, so it holds only until sections are added or erased.
const TkrIniFile::Section* TkrIniFile::FindSection(std::u16string_view aSection) const {
    for (const Section& section : fSections)
        if (os::CaseFoldEquals(section.name, aSection)) return &section;
    return nullptr;
}

TkrIniFile::Section* TkrIniFile::FindSection(std::u16string_view aSection) {
    return const_cast<Section*>(static_cast<const TkrIniFile*>(this)->FindSection(aSection));
}

// Lines with an empty key are comments or other text and must not match, not even when aKey is
// empty.
const TkrIniFile::Line* TkrIniFile::FindKey(const Section& aSection, std::u16string_view aKey) {
    for (const Line& line : aSection.lines)
        if (!line.key.empty() && os::CaseFoldEquals(line.key, aKey)) return &line;
    return nullptr;
}

bool TkrIniFile::ReadString(std::u16string_view aSection, std::u16string_view aKey,
                            std::u16string& aValue) const {
    const Section* section = FindSection(aSection);
    const Line* line = section != nullptr ? FindKey(*section, aKey) : nullptr;
    if (line == nullptr) return false;
    aValue = line->text;
    return true;
}

std::u16string TkrIniFile::ReadString(std::u16string_view aSection, std::u16string_view aKey,
                                      std::u16string_view aDefault) const {
    // The default goes in first and is replaced only on success, so a key that exists with an
    // empty value answers the empty text and not the default.
    std::u16string value(aDefault);
    ReadString(aSection, aKey, value);
    return value;
}

void TkrIniFile::WriteString(std::u16string_view aSection, std::u16string_view aKey,
                             std::u16string_view aValue) {
    Section* section = FindSection(aSection);
    if (section == nullptr) {
        fSections.push_back(Section{std::u16string(aSection), {}});
        section = &fSections.back();
    }
    if (const Line* line = FindKey(*section, aKey)) {
        // FindKey takes and answers const, but the line belongs to this non-const object, so the
        // cast only gives back write access.
        const_cast<Line*>(line)->text.assign(aValue);
        return;
    }
    section->lines.push_back(Line{std::u16string(aKey), std::u16string(aValue)});
}

bool TkrIniFile::SectionExists(std::u16string_view aSection) const {
    return FindSection(aSection) != nullptr;
}

bool TkrIniFile::ValueExists(std::u16string_view aSection, std::u16string_view aKey) const {
    const Section* section = FindSection(aSection);
    return section != nullptr && FindKey(*section, aKey) != nullptr;
}

// Removes every section of that name, so a later duplicate cannot come to light in place of the
// first. The comments inside go with it.
void TkrIniFile::EraseSection(std::u16string_view aSection) {
    std::erase_if(fSections, [&](const Section& s) { return os::CaseFoldEquals(s.name, aSection); });
}

void TkrIniFile::DeleteKey(std::u16string_view aSection, std::u16string_view aKey) {
    Section* section = FindSection(aSection);
    if (section == nullptr) return;
    // Duplicates of the key go too; comment lines stay because their key is empty.
    std::erase_if(section->lines,
                  [&](const Line& l) { return !l.key.empty() && os::CaseFoldEquals(l.key, aKey); });
}

void TkrIniFile::ReadSection(std::u16string_view aSection, os::StringList& aKeys) const {
    os::StringList::UpdateScope update(aKeys);
    // Cleared before the lookup, so a missing section leaves the list empty.
    aKeys.Clear();
    if (const Section* section = FindSection(aSection))
        for (const Line& line : section->lines)
            if (!line.key.empty()) aKeys.Add(line.key);
}

std::u16string TkrIniFile::Text() const {
    std::u16string text;
    auto appendLines = [&](const std::vector<Line>& aLines) {
        for (const Line& line : aLines) {
            if (!line.key.empty()) text.append(line.key).append(u"=");
            text.append(line.text).append(u"\r\n");
        }
    };
    appendLines(fPreamble);
    for (size_t i = 0; i < fSections.size(); ++i) {
        // A blank line goes before each section unless it would be the first line of the text. A
        // preamble "; x" and a section A with b=1 give "; x", a blank line, "[A]" and "b=1".
        if (i > 0 || !fPreamble.empty()) text.append(u"\r\n");
        text.append(u"[").append(fSections[i].name).append(u"]\r\n");
        appendLines(fSections[i].lines);
    }
    return text;
}

void TkrIniFile::UpdateFile() {
    const std::u16string text = Text();
    std::string bytes;
    switch (fEncoding) {
        case Encoding::Utf8Bom:
            bytes = "\xEF\xBB\xBF" + os::Utf16ToUtf8(text);
            break;
        case Encoding::Utf8:
            bytes = os::Utf16ToUtf8(text);
            break;
        case Encoding::Utf16LE:
        case Encoding::Utf16BE: {
            const bool big = fEncoding == Encoding::Utf16BE;
            bytes = big ? "\xFE\xFF" : "\xFF\xFE";
            // The bytes are placed by shifting, so the result does not depend on the machine's own
            // byte order: 0x0041 becomes 41 00 in little-endian and 00 41 in big-endian.
            for (char16_t unit : text) {
                const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
                bytes += big ? high : low;
                bytes += big ? low : high;
            }
            break;
        }
    }
    // The new content is completed beside the target, in the same directory, and the old file
    // stays in place until the rename.
    std::filesystem::path temporary = fFileName;
    temporary += ".tmp";
    {
        os::File file = os::File::Open(temporary, os::faWrite, os::fcCreateAlways, os::fsExclusive);
        file.WriteAt(0, bytes.data(), bytes.size());
        file.Flush();
        file.Close();
    }
    std::error_code error;
    std::filesystem::rename(temporary, fFileName, error);
    if (error) {
        // Removal gets its own error variable so that the exception still reports why the rename
        // failed.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        os::RaiseOSError(error.value(), u"Cannot write " + os::PathToText(fFileName));
    }
}

}  // namespace kr
