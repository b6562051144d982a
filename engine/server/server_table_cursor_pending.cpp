// Answers of the table cursor's record-change and bulk operations while their own files are not in the
// tree: each answers 12289 "<operation> is not available in this engine build". A file that implements a
// group takes the place of its answers here (the build drops the group as soon as the file exists; after
// adding it to an existing build folder, touch this file so that it is compiled again).
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/server/server_table_cursor.h"

namespace kr {

namespace {

// Shared by both groups below. When both of their files exist, no caller is left in this unit, and
// the attribute keeps the compiler from warning about an unused function. What krSetMessage
// answers is passed on as the operation's result code.
[[maybe_unused]] uint32_t Pending(std::u16string_view aOperation) {
    // The view is copied into a string first because a string view and a literal cannot be joined
    // with +. Pending(u"BlobRead") gives "BlobRead is not available in this engine build".
    return EkrBaseException::krSetMessage(
        DBIERR_NOTSUPPORTED, std::u16string(aOperation) + u" is not available in this engine build");
}

}  // namespace

#if !__has_include("engine/server/server_table_cursor_changes.cpp")

// The group goes as a whole: once its file exists, that file has to define every member from here
// to the #endif, or the link fails for the ones it lacks. Parameters without a name are not read,
// so the caller's record buffer stays as it was.
uint32_t TkrServerTableCursor::sbcRecordInsert(TkrLockType, TkrInsertOptions, PkrByteArray) {
    return Pending(u"RecordInsert");
}
uint32_t TkrServerTableCursor::sbcRecordModify(PkrByteArray, bool) { return Pending(u"RecordModify"); }
uint32_t TkrServerTableCursor::sbcRecordDelete(PkrByteArray) { return Pending(u"RecordDelete"); }
// Returns a plain 0 and records no message, unlike its neighbours that go through Pending.
uint32_t TkrServerTableCursor::sbcAutoIncGet() { return 0; }
uint32_t TkrServerTableCursor::sbcAutoIncSet(uint32_t) { return Pending(u"AutoIncSet"); }
// Gives the same text as sbcAutoIncSet, so the message alone does not tell which of the two was
// called.
uint32_t TkrServerTableCursor::sbcAutoIncSetDirect(uint32_t) { return Pending(u"AutoIncSet"); }
uint32_t TkrServerTableCursor::sbcChangePassword(std::u16string_view) { return Pending(u"ChangePassword"); }
uint32_t TkrServerTableCursor::sbcRenameField(int32_t, std::u16string_view) {
    return Pending(u"RenameField");
}
// The number is cleared before the refusal, so a caller that looks at it despite the error finds 0
// and not a leftover value.
uint32_t TkrServerTableCursor::sbcBlobCreate(int32_t, int64_t& aBlobNr) {
    aBlobNr = 0;
    return Pending(u"BlobCreate");
}
uint32_t TkrServerTableCursor::sbcBlobCreateFile(int32_t, std::u16string_view, int64_t& aBlobNr) {
    aBlobNr = 0;
    return Pending(u"BlobCreateFile");
}
uint32_t TkrServerTableCursor::sbcBlobCreateLink(int32_t, std::u16string_view, int64_t, int64_t& aBlobNr) {
    aBlobNr = 0;
    return Pending(u"BlobCreateLink");
}
uint32_t TkrServerTableCursor::sbcBlobGetLength(int32_t, int64_t, uint32_t& aLength, bool) {
    aLength = 0;
    return Pending(u"BlobGetLength");
}
// Nothing is written to the stream, and its position does not move.
uint32_t TkrServerTableCursor::sbcBlobRead(int32_t, int64_t, uint32_t, uint32_t, os::Stream&, bool) {
    return Pending(u"BlobRead");
}
uint32_t TkrServerTableCursor::sbcBlobDelete(int32_t, int64_t) { return Pending(u"BlobDelete"); }
uint32_t TkrServerTableCursor::sbcBlobFree(int32_t, int64_t) { return Pending(u"BlobFree"); }
uint32_t TkrServerTableCursor::sbcBlobTruncate(int32_t, int64_t, uint32_t) {
    return Pending(u"BlobTruncate");
}
uint32_t TkrServerTableCursor::sbcBlobWrite(int32_t, int64_t, uint32_t, uint32_t, const void*) {
    return Pending(u"BlobWrite");
}
// The result is a bool, so there is no code to return: the answer is "not a link" and no message
// is recorded. Both output parameters keep what the caller had in them, so they mean something
// only after true.
bool TkrServerTableCursor::sbcBlobIsLink(int32_t, int64_t, std::u16string&, int64_t&) { return false; }
uint32_t TkrServerTableCursor::sbcBlobModified(int32_t, int64_t, bool& aModified) {
    aModified = false;
    return Pending(u"BlobModified");
}
uint32_t TkrServerTableCursor::sbcBlobCopyPrim(TkrServerBaseCursor*, int32_t, int64_t, int32_t,
                                               int64_t& aTargetBlobNr, uint32_t) {
    aTargetBlobNr = 0;
    return Pending(u"BlobCopy");
}
// Here the target number comes in by value, so there is nothing to reset as in sbcBlobCopyPrim.
// Both report "BlobCopy".
uint32_t TkrServerTableCursor::sbcBlobCopyContentPrim(TkrServerBaseCursor*, int32_t, int64_t, int32_t,
                                                      int64_t) {
    return Pending(u"BlobCopy");
}
// The list is not cleared: entries the caller already had in it remain.
uint32_t TkrServerTableCursor::sbcTableStreamGetList(os::StringList&, bool) {
    return Pending(u"TableStreamGetList");
}
uint32_t TkrServerTableCursor::sbcTableStreamWrite(std::u16string_view, os::Stream&, bool) {
    return Pending(u"TableStreamWrite");
}
uint32_t TkrServerTableCursor::sbcTableStreamRead(std::u16string_view, os::Stream&, bool) {
    return Pending(u"TableStreamRead");
}
uint32_t TkrServerTableCursor::sbcTableStreamDelete(std::u16string_view, bool) {
    return Pending(u"TableStreamDelete");
}

#endif

#if !__has_include("engine/server/server_table_cursor_bulk.cpp")

// This group depends on its own file alone, so either group can be replaced while the other still
// answers from here.
uint32_t TkrServerTableCursor::sbcRecordInsertBatch(TkrCustomMemoryStream&) {
    return Pending(u"RecordInsertBatch");
}
uint32_t TkrServerTableCursor::sbcCopyRecords(TkrAbstractCursor*, TkrBlobCopyMode, int32_t, bool) {
    return Pending(u"CopyRecords");
}
uint32_t TkrServerTableCursor::sbcDeleteRecords() { return Pending(u"DeleteRecords"); }
// The null pointer makes sure that a caller cannot use or free a stale cursor after the refusal.
uint32_t TkrServerTableCursor::sbcDuplicate(TkrOpenMode, TkrAbstractCursor*& aNewCursor, bool) {
    aNewCursor = nullptr;
    return Pending(u"Duplicate");
}
// The 0 comes with an error code and does not mean an empty table; check the code first.
uint32_t TkrServerTableCursor::sbcGetRecordCount(TkrRecordCountOption, uint32_t& aRecCount, bool) {
    aRecCount = 0;
    return Pending(u"GetRecordCount");
}
// The refusal comes at once, from the call itself: no task is started, and the null pointer leaves
// nothing to wait for or free.
uint32_t TkrServerTableCursor::GetRecordCountExAsync(TkrRecordCountOption, TkrAbstractTaskInfo*& aTaskInfo) {
    aTaskInfo = nullptr;
    return Pending(u"GetRecordCountExAsync");
}
uint32_t TkrServerTableCursor::stcSortRecords(const TkrIndexDescriptor&) { return Pending(u"SortRecords"); }
uint32_t TkrServerTableCursor::stcAddIndex(const TkrIndexDescriptor&, bool) { return Pending(u"AddIndex"); }
uint32_t TkrServerTableCursor::stcDropIndex(std::u16string_view, int32_t) { return Pending(u"DropIndex"); }

#endif

}  // namespace kr
