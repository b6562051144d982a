#pragma once
// The requests a client sends to a table cursor with buffers of its own, read from arbitrary bytes, for
// the hostile-input tests and the request fuzzer: insert-batch streams, search keys (direct keys and record
// buffers with field counts and partial lengths) for SetToKey, RecordGetForKey, RangeSet and CompareKeys,
// bookmarks for SetToBookmark, CompareBookmarks and BookmarkAsVariant, and BLOB field numbers, BLOB
// numbers, offsets and lengths. Every buffer has exactly the size the request promises, so that a read
// beyond it is seen by the sanitizers.
//
// RunRequest runs one request in a transaction of the cursor's context that it rolls back. A request the
// engine refuses must change nothing: the record count and each index's key count stay, and a refused
// BLOB change leaves the BLOB's length. Anything else is raised as a RequestFault; an engine exception
// out of the cursor is a refusal.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/key_engine_base.h"
#include "engine/foundation/memory_stream.h"
#include "engine/server/bulk_test_support.h"
#include "engine/server/root_table.h"
#include "engine/server/server_table_cursor.h"
#include "engine/storage/index_engine.h"
#include "platform/variant.h"

namespace kr::hostile {

using Bytes = std::vector<uint8_t>;

// A table the requests go to: a cursor, its index names (one or two) and its BLOB field.
struct RequestTable {
    TkrServerTableCursor* Cursor = nullptr;
    std::vector<std::u16string> Indexes;
    int32_t BlobField = 0;
};

enum RequestKind : uint8_t { rkInsertBatch, rkKeys, rkBookmarks, rkBlobs, rkKindCount };

class RequestFault : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

[[noreturn]] inline void Finding(const std::string& aWhat) { throw RequestFault(aWhat); }

// Reads little-endian numbers from the front of the input; zero once it is used up.
struct Input {
    const uint8_t* At;
    size_t Left;
    template <class T>
    T Take() {
        T value{};
        const size_t n = std::min(sizeof(T), Left);
        std::memcpy(&value, At, n);
        At += n;
        Left -= n;
        return value;
    }
    // The next aCount bytes (fewer when the input ends), copied into a buffer of exactly aSize bytes so
    // that a read past the size a request promises is seen by the sanitizer.
    Bytes Buffer(size_t aCount, size_t aSize) {
        Bytes bytes(aSize, 0);
        const size_t n = std::min({aCount, Left, aSize});
        if (n > 0) std::memcpy(bytes.data(), At, n);
        At += n;
        Left -= n;
        return bytes;
    }
    Bytes Rest() { return Buffer(Left, Left); }
};

// What a refused request must leave as it was: the record count and each index's key count.
inline std::vector<uint32_t> CountsOf(const RequestTable& aTable) {
    TkrServerTableCursor* cursor = aTable.Cursor;
    std::vector<uint32_t> counts(1 + aTable.Indexes.size());
    int32_t current = 0;
    cursor->GetIndexID(current);
    if (const uint32_t code = cursor->GetRecordCountEx(rcoTotalRecordCount, counts[0], false))
        Finding("the record count answers " + std::to_string(code));
    for (size_t i = 0; i < aTable.Indexes.size(); ++i) {
        uint32_t code = cursor->SwitchToIndex(aTable.Indexes[i], 0, false);
        if (code == 0) code = cursor->GetRecordCountEx(rcoTotalKeyCount, counts[i + 1], false);
        if (code != 0) Finding("the key count answers " + std::to_string(code));
    }
    cursor->SwitchToIndex({}, current, false);
    return counts;
}

inline uint32_t ExpectUnchanged(uint32_t aCode, const std::vector<uint32_t>& aBefore,
                                const RequestTable& aTable, const char* aWhat) {
    if (aCode != 0 && CountsOf(aTable) != aBefore)
        Finding(std::string("a refused ") + aWhat + " changed the table");
    return aCode;
}

inline void SwitchTo(const RequestTable& aTable, uint8_t aChoice) {
    if (aTable.Cursor->SwitchToIndex(aTable.Indexes[aChoice % aTable.Indexes.size()], 0, false) != 0)
        Finding("the cursor does not switch to its index");
}

inline size_t KeyLength(TkrServerTableCursor* aCursor) {
    return static_cast<size_t>(aCursor->IndexEngine()->KeyEngine().KeyLength());
}
inline size_t RecordLength(TkrServerTableCursor* aCursor) {
    return static_cast<size_t>(aCursor->RecordLength());
}

// ---- the requests -------------------------------------------------------------------------------------

inline uint32_t InsertBatch(const RequestTable& aTable, Input& aInput) {
    const std::vector<uint32_t> before = CountsOf(aTable);
    const Bytes bytes = aInput.Rest();
    auto stream = test_bulk::BatchWriter::StreamOf(bytes);
    return ExpectUnchanged(aTable.Cursor->RecordInsertBatch(*stream), before, aTable, "insert batch");
}

// A search key: a direct key of the index's key length or a record buffer of the record length (the
// sizes the requests promise), with the field count and partial length the input gives.
struct Key {
    int32_t FieldCount;
    int32_t PartialLen;
    bool Direct;
    Bytes Data;
};

inline Key TakeKey(TkrServerTableCursor* aCursor, Input& aInput) {
    Key key;
    const auto flags = aInput.Take<uint8_t>();
    key.Direct = (flags & 1) != 0;
    // Mostly small counts and lengths, now and then any 32-bit value.
    key.FieldCount = (flags & 2) != 0 ? aInput.Take<int32_t>() : aInput.Take<int8_t>();
    key.PartialLen = (flags & 4) != 0 ? aInput.Take<int32_t>() : aInput.Take<int8_t>();
    const size_t size = key.Direct ? KeyLength(aCursor) : RecordLength(aCursor);
    key.Data = aInput.Buffer(aInput.Take<uint8_t>() * 4u, size);
    return key;
}

inline uint32_t Keys(const RequestTable& aTable, Input& aInput) {
    TkrServerTableCursor* aCursor = aTable.Cursor;
    const auto op = aInput.Take<uint8_t>();
    SwitchTo(aTable, op & 1);
    Key key = TakeKey(aCursor, aInput);
    const std::vector<uint32_t> before = CountsOf(aTable);
    Bytes record(RecordLength(aCursor) + 8);
    uint32_t code = 0;
    switch ((op >> 1) % 4) {
        case 0:
            code = aCursor->SetToKey(static_cast<TkrSearchKeyAction>(aInput.Take<uint8_t>() % 5),
                                     key.FieldCount, key.PartialLen, key.Direct, key.Data.data());
            if (code == 0) aCursor->RecordGetNext(krltNoLock, record.data());
            break;
        case 1:
            code = aCursor->RecordGetForKey(key.FieldCount, key.PartialLen, key.Direct, key.Data.data(),
                                            record.data(), (op & 0x10) != 0, true);
            break;
        case 2: {
            Key high = TakeKey(aCursor, aInput);
            code = aCursor->RangeSet(key.FieldCount, key.PartialLen, key.Direct, key.Data.data(),
                                     (op & 0x10) != 0, high.FieldCount, high.PartialLen, high.Direct,
                                     high.Data.data(), (op & 0x20) != 0);
            if (code == 0) {
                aCursor->SetToBegin();
                for (int i = 0; i < 4 && aCursor->RecordGetNext(krltNoLock, record.data()) == 0; ++i) {
                }
            }
            aCursor->RangeReset();
            break;
        }
        default: {
            const bool direct2 = (op & 0x10) != 0;
            Bytes other = aInput.Buffer(aInput.Left, direct2 ? KeyLength(aCursor) : RecordLength(aCursor));
            TkrValueRelationship relation{};
            code = aCursor->CompareKeys(key.FieldCount, key.PartialLen, key.Direct, key.Data.data(), direct2,
                                        other.data(), relation);
            break;
        }
    }
    return ExpectUnchanged(code, before, aTable, "key request");
}

// The size of the current index's bookmarks (the smallest buffer GetBookmark fills).
inline uint32_t BookmarkSize(TkrServerTableCursor* aCursor) {
    Bytes buffer(4096);
    for (uint32_t size = 1; size <= buffer.size(); ++size)
        if (aCursor->GetBookmark(buffer.data(), size) == 0) return size;
    Finding("no bookmark size");
}

inline uint32_t Bookmarks(const RequestTable& aTable, Input& aInput) {
    TkrServerTableCursor* aCursor = aTable.Cursor;
    const auto op = aInput.Take<uint8_t>();
    SwitchTo(aTable, op & 1);
    aCursor->SetToBegin();
    Bytes record(RecordLength(aCursor) + 8);
    aCursor->RecordGetNext(krltNoLock, record.data());
    // Mostly the true size; sometimes one the input claims (the buffer then has exactly that size).
    uint32_t size = BookmarkSize(aCursor);
    if ((op & 2) != 0) size = aInput.Take<uint16_t>() % 600u;
    Bytes first = aInput.Buffer(size, size);
    Bytes second = aInput.Buffer(size, size);
    const std::vector<uint32_t> before = CountsOf(aTable);
    uint32_t code = 0;
    switch ((op >> 2) % 3) {
        case 0:
            code = aCursor->SetToBookmark(first.data(), size);
            if (code == 0) aCursor->RecordGet(krltNoLock, record.data());
            break;
        case 1: {
            TkrValueRelationship relation{};
            code = aCursor->CompareBookmarks(first.data(), second.data(), size, relation);
            break;
        }
        default: {
            os::Variant value;
            code = aCursor->BookmarkAsVariant(first.data(), size, value);
            break;
        }
    }
    return ExpectUnchanged(code, before, aTable, "bookmark request");
}

inline uint32_t Blobs(const RequestTable& aTable, Input& aInput) {
    TkrServerTableCursor* aCursor = aTable.Cursor;
    const auto op = aInput.Take<uint8_t>();
    const int32_t field = (op & 1) != 0 ? aInput.Take<int8_t>() : aTable.BlobField;
    // A BLOB number of a record of the table, moved by the input now and then, or any number.
    int64_t blobNr = 0;
    if ((op & 2) != 0) {
        blobNr = aInput.Take<int64_t>();
    } else {
        SwitchTo(aTable, 0);
        aCursor->SetToBegin();
        Bytes record(RecordLength(aCursor) + 8);
        for (int skip = aInput.Take<uint8_t>() % 8; skip >= 0; --skip)
            if (aCursor->RecordGetNext(krltNoLock, record.data()) != 0) break;
        bool isNull = false;
        aCursor->Table()->FieldsDescriptor()->GetRecordField(aTable.BlobField, record.data(), isNull,
                                                             &blobNr);
        blobNr += aInput.Take<int8_t>() / 32;
    }
    const auto offset = (op & 4) != 0 ? aInput.Take<uint32_t>() : aInput.Take<uint16_t>();
    const auto length = (op & 8) != 0 ? aInput.Take<uint32_t>() : aInput.Take<uint16_t>();
    uint32_t lengthBefore = 0;
    const bool known = aCursor->BlobGetLength(field, blobNr, lengthBefore, false) == 0;
    const std::vector<uint32_t> before = CountsOf(aTable);
    uint32_t code = 0;
    switch ((op >> 4) % 4) {
        case 0: {
            TkrMemoryStream stream;
            code = aCursor->BlobRead(field, blobNr, offset, length, stream, (op & 0x40) != 0);
            if (code == 0 && static_cast<uint64_t>(stream.Size()) > length)
                Finding("a BLOB read gave more than it was asked");
            break;
        }
        case 1: {
            // The data buffer holds the length the request names (at most 1 MB here).
            const uint32_t n = std::min<uint32_t>(length, 1u << 20);
            const Bytes data = aInput.Buffer(n, n);
            code = aCursor->BlobWrite(field, blobNr, offset, n, data.data());
            break;
        }
        case 2:
            code = aCursor->BlobTruncate(field, blobNr, length);
            break;
        default: {
            uint32_t value = 0;
            code = aCursor->BlobGetLength(field, blobNr, value, (op & 0x40) != 0);
            break;
        }
    }
    ExpectUnchanged(code, before, aTable, "BLOB request");
    uint32_t lengthAfter = 0;
    if (code != 0 && known &&
        (aCursor->BlobGetLength(field, blobNr, lengthAfter, false) != 0 || lengthAfter != lengthBefore))
        Finding("a refused BLOB request changed the BLOB's length");
    return code;
}

// Runs one request of aKind read from aData in a transaction that is rolled back (see above); answers the
// request's code.
inline uint32_t RunRequest(RequestKind aKind, const RequestTable& aTable, const uint8_t* aData,
                           size_t aSize) {
    Input input{aData, aSize};
    TkrAbstractTransContext* context = aTable.Cursor->TransContext();
    if (context->TransactionStart(false, false) != 0) Finding("the transaction does not start");
    uint32_t code = 0;
    try {
        switch (aKind) {
            case rkInsertBatch:
                code = InsertBatch(aTable, input);
                break;
            case rkKeys:
                code = Keys(aTable, input);
                break;
            case rkBookmarks:
                code = Bookmarks(aTable, input);
                break;
            default:
                code = Blobs(aTable, input);
        }
    } catch (...) {
        context->TransactionRollback();
        throw;
    }
    if (context->TransactionRollback() != 0) Finding("the transaction does not roll back");
    aTable.Cursor->RangeReset();
    return code;
}

// Valid inputs of aKind for the table, which holds records: an insert batch of aBatchRecords (record
// images; every other one with a BLOB), keys and the bookmark of the first record, and requests on the
// BLOB of the second.
inline std::vector<Bytes> RequestSeeds(RequestKind aKind, const RequestTable& aTable,
                                       const std::vector<Bytes>& aBatchRecords) {
    TkrServerTableCursor* cursor = aTable.Cursor;
    std::vector<Bytes> seeds;
    // The cursor on the first record by the first index.
    SwitchTo(aTable, 0);
    cursor->SetToBegin();
    Bytes record(RecordLength(cursor) + 8);
    cursor->RecordGetNext(krltNoLock, record.data());
    switch (aKind) {
        case rkInsertBatch: {
            test_bulk::BatchWriter writer(*cursor->Table()->FieldsDescriptor(),
                                          cursor->Table()->BlobFields());
            for (size_t i = 0; i < aBatchRecords.size(); ++i) {
                std::optional<Bytes> blob;
                if (i % 2 == 0) blob = Bytes(10 + i * 100, static_cast<uint8_t>(i));
                writer.Add(aBatchRecords[i], {blob});
            }
            seeds.push_back(writer.Data());
            break;
        }
        case rkKeys: {
            // A record buffer with one field, as each request kind reads it: SetToKey with its action,
            // RecordGetForKey, RangeSet with the record as both bounds, CompareKeys against the record.
            const auto words = static_cast<uint8_t>((RecordLength(cursor) + 3) / 4);
            const Bytes image(record.begin(),
                              record.begin() + static_cast<std::ptrdiff_t>(RecordLength(cursor)));
            for (uint8_t op = 0; op < 8; ++op) {
                Bytes payload{op, 0, 1, 0, words};
                payload.insert(payload.end(), image.begin(), image.end());
                if ((op >> 1) % 4 == 0) payload.push_back(static_cast<uint8_t>(op % 5));
                if ((op >> 1) % 4 == 2) payload.insert(payload.end(), {0, 1, 0, words});
                if ((op >> 1) % 4 >= 2) payload.insert(payload.end(), image.begin(), image.end());
                seeds.push_back(payload);
            }
            break;
        }
        case rkBookmarks: {
            const uint32_t size = BookmarkSize(cursor);
            Bytes bookmark(size);
            cursor->GetBookmark(bookmark.data(), size);
            for (uint8_t op = 0; op < 12; op += 4) {
                Bytes payload{op};
                payload.insert(payload.end(), bookmark.begin(), bookmark.end());
                payload.insert(payload.end(), bookmark.begin(), bookmark.end());
                seeds.push_back(payload);
            }
            break;
        }
        default:
            // Each BLOB request on the second record's BLOB.
            for (uint8_t op = 0; op < 64; op += 16) seeds.push_back({op, 1, 0, 5, 0, 20, 0, 'a', 'b', 'c'});
    }
    return seeds;
}

}  // namespace kr::hostile
