#pragma once
// The storage engines of a table as its dictionary names them: the stream engine (named streams of the
// table file), the record engine and the file of the records, record compression, the heap and
// block-heap engines under variable-length records and heap BLOBs, the BLOB engine and its file, and the
// auto-increment engine with its file, first value and step. Table storage finds each engine by the name
// its descriptor carries; "kr1xDefault" names the default engine of every kind, "Static" and "Variable"
// the fixed- and variable-length record engines, "Smart" the record compression.
//
// The record, BLOB and auto-increment descriptors name a file of the table by its number and follow the
// files list through its change notifications; removing the file they use is refused.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/dictionary/dictionary_item.h"

namespace kr {

inline constexpr std::u16string_view krDefaultEngineName = u"kr1xDefault";

// An engine name (compared without regard to case) and the header-section name the creating table gave
// the descriptor (not streamed). E is the class of the descriptor's exceptions.
template <class E>
class TkrEngineDescriptor : public TkrDictionaryItem {
  public:
    const std::u16string& EngineName() const noexcept { return fEngineName; }
    void SetEngineName(std::u16string_view aName);
    const std::string& HeaderSection() const noexcept { return fHeaderSection; }

    bool IsEqual(const TkrDictionaryItem& aItem) const override;

  protected:
    TkrEngineDescriptor(TkrDescriptorOwner* aParent, std::string_view aHeaderSection,
                        std::u16string_view aEngineName = krDefaultEngineName);

    // Integer version and String engine name.
    void WriteEngine(TkrWriter& aWriter, int32_t aVersion) const;
    // The version (aLowest .. aHighest, else 15498) and the engine name; answers the version.
    int32_t ReadEngine(TkrReader& aReader, int32_t aLowest, int32_t aHighest);

  private:
    std::u16string fEngineName;
    std::string fHeaderSection;
};

// An engine descriptor that keeps its data in one file of the table.
template <class E>
class TkrFileEngineDescriptor : public TkrEngineDescriptor<E> {
  public:
    ~TkrFileEngineDescriptor() override;

    int32_t FileNumber() const noexcept { return fFileNumber; }
    // With a files descriptor in the dictionary the number must lie in 0 .. FileCount - 1 (9999).
    void SetFileNumber(int32_t aValue);

    // Refuses the removal of its own file (15502) and follows every other change.
    void diFileChangeNotify(bool aBefore, int32_t aOldFile, int32_t aNewFile) override;
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;

  protected:
    // aInUseMessage: the "Cannot remove file %d because it is still referenced by ..." text.
    TkrFileEngineDescriptor(TkrDescriptorOwner* aParent, std::string_view aHeaderSection,
                            std::u16string_view aInUseMessage);
    // Stores a number read from a stream; CheckValid checks it against the files.
    void LoadFileNumber(int32_t aValue) noexcept { fFileNumber = aValue; }

  private:
    int32_t fFileNumber = 0;
    std::u16string_view fInUseMessage;
};

extern template class TkrEngineDescriptor<EkrBaseStreamDescriptorException>;
extern template class TkrEngineDescriptor<EkrBaseBlockHeapDescriptorException>;
extern template class TkrEngineDescriptor<EkrBaseHeapDescriptorException>;
extern template class TkrEngineDescriptor<EkrBaseRecordCompressionDescriptorException>;
extern template class TkrEngineDescriptor<EkrBaseRecordDescriptorException>;
extern template class TkrEngineDescriptor<EkrBaseBlobDescriptorException>;
extern template class TkrEngineDescriptor<EkrBaseAutoIncDescriptorException>;
extern template class TkrFileEngineDescriptor<EkrBaseRecordDescriptorException>;
extern template class TkrFileEngineDescriptor<EkrBaseBlobDescriptorException>;
extern template class TkrFileEngineDescriptor<EkrBaseAutoIncDescriptorException>;

// --- Stream ---------------------------------------------------------------------------------------------

class TkrBaseStreamDescriptor : public TkrEngineDescriptor<EkrBaseStreamDescriptorException> {
  public:
    using Class = TkrDescriptorClassOf<TkrBaseStreamDescriptor, TkrDescriptorOwner*, std::string_view>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    TkrBaseStreamDescriptor(TkrDescriptorOwner* aParent, std::string_view aHeaderSection);

    const std::u16string& StreamEngine() const noexcept { return EngineName(); }
    void SetStreamEngine(std::u16string_view aName) { SetEngineName(aName); }

    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;
};

// --- Heaps ----------------------------------------------------------------------------------------------

class TkrBaseBlockHeapDescriptor : public TkrEngineDescriptor<EkrBaseBlockHeapDescriptorException> {
  public:
    using Class = TkrDescriptorClassOf<TkrBaseBlockHeapDescriptor, TkrDescriptorOwner*>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrBaseBlockHeapDescriptor(TkrDescriptorOwner* aParent);

    const std::u16string& BlockHeapEngine() const noexcept { return EngineName(); }
    void SetBlockHeapEngine(std::u16string_view aName) { SetEngineName(aName); }

    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;
};

class TkrBaseHeapDescriptor : public TkrEngineDescriptor<EkrBaseHeapDescriptorException> {
  public:
    using Class = TkrDescriptorClassOf<TkrBaseHeapDescriptor, TkrDescriptorOwner*>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrBaseHeapDescriptor(TkrDescriptorOwner* aParent);
    ~TkrBaseHeapDescriptor() override;

    const std::u16string& HeapEngine() const noexcept { return EngineName(); }
    void SetHeapEngine(std::u16string_view aName) { SetEngineName(aName); }
    TkrBaseBlockHeapDescriptor* BlockHeapDescriptor() const noexcept { return bhdBlockHeapDescriptor.get(); }
    // Replaces the block heap by a new one of aClass (default TkrBaseBlockHeapDescriptor).
    TkrBaseBlockHeapDescriptor& AddBlockHeapDescriptor(
        const TkrBaseBlockHeapDescriptor::Class* aClass = nullptr);
    void RemoveBlockHeapDescriptor();

    // Checks the block heap, adding a default one first when there is none.
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    std::unique_ptr<TkrBaseBlockHeapDescriptor> bhdBlockHeapDescriptor;
};

// --- Records --------------------------------------------------------------------------------------------

class TkrBaseRecordCompressionDescriptor
    : public TkrEngineDescriptor<EkrBaseRecordCompressionDescriptorException> {
  public:
    using Class = TkrDescriptorClassOf<TkrBaseRecordCompressionDescriptor, TkrDescriptorOwner*>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    // The engine starts as "Smart".
    explicit TkrBaseRecordCompressionDescriptor(TkrDescriptorOwner* aParent);

    const std::u16string& RecordCompressionEngine() const noexcept { return EngineName(); }
    void SetRecordCompressionEngine(std::u16string_view aName) { SetEngineName(aName); }

    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;
};

class TkrBaseRecordDescriptor : public TkrFileEngineDescriptor<EkrBaseRecordDescriptorException> {
  public:
    using Class = TkrDescriptorClassOf<TkrBaseRecordDescriptor, TkrDescriptorOwner*, std::string_view>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    TkrBaseRecordDescriptor(TkrDescriptorOwner* aParent, std::string_view aHeaderSection);

    const std::u16string& RecordEngine() const noexcept { return EngineName(); }
    void SetRecordEngine(std::u16string_view aName) { SetEngineName(aName); }

    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;
};

// Variable-length records kept in a heap, optionally compressed.
class TkrHeapRecordDescriptor : public TkrBaseRecordDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    TkrHeapRecordDescriptor(TkrDescriptorOwner* aParent, std::string_view aHeaderSection);
    ~TkrHeapRecordDescriptor() override;

    TkrBaseHeapDescriptor* HeapDescriptor() const noexcept { return hrdHeapDescriptor.get(); }
    TkrBaseHeapDescriptor& AddHeapDescriptor(const TkrBaseHeapDescriptor::Class* aClass = nullptr);
    void RemoveHeapDescriptor();
    TkrBaseRecordCompressionDescriptor* RecordCompressionDescriptor() const noexcept {
        return hrdRecordCompressionDescriptor.get();
    }
    TkrBaseRecordCompressionDescriptor& AddRecordCompressionDescriptor(
        const TkrBaseRecordCompressionDescriptor::Class* aClass = nullptr);
    void RemoveRecordCompressionDescriptor();

    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    std::unique_ptr<TkrBaseHeapDescriptor> hrdHeapDescriptor;
    std::unique_ptr<TkrBaseRecordCompressionDescriptor> hrdRecordCompressionDescriptor;
};

// --- BLOBs ----------------------------------------------------------------------------------------------

class TkrBaseBlobDescriptor : public TkrFileEngineDescriptor<EkrBaseBlobDescriptorException> {
  public:
    using Class = TkrDescriptorClassOf<TkrBaseBlobDescriptor, TkrDescriptorOwner*, std::string_view>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    TkrBaseBlobDescriptor(TkrDescriptorOwner* aParent, std::string_view aHeaderSection);

    const std::u16string& BlobEngine() const noexcept { return EngineName(); }
    void SetBlobEngine(std::u16string_view aName) { SetEngineName(aName); }

    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;
};

class TkrHeapBlobDescriptor : public TkrBaseBlobDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    TkrHeapBlobDescriptor(TkrDescriptorOwner* aParent, std::string_view aHeaderSection);
    ~TkrHeapBlobDescriptor() override;

    TkrBaseHeapDescriptor* HeapDescriptor() const noexcept { return hbdHeapDescriptor.get(); }
    TkrBaseHeapDescriptor& AddHeapDescriptor(const TkrBaseHeapDescriptor::Class* aClass = nullptr);
    void RemoveHeapDescriptor();

    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    std::unique_ptr<TkrBaseHeapDescriptor> hbdHeapDescriptor;
};

// --- Auto-increment -------------------------------------------------------------------------------------

class TkrBaseAutoIncDescriptor : public TkrFileEngineDescriptor<EkrBaseAutoIncDescriptorException> {
  public:
    using Class = TkrDescriptorClassOf<TkrBaseAutoIncDescriptor, TkrDescriptorOwner*, std::string_view>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    TkrBaseAutoIncDescriptor(TkrDescriptorOwner* aParent, std::string_view aHeaderSection);

    const std::u16string& AutoIncEngine() const noexcept { return EngineName(); }
    void SetAutoIncEngine(std::u16string_view aName) { SetEngineName(aName); }

    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;
};

// An auto-increment counter with its own first value and step.
class TkrAdvAutoIncDescriptor : public TkrBaseAutoIncDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    TkrAdvAutoIncDescriptor(TkrDescriptorOwner* aParent, std::string_view aHeaderSection);

    uint32_t InitialValue() const noexcept { return aaidInitialValue; }
    void SetInitialValue(uint32_t aValue);
    uint32_t Step() const noexcept { return aaidStep; }
    // 1 .. 4294967295; a step of 0 would hand out one value forever (9986).
    void SetStep(uint32_t aValue);

    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    uint32_t aaidInitialValue = 1;
    uint32_t aaidStep = 1;
};

}  // namespace kr
