#pragma once
// The data dictionary: the complete description of one table and the one persistent and wire form of a
// table definition. It is the table's root table descriptor and adds what only the whole table has: its
// files, its stream engine, the format version, the file header signature, the block encryption engine,
// the counter that gives every descriptor of the tree its ID, the table's base name and the read-only
// state. Table storage keeps the stream of a dictionary in every table file (the named stream "DICT"),
// the server sends it to clients shaped for their version, and copies go through it.
//
// Stream: Identifier "KorvidDB"; Integer version; 4 raw bytes header signature; String encryption engine;
// then, from version 3, [Boolean byte order (version 4)], the "StreamDescriptor" and "FilesDescriptor"
// slots, the root table's body and "CurrentID" with the counter; versions 1 and 2 use the legacy layout
// of one table without locales, nested tables or IDs; Identifier "KorvidDB" closes the stream.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/dictionary/data_layer_types.h"
#include "engine/dictionary/file_descriptor.h"
#include "engine/dictionary/table_descriptors.h"

namespace kr::os {
class Stream;
}

namespace kr {

// The signature of the file header format of a table (4 ASCII bytes).
using TkrHeaderSignature = std::array<char, 4>;
inline constexpr TkrHeaderSignature krHeaderSignatureCurrent = {'K', 'R', '!', '2'};
inline constexpr TkrHeaderSignature krHeaderSignatureOld = {'K', 'R', '!', '1'};

// The description given to file 0 of a new dictionary, and the name of its sequential index.
inline constexpr std::u16string_view krSequentialAccessIndexName = u"Sequential Access Index";

// The highest descriptor ID or counter a stream may carry.
inline constexpr int32_t krMaxStoredDescriptorID = 0x3FFFFFFF;

class TkrDataDictionary : public TkrBaseTableDescriptor, public IkrDictionaryRoot {
  public:
    static const TkrDescriptorClass ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    // A fresh dictionary: version 3, one file "Data/DataDict File", the default stream and record
    // descriptors and the "Sequential Access Index" on the record reference number; no fields yet.
    TkrDataDictionary();
    // The same without any index, numbered as one whose sequential index was removed after it was made:
    // for a result table, which has no index, without the cost of making one to remove.
    struct WithoutIndices {};
    explicit TkrDataDictionary(WithoutIndices);
    ~TkrDataDictionary() override;

    int32_t Version() const noexcept { return fVersion; }
    int32_t CurrentID() const noexcept { return fCurrentID; }
    const std::u16string& BaseName() const noexcept { return fBaseName; }
    void SetBaseName(std::u16string_view aValue);
    bool ReadOnly() const noexcept { return fReadOnly; }
    // Keys on wide text without a locale compare in UTF-16 code-unit order.
    bool UseByteOrderForWideString() const noexcept { return fUseByteOrderForWideString; }
    void SetUseByteOrderForWideString(bool aValue);
    const TkrHeaderSignature& HeaderSignature() const noexcept { return fHeaderSignature; }
    void SetHeaderSignature(const TkrHeaderSignature& aValue);
    // The registered block encryption engine; empty: the table is not enciphered.
    const std::u16string& EncryptionEngine() const noexcept { return fEncryptionEngine; }
    void SetEncryptionEngine(std::u16string_view aValue);

    TkrFilesDescriptor& FilesDescriptor() const noexcept { return *ddFilesDescriptor; }
    TkrBaseStreamDescriptor* StreamDescriptor() const noexcept { return ddStreamDescriptor.get(); }
    TkrBaseStreamDescriptor& AddStreamDescriptor(const TkrBaseStreamDescriptor::Class* aClass = nullptr);
    void RemoveStreamDescriptor();

    // Every change of the tree fails with 15500 from now on, and the caches answer.
    void MakeReadOnly();
    // aForBuild raises the dictionary to the newest format first (version 4, or 3 under the switch
    // Disable30900LocaleFixes; signature "KR!2"); then the stream descriptor (10004 when missing), the
    // files and the tree are checked.
    void CheckValid(bool aForBuild) override;
    // The file with that extension (ASCII case ignored), or -1.
    int32_t GetFileFromExt(std::u16string_view aFileExt) const noexcept;
    // Bytes of a block that the table may use; table storage's dictionary subtracts what it reserves.
    virtual int32_t UsableBlockSize(TkrBlockSize aBlockSize) const;

    // Writes the stream for a peer of aClientVersion (the dictionary is neither checked nor changed).
    void WriteToStream(os::Stream& aStream, int32_t aClientVersion) const;
    void WriteToWriter(TkrWriter& aWriter, int32_t aClientVersion) const;
    // Reads a stream into this dictionary and checks it. Any failure leaves a fresh dictionary and raises
    // the dictionary's error (a malformed stream: 15498 "Incompatible stream").
    void ReadFromStream(os::Stream& aStream, std::u16string_view aBaseName);
    // Reads the stream; a failure leaves what was read so far.
    void ReadFromReader(TkrReader& aReader);

    // IkrDictionaryRoot
    // The next ID; a counter at its end raises 10004 instead of wrapping round.
    int32_t ddNextID() override;
    bool ddIsReadOnly() const override { return fReadOnly; }
    int32_t ddVersion() const override { return fVersion; }
    int32_t ddUsableBlockSize(int32_t aBlockSizeBytes) const override;
    IkrDictionaryRoot* AsDictionaryRoot() noexcept override { return this; }

    bool diRequiresPack() const override;
    bool FindRelatedDescriptorOfType(const TkrDescriptorClass& aClass, TkrDictionaryItem*& aDescriptor,
                                     TkrDictionaryItem* aFrom = nullptr) override;
    std::u16string btdFullName() const override { return fBaseName; }
    // The tree, the encryption engine (ASCII case ignored), the byte-order flag, the stream and the
    // files; not the version, counter, base name or header signature.
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    // From another dictionary: through the stream, with the source's IDs and counter.
    void Assign(const TkrDictionaryItem& aSource) override;
    // The fields only, as for a result table, without any index.
    void AssignOnlyFields(const TkrBaseTableDescriptor& aSource) override;
    // aSource's fields and byte-order flag, without any index, for a key engine or a sort over aSource's
    // records. Copied field by field, at a small part of the cost of Assign's copy through a stream, which
    // is still taken where the fields alone would lay the record out otherwise.
    void AssignFieldsForRecords(const TkrDataDictionary& aSource);
    void ClearPrim(bool aForReading) override;

  protected:
    // For table storage: takes the read-only state off again and drops the caches.
    void ForceOffReadOnly();

  private:
    // ClearPrim, the sequential index of a fresh dictionary made only when aWithIndex.
    void ClearAll(bool aForReading, bool aWithIndex);
    // What a fresh dictionary holds, added to one that holds nothing yet (just made, or just cleared).
    void AddFreshContents(bool aWithIndex);
    void WriteLegacy(TkrWriter& aWriter, int32_t aVersion, int32_t aClientVersion) const;
    void ReadLegacy(TkrReader& aReader);
    void ReadLegacyFiles(TkrReader& aReader);
    void ReadLegacyFields(TkrReader& aReader);
    void ReadLegacyIndices(TkrReader& aReader);
    // The stored counter, raised above every ID of the tree when a stream disagrees. A counter or ID
    // beyond krMaxStoredDescriptorID refuses the stream (15498): no dictionary ever numbers that many
    // descriptors, and the counter must keep room to grow.
    void SetCurrentIDAfterReading(int32_t aStoredCounter);

    int32_t fVersion = 3;
    int32_t fCurrentID = 0;
    std::u16string fBaseName;
    bool fReadOnly = false;
    std::unique_ptr<TkrFilesDescriptor> ddFilesDescriptor;
    std::unique_ptr<TkrBaseStreamDescriptor> ddStreamDescriptor;
    bool fUseByteOrderForWideString = true;
    TkrHeaderSignature fHeaderSignature = krHeaderSignatureCurrent;
    std::u16string fEncryptionEngine;
};

}  // namespace kr
