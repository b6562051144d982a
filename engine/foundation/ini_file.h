#pragma once
// An INI file held in memory: read whole when created, written whole on UpdateFile. Sections and keys
// compare without regard to case; both keep their order, an existing key keeps its place when written
// again, and a new key goes to the end of its section (a new section to the end of the file). Comment
// and other lines are kept as they are.
//
// Text: the encoding of the file is kept (UTF-8, or UTF-16 little- or big-endian when it starts with a
// byte-order mark; a UTF-8 mark is kept too). A new file is UTF-8 without mark. Lines end with CR LF.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kr::os {
class StringList;
}

namespace kr {

class TkrIniFile {
  public:
    // Reads the file; a missing file is an empty INI file. A file that exists but cannot be read raises
    // the platform's error.
    explicit TkrIniFile(std::filesystem::path aFileName);

    const std::filesystem::path& FileName() const noexcept { return fFileName; }

    // False, leaving aValue alone, when the section or key is missing.
    bool ReadString(std::u16string_view aSection, std::u16string_view aKey, std::u16string& aValue) const;
    std::u16string ReadString(std::u16string_view aSection, std::u16string_view aKey,
                              std::u16string_view aDefault) const;
    void WriteString(std::u16string_view aSection, std::u16string_view aKey, std::u16string_view aValue);
    bool SectionExists(std::u16string_view aSection) const;
    bool ValueExists(std::u16string_view aSection, std::u16string_view aKey) const;
    void EraseSection(std::u16string_view aSection);
    void DeleteKey(std::u16string_view aSection, std::u16string_view aKey);
    // The key names of a section, in order.
    void ReadSection(std::u16string_view aSection, os::StringList& aKeys) const;

    // The whole text as it would be written.
    std::u16string Text() const;
    // Writes the file (through a temporary file renamed over it).
    void UpdateFile();

  private:
    enum class Encoding : uint8_t { Utf8, Utf8Bom, Utf16LE, Utf16BE };

    struct Line {
        std::u16string key;   // empty for a line that is not "key=value"
        std::u16string text;  // the value, or the whole line
    };
    struct Section {
        std::u16string name;
        std::vector<Line> lines;
    };

    void Parse(std::u16string_view aText);
    const Section* FindSection(std::u16string_view aSection) const;
    Section* FindSection(std::u16string_view aSection);
    static const Line* FindKey(const Section& aSection, std::u16string_view aKey);

    std::filesystem::path fFileName;
    Encoding fEncoding = Encoding::Utf8;
    std::vector<Line> fPreamble;  // lines before the first section
    std::vector<Section> fSections;
};

}  // namespace kr
