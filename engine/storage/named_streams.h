#pragma once
// Named streams of a table file and the stored data dictionary.
//
// TkrSimpleStreamEngine (the stream engine "kr1xDefault") keeps each stream as a chain of "KRSH" blocks:
//   0 "KRSH", 4 block number, 8 LSN, 16 next block (4294967295 in the last), 20 stream signature ("DICT",
//   "SMAP" or "USER", in every block), 24 total length (first block; 0 in the others), 28 the stream's
//   first block (in every block), 32 .. U the bytes, the unused tail zero.
// A stream is known by its first block (its number) and takes max(1, ceil(n / (U - 32))) blocks. An
// 8-byte header section (named by the stream descriptor, "Stream" without one) holds the first blocks of
// the dictionary stream and of the stream map; 0 means none. The map ("SMAP") lists the user streams:
// a 32-bit count, then per entry a length byte, the name in the ANSI code page and the first block,
// sorted by name without regard to case. "DICT" (any case) names the dictionary stream and never
// appears in the map.
//
// Every chain read from the file is checked: block numbers must lie inside the file (15409), every block
// must be a stream block of this stream (15421), a length must fit the file's blocks, and a map must
// parse to unique names (15421). A damaged file therefore ends in an engine error, never in an
// allocation larger than the file.
//
// Owners: every stream block carries the engine's ID. Earlier versions wrote the blocks of a table
// opened again with owner 0, so a file proves its owners with the empty header section "StreamOwners":
// with it (every file built with the ID, and every file once mended) a live stream block of another
// owner, 0 included, is refused (8962). Without it owner 0 is read too, and the first write or delete
// of a stream mends every live stream block (dictionary, map, user streams) in the caller's transaction
// and adds the section; until then the file is left as it was, so an older file opens and reads as it
// did. A version 1 header keeps no owner IDs.
//
// TkrServerDataDict is the dictionary as table storage keeps it: it writes itself into the "DICT" stream
// and reads itself back through the dictionary's own bounded stream reader.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/storage/storage_engine_registry.h"

namespace kr {

inline constexpr TkrBlockSignature krSignatureKRSH{{'K', 'R', 'S', 'H'}};
inline constexpr TkrBlockSignature krStreamSignatureDICT{{'D', 'I', 'C', 'T'}};
inline constexpr TkrBlockSignature krStreamSignatureSMAP{{'S', 'M', 'A', 'P'}};
inline constexpr TkrBlockSignature krStreamSignatureUSER{{'U', 'S', 'E', 'R'}};

// The name of the dictionary stream.
inline constexpr std::u16string_view krDictionaryStreamName = u"DICT";
// The header section whose presence says that every live stream block carries the engine's ID.
inline constexpr std::string_view krStreamOwnersSection = "StreamOwners";

class TkrSimpleStreamEngine : public TkrBaseStreamEngine {
  public:
    static const Class ClassInfo;
    const TkrSubEngineClass& EngineClass() const noexcept override { return ClassInfo; }

    // With a transaction (a new file) creates the 8-byte header section (10009 when it exists); without
    // one looks it up.
    TkrSimpleStreamEngine(TkrBaseStreamDescriptor* aDescriptor, TkrBlockAccess* aDataFile,
                          TkrBaseTransaction* aTransaction);

    void DeleteStream(TkrBaseTransaction* aTransaction, TkrBlockNumber aStreamNr) override;
    void ReadStream(TkrBaseTransaction* aTransaction, TkrBlockNumber aStreamNr, os::Stream& aStream) override;
    void WriteStream(TkrBaseTransaction* aTransaction, TkrBlockNumber& aStreamNr, os::Stream& aStream,
                     bool aCreateNew, const TkrBlockSignature& aStreamSig) override;
    // The map's names in map order, then "DICT" when the dictionary stream exists.
    uint32_t GetNamedStreamList(TkrBaseTransaction* aTransaction,
                                std::vector<std::u16string>& aStreams) override;
    // Entries of the map ("DICT" not counted).
    uint32_t GetNamedStreamCount(TkrBaseTransaction* aTransaction, uint32_t& aCount) override;
    uint32_t DeleteNamedStream(TkrBaseTransaction* aTransaction, std::u16string_view aName) override;
    uint32_t ReadNamedStream(TkrBaseTransaction* aTransaction, std::u16string_view aName,
                             os::Stream& aStream) override;
    // A name that does not fit the map (empty, or above 255 ANSI bytes) raises 10068.
    uint32_t WriteNamedStream(TkrBaseTransaction* aTransaction, std::u16string_view aName,
                              os::Stream& aStream) override;

    uint16_t seHeaderSection = 0;

  private:
    struct MapEntry {
        std::string Name;  // ANSI
        TkrBlockNumber Stream;
    };
    uint32_t Payload() const noexcept { return bseDataFile->fiBlockSizeBytes() - 32; }
    // The owner a live stream block of the file must carry: the engine's ID when the header has
    // "StreamOwners", else 0 (owner 0 or the engine's ID taken).
    int32_t ExpectedOwner(TkrBaseFileHeaderAccess& aHeader) const;
    // Before a change of a file without "StreamOwners": gives every live stream block without owner the
    // engine's ID and adds the section (a full header keeps the file as it is).
    void MendOwners(TkrBaseTransaction* aTransaction, TkrBaseFileHeaderAccess& aHeader);
    // A block of stream aStreamNr, checked (15409, 8962 against aOwner when it is not 0, 15421).
    void* FetchStreamBlock(TkrBaseTransaction* aTransaction, TkrBlockNumber aNumber, TkrBlockNumber aStreamNr,
                           int32_t aOwner, bool aMarkDirty, TkrReleaseMethod& aRelease);
    void ReadStreamIn(TkrBaseTransaction* aTransaction, int32_t aOwner, TkrBlockNumber aStreamNr,
                      os::Stream& aStream);
    // A new formatted block of stream aStreamNr (0: the block starts a stream).
    void* NewStreamBlock(TkrBaseTransaction* aTransaction, TkrBaseFileHeaderAccess& aHeader,
                         TkrBlockNumber aStreamNr, const TkrBlockSignature& aStreamSig,
                         TkrReleaseMethod& aRelease);
    // Calls aVisit with each block of stream aStreamNr from aNext on, fetched for change when aMarkDirty
    // (the next block is read before aVisit, which may free the block); more steps than the file has
    // blocks is a loop (15421).
    void WalkChain(TkrBaseTransaction* aTransaction, TkrBaseFileHeaderAccess& aHeader, TkrBlockNumber aNext,
                   TkrBlockNumber aStreamNr, int32_t aOwner, bool aMarkDirty,
                   const std::function<void(TkrHeldBlock&)>& aVisit);
    // Frees the blocks of stream aStreamNr from aNext on.
    void FreeChain(TkrBaseTransaction* aTransaction, TkrBaseFileHeaderAccess& aHeader, TkrBlockNumber aNext,
                   TkrBlockNumber aStreamNr);
    void WriteStreamIn(TkrBaseTransaction* aTransaction, TkrBaseFileHeaderAccess& aHeader,
                       TkrBlockNumber& aStreamNr, os::Stream& aStream, bool aCreateNew,
                       const TkrBlockSignature& aStreamSig);
    // The header section's field (0: dictionary, 4: map) in the header held by aHeader.
    TkrBlockNumber SectionField(TkrBaseFileHeaderAccess& aHeader, uint32_t aField) const;
    void SetSectionField(TkrBaseFileHeaderAccess& aHeader, uint32_t aField, TkrBlockNumber aValue) const;
    std::vector<MapEntry> ReadMap(TkrBaseTransaction* aTransaction, TkrBaseFileHeaderAccess& aHeader,
                                  int32_t aOwner);
    void WriteMap(TkrBaseTransaction* aTransaction, TkrBaseFileHeaderAccess& aHeader,
                  const std::vector<MapEntry>& aMap);
    [[noreturn]] void RaiseBadStreamBlock(TkrBlockNumber aNumber) const;
};

// The data dictionary of table storage.
class TkrServerDataDict : public TkrDataDictionary {
  public:
    static const TkrDescriptorClass ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    using TkrDataDictionary::TkrDataDictionary;

    // Reads the "DICT" stream (9992 "The data dictionary is missing (%s)" when there is none) with the
    // block access's base name, takes the file's header signature and becomes read-only.
    void ReadFromFile(TkrBaseStreamEngine& aStreamEngine, TkrBaseTransaction* aTransaction);
    // Checks itself (unless aChecked: the caller has just checked it for the build and changed nothing
    // since), takes the block access's base name, writes itself for client version aVersion as the
    // "DICT" stream and becomes read-only.
    void WriteToFile(TkrBaseStreamEngine& aStreamEngine, TkrBaseTransaction* aTransaction,
                     int32_t aVersion = krEngineVersion, bool aChecked = false);
    // What WriteToFile stores, written to aStream instead (with the block access's base name taken).
    void WriteForFile(const TkrBaseStreamEngine& aStreamEngine, os::Stream& aStream, int32_t aVersion);

    // The dictionary's checks, the header format's objections (15504 unregistered signature, 12289 a
    // version 1 header for building) and every sub-engine kind's check.
    void CheckValid(bool aForBuild) override;
    // The block size less the encryption engine's per-block reserve and the header layout's own.
    int32_t UsableBlockSize(TkrBlockSize aBlockSize) const override;
    // A plain TkrDataDictionary counts as the same class.
    bool diIsSameClass(const TkrDictionaryItem& aItem) const noexcept override;

    void ForceOnReadOnly() { MakeReadOnly(); }
    // Clears the read-only flag and drops the caches.
    using TkrDataDictionary::ForceOffReadOnly;
};

}  // namespace kr
