/*
 * Lets engines run against plain memory: they call the IkrEngineCursor overrides, and these work
 * directly on public members that a test fills beforehand and inspects afterwards. Created, copied
 * and added BLOBs draw their numbers from the one counter LastBlobNr, so they never share a number
 * within a cursor. Failures are reported as return codes, as the engines expect, except for a
 * write to an unknown BLOB, which throws.
 */
#pragma once
// Test fixture of the record engine tests (defaults, validations, mappers): a cursor stand-in over a
// table dictionary of its own, with BLOBs in memory, an auto-increment counter, a session user name
// and a BLOB write that can be made to fail; and record buffers laid out by the table's fields. Only the
// tests include it.
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/engine_cursor.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/foundation/errors.h"

namespace kr::testing {

class FakeEngineCursor : public IkrEngineCursor {
  public:
    explicit FakeEngineCursor(std::u16string_view aName = u"Table") { Dictionary.SetBaseName(aName); }

    TkrFieldsDescriptor& Fields() { return Dictionary.FieldsDescriptor(); }
    // A fresh record buffer of the table.
    std::vector<uint8_t> NewRecord() {
        // Length and offsets come from the field list at the time of the call, so add the fields
        // first: a record made earlier does not grow with the list.
        std::vector<uint8_t> record(static_cast<size_t>(Fields().RecordLength()));
        Fields().InitRecord(record.data());
        return record;
    }
    // The pointer goes into the vector's storage and is lost when the vector is resized.
    uint8_t* FieldAt(std::vector<uint8_t>& aRecord, int32_t aField) {
        return aRecord.data() + Fields().FieldDescriptor(aField).Offset();
    }

    TkrBaseTableDescriptor& ecTableDescriptor() override { return Dictionary; }
    std::u16string ecFullName() override { return Dictionary.BaseName(); }
    std::u16string ecUserName() override { return UserName; }

    uint32_t sbcBlobGetLength(int32_t, int64_t aBlobNr, uint32_t& aLength, bool) override {
        const auto it = Blobs.find(aBlobNr);
        if (it == Blobs.end()) return DBIERR_OBJNOTFOUND;
        aLength = static_cast<uint32_t>(it->second.size());
        return 0;
    }
    uint32_t sbcBlobRead(int32_t, int64_t aBlobNr, uint32_t aOffset, uint32_t aLength,
                         std::vector<uint8_t>& aData, bool) override {
        const auto it = Blobs.find(aBlobNr);
        if (it == Blobs.end()) return DBIERR_OBJNOTFOUND;
        // Reads past the end are cut short, not refused: with 10 bytes, offset 8 and length 5
        // append 2 bytes, and offset 12 appends none. The sum is formed in size_t so that a large
        // offset plus length does not wrap at 32 bits on 64-bit platforms.
        const size_t end = std::min<size_t>(it->second.size(), size_t{aOffset} + aLength);
        if (aOffset < end) aData.insert(aData.end(), it->second.begin() + aOffset, it->second.begin() + end);
        return 0;
    }
    uint32_t sbcBlobCreate(int32_t, int64_t& aBlobNr) override {
        aBlobNr = ++LastBlobNr;
        // The bare index expression inserts an empty BLOB, which makes the number known to the
        // other calls.
        Blobs[aBlobNr];
        return 0;
    }
    uint32_t sbcBlobWrite(int32_t, int64_t aBlobNr, uint32_t aOffset, uint32_t aLength,
                          const uint8_t* aData) override {
        // A non-zero FailBlobWrite is returned as the error code before the content is touched.
        if (FailBlobWrite != 0) return FailBlobWrite;
        std::vector<uint8_t>& blob = Blobs.at(aBlobNr);
        // A write can lengthen a BLOB but never shortens it; a gap before aOffset is filled with
        // zeros.
        if (blob.size() < size_t{aOffset} + aLength) blob.resize(size_t{aOffset} + aLength);
        if (aLength > 0) std::memcpy(blob.data() + aOffset, aData, aLength);
        return 0;
    }
    uint32_t sbcBlobDelete(int32_t, int64_t aBlobNr) override {
        return Blobs.erase(aBlobNr) == 1 ? 0 : DBIERR_OBJNOTFOUND;
    }
    uint32_t sbcBlobCopyPrim(IkrEngineCursor& aSourceCursor, int32_t aSourceField, int64_t aSourceBlobNr,
                             int32_t aTargetField, int64_t& aTargetBlobNr, uint32_t aMaxLength) override {
        uint32_t length = 0;
        // The source is read completely before a target BLOB is created, so a failed read leaves
        // no empty BLOB behind.
        if (const uint32_t code = aSourceCursor.sbcBlobGetLength(aSourceField, aSourceBlobNr, length, false))
            return code;
        std::vector<uint8_t> content;
        // aMaxLength cuts the copy: 100 bytes with a limit of 60 give a BLOB of 60.
        if (const uint32_t code = aSourceCursor.sbcBlobRead(aSourceField, aSourceBlobNr, 0,
                                                            std::min(length, aMaxLength), content, false))
            return code;
        sbcBlobCreate(aTargetField, aTargetBlobNr);
        // The content is stored directly and not through sbcBlobWrite, so FailBlobWrite does not
        // affect copies.
        Blobs[aTargetBlobNr] = content;
        // Counts completed copies only, so a test can tell whether the content was copied this
        // way.
        ++CopyPrimCalls;
        return 0;
    }
    uint32_t sbcAutoIncGet() override { return AutoInc; }
    // Sets the counter as given, even to a lower value, so a test sees exactly what the engine
    // asked for.
    uint32_t sbcAutoIncSetDirect(uint32_t aValue) override {
        AutoInc = aValue;
        return 0;
    }

    int64_t AddBlob(std::vector<uint8_t> aContent) {
        Blobs[++LastBlobNr] = std::move(aContent);
        return LastBlobNr;
    }

    TkrDataDictionary Dictionary;
    std::u16string UserName = u"Tester";
    std::map<int64_t, std::vector<uint8_t>> Blobs;
    int64_t LastBlobNr = 100;
    uint32_t FailBlobWrite = 0;
    uint32_t AutoInc = 0;
    int CopyPrimCalls = 0;
};

}  // namespace kr::testing
