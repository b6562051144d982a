// Answers of the table cursor's record-change and bulk operations while their own files are not in the
// tree: each answers 12289 "<operation> is not available in this engine build". A file that implements a
// group takes the place of its answers here (the build drops the group as soon as the file exists; after
// adding it to an existing build folder, touch this file so that it is compiled again).
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/server/server_table_cursor.h"

namespace kr {

namespace {

[[maybe_unused]] uint32_t Pending(std::u16string_view aOperation) {
    return EkrBaseException::krSetMessage(
        DBIERR_NOTSUPPORTED, std::u16string(aOperation) + u" is not available in this engine build");
}

}  // namespace

#if !__has_include("engine/server/server_table_cursor_bulk.cpp")

uint32_t TkrServerTableCursor::sbcRecordInsertBatch(TkrCustomMemoryStream&) {
    return Pending(u"RecordInsertBatch");
}
uint32_t TkrServerTableCursor::sbcCopyRecords(TkrAbstractCursor*, TkrBlobCopyMode, int32_t, bool) {
    return Pending(u"CopyRecords");
}
uint32_t TkrServerTableCursor::sbcDeleteRecords() { return Pending(u"DeleteRecords"); }
uint32_t TkrServerTableCursor::sbcDuplicate(TkrOpenMode, TkrAbstractCursor*& aNewCursor, bool) {
    aNewCursor = nullptr;
    return Pending(u"Duplicate");
}
uint32_t TkrServerTableCursor::sbcGetRecordCount(TkrRecordCountOption, uint32_t& aRecCount, bool) {
    aRecCount = 0;
    return Pending(u"GetRecordCount");
}
uint32_t TkrServerTableCursor::GetRecordCountExAsync(TkrRecordCountOption, TkrAbstractTaskInfo*& aTaskInfo) {
    aTaskInfo = nullptr;
    return Pending(u"GetRecordCountExAsync");
}
uint32_t TkrServerTableCursor::stcSortRecords(const TkrIndexDescriptor&) { return Pending(u"SortRecords"); }
uint32_t TkrServerTableCursor::stcAddIndex(const TkrIndexDescriptor&, bool) { return Pending(u"AddIndex"); }
uint32_t TkrServerTableCursor::stcDropIndex(std::u16string_view, int32_t) { return Pending(u"DropIndex"); }

#endif

}  // namespace kr
