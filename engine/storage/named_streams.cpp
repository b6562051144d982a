/*
 * Stores byte streams as chains of file blocks and finds them by name. A stream is known by the
 * number of its first block; two fields in a section of the file header lead to the dictionary's
 * chain and to a map stream that pairs the other names with their first blocks. Writing calls take
 * the header for change, bring older blocks up to date with the engine's ID, and store a new
 * stream before the map entry or header field that leads to it. Blocks of existing chains all pass
 * through one fetch routine that checks them before use. The server's dictionary class uses this
 * to load itself from a file and to store itself there.
 */
#include "engine/storage/named_streams.h"

#include <algorithm>
#include <cstring>

#include "engine/dictionary/storage_engine_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/storage/table_header.h"
#include "platform/codepage.h"
#include "platform/format.h"
#include "platform/stream.h"

namespace kr {

namespace {

// Byte offsets in a stream block: next block, stream signature, stream length, number of the
// stream's first block, then the payload. The length counts only in the first block; later ones
// hold 0.
constexpr uint32_t kNext = 16;
constexpr uint32_t kStreamSig = 20;
constexpr uint32_t kLength = 24;
constexpr uint32_t kFirst = 28;
constexpr uint32_t kData = 32;
// Offsets in the engine's 8-byte header section, each holding the first block of a stream. 0 means
// that there is no such stream.
constexpr uint32_t kDictField = 0;
constexpr uint32_t kMapField = 4;

char AsciiUpper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// Defines the order of the name map, so a change here would make ReadMap refuse maps already
// stored. Only a-z are folded, other bytes compare as unsigned values, and a prefix sorts first:
// "ab" against "ABC" gives -1, "Log" against "LOG" gives 0.
int CompareAnsiNames(std::string_view a, std::string_view b) noexcept {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const auto x = static_cast<uint8_t>(AsciiUpper(a[i])), y = static_cast<uint8_t>(AsciiUpper(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Setting bit 0x20 turns an upper-case ASCII letter into its lower-case form, so "DICT" and "Dict"
// both match. The dictionary has its own header field, and names that match here never reach the
// map.
bool IsDictionaryName(std::u16string_view aName) noexcept {
    return aName.size() == 4 && (aName[0] | 0x20) == u'd' && (aName[1] | 0x20) == u'i' &&
           (aName[2] | 0x20) == u'c' && (aName[3] | 0x20) == u't';
}

// Both limits come from the map format: the length of a name is stored in one byte, and ReadMap
// takes a length of 0 as damage. The limit applies to the converted bytes, not to the UTF-16
// units.
std::string AnsiName(std::u16string_view aName) {
    std::string ansi = os::Utf16ToCodePage(aName, os::CP_ACP);
    if (ansi.empty() || ansi.size() > 255)
        throw EkrStreamEngineException(DBIERR_INVALIDNAME, u"The stream name \"%s\" cannot be stored",
                                       {aName});
    return ansi;
}

}  // namespace

// ---- TkrSimpleStreamEngine ----

const TkrSimpleStreamEngine::Class TkrSimpleStreamEngine::ClassInfo{
    {u"TkrSimpleStreamEngine", &TkrBaseStreamEngine::ClassInfo, &TkrBaseStreamEngine::GetList, nullptr,
     nullptr},
    &Class::Make<TkrSimpleStreamEngine>};

// Without a transaction the header is opened for reading only and nothing is mended; with one, the
// section may be added and the owners are brought up to date at once.
TkrSimpleStreamEngine::TkrSimpleStreamEngine(TkrBaseStreamDescriptor* aDescriptor, TkrBlockAccess* aDataFile,
                                             TkrBaseTransaction* aTransaction)
    : TkrBaseStreamEngine(aDescriptor, aDataFile, aTransaction) {
    const std::string name = aDescriptor != nullptr && !aDescriptor->HeaderSection().empty()
                                 ? aDescriptor->HeaderSection()
                                 : std::string("Stream");
    auto header = bseDataFile->HeaderAccess(aTransaction, aTransaction != nullptr);
    seHeaderSection = header->RegisterHeaderSection(name, 8, aTransaction != nullptr, false);
    // A new file's streams carry the ID from their first block on.
    if (aTransaction != nullptr) MendOwners(aTransaction, *header);
}

// Gives the owner to demand when reading blocks. 0 means that the file does not yet vouch for its
// owners, so FetchStreamBlock then accepts owner 0 beside the engine's own ID.
int32_t TkrSimpleStreamEngine::ExpectedOwner(TkrBaseFileHeaderAccess& aHeader) const {
    if (bseID == 0) return 0;
    // Absent, or a header without sections of its own (version 1, no owner IDs either): owner 0. Every new
    // file comes here before it has the section, so absence is an answer, not a failure.
    return aHeader.FindHeaderSection(krStreamOwnersSection, 0) ? bseID : 0;
}

// Gives the engine's ID to each stream block that still has owner 0, then registers the owners
// section as the mark that this is done. Once the section exists ExpectedOwner is not 0 and the
// call returns at once, so each writing method can call it first at little cost.
void TkrSimpleStreamEngine::MendOwners(TkrBaseTransaction* aTransaction, TkrBaseFileHeaderAccess& aHeader) {
    if (bseID == 0 || ExpectedOwner(aHeader) != 0) return;
    // A version 1 header keeps neither owners nor the section.
    if (!krHasSignature(aHeader.Header, krSignatureKR2)) return;
    auto mend = [&](TkrBlockNumber aFirst) {
        if (aFirst == 0) return;
        // The walk fetches without marking dirty, so blocks that already have an owner stay
        // unchanged. Only those with owner 0 are released and fetched again for change.
        WalkChain(aTransaction, aHeader, aFirst, aFirst, 0, false, [&](TkrHeldBlock& aBlock) {
            if (bseDataFile->OwnerOf(aBlock.Get()) != 0) return;
            // The number must be read before Reset, which gives up the block it is read from.
            const TkrBlockNumber number = krBlockNumberOf(aBlock.Get());
            aBlock.Reset();
            // Fetched for change, the block takes the engine's ID.
            aBlock.PointerSlot() =
                FetchStreamBlock(aTransaction, number, aFirst, 0, true, aBlock.ReleaseSlot());
        });
    };
    // The section may be registered only after the dictionary, the map and all streams in the map
    // have been walked. Set earlier, it would make later reads demand an ID that some blocks do
    // not have yet.
    mend(SectionField(aHeader, kDictField));
    mend(SectionField(aHeader, kMapField));
    for (const MapEntry& entry : ReadMap(aTransaction, aHeader, 0)) mend(entry.Stream);
    try {
        aHeader.RegisterHeaderSection(krStreamOwnersSection, 0, true, false);
    } catch (const EkrBaseException& e) {
        // A full header: the blocks are mended all the same, the file is read as an older one.
        if (e.GetErrorCode() != DBIERR_NOMEMORY) throw;
    }
}

void TkrSimpleStreamEngine::RaiseBadStreamBlock(TkrBlockNumber aNumber) const {
    throw EkrStreamEngineException(DBIERR_KR_BADSTREAMBLOCK,
                                   u"Block just read from file is not a valid stream block [%s, block %d]",
                                   {bseDataFile->fiName(), aNumber});
}

// Returns a block of the stream that starts at aStreamNr, or raises. The checks tie the block to
// its place: right signature, its own number inside, and the expected first block. A link that
// leads into another stream is thus noticed, because that block names a different first block.
void* TkrSimpleStreamEngine::FetchStreamBlock(TkrBaseTransaction* aTransaction, TkrBlockNumber aNumber,
                                              TkrBlockNumber aStreamNr, int32_t aOwner, bool aMarkDirty,
                                              TkrReleaseMethod& aRelease) {
    if (!bseDataFile->ValidBlock(aNumber, aTransaction))
        throw EkrStreamEngineException(
            DBIERR_KR_BADBLOCKNR,
            u"Block number is either < 0, or >= number of blocks in file [%s, block %d]",
            {bseDataFile->fiName(), aNumber});
    // With aOwner the block access refuses any other owner. Without it (a file whose owners are not
    // proven, or an engine without its ID yet, as the one that reads the dictionary at open) owner 0 is
    // taken as well: earlier versions wrote the blocks of a table opened again that way.
    void* block = bseDataFile->GetBlock(aTransaction, aNumber, aOwner, aMarkDirty, aRelease);
    const int32_t owner = bseDataFile->OwnerOf(block);
    if (!krHasSignature(block, krSignatureKRSH) || krBlockNumberOf(block) != aNumber ||
        krGetU32(block, kFirst) != aStreamNr || (bseID != 0 && owner != bseID && owner != 0)) {
        // The block is given back and the slot cleared before raising, so that the caller's holder
        // has nothing left to release.
        aRelease(block);
        aRelease.Clear();
        RaiseBadStreamBlock(aNumber);
    }
    // Such a block is read as it is and takes the engine's ID when its stream is written.
    if (bseID != 0 && owner == 0 && aMarkDirty) bseDataFile->SetOwnerOf(block, bseID);
    return block;
}

// Takes a block from the header and fills in the stream fields, as the end of a chain with length
// 0. With aStreamNr 0 the block starts a new stream and names itself as first; otherwise it
// belongs to the stream given. Linking it to the block before is left to the caller.
void* TkrSimpleStreamEngine::NewStreamBlock(TkrBaseTransaction* aTransaction,
                                            TkrBaseFileHeaderAccess& aHeader, TkrBlockNumber aStreamNr,
                                            const TkrBlockSignature& aStreamSig, TkrReleaseMethod& aRelease) {
    auto* block = static_cast<uint8_t*>(aHeader.GetNewBlock(aTransaction, bseID, aRelease));
    const TkrBlockNumber number = krBlockNumberOf(block);
    // Clears the payload area, so bytes after the end of a short last block are zero and not
    // leftovers of earlier use.
    std::memset(block + kData, 0, bseDataFile->fiBlockSizeBytes() - kData);
    krPutSignature(block, krSignatureKRSH);
    krSetBlockLSN(block, 0);
    krPutU32(block, kNext, krNoBlockNumber);
    krPutSignature(block + kStreamSig, aStreamSig);
    krPutU32(block, kLength, 0);
    krPutU32(block, kFirst, aStreamNr != 0 ? aStreamNr : number);
    return block;
}

// Calls aVisit for each block from aNext to the end of the chain. aStreamNr is the stream's first
// block, which need not be where the walk starts: WriteStreamIn starts at the second block. An
// aNext of krNoBlockNumber visits nothing.
void TkrSimpleStreamEngine::WalkChain(TkrBaseTransaction* aTransaction, TkrBaseFileHeaderAccess& aHeader,
                                      TkrBlockNumber aNext, TkrBlockNumber aStreamNr, int32_t aOwner,
                                      bool aMarkDirty, const std::function<void(TkrHeldBlock&)>& aVisit) {
    // A sound chain visits each block once: more steps than the file has blocks is a loop.
    for (uint32_t steps = 0; aNext != krNoBlockNumber; ++steps) {
        if (steps >= aHeader.UsedBlocks()) RaiseBadStreamBlock(aNext);
        TkrHeldBlock block;
        block.PointerSlot() =
            FetchStreamBlock(aTransaction, aNext, aStreamNr, aOwner, aMarkDirty, block.ReleaseSlot());
        // The link must be read before the visit, since the visitor may delete the block or
        // exchange it for another hold.
        aNext = krGetU32(block.Get(), kNext);
        aVisit(block);
    }
}

// Frees the blocks from aNext onwards. Whatever leads to the chain, be it a header field, a map
// entry or the link in a kept first block, is left for the caller to reset.
void TkrSimpleStreamEngine::FreeChain(TkrBaseTransaction* aTransaction, TkrBaseFileHeaderAccess& aHeader,
                                      TkrBlockNumber aNext, TkrBlockNumber aStreamNr) {
    WalkChain(aTransaction, aHeader, aNext, aStreamNr, ExpectedOwner(aHeader), true,
              [&](TkrHeldBlock& aBlock) { aHeader.DeleteBlock(aTransaction, aBlock.Get()); });
}

// Frees the stream by number only. The map and the section fields are not touched, so a named
// stream has to go through DeleteNamedStream.
void TkrSimpleStreamEngine::DeleteStream(TkrBaseTransaction* aTransaction, TkrBlockNumber aStreamNr) {
    auto header = bseDataFile->HeaderAccess(aTransaction, true);
    MendOwners(aTransaction, *header);
    FreeChain(aTransaction, *header, aStreamNr, aStreamNr);
}

void TkrSimpleStreamEngine::ReadStream(TkrBaseTransaction* aTransaction, TkrBlockNumber aStreamNr,
                                       os::Stream& aStream) {
    int32_t owner = 0;
    {
        // The header is needed only to learn the owner, and this scope gives it back before the
        // blocks are read.
        auto header = bseDataFile->HeaderAccess(aTransaction, false);
        owner = ExpectedOwner(*header);
    }
    ReadStreamIn(aTransaction, owner, aStreamNr, aStream);
}

// Replaces the content of aStream and leaves it positioned at the start. The target is emptied
// before the first block is fetched, so after an exception it no longer holds its old content.
void TkrSimpleStreamEngine::ReadStreamIn(TkrBaseTransaction* aTransaction, int32_t aOwner,
                                         TkrBlockNumber aStreamNr, os::Stream& aStream) {
    aStream.SetSize(0);
    aStream.Seek(0, os::SeekOrigin::Beginning);
    const uint32_t payload = Payload();
    TkrHeldBlock block;
    block.PointerSlot() =
        FetchStreamBlock(aTransaction, aStreamNr, aStreamNr, aOwner, false, block.ReleaseSlot());
    // The length in the first block steers the loop, not the end of the chain. It is checked
    // against the size of the file before anything is copied, so a damaged length cannot make the
    // target grow without bound.
    uint64_t left = krGetU32(block.Get(), kLength);
    // The stream cannot be longer than the file's blocks hold.
    const uint64_t blocks = bseDataFile->VisibleBlocks(aTransaction);
    if (left > blocks * payload) RaiseBadStreamBlock(aStreamNr);
    while (left > 0) {
        // With a payload of 4000 bytes and a length of 9000, the passes copy 4000, 4000 and 1000
        // bytes.
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(payload, left));
        aStream.WriteBuffer(block.Bytes() + kData, count);
        left -= count;
        // Leaving here keeps the loop from following the link of the last block, which leads
        // nowhere.
        if (left == 0) break;
        const TkrBlockNumber next = krGetU32(block.Get(), kNext);
        block.Reset();
        block.PointerSlot() =
            FetchStreamBlock(aTransaction, next, aStreamNr, aOwner, false, block.ReleaseSlot());
    }
    aStream.Seek(0, os::SeekOrigin::Beginning);
}

void TkrSimpleStreamEngine::WriteStream(TkrBaseTransaction* aTransaction, TkrBlockNumber& aStreamNr,
                                        os::Stream& aStream, bool aCreateNew,
                                        const TkrBlockSignature& aStreamSig) {
    auto header = bseDataFile->HeaderAccess(aTransaction, true);
    MendOwners(aTransaction, *header);
    WriteStreamIn(aTransaction, *header, aStreamNr, aStream, aCreateNew, aStreamSig);
}

// Stores the whole of aStream, whatever its current position. With aCreateNew the number of the
// new first block is returned in aStreamNr; otherwise aStreamNr must name an existing stream and
// stays as it is.
void TkrSimpleStreamEngine::WriteStreamIn(TkrBaseTransaction* aTransaction, TkrBaseFileHeaderAccess& aHeader,
                                          TkrBlockNumber& aStreamNr, os::Stream& aStream, bool aCreateNew,
                                          const TkrBlockSignature& aStreamSig) {
    // The length field in the block has 32 bits, so a larger size cannot be recorded.
    const int64_t size = aStream.Size();
    if (size < 0 || size > 0xFFFFFFFFLL)
        throw EkrStreamEngineException(DBIERR_INVALIDPARAM, u"A stream of %d bytes cannot be stored",
                                       {static_cast<long long>(size)});
    const uint32_t payload = Payload();
    TkrHeldBlock block;
    if (aCreateNew) {
        block.PointerSlot() = NewStreamBlock(aTransaction, aHeader, 0, aStreamSig, block.ReleaseSlot());
        aStreamNr = krBlockNumberOf(block.Get());
    } else {
        // A rewrite keeps the first block and frees only those after it. The stream number
        // therefore stays valid, and the map entry or header field that holds it needs no change.
        block.PointerSlot() = FetchStreamBlock(aTransaction, aStreamNr, aStreamNr, ExpectedOwner(aHeader),
                                               true, block.ReleaseSlot());
        FreeChain(aTransaction, aHeader, krGetU32(block.Get(), kNext), aStreamNr);
        krPutU32(block.Get(), kNext, krNoBlockNumber);
        std::memset(block.Bytes() + kData, 0, payload);
    }
    krPutSignature(block.Bytes() + kStreamSig, aStreamSig);
    krPutU32(block.Get(), kLength, static_cast<uint32_t>(size));
    aStream.Seek(0, os::SeekOrigin::Beginning);
    uint64_t left = static_cast<uint64_t>(size);
    // The body runs at least once, so an empty stream still has its first block. Because the test
    // comes before a new block is taken, a size that fills the payload exactly adds no empty
    // block: 8000 bytes at a payload of 4000 use two blocks.
    for (;;) {
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(payload, left));
        aStream.ReadBuffer(block.Bytes() + kData, count);
        left -= count;
        if (left == 0) break;
        // The current block stays held until the new one exists, since its link can only be
        // written once the new number is known.
        TkrHeldBlock next;
        next.PointerSlot() = NewStreamBlock(aTransaction, aHeader, aStreamNr, aStreamSig, next.ReleaseSlot());
        krPutU32(block.Get(), kNext, krBlockNumberOf(next.Get()));
        block = std::move(next);
    }
}

TkrBlockNumber TkrSimpleStreamEngine::SectionField(TkrBaseFileHeaderAccess& aHeader, uint32_t aField) const {
    return krGetU32(aHeader.Header, seHeaderSection + aField);
}

void TkrSimpleStreamEngine::SetSectionField(TkrBaseFileHeaderAccess& aHeader, uint32_t aField,
                                            TkrBlockNumber aValue) const {
    krPutU32(aHeader.Header, seHeaderSection + aField, aValue);
}

// Reads the map: a 32-bit count, then for each entry a length byte, the name and a 32-bit block
// number. An entry "abc" takes 1 + 3 + 4 = 8 bytes. Without a map stream the result is empty; any
// deviation from the format raises.
std::vector<TkrSimpleStreamEngine::MapEntry> TkrSimpleStreamEngine::ReadMap(TkrBaseTransaction* aTransaction,
                                                                            TkrBaseFileHeaderAccess& aHeader,
                                                                            int32_t aOwner) {
    std::vector<MapEntry> map;
    const TkrBlockNumber first = SectionField(aHeader, kMapField);
    if (first == 0) return map;
    os::BytesStream stream;
    ReadStreamIn(aTransaction, aOwner, first, stream);
    const std::span<const uint8_t> bytes = stream.View();
    auto damaged = [&]() { RaiseBadStreamBlock(first); };
    if (bytes.size() < 4) damaged();
    // The count is checked before it is used to reserve memory. A map of 16 bytes leaves 12 for
    // entries and so can hold at most 2.
    const uint32_t count = krGetU32(bytes.data(), 0);
    // Each entry takes at least 6 bytes (a name of one byte).
    if (count > (bytes.size() - 4) / 6) damaged();
    map.reserve(count);
    size_t at = 4;
    for (uint32_t i = 0; i < count; ++i) {
        if (at >= bytes.size()) damaged();
        const size_t length = bytes[at];
        if (length == 0 || at + 1 + length + 4 > bytes.size()) damaged();
        MapEntry entry{std::string(reinterpret_cast<const char*>(bytes.data() + at + 1), length),
                       krGetU32(bytes.data(), static_cast<uint32_t>(at + 1 + length))};
        // Names must rise strictly, which also rules out duplicates. WriteNamedStream depends on
        // this order for its binary search.
        if (!map.empty() && CompareAnsiNames(map.back().Name, entry.Name) >= 0) damaged();
        map.push_back(std::move(entry));
        at += 1 + length + 4;
    }
    // Bytes left over after the last entry count as damage too.
    if (at != bytes.size()) damaged();
    return map;
}

// Stores aMap as it stands: the caller must keep it sorted by CompareAnsiNames and its names
// between 1 and 255 bytes long, or ReadMap will refuse the result.
void TkrSimpleStreamEngine::WriteMap(TkrBaseTransaction* aTransaction, TkrBaseFileHeaderAccess& aHeader,
                                     const std::vector<MapEntry>& aMap) {
    TkrBlockNumber first = SectionField(aHeader, kMapField);
    // An empty map is not stored at all; its chain is freed and the field returns to 0, the same
    // state as in a file that never had named streams.
    if (aMap.empty()) {
        if (first != 0) FreeChain(aTransaction, aHeader, first, first);
        SetSectionField(aHeader, kMapField, 0);
        return;
    }
    std::vector<uint8_t> bytes(4);
    krPutU32(bytes.data(), 0, static_cast<uint32_t>(aMap.size()));
    for (const MapEntry& entry : aMap) {
        bytes.push_back(static_cast<uint8_t>(entry.Name.size()));
        bytes.insert(bytes.end(), entry.Name.begin(), entry.Name.end());
        const size_t at = bytes.size();
        bytes.resize(at + 4);
        krPutU32(bytes.data(), static_cast<uint32_t>(at), entry.Stream);
    }
    os::BytesStream stream(std::move(bytes));
    // first is changed only when the map stream is created here, so the field is then set to
    // either the new number or the one it already had.
    WriteStreamIn(aTransaction, aHeader, first, stream, first == 0, krStreamSignatureSMAP);
    SetSectionField(aHeader, kMapField, first);
}

// Lists the map's names in their stored order and the dictionary last, as it is not part of the
// map.
uint32_t TkrSimpleStreamEngine::GetNamedStreamList(TkrBaseTransaction* aTransaction,
                                                   std::vector<std::u16string>& aStreams) {
    aStreams.clear();
    auto header = bseDataFile->HeaderAccess(aTransaction, false);
    for (const MapEntry& entry : ReadMap(aTransaction, *header, ExpectedOwner(*header)))
        aStreams.push_back(os::CodePageToUtf16(entry.Name, os::CP_ACP));
    if (SectionField(*header, kDictField) != 0) aStreams.emplace_back(krDictionaryStreamName);
    return 0;
}

// Counts the entries of the map only. With a dictionary present, GetNamedStreamList returns one
// name more.
uint32_t TkrSimpleStreamEngine::GetNamedStreamCount(TkrBaseTransaction* aTransaction, uint32_t& aCount) {
    auto header = bseDataFile->HeaderAccess(aTransaction, false);
    aCount = static_cast<uint32_t>(ReadMap(aTransaction, *header, ExpectedOwner(*header)).size());
    return 0;
}

// The name is converted before the header is taken, so a name that cannot be stored raises before
// anything in the file changes. An unknown name is answered with DBIERR_OBJNOTFOUND.
uint32_t TkrSimpleStreamEngine::DeleteNamedStream(TkrBaseTransaction* aTransaction,
                                                  std::u16string_view aName) {
    const bool dictionary = IsDictionaryName(aName);
    const std::string name = dictionary ? std::string() : AnsiName(aName);
    auto header = bseDataFile->HeaderAccess(aTransaction, true);
    MendOwners(aTransaction, *header);
    if (dictionary) {
        const TkrBlockNumber first = SectionField(*header, kDictField);
        if (first == 0) return DBIERR_OBJNOTFOUND;
        FreeChain(aTransaction, *header, first, first);
        SetSectionField(*header, kDictField, 0);
        return 0;
    }
    std::vector<MapEntry> map = ReadMap(aTransaction, *header, ExpectedOwner(*header));
    const auto it = std::find_if(map.begin(), map.end(), [&](const MapEntry& aEntry) {
        return CompareAnsiNames(aEntry.Name, name) == 0;
    });
    if (it == map.end()) return DBIERR_OBJNOTFOUND;
    // The chain is freed while the entry still supplies its number; erase would make the iterator
    // invalid.
    FreeChain(aTransaction, *header, it->Stream, it->Stream);
    map.erase(it);
    WriteMap(aTransaction, *header, map);
    return 0;
}

// Both ways of looking up leave first at 0 when the name is unknown, and aStream is then returned
// untouched.
uint32_t TkrSimpleStreamEngine::ReadNamedStream(TkrBaseTransaction* aTransaction, std::u16string_view aName,
                                                os::Stream& aStream) {
    auto header = bseDataFile->HeaderAccess(aTransaction, false);
    const int32_t owner = ExpectedOwner(*header);
    TkrBlockNumber first = 0;
    if (IsDictionaryName(aName)) {
        first = SectionField(*header, kDictField);
    } else {
        const std::string name = AnsiName(aName);
        for (const MapEntry& entry : ReadMap(aTransaction, *header, owner))
            if (CompareAnsiNames(entry.Name, name) == 0) first = entry.Stream;
    }
    if (first == 0) return DBIERR_OBJNOTFOUND;
    ReadStreamIn(aTransaction, owner, first, aStream);
    return 0;
}

uint32_t TkrSimpleStreamEngine::WriteNamedStream(TkrBaseTransaction* aTransaction, std::u16string_view aName,
                                                 os::Stream& aStream) {
    const bool dictionary = IsDictionaryName(aName);
    const std::string name = dictionary ? std::string() : AnsiName(aName);
    auto header = bseDataFile->HeaderAccess(aTransaction, true);
    MendOwners(aTransaction, *header);
    if (dictionary) {
        TkrBlockNumber first = SectionField(*header, kDictField);
        WriteStreamIn(aTransaction, *header, first, aStream, first == 0, krStreamSignatureDICT);
        SetSectionField(*header, kDictField, first);
        return 0;
    }
    std::vector<MapEntry> map = ReadMap(aTransaction, *header, ExpectedOwner(*header));
    // The search finds either the entry itself or the place where a new one keeps the map sorted.
    const auto it =
        std::lower_bound(map.begin(), map.end(), name, [](const MapEntry& aEntry, const std::string& aKey) {
            return CompareAnsiNames(aEntry.Name, aKey) < 0;
        });
    if (it != map.end() && CompareAnsiNames(it->Name, name) == 0) {
        // The stream keeps its number, so the map need not be written again. The entry also keeps
        // its old spelling: writing "LOG" over "Log" leaves "Log" in the map.
        WriteStreamIn(aTransaction, *header, it->Stream, aStream, false, krStreamSignatureUSER);
        return 0;
    }
    TkrBlockNumber first = 0;
    // The stream is written first because its entry needs the number of the first block, which is
    // known only afterwards.
    WriteStreamIn(aTransaction, *header, first, aStream, true, krStreamSignatureUSER);
    map.insert(it, MapEntry{name, first});
    WriteMap(aTransaction, *header, map);
    return 0;
}

// ---- TkrServerDataDict ----

const TkrDescriptorClass TkrServerDataDict::ClassInfo{u"TkrServerDataDict", &TkrDataDictionary::ClassInfo,
                                                      nullptr};

// Loads the dictionary from its stream. The read-only state is lifted for the time of loading and
// set again at the end.
void TkrServerDataDict::ReadFromFile(TkrBaseStreamEngine& aStreamEngine, TkrBaseTransaction* aTransaction) {
    os::BytesStream stream;
    if (aStreamEngine.ReadNamedStream(aTransaction, krDictionaryStreamName, stream) != 0)
        throw EkrDataDictionaryException(DBIERR_UNKNOWNFILE, u"The data dictionary is missing (%s)",
                                         {aStreamEngine.bseDataFile->fiName()});
    ForceOffReadOnly();
    ReadFromStream(stream, aStreamEngine.bseDataFile->BaseName());
    // The header signature is taken from the open file after reading, so it replaces whatever
    // signature the dictionary had until then.
    const TkrBlockSignature& signature = aStreamEngine.bseDataFile->_File()->fiHeaderSignature;
    SetHeaderSignature({signature.Chars[0], signature.Chars[1], signature.Chars[2], signature.Chars[3]});
    ForceOnReadOnly();
}

// aChecked tells that the caller has already run CheckValid; otherwise the plain check runs before
// anything is written. Afterwards the dictionary is read-only.
void TkrServerDataDict::WriteToFile(TkrBaseStreamEngine& aStreamEngine, TkrBaseTransaction* aTransaction,
                                    int32_t aVersion, bool aChecked) {
    // A check for the build covers every check of the plain one.
    if (!aChecked) CheckValid(false);
    os::BytesStream stream;
    WriteForFile(aStreamEngine, stream, aVersion);
    krCheck(aStreamEngine.WriteNamedStream(aTransaction, krDictionaryStreamName, stream));
    ForceOnReadOnly();
}

// Sets the base name to that of the file before serializing, so this call changes the dictionary
// itself as well as aStream.
void TkrServerDataDict::WriteForFile(const TkrBaseStreamEngine& aStreamEngine, os::Stream& aStream,
                                     int32_t aVersion) {
    SetBaseName(aStreamEngine.bseDataFile->BaseName());
    WriteToStream(aStream, aVersion);
}

// Extends the general check by those that depend on the file: the header format chosen by the
// signature, then the sub-engines.
void TkrServerDataDict::CheckValid(bool aForBuild) {
    TkrDataDictionary::CheckValid(aForBuild);
    const TkrHeaderSignature& signature = HeaderSignature();
    TkrBaseFileHeaderAccessFactory::CheckValid(
        TkrBlockSignature{{signature[0], signature[1], signature[2], signature[3]}}, this, aForBuild);
    TkrBaseSubEngine::CheckValidAll(*this);
}

// Takes the space for encryption and for the header format off the general result. If that result
// is 4064, with 16 bytes reserved for encryption and 8 for the header format, 4040 remain. Without
// an encryption engine its share is 0.
int32_t TkrServerDataDict::UsableBlockSize(TkrBlockSize aBlockSize) const {
    const int32_t bytes = TkrDataDictionary::UsableBlockSize(aBlockSize);
    const int32_t reserve = EncryptionEngine().empty()
                                ? 0
                                : static_cast<int32_t>(TkrBaseEncryptionEngine::ReservedSpacePerBlock(
                                      EncryptionEngine(), false, static_cast<uint32_t>(bytes)));
    const TkrHeaderSignature& signature = HeaderSignature();
    return bytes - reserve -
           TkrBaseFileHeaderAccessFactory::GetAdditionalReservedSpace(
               TkrBlockSignature{{signature[0], signature[1], signature[2], signature[3]}});
}

// A plain data dictionary counts as the same class, so the two kinds can be compared with each
// other; other derived classes do not.
bool TkrServerDataDict::diIsSameClass(const TkrDictionaryItem& aItem) const noexcept {
    return &aItem.ClassType() == &ClassInfo || &aItem.ClassType() == &TkrDataDictionary::ClassInfo;
}

}  // namespace kr
