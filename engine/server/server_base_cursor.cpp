#include "engine/server/server_base_cursor.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/filter_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/memory_stream.h"
#include "engine/storage/deadline.h"
#include "engine/storage/lock_failure_reason.h"
#include "platform/string_list.h"

namespace kr {

TkrCursorReadOnlyState::TkrCursorReadOnlyState() : Result(DBIERR_TABLEREADONLY) {}

void TkrCursorReadOnlyState::Mark(uint32_t aResult, std::u16string_view aMessage) {
    IsReadOnly = true;
    Result = aResult;
    Message.assign(aMessage);
}

void TkrCursorReadOnlyState::CheckDictionaryVersion(int32_t aVersion) {
    if (!IsReadOnly && aVersion < 2)
        Mark(DBIERR_TABLELEVEL, u"Table format outdated. Table must be packed to enable write access");
}

uint32_t TkrCursorReadOnlyState::Error() const {
    if (!Message.empty()) return EkrBaseException::krSetMessage(Result, Message);
    return Result;
}

bool krInsertOptionChanged(TkrInsertOptions& aOptions, std::u16string_view aName,
                           std::u16string_view aValue) {
    static constexpr struct {
        std::u16string_view Name;
        TkrInsertOption Option;
    } kOptions[] = {{u"INSERT_OPTIONS_SETDEFAULT", ioSetDefault},
                    {u"INSERT_OPTIONS_SETAUTOINC", ioSetAutoInc},
                    {u"INSERT_OPTIONS_VALIDATE", ioValidate}};
    for (const auto& entry : kOptions) {
        if (!os::CaseFoldEquals(aName, entry.Name)) continue;
        const auto bit = static_cast<TkrInsertOptions>(1u << entry.Option);
        if (os::CaseFoldEquals(aValue, u"True"))
            aOptions |= bit;
        else
            aOptions &= static_cast<TkrInsertOptions>(~bit);
        return true;
    }
    return false;
}

void TkrFilterTimeBudget::Begin(uint32_t* aResult, TkrBaseFilterEngine* aKeyFilter) {
    ftbUntil = 0;
    if (Timeout != 0) {
        uint32_t budget = Timeout;
        const uint32_t left = krThreadTimeLeft();
        if (left != 0 && left < budget) budget = left;
        ftbUntil = krDeadlineTicks() + budget;
    }
    if (aKeyFilter != nullptr) {
        if (ftbUntil != 0 && aResult != nullptr) {
            aKeyFilter->kfCheckTimeOut = TkrFilterCheckTimeOut{&TkrFilterTimeBudget::CheckCallback, this};
            aKeyFilter->kfResult = aResult;
        } else {
            aKeyFilter->kfCheckTimeOut = {};
            aKeyFilter->kfResult = nullptr;
        }
    }
}

bool TkrFilterTimeBudget::Check(uint32_t& aResult) const {
    if (ftbLock <= 0 && ftbUntil != 0 && krDeadlineTicks() > ftbUntil) {
        aResult = DBIERR_KR_FILTERTIMEOUT;
        return true;
    }
    if (krThreadDeadline() != 0 && krThreadTimeLeft() == 1) {
        aResult = DBIERR_KR_GENERALTIMEOUT;
        return true;
    }
    return false;
}

bool TkrFilterTimeBudget::CheckCallback(void* aContext, uint32_t& aResult) {
    return static_cast<const TkrFilterTimeBudget*>(aContext)->Check(aResult);
}

void TkrFilterTimeBudget::End(TkrBaseFilterEngine* aKeyFilter) {
    ftbUntil = 0;
    if (aKeyFilter != nullptr) {
        aKeyFilter->kfCheckTimeOut = {};
        aKeyFilter->kfResult = nullptr;
    }
}

uint32_t krLockFailureError(TkrLockFailureReason& aReason, uint32_t aCode, std::u16string_view aTableName) {
    std::u16string text(krcOrgMessageMarker());
    if (aReason.Count() > 0) {
        text += u"\r\r";
        text += aReason.Text();
        if (aReason.SameSession) aCode = DBIERR_RECGROUPCONFLICT;
        aReason.Clear();
    }
    text += u"\r\rTableName: ";
    text += aTableName;
    text += kreCustomInfo(u"TableName", aTableName);
    return EkrBaseException::krSetMessage(aCode, text);
}

namespace {

bool IsBatchBlob(TkrFieldType aType) {
    return aType == krtBlob || aType == krtBlobMemo || aType == krtBlobGraphic || aType == krtBlobWideMemo;
}

void PutU32(TkrMemoryStream& aStream, int64_t aAt, uint32_t aValue) {
    std::memcpy(static_cast<uint8_t*>(aStream.Memory()) + aAt, &aValue, sizeof aValue);
}

}  // namespace

uint32_t krRecordGetBatch(IkrRecordBatchSource& aSource, const TkrFieldsDescriptor& aFields,
                          int32_t aCutoffSize, TkrRecordGetBatchExOptions aOptions, TkrMemoryStream& aStream,
                          int32_t aMaxRecords, bool aForward, uint32_t aBookmarkSize) {
    const bool withBookmarks = (aOptions & (1u << gboBookmarks)) != 0;
    std::vector<int32_t> blobFields;
    if ((aOptions & (1u << gboBlobs)) != 0 && aFields.HasBlobFields(&blobFields)) {
        std::erase_if(blobFields,
                      [&](int32_t aField) { return !IsBatchBlob(aFields.FieldDescriptor(aField).Type()); });
    }
    const int64_t cutoff = aCutoffSize < 0 ? 0 : aCutoffSize;
    aStream.Clear();
    const int64_t wanted = aCutoffSize == INT32_MAX ? krBatchDefaultCapacity : cutoff;
    aStream.SetCapacity(static_cast<int32_t>(std::min<int64_t>(wanted, krBatchMaxPreallocation)));
    const uint32_t zero[2] = {0, 0};
    aStream.Write(zero, sizeof zero);
    const auto recordLength = static_cast<uint32_t>(aFields.RecordLength());
    const uint32_t baseLength = recordLength + (withBookmarks ? aBookmarkSize : 0);
    uint32_t status = 0;
    uint32_t count = 0;
    std::vector<uint8_t> blob;
    while (status == 0 && aStream.Size() < cutoff &&
           (aMaxRecords < 1 || count < static_cast<uint32_t>(aMaxRecords))) {
        const int64_t lengthAt = aStream.Size();
        aStream.Write(&baseLength, sizeof baseLength);
        const int64_t recordAt = aStream.Size();
        aStream.SetSize(recordAt + baseLength);
        auto record = [&] { return static_cast<uint8_t*>(aStream.Memory()) + recordAt; };
        status = aSource.BatchRecord(aForward, record());
        if (status == 0 && withBookmarks)
            status = aSource.BatchBookmark(record() + recordLength, aBookmarkSize);
        uint32_t entryLength = baseLength;
        for (size_t i = 0; status == 0 && i < blobFields.size(); ++i) {
            const int32_t field = blobFields[i];
            bool isNull = true;
            int64_t blobNr = 0;
            aFields.GetRecordField(field, record(), isNull, &blobNr);
            if (isNull) continue;
            uint32_t length = 0;
            if (const uint32_t code = aSource.BatchBlobLength(field, blobNr, length)) {
                status = code;
                length = 0;
            }
            if (length == 0) {
                aFields.SetRecordFieldNull(field, record(), true);
                continue;
            }
            const int64_t blobAt = aStream.Size();
            blob.resize(length);
            const uint32_t code = aSource.BatchBlobRead(field, blobNr, length, blob.data());
            if (code != 0) {
                // An unreadable BLOB is sent as null and the batch goes on.
                status = 0;
                aFields.SetRecordFieldNull(field, record(), true);
                aStream.SetSize(blobAt);
                continue;
            }
            aStream.SetPosition(aStream.Size());
            aStream.Write(&length, sizeof length);
            aStream.Write(blob.data(), length);
            aFields.SetRecordField(field, record(), &blobAt);
            entryLength += sizeof(uint32_t) + length;
        }
        if (status != 0) {
            aStream.SetSize(recordAt);
            break;
        }
        PutU32(aStream, lengthAt, entryLength);
        aStream.SetPosition(aStream.Size());
        ++count;
    }
    PutU32(aStream, 0, status);
    PutU32(aStream, 4, count);
    aStream.SetPosition(0);
    return status == DBIERR_KR_FILTERTIMEOUT && count == 0 ? status : 0;
}

}  // namespace kr
