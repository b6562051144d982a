#pragma once
// Lists of UTF-16 strings with attached objects whose ordering and matching are pluggable: a comparer
// decides how two strings order, and a transformer rewrites every string before it is stored or searched
// for (case mapping, folding, truncation, or a chain of these).
//
// Index errors, changes of a sorted list's order and refused duplicates raise kr::os::EStringListError
// ("List index out of bounds (%d)", "Operation not allowed on sorted list", "String list does not allow
// duplicates"). A list is not synchronised: one thread uses it at a time.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/exceptions.h"
#include "engine/foundation/intrusive_ptr.h"
#include "engine/foundation/objects.h"
#include "engine/foundation/wide_strings.h"
#include "platform/locale_id.h"

namespace kr::os {
class Stream;
class StringList;
}  // namespace kr::os

namespace kr {

class TkrReader;
class TkrWriter;

class IkrWideStringComparer : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{7C0D3E52-5B1A-4F0E-9C41-2D8A6E3B9F17}");
    // -1 when a orders before b, 0 when equal, 1 after.
    virtual int8_t Compare(std::u16string_view a, std::u16string_view b) = 0;

  protected:
    ~IkrWideStringComparer() = default;
};

class IkrWideStringTransformer : public IInterface {
  public:
    static constexpr os::Guid IID = os::GuidLiteral("{B3F6A0C8-2E47-4D95-8A1B-6C0E9D2F4A53}");
    virtual TkrWideString Transform(std::u16string_view aInput) = 0;

  protected:
    ~IkrWideStringTransformer() = default;
};

using TkrWideStringTransformers = std::vector<Ref<IkrWideStringTransformer>>;

// A reference-counted object that implements one interface I.
template <class I>
class TkrInterfacedImplementation : public TkrInterfacedObject, public I {
  public:
    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }

  protected:
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override {
        if (aIID == I::IID) return static_cast<IInterface*>(static_cast<I*>(this));
        return TkrInterfacedObject::ioFindInterface(aIID);
    }
};

// The default comparer: the first min(length) code units as raw little-endian bytes, byte by byte and
// unsigned (so U+0100 orders before "A"); when those are equal the shorter string first.
class TkrWideStringByteComparer : public TkrInterfacedImplementation<IkrWideStringComparer> {
  public:
    int8_t Compare(std::u16string_view a, std::u16string_view b) override;
};

class TkrBaseWideStringCompareStringComparer : public TkrInterfacedImplementation<IkrWideStringComparer> {
  public:
    TkrBaseWideStringCompareStringComparer(os::LCID aLocale, uint32_t aFlags)
        : bwscscLocale(aLocale), bwscscFlags(aFlags) {}

  protected:
    os::LCID bwscscLocale;
    uint32_t bwscscFlags;
};

// Locale order under the comparison flags; an empty string orders by length (first, or equal to another
// empty one).
class TkrWideStringCompareStringWComparer : public TkrBaseWideStringCompareStringComparer {
  public:
    using TkrBaseWideStringCompareStringComparer::TkrBaseWideStringCompareStringComparer;
    int8_t Compare(std::u16string_view a, std::u16string_view b) override;
};

// The default transformer: the input unchanged.
class TkrWideStringNullTransformer : public TkrInterfacedImplementation<IkrWideStringTransformer> {
  public:
    TkrWideString Transform(std::u16string_view aInput) override { return TkrWideString(aInput); }
};

// String folding by the flags (MAP_PRECOMPOSED, MAP_FOLDDIGITS ...). A refused folding raises the
// operating-system error with the context "TkrWideStringFoldStringTransformer.Transform/FoldStringW/1".
class TkrWideStringFoldStringTransformer : public TkrInterfacedImplementation<IkrWideStringTransformer> {
  public:
    explicit TkrWideStringFoldStringTransformer(uint32_t aFlags) : wsfstFlags(aFlags) {}
    TkrWideString Transform(std::u16string_view aInput) override;

  private:
    uint32_t wsfstFlags;
};

// Composition (MAP_PRECOMPOSED).
class TkrWideStringPreComposeTransformer : public TkrWideStringFoldStringTransformer {
  public:
    TkrWideStringPreComposeTransformer() : TkrWideStringFoldStringTransformer(0x20) {}
};

KR_DECLARE_EXCEPTION(EkrWideStringLocaleMappingTransformerException, EkrBaseException);

// Refuses the sort-key flag before anything of a locale-mapping transformer is built (a reference-counted
// object must not fail half-constructed).
struct TkrLocaleMappingFlagsCheck {
    explicit TkrLocaleMappingFlagsCheck(uint32_t aFlags);
};

// The locale mapping of krBstrLCMapStringW. Creating one with LCMAP_SORTKEY raises
// EkrWideStringLocaleMappingTransformerException 12289.
class TkrWideStringLocaleMappingTransformer : private TkrLocaleMappingFlagsCheck,
                                              public TkrInterfacedImplementation<IkrWideStringTransformer> {
  public:
    TkrWideStringLocaleMappingTransformer(os::LCID aLocale, uint32_t aFlags);
    TkrWideString Transform(std::u16string_view aInput) override;

  private:
    os::LCID wslmtLocale;
    uint32_t wslmtFlags;
};

class TkrWideStringLowerCaseTransformer : public TkrWideStringLocaleMappingTransformer {
  public:
    explicit TkrWideStringLowerCaseTransformer(os::LCID aLocale)
        : TkrWideStringLocaleMappingTransformer(aLocale, 0x100) {}
};

class TkrWideStringUpperCaseTransformer : public TkrWideStringLocaleMappingTransformer {
  public:
    explicit TkrWideStringUpperCaseTransformer(os::LCID aLocale)
        : TkrWideStringLocaleMappingTransformer(aLocale, 0x200) {}
};

// Cuts to at most aMaxLength code units, dropping a high surrogate left last.
class TkrWideStringTruncateTransformer : public TkrInterfacedImplementation<IkrWideStringTransformer> {
  public:
    explicit TkrWideStringTruncateTransformer(int32_t aMaxLength)
        : wsttMaxLength(aMaxLength < 0 ? 0 : aMaxLength) {}
    TkrWideString Transform(std::u16string_view aInput) override;

  private:
    int32_t wsttMaxLength;
};

// Applies the transformers in order, each to the previous one's output.
class TkrWideStringTransformerHub : public TkrInterfacedImplementation<IkrWideStringTransformer> {
  public:
    explicit TkrWideStringTransformerHub(TkrWideStringTransformers aTransformers)
        : wsthTransformers(std::move(aTransformers)) {}
    TkrWideString Transform(std::u16string_view aInput) override;

  private:
    TkrWideStringTransformers wsthTransformers;
};

// The engine's default user code page in the byte-string forms below.
inline constexpr uint16_t krWideStringsDefaultCodePage = 0xFFFF;

// The abstract list. Every string that enters a list is stored transformed; searches transform the key
// and compare it with the stored strings under the comparer.
class TkrWideStrings : public TkrObject {
  public:
    // A missing comparer becomes a byte comparer, a missing transformer a null transformer.
    explicit TkrWideStrings(Ref<IkrWideStringComparer> aComparer = nullptr,
                            Ref<IkrWideStringTransformer> aTransformer = nullptr);
    ~TkrWideStrings() override;

    virtual int32_t GetCount() const = 0;
    int32_t Count() const { return GetCount(); }
    virtual int32_t GetCapacity() const { return GetCount(); }
    virtual void SetCapacity(int32_t) {}
    TkrWideString Strings(int32_t aIndex) const { return wsGetString(aIndex); }
    void SetStrings(int32_t aIndex, std::u16string_view aValue) { wsPutString(aIndex, aValue); }
    void* Objects(int32_t aIndex) const { return wsGetObject(aIndex); }
    void SetObjects(int32_t aIndex, void* aObject) { wsPutObject(aIndex, aObject); }

    virtual void Clear() = 0;
    // Inserts at the end and answers the index.
    virtual int32_t Add(std::u16string_view aValue);
    int32_t Add(std::string_view aBytes, uint16_t aCodePage);
    int32_t AddObject(std::u16string_view aValue, void* aObject);
    int32_t AddObject(std::string_view aBytes, uint16_t aCodePage, void* aObject);
    void Append(std::u16string_view aValue) { Add(aValue); }
    void Append(std::string_view aBytes, uint16_t aCodePage) { Add(aBytes, aCodePage); }
    virtual void Insert(int32_t aIndex, std::u16string_view aValue) = 0;
    void Insert(int32_t aIndex, std::string_view aBytes, uint16_t aCodePage);
    void InsertObject(int32_t aIndex, std::u16string_view aValue, void* aObject);
    void InsertObject(int32_t aIndex, std::string_view aBytes, uint16_t aCodePage, void* aObject);
    virtual void Delete(int32_t aIndex) = 0;
    // Inside an update: every line with its object.
    void AddStrings(const os::StringList& aStrings);
    void AddStrings(const TkrWideStrings& aStrings);
    virtual void Exchange(int32_t aIndex1, int32_t aIndex2);
    void Move(int32_t aCurIndex, int32_t aNewIndex);
    // The first index whose stored string equals the transformed key; -1 if none.
    virtual int32_t IndexOf(std::u16string_view aValue) const;
    int32_t IndexOfObject(const void* aObject) const;
    // Same count, and every pair of lines compares equal under this list's comparer.
    bool Equals(const TkrWideStrings& aStrings) const;

    // "name=value" lines.
    TkrWideString Names(int32_t aIndex) const { return wsGetName(aIndex); }
    TkrWideString Values(std::u16string_view aName) const { return wsGetValue(aName); }
    void SetValues(std::u16string_view aName, std::u16string_view aValue) { wsSetValue(aName, aValue); }
    int32_t IndexOfName(std::u16string_view aName) const;

    // Lines joined with U+2028; set: one line per break (U+0000, LF, VT, FF, CR, CR LF, U+2028, U+2029),
    // no empty line after a final break.
    virtual TkrWideString GetText() const { return GetSeparatedText(u"\u2028"); }
    virtual void SetText(std::u16string_view aValue);
    TkrWideString GetSeparatedText(std::u16string_view aSeparators) const;

    // From the stream's position: FF FE starts UTF-16 little-endian text, FE FF big-endian; otherwise the
    // bytes are UTF-16 little-endian with aForceUnicode, else 8-bit text in the code page.
    void LoadFromStream(os::Stream& aStream, bool aForceUnicode = false,
                        uint16_t aCodePage = krWideStringsDefaultCodePage);
    // Text as UTF-16 little-endian (FF FE first with aWithBOM) or in the code page; no terminator.
    void SaveToStream(os::Stream& aStream, bool aUnicode = true, bool aWithBOM = true,
                      uint16_t aCodePage = krWideStringsDefaultCodePage) const;
    void LoadFromFile(const std::filesystem::path& aFileName, bool aForceUnicode = false,
                      uint16_t aCodePage = krWideStringsDefaultCodePage);
    void SaveToFile(const std::filesystem::path& aFileName, bool aUnicode = true, bool aWithBOM = true,
                    uint16_t aCodePage = krWideStringsDefaultCodePage) const;

    // The list as the wide-string property "WideStrings" of a component stream: stored when there is an
    // ancestor that differs (or is none of these lists), or, without ancestor, when the list is not empty.
    bool StoresWideStringsProperty(const TkrObject* aAncestor) const;
    void WriteWideStringsProperty(TkrWriter& aWriter) const;
    // Accepts a short, long or UTF-8 string value or a wide string.
    void ReadWideStringsProperty(TkrReader& aReader);

    void BeginUpdate();
    void EndUpdate();

    IkrWideStringComparer& Comparer() const noexcept { return *wsComparer; }
    IkrWideStringTransformer& Transformer() const noexcept { return *wsTransformer; }

  protected:
    virtual void SetUpdateState(bool /*aUpdating*/) {}
    virtual TkrWideString wsGetString(int32_t aIndex) const = 0;
    virtual void wsPutString(int32_t aIndex, std::u16string_view aValue) = 0;
    virtual void* wsGetObject(int32_t) const { return nullptr; }
    virtual void wsPutObject(int32_t aIndex, void* aObject) = 0;
    int8_t wsCompareStrings(std::u16string_view a, std::u16string_view b) const {
        return wsComparer->Compare(a, b);
    }
    TkrWideString wsTransform(std::u16string_view aValue) const { return wsTransformer->Transform(aValue); }
    TkrWideString wsGetName(int32_t aIndex) const;
    TkrWideString wsGetValue(std::u16string_view aName) const;
    void wsSetValue(std::u16string_view aName, std::u16string_view aValue);

    int32_t wsUpdateCount = 0;

  private:
    Ref<IkrWideStringComparer> wsComparer;
    Ref<IkrWideStringTransformer> wsTransformer;
};

enum TkrDuplicates : uint8_t { dupIgnore = 0, dupAccept = 1, dupError = 2 };

class TkrWideStringList : public TkrWideStrings {
  public:
    using TNotifyEvent = std::function<void(TkrWideStringList& aSender)>;

    using TkrWideStrings::TkrWideStrings;
    // Fires no events.
    ~TkrWideStringList() override;

    int32_t GetCount() const override { return wslCount; }
    int32_t GetCapacity() const override { return static_cast<int32_t>(wslList.size()); }
    // A value below Count cuts Count to it.
    void SetCapacity(int32_t aValue) override;
    void Clear() override;
    // Sorted: inserts in order (duplicates as the Duplicates mode says) and answers the index.
    int32_t Add(std::u16string_view aValue) override;
    using TkrWideStrings::Add;
    void Insert(int32_t aIndex, std::u16string_view aValue) override;
    using TkrWideStrings::Insert;
    void Delete(int32_t aIndex) override;
    void Exchange(int32_t aIndex1, int32_t aIndex2) override;
    int32_t IndexOf(std::u16string_view aValue) const override;
    // Binary search for the transformed key: true with its index, or false with the insertion point.
    bool Find(std::u16string_view aValue, int32_t& aIndex) const;
    void Sort();

    bool Sorted() const noexcept { return wslSorted; }
    // True sorts first and then sets the flag; false only clears it.
    void SetSorted(bool aValue);
    TkrDuplicates Duplicates() const noexcept { return wslDuplicates; }
    void SetDuplicates(TkrDuplicates aValue) noexcept { wslDuplicates = aValue; }
    void SetOnChange(TNotifyEvent aHandler) { wslOnChange = std::move(aHandler); }
    void SetOnChanging(TNotifyEvent aHandler) { wslOnChanging = std::move(aHandler); }

  protected:
    void SetUpdateState(bool aUpdating) override;
    TkrWideString wsGetString(int32_t aIndex) const override;
    void wsPutString(int32_t aIndex, std::u16string_view aValue) override;
    void* wsGetObject(int32_t aIndex) const override;
    void wsPutObject(int32_t aIndex, void* aObject) override;
    virtual void Changed();
    virtual void Changing();

  private:
    struct TkrWideStringItem {
        TkrWideString wsiString;
        void* wsiObject = nullptr;
    };

    size_t CheckIndex(int32_t aIndex) const;
    void InsertItem(int32_t aIndex, TkrWideString aValue);
    void QuickSort(int32_t aLeft, int32_t aRight);

    std::vector<TkrWideStringItem> wslList;  // its length is the capacity
    int32_t wslCount = 0;
    bool wslSorted = false;
    TkrDuplicates wslDuplicates = dupIgnore;
    TNotifyEvent wslOnChange;
    TNotifyEvent wslOnChanging;
};

}  // namespace kr
