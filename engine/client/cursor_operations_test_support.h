/*
 * Drives one session through a fixed list of named steps and turns what each step saw into one
 * line of text. RunCursorOperations opens the database, then walks the list from CursorOperations
 * and hands every step the same CursorRun, which carries the cursors, the record buffer and the
 * bookmarks from one step to the next. The steps depend on their order: each works on the rows,
 * indexes and open tables that earlier ones left behind. Nothing is asserted here, since error
 * codes are part of the text and the caller compares whole lists. CursorStatementEngine and
 * CursorStatement supply the SQL side that the statement step needs.
 */
#pragma once
// One table of cursor operations that runs on any engine: each step calls the engine interface and
// answers what it observed (codes, records as field texts, bookmarks compared, BLOB bytes, batches as
// bytes, task outcomes). Run on the local engine and on the remote engine, the two lists must be equal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/client/remote_cursor.h"
#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/default_descriptors.h"
#include "engine/dictionary/filter_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/foundation/memory_stream.h"
#include "engine/remoting/statement_test_support.h"
#include "engine/server/engine_interface.h"
#include "engine/server/sql_reply_stream.h"
#include "engine/storage/storage_engine_registry.h"
#include "platform/stream.h"
#include "platform/text.h"
#include "platform/variant.h"

namespace kr::test_client {

// Shared state of one run. A step may rely on what an earlier step stored here, so removing or
// moving a step can change what the later ones see.
struct CursorRun {
    TkrAbstractSession* Session = nullptr;
    TkrAbstractDatabase* Db = nullptr;
    TkrAbstractCursor* C = nullptr;     // on "T", index ByK
    TkrAbstractCursor* C2 = nullptr;    // a second cursor on "T"
    TkrAbstractCursor* Copy = nullptr;  // on "U"
    // One record buffer allocated by C in the "open" step. Most steps read and write through it,
    // so its content is whatever the last call left there.
    PkrByteArray Buf = nullptr;
    // Mark1 is taken in the insert step on the row inserted last (K=40), Mark2 in the bookmark
    // step on the first row in ByK order. Both belong to index ByK and mean nothing on another
    // one.
    std::vector<uint8_t> Mark1, Mark2;
    int64_t Blob = 0;

    // Covers a run that ends before the normal cleanup. The buffer must go back through the cursor
    // that allocated it, so both pointers are tested, and RunCursorOperations sets Buf to null
    // once it has freed the buffer itself.
    ~CursorRun() {
        if (Buf != nullptr && C != nullptr) C->RecordBufferFree(Buf);
    }
};

// The SQL engine's place in a server engine, taken by statements that answer as the SQL statements do:
// "select T" leaves a result cursor on table T by ByK (the cursor form of the execute reply, with the
// cursor's dictionary); any other text affects two rows (the no-cursor form); "bad" does not prepare.
class CursorStatement : public test_remoting::StandInStatement {
    KR_OS_CLASS(CursorStatement, test_remoting::StandInStatement)
  public:
    using StandInStatement::StandInStatement;

    // Opens the result cursor, writes the reply, and hands the cursor over last. Until that last
    // assignment the cursor belongs to this method, which frees it on failure. The caller
    // therefore sees either code 0 or a null cursor with an error code.
    uint32_t ssExec(TkrAbstractCursor*& aCursor, TkrOpenMode aOpenMode, os::Stream* aStream) override {
        aCursor = nullptr;
        TkrSqlExecuteReply reply;
        // The reply without a cursor: only RowsAffected is set, aCursor stays null and the code is
        // still 0. A caller must test the cursor, not the code, to learn whether there are rows.
        if (Text != u"select T") {
            reply.RowsAffected = 2;
            if (aStream != nullptr) krWriteSqlExecuteReply(*aStream, reply);
            return 0;
        }
        TkrAbstractCursor* cursor = nullptr;
        uint32_t result = Database()->CursorOpen(cursor, u"T", u"", aOpenMode, smShared, 5000, false);
        // The calls are chained on result, so the first failure skips the rest and its code is the
        // one returned. ByK also fixes the row order, which would otherwise depend on the index
        // the cursor opens with.
        if (result == 0) result = cursor->SwitchToIndex(u"ByK", -1, false);
        if (result == 0) result = cursor->GetIndexID(reply.IndexID);
        if (result != 0) {
            // CursorOpen itself may have failed and left no cursor, so the pointer is tested
            // before it is freed.
            if (cursor != nullptr) cursor->Free();
            return result;
        }
        reply.CursorID = static_cast<int32_t>(cursor->RemoteID());
        // A fixed figure, not a count of the rows in T.
        reply.RecordsRead = 3;
        if (aStream != nullptr)
            krWriteSqlExecuteReply(*aStream, reply, *cursor->ac_GetDictionary(),
                                   Database()->Session()->ClientVersion());
        // From here on the caller owns the cursor and has to free it.
        aCursor = cursor;
        return 0;
    }
};

// Two statement parameters: "a", an Int32 input of bytes 1 2 3 4, and "b", an Int32 output.
inline TkrSqlParamList InAndOutParams() {
    // The output parameter gets no data here, so four bytes found in it later must have come from
    // GetParams.
    TkrSqlParamList params(2);
    params[0].piParamName = u"a";
    params[0].piParamType = krptInput;
    params[0].piDataType = krtInt32;
    params[0].piData = {1, 2, 3, 4};
    params[1].piParamName = u"b";
    params[1].piParamType = krptOutput;
    params[1].piDataType = krtInt32;
    return params;
}

class CursorStatementEngine : public TkrBaseSqlEngine {
    KR_OS_CLASS(CursorStatementEngine, TkrBaseSqlEngine)
  public:
    using TkrBaseSqlEngine::TkrBaseSqlEngine;

    // The engine keeps no state of its own, so there is nothing to wind down.
    void PrepareShutdown() override {}
    uint32_t StatementAlloc(TkrAbstractDatabase* aDatabase, TkrAbstractStatement*& aStatement,
                            uint32_t aTimeout) override {
        // Only a database of the SQL kind can carry a statement. For any other the cast gives
        // null, and the call answers DBIERR_NOTSUPPORTED without touching aStatement.
        auto* database = dynamic_cast<TkrSqlAbstractDatabase*>(aDatabase);
        if (database == nullptr) return DBIERR_NOTSUPPORTED;
        aStatement = krNewServerObject<CursorStatement>(database, aTimeout);
        return 0;
    }
};

// The table: ID auto-increment, K (unique index ByK), Name (default "none", index ByName with
// duplicates), Amount, Doc (BLOB).
inline std::unique_ptr<TkrDataDictionary> CursorTableDictionary() {
    auto dictionary = std::make_unique<TkrDataDictionary>();
    // The order of the AddField calls fixes the field numbers used throughout the steps: ID 0, K
    // 1, Name 2, Amount 3, Doc 4. A field inserted in between would shift every literal index in
    // this file.
    TkrFieldsDescriptor& fields = dictionary->FieldsDescriptor();
    fields.AddField(u"ID", u"", krtAutoInc, 0, 0, false);
    fields.AddField(u"K", u"", krtInt32, 0, 0, false);
    fields.AddField(u"Name", u"", krtShortString, 20, 0, false);
    fields.AddField(u"Amount", u"", krtDouble, 0, 0, false);
    fields.AddField(u"Doc", u"", krtBlob, 0, 0, false);
    // Field 2 is Name. The cast is unchecked and relies on AddDefaultValue, called without
    // arguments, creating a TkrConstDefaultValueDescriptor.
    static_cast<TkrConstDefaultValueDescriptor&>(fields.FieldDescriptor(2).AddDefaultValue())
        .SetAsVariant(os::Variant(std::u16string(u"none")));
    dictionary->AddAutoIncDescriptor();
    dictionary->AddBlobDescriptor();
    // idNone forbids duplicates, which the insert step uses when it offers K=10 twice. ByName
    // below takes idAll because two rows are named "apple".
    TkrIndexDescriptor& byK = dictionary->EnsureIndicesDescriptor().AddIndex(u"ByK", 0, idNone, u"");
    static_cast<TkrCompKeyDescriptor&>(byK.KeyDescriptor()).Add(u"K");
    TkrIndexDescriptor& byName = dictionary->IndicesDescriptor()->AddIndex(u"ByName", 0, idAll, u"");
    static_cast<TkrCompKeyDescriptor&>(byName.KeyDescriptor()).Add(u"Name");
    return dictionary;
}

inline std::string Code(uint32_t aCode) { return std::to_string(aCode); }

// The code of aCall, then aValue as the call left it.
template <class Call, class Value>
std::string Then(Call&& aCall, const Value& aValue) {
    // The call runs in here and aValue is a reference, so the text shows the value after the call.
    // Passed by value, it would be copied before the call and show the start value. A count of 5
    // gives "0 5", and a bool prints as 0 or 1.
    const uint32_t code = aCall();
    return Code(code) + " " + std::to_string(aValue);
}

// The record in the buffer as "ID|K|Name|Amount".
inline std::string Row(CursorRun& aRun, TkrAbstractCursor* aCursor = nullptr) {
    // The buffer is always aRun.Buf; aCursor only chooses which cursor decodes it. To print a
    // record of another cursor, that record must first be in aRun.Buf, which is what AllRows
    // arranges.
    TkrAbstractCursor* cursor = aCursor != nullptr ? aCursor : aRun.C;
    std::string text;
    // Fields 0 to 3 only: Doc is left out, because its BLOB is checked in a step of its own.
    for (int32_t field = 0; field < 4; ++field) {
        if (field > 0) text += '|';
        text += os::Utf16ToUtf8(os::VarToStr(cursor->GetFieldAsVariantSelf(aRun.Buf, field)));
    }
    return text;
}

// Code, then the record when the call succeeded.
inline std::string CodeRow(CursorRun& aRun, uint32_t aCode) {
    // aCode is an argument, so the engine call that produced it has finished before Row looks at
    // the buffer. After a failure the buffer may still hold an older record, so only the code is
    // shown.
    return aCode == 0 ? "0 " + Row(aRun) : Code(aCode);
}

// Clears first, so nothing of the previous record leaks into the new one. ID is never set, which
// leaves it to the auto-increment, and a null aName leaves Name unset so that the column default
// can apply.
inline void SetRow(CursorRun& aRun, int32_t aK, const char16_t* aName, double aAmount) {
    aRun.C->RecordBufferClear(aRun.Buf);
    aRun.C->SetFieldAsVariantSelf(aRun.Buf, 1, os::Variant(aK));
    if (aName != nullptr) aRun.C->SetFieldAsVariantSelf(aRun.Buf, 2, os::Variant(std::u16string(aName)));
    aRun.C->SetFieldAsVariantSelf(aRun.Buf, 3, os::Variant(aAmount));
}

// A key buffer (a record) holding K.
inline std::vector<uint8_t> KeyOf(CursorRun& aRun, int32_t aK) {
    // Uses a buffer of its own, so building a key leaves the current record in aRun.Buf alone. The
    // bytes are copied into a vector, and callers have nothing to free.
    PkrByteArray key = aRun.C->RecordBufferAlloc();
    aRun.C->SetFieldAsVariantSelf(key, 1, os::Variant(aK));
    const auto length =
        static_cast<size_t>(aRun.C->acGetTableDescriptor()->FieldsDescriptor().RecordLength());
    std::vector<uint8_t> bytes(key, key + length + 8);
    aRun.C->RecordBufferFree(key);
    return bytes;
}

// The size depends on the index C is on at the moment, so it is asked for anew each time instead
// of being kept. Index 0 stands if GetIndexID fails.
inline uint32_t BookmarkSize(CursorRun& aRun) {
    int32_t index = 0;
    aRun.C->GetIndexID(index);
    return krBookmarkSizeFor(*aRun.C->acGetTableDescriptor(), index);
}

// Waits (bounded) for a task to finish: its result codes and counts.
inline std::string TaskOutcome(TkrAbstractTaskInfo* aTask) {
    if (aTask == nullptr) return "no task";
    TkrTaskStatus status;
    bool completed = false;
    uint32_t code = 0;
    // At most 500 polls of 10 ms, about five seconds. A task that is still running then is
    // reported with done=0 instead of hanging the test, and a failing GetStatus ends the wait at
    // once.
    for (int i = 0; i < 500; ++i) {
        code = aTask->GetStatus(completed, status);
        if (code != 0 || completed) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string text = Code(code) + " done=" + std::to_string(completed) +
                       " err=" + Code(status.tsErrorCode) + " total=" + std::to_string(status.tsTotalRecs) +
                       " pct=" + std::to_string(status.tsPercentDone);
    // The task is freed here, so a caller must not use its pointer after this function.
    aTask->Free();
    return text;
}

// Every record of a cursor from its start, as rows.
inline std::string AllRows(CursorRun& aRun, TkrAbstractCursor* aCursor) {
    std::string text = Code(aCursor->SetToBegin());
    PkrByteArray buffer = aCursor->RecordBufferAlloc();
    // Row reads only aRun.Buf, so a buffer from aCursor is put in its place for the loop. The
    // second swap brings the old buffer back, and the caller's current record survives the scan.
    std::swap(buffer, aRun.Buf);
    uint32_t code = 0;
    // The loop stops at the first code that is not 0. That code ends the text, so a scan that
    // broke off with an error differs from one that reached the end of the table.
    while ((code = aCursor->RecordGetNext(krltNoLock, aRun.Buf)) == 0)
        text += " [" + Row(aRun, aCursor) + "]";
    std::swap(buffer, aRun.Buf);
    aCursor->RecordBufferFree(buffer);
    return text + " " + Code(code);
}

using CursorStep = std::pair<const char*, std::function<std::string(CursorRun&)>>;

// The K values in T change along the list: 10 to 50 after the inserts, 10 removed by the delete
// step, 60 and 70 added by the batch, and 80 and 90 offered in the nested transactions. A new step
// that changes T alters the observations of all steps behind it.
inline std::vector<CursorStep> CursorOperations() {
    return {
        {"build",
         [](CursorRun& r) {
             auto dictionary = CursorTableDictionary();
             std::string text =
                 Code(r.Db->TableBuild(false, u"T", u"", dictionary.get(), tsPersistent, false));
             text += " " + Code(r.Db->TableBuild(false, u"U", u"", dictionary.get(), tsPersistent, false));
             // T exists by now, so this records the answer to building a table a second time. U
             // gets the same dictionary, which lets the copy step move whole records.
             text += " " + Code(r.Db->TableBuild(false, u"T", u"", dictionary.get(), tsPersistent, false));
             return text;
         }},
        {"open",
         [](CursorRun& r) {
             std::string text = Code(r.Db->CursorOpen(r.C, u"T", u"", omReadWrite, smShared, 5000, false));
             text += " " + Code(r.Db->CursorOpen(r.C2, u"T", u"", omReadWrite, smShared, 5000, false));
             text += " " + Code(r.Db->CursorOpen(r.Copy, u"U", u"", omReadWrite, smShared, 5000, false));
             TkrAbstractCursor* missing = nullptr;
             text += " " + Code(r.Db->CursorOpen(missing, u"Nope", u"", omReadWrite, smShared, 5000, false));
             // Allocated before any step needs a record. It comes from C, so it must also be freed
             // through C.
             if (r.C != nullptr) r.Buf = r.C->RecordBufferAlloc();
             bool exists = false;
             text += " " + Then([&] { return r.Db->TableExists(u"T", u"", exists, false); }, exists);
             os::StringList tables;
             text += " " + Code(r.Db->TableGetList(tables));
             text += " " + std::to_string(tables.Count());
             // From here C reads in K order, and later steps count on that for keys, ranges and
             // bookmarks. C2 stays on the index it opened with until its own step switches it.
             text += " " + Code(r.C->SwitchToIndex(u"ByK", -1, false));
             return text;
         }},
        {"insert with defaults and auto-increment",
         [](CursorRun& r) {
             std::string text;
             // The keys are out of order on purpose of the index test: read by ByK they must come
             // back as 10, 20, 30, 40, 50. The second row, K=10, has no name.
             const int32_t keys[] = {30, 10, 50, 20, 40};
             const char16_t* names[] = {u"cherry", nullptr, u"apple", u"banana", u"apple"};
             for (int i = 0; i < 5; ++i) {
                 SetRow(r, keys[i], names[i], keys[i] * 1.5);
                 text += Code(r.C->RecordInsert(krltNoLock, r.Buf)) + " ";
             }
             // The stored record and its bookmark follow the insert.
             text += CodeRow(r, r.C->RecordGet(krltNoLock, r.Buf));
             r.Mark1.assign(BookmarkSize(r), 0);
             text += " " + Code(r.C->GetBookmark(r.Mark1.data(), BookmarkSize(r)));
             SetRow(r, 10, u"dup", 0);
             // K=10 is already there and ByK is unique, so this insert breaks the key. AutoIncGet
             // afterwards shows whether the refused insert used up a number, which both engines
             // must agree on.
             text += " dup " + Code(r.C->RecordInsert(krltNoLock, r.Buf));
             uint32_t autoInc = 0;
             text += " " + Then([&] { return r.C->AutoIncGet(autoInc); }, autoInc);
             return text;
         }},
        {"read forwards and backwards by index",
         [](CursorRun& r) {
             std::string text = AllRows(r, r.C);
             text += " |" + Code(r.C->SetToEnd());
             text += " " + CodeRow(r, r.C->RecordGetPrior(krltNoLock, r.Buf));
             // With a null buffer the cursor moves but delivers no record. The text after this
             // code is thus still the row read just before, and the RecordGet below shows where
             // the cursor really stands.
             text += " " + CodeRow(r, r.C->RecordGetPrior(krltNoLock, nullptr));
             text += " " + CodeRow(r, r.C->RecordGet(krltNoLock, r.Buf));
             return text;
         }},
        {"switch index and read",
         [](CursorRun& r) {
             std::string text = Code(r.C2->SwitchToIndex(u"ByName", -1, false));
             int32_t id = -2;
             text += " " + Then([&] { return r.C2->GetIndexID(id); }, id);
             // In ByName order the two "apple" rows (K=50 and K=40) come first. Their order
             // between themselves is part of the observation too.
             text += " " + AllRows(r, r.C2);
             // C2 has to be on ByName when this step ends, because the bookmark step takes its
             // foreign bookmark from there.
             text += " bad " + Code(r.C2->SwitchToIndex(u"NoSuch", -1, false));
             return text;
         }},
        {"keys",
         [](CursorRun& r) {
             std::vector<uint8_t> key = KeyOf(r, 20);
             std::string text = Code(r.C->SetToKey(skaGreaterEqual, 1, 0, false, key.data()));
             // SetToKey only positions the cursor, so a read has to follow to show which row it
             // found.
             text += " " + CodeRow(r, r.C->RecordGetNext(krltNoLock, r.Buf));
             key = KeyOf(r, 40);
             text += " " + CodeRow(r, r.C->RecordGetForKey(1, 0, false, key.data(), r.Buf, true, true));
             // No row has K=41, so this records the answer for a key that is missing between two
             // existing ones.
             key = KeyOf(r, 41);
             text += " " + CodeRow(r, r.C->RecordGetForKey(1, 0, false, key.data(), r.Buf, true, true));
             std::vector<uint8_t> other = KeyOf(r, 50);
             key = KeyOf(r, 40);
             // 9 is only a start value. If a call fails to set the relation, the 9 shows up in the
             // text.
             TkrValueRelationship relation = 9;
             text +=
                 " " +
                 Then(
                     [&] { return r.C->CompareKeys(1, 0, false, key.data(), false, other.data(), relation); },
                     relation);
             return text;
         }},
        {"range",
         [](CursorRun& r) {
             std::vector<uint8_t> low = KeyOf(r, 20), high = KeyOf(r, 40);
             // The bounds carry different flags, true for 20 and false for 40, so an engine that
             // mixed up or dropped one of them would list different rows.
             std::string text =
                 Code(r.C->RangeSet(1, 0, false, low.data(), true, 1, 0, false, high.data(), false));
             text += " " + AllRows(r, r.C);
             uint32_t count = 0;
             text +=
                 " " + Then([&] { return r.C->GetRecordCountEx(rcoRangedKeyCount, count, false); }, count);
             // Without the reset the range would stay on C and cut the rows that later steps read.
             text += " " + Code(r.C->RangeReset());
             return text;
         }},
        {"record numbers",
         [](CursorRun& r) {
             std::string text = Code(r.C->RecNoSupported());
             text += " " + Code(r.C->RecNoSet(3, false));
             text += " " + CodeRow(r, r.C->RecordGet(krltNoLock, r.Buf));
             uint32_t recNo = 0;
             text += " " + Then([&] { return r.C->RecNoGet(recNo, false); }, recNo);
             text += " " + Then([&] { return r.C->RecNoGet(recNo, true); }, recNo);
             return text;
         }},
        {"bookmarks",
         [](CursorRun& r) {
             const uint32_t size = BookmarkSize(r);
             std::string text = Code(r.C->SetToBegin());
             text += " " + Code(r.C->RecordGetNext(krltNoLock, nullptr));
             r.Mark2.assign(size, 0);
             text += " " + Code(r.C->GetBookmark(r.Mark2.data(), size));
             TkrValueRelationship relation = 9;
             text +=
                 " " +
                 Then([&] { return r.C->CompareBookmarks(r.Mark1.data(), r.Mark2.data(), size, relation); },
                      relation);
             text +=
                 " " +
                 Then([&] { return r.C->CompareBookmarks(r.Mark2.data(), r.Mark2.data(), size, relation); },
                      relation);
             text += " " + Code(r.C->SetToBookmark(r.Mark1.data(), size));
             text += " " + CodeRow(r, r.C->RecordGet(krltNoLock, r.Buf));
             // Three kinds of unusable bookmark follow: bytes that no GetBookmark call produced, a
             // right one passed with a size one too small, and one taken on another index.
             std::vector<uint8_t> bad(size, 0xEE);
             text += " bad " + Code(r.C->SetToBookmark(bad.data(), size));
             text += " short " + Code(r.C->SetToBookmark(r.Mark1.data(), size - 1));
             os::Variant value;
             text += " value " + Code(r.C->BookmarkAsVariant(r.Mark1.data(), size, value));
             text += " " + os::Utf16ToUtf8(os::VarToStr(value));
             // A bookmark of another index.
             std::vector<uint8_t> other(krBookmarkSizeFor(*r.C2->acGetTableDescriptor(), 2), 0);
             text += " " + Code(r.C2->SetToBegin()) + " " + Code(r.C2->RecordGetNext(krltNoLock, nullptr));
             text += " " + Code(r.C2->GetBookmark(other.data(), static_cast<uint32_t>(other.size())));
             // The call below passes size, the length for ByK, so the vector must hold at least
             // that many bytes even if a ByName bookmark is shorter.
             other.resize(std::max<size_t>(other.size(), size));
             text += " foreign " + Code(r.C->SetToBookmark(other.data(), size));
             return text;
         }},
        {"modify and delete with locks",
         [](CursorRun& r) {
             std::vector<uint8_t> key = KeyOf(r, 30);
             std::string text = CodeRow(r, r.C->RecordGetForKey(1, 0, false, key.data(), r.Buf, true, true));
             text += " " + CodeRow(r, r.C->RecordGet(krltWriteLock, r.Buf));
             TkrLockPresent present = lpNotAtAll;
             // present is asked for twice, before and after the modify, so the text shows whether
             // RecordModify with true gave up the write lock.
             text += " " + Then([&] { return r.C->RecordIsLocked(krltWriteLock, present); }, present);
             r.C->SetFieldAsVariantSelf(r.Buf, 3, os::Variant(99.25));
             text += " " + Code(r.C->RecordModify(r.Buf, true));
             text += " " + CodeRow(r, r.C->RecordGet(krltNoLock, r.Buf));
             text += " " + Then([&] { return r.C->RecordIsLocked(krltWriteLock, present); }, present);
             key = KeyOf(r, 10);
             text += " " + CodeRow(r, r.C->RecordGetForKey(1, 0, false, key.data(), r.Buf, true, true));
             // The delete takes the row K=10 that was read into the buffer just before. The
             // RecordGet after it shows what a cursor answers when its current row is gone.
             text += " " + CodeRow(r, r.C->RecordDelete(r.Buf));
             text += " " + Code(r.C->RecordGet(krltNoLock, r.Buf));
             text += " " + Code(r.C->RecordLockRelease(true));
             text += " " + Code(r.C->TableLockAcquire(krltWriteLock));
             text += " " + Then([&] { return r.C->TableIsLocked(krltWriteLock, present); }, present);
             text += " " + Code(r.C->TableLockRelease(krltWriteLock, true));
             return text;
         }},
        {"BLOB write, read and truncate",
         [](CursorRun& r) {
             std::vector<uint8_t> key = KeyOf(r, 20);
             std::string text = CodeRow(r, r.C->RecordGetForKey(1, 0, false, key.data(), r.Buf, true, true));
             text += " " + Code(r.C->RecordGet(krltWriteLock, r.Buf));
             std::vector<uint8_t> bytes;
             // 70000 bytes go past what a 16-bit length can count. The pattern repeats every 251
             // bytes, which does not divide block sizes that are powers of two, so a swapped or
             // shifted block would break the comparison.
             for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<uint8_t>(i * 7 % 251));
             r.C->SetFieldAsVariantSelf(r.Buf, 4, os::Variant::FromBytes(bytes));
             text += " " + Code(r.C->RecordModify(r.Buf, true));
             text += " " + Code(r.C->RecordGet(krltNoLock, r.Buf));
             const os::Variant doc = r.C->GetFieldAsVariantSelf(r.Buf, 4);
             text += " bytes " + std::to_string(doc.IsByteArray()) + " same " +
                     std::to_string(doc.AsBytes() == bytes);
             text += " " + Code(r.C->BlobCreate(4, r.Blob));
             text += " " + Code(r.C->BlobWrite(4, r.Blob, 0, 10, "0123456789"));
             // The first write fills bytes 0 to 9 and this one 20 to 22, which leaves a gap at 10
             // to 19. The length and the read below show how the engine treats it.
             text += " " + Code(r.C->BlobWrite(4, r.Blob, 20, 3, "xyz"));
             uint32_t length = 0;
             text += " " + Then([&] { return r.C->BlobGetLength(4, r.Blob, length, false); }, length);
             os::BytesStream stream;
             // Asks for 100 bytes from offset 5, more than the BLOB holds, so the text also shows
             // how a read past the end is cut.
             text += " " + Code(r.C->BlobRead(4, r.Blob, 5, 100, stream, false));
             text += " [" + std::string(stream.Bytes().begin(), stream.Bytes().end()) + "]";
             text += " " + Code(r.C->BlobTruncate(4, r.Blob, 7));
             text += " " + Then([&] { return r.C->BlobGetLength(4, r.Blob, length, false); }, length);
             // A read goes on behind what the stream holds and stands behind the data.
             text += " " + Code(r.C->BlobRead(4, r.Blob, 0, 100, stream, false));
             text += " [" + std::string(stream.Bytes().begin(), stream.Bytes().end()) + "]";
             text += " at " + std::to_string(stream.Position());
             text += " " + Code(r.C->BlobFree(4, r.Blob));
             return text;
         }},
        {"table streams",
         [](CursorRun& r) {
             os::BytesStream data("stream data", 11);
             std::string text = Code(r.C->TableStreamWrite(u"Notes", data));
             os::StringList names;
             text += " " + Code(r.C->TableStreamGetList(names));
             for (int i = 0; i < names.Count(); ++i) text += " " + os::Utf16ToUtf8(names[i]);
             // A table stream replaces what the stream held and stands at its start.
             os::BytesStream read("old content", 11);
             read.SetPosition(11);
             text += " " + Code(r.C->TableStreamRead(u"Notes", read));
             text += " [" + std::string(read.Bytes().begin(), read.Bytes().end()) + "]";
             text += " at " + std::to_string(read.Position());
             text += " " + Code(r.C->TableStreamDelete(u"Notes"));
             // Reads the stream just deleted, for the code of a name that no longer exists.
             text += " " + Code(r.C->TableStreamRead(u"Notes", read));
             return text;
         }},
        {"batches",
         [](CursorRun& r) {
             const auto length =
                 static_cast<uint32_t>(r.C->acGetTableDescriptor()->FieldsDescriptor().RecordLength());
             TkrMemoryStream batch;
             // Builds the batch by hand: a zero word, the record count 2, then for each record its
             // length and its bytes. With records of length n the batch is 8 + 2 * (4 + n) bytes
             // long.
             auto put = [&](uint32_t aValue) { batch.WriteBuffer(&aValue, 4); };
             put(0);
             put(2);
             for (int32_t k : {60, 70}) {
                 SetRow(r, k, u"batch", k);
                 put(length);
                 batch.WriteBuffer(r.Buf, length);
             }
             std::string text = Code(r.C->RecordInsertBatch(batch));
             TkrMemoryStream out;
             text += " " + Code(r.C->SetToBegin());
             text += " " + Code(r.C->RecordGetBatch(1 << 20, 0, out, 0, true));
             text += " size " + std::to_string(out.Size());
             // Copied out now, because the next RecordGetBatch uses the same stream again.
             const std::string first(static_cast<const char*>(out.Memory()), static_cast<size_t>(out.Size()));
             text += " " + Code(r.C->SetToEnd());
             text += " " + Code(r.C->RecordGetBatch(1 << 20, 0, out, 2, false));
             const std::string second(static_cast<const char*>(out.Memory()),
                                      static_cast<size_t>(out.Size()));
             text += " size " + std::to_string(out.Size());
             // The bytes themselves go in the observation (hex of a checksum keeps it short).
             uint64_t sum = 1469598103934665603ull;
             // The cast keeps a negative char from being widened with its sign, which would change
             // the upper bits. Each byte is mixed in before the multiplication, so the order of
             // the bytes counts as well as their values, and unsigned overflow simply wraps.
             for (char c : first + second) sum = (sum ^ static_cast<uint8_t>(c)) * 1099511628211ull;
             text += " hash " + std::to_string(sum);
             return text;
         }},
        {"counts and count tasks",
         [](CursorRun& r) {
             uint32_t count = 0;
             std::string text = Then([&] { return r.C->GetRecordCount(count, false); }, count);
             text +=
                 " " + Then([&] { return r.C->GetRecordCountEx(rcoTotalRecordCount, count, false); }, count);
             text += " " + Then([&] { return r.C->GetRecordCountEx(rcoTotalKeyCount, count, true); }, count);
             TkrAbstractTaskInfo* task = nullptr;
             text += " " + Code(r.C->GetRecordCountAsync(task)) + " " + TaskOutcome(task);
             text += " " + Code(r.C->GetRecordCountExAsync(rcoTotalKeyCount, task)) + " " + TaskOutcome(task);
             return text;
         }},
        {"copy and delete records",
         [](CursorRun& r) {
             std::string text = Code(r.C->CopyRecords(r.Copy, krbcmCopyFull, 0));
             uint32_t count = 0;
             text += " " + Then([&] { return r.Copy->GetRecordCount(count, false); }, count);
             text += " " + AllRows(r, r.Copy);
             text += " " + Code(r.Copy->DeleteRecords());
             text += " " + Then([&] { return r.Copy->GetRecordCount(count, false); }, count);
             // U has to be closed here: the later steps pack, empty and rename it, and an open
             // table is refused with DBIERR_TABLEOPEN.
             r.Copy->Free();
             r.Copy = nullptr;
             return text;
         }},
        {"duplicate",
         [](CursorRun& r) {
             TkrAbstractCursor* copy = nullptr;
             std::vector<uint8_t> key = KeyOf(r, 40);
             std::string text = Code(r.C->SetToKey(skaEqualFirst, 1, 0, false, key.data()));
             text += " " + Code(r.C->Duplicate(omReadOnly, copy));
             if (copy == nullptr) return text;
             text += " " + AllRows(r, copy);
             // The scan left the copy behind its last row. This takes over the position of C,
             // which was set to the key 40 above.
             text += " " + Code(copy->SetToCursor(r.C));
             text += " " + Code(copy->RecordGetNext(krltNoLock, nullptr));
             copy->Free();
             return text;
         }},
        {"client filters",
         [](CursorRun& r) {
             // A callback filter (no stream form: the remote cursor evaluates it itself).
             const TkrFilterCallback multipleOf20 = [](void* aRun, const uint8_t* aRecord) {
                 auto* run = static_cast<CursorRun*>(aRun);
                 return run->C->GetFieldAsVariantSelf(aRecord, 1).AsInt32() % 20 == 0;
             };
             TkrFilterID id = 0;
             std::string text = Code(r.C->FilterAddCallback(&r, multipleOf20, id));
             text += " " + Code(r.C->FilterActivate(id));
             text += " " + AllRows(r, r.C);
             text += " " + CodeRow(r, r.C->RecordGetPrior(krltNoLock, r.Buf));
             uint32_t count = 0;
             text += " " + Then([&] { return r.C->GetRecordCount(count, false); }, count);
             text += " " + CodeRow(r, r.C->RecordGet(krltNoLock, r.Buf));
             text += " " + Code(r.C->FilterDeactivate(id));
             text += " " + Then([&] { return r.C->GetRecordCount(count, false); }, count);
             text += " " + Code(r.C->FilterRemove(id));
             // The id was removed on the line above, so this records the answer for an unknown
             // filter.
             text += " " + Code(r.C->FilterActivate(id));
             TkrCallbackFilterDescriptor descriptor(&r, multipleOf20);
             text += " to " + Code(r.C->SetToFilter(&descriptor, nullptr, false));
             text += " " + CodeRow(r, r.C->RecordGet(krltNoLock, r.Buf));
             // A full scan after SetToFilter shows whether the descriptor still limits the rows or
             // only served to find a position.
             text += " " + AllRows(r, r.C);
             return text;
         }},
        {"nested transactions and snapshot",
         [](CursorRun& r) {
             int32_t level = -9;
             std::string text = Code(r.Db->TransactionStart(false, false));
             SetRow(r, 80, u"outer", 1);
             text += " " + Code(r.C->RecordInsert(krltNoLock, r.Buf));
             text += " " + Code(r.Db->TransactionStart(false, false));
             text += " " + Then([&] { return r.Db->TransactionGetLevel(level); }, level);
             SetRow(r, 90, u"inner", 2);
             text += " " + Code(r.C->RecordInsert(krltNoLock, r.Buf));
             // Ends the inner transaction only; the commit below ends the outer one. The scan
             // after them tells whether row 80 survived while row 90 went.
             text += " " + Code(r.Db->TransactionRollback());
             text += " " + Code(r.Db->TransactionCommit());
             text += " " + Code(r.Db->TransactionGetLevel(level));
             text += " " + AllRows(r, r.C);
             text += " | " + Code(r.Db->TransactionStart(false, true));
             uint32_t count = 0;
             text += " " + Then([&] { return r.C->GetRecordCount(count, false); }, count);
             text += " " + Code(r.Db->TransactionCommit());
             // The snapshot transaction is already committed, so this is the answer to a commit
             // with no transaction open.
             text += " " + Code(r.Db->TransactionCommit());
             return text;
         }},
        {"statements",
         [](CursorRun& r) {
             // Each call writes into a fresh stream: the local statement writes at the stream's position,
             // the remote one replaces the stream's content with the reply.
             auto text = [](const os::BytesStream& aStream) {
                 return " [" + std::string(aStream.Bytes().begin(), aStream.Bytes().end()) + "]";
             };
             TkrAbstractStatement* statement = nullptr;
             std::string seen = Code(r.Db->StatementAlloc(statement, 5000));
             if (statement == nullptr) return seen;
             os::BytesStream failed, prepared, set, got, executed, updated;
             seen += " bad " + Code(statement->Prepare(stQuery, u"bad", &failed));
             seen += text(failed);
             seen += " " + Code(statement->Prepare(stQuery, u"select T", &prepared));
             seen += " " + std::to_string(prepared.Bytes().size());
             TkrSqlParamList params = InAndOutParams();
             seen += " " + Code(statement->SetParams(params, &set));
             seen += " " + Code(statement->GetParams(params, &got));
             // Shows the first byte of the output parameter, or -1 when GetParams did not bring
             // back exactly four bytes.
             seen += " out " + std::to_string(params[1].piData.size() == 4 ? params[1].piData[0] : -1);
             TkrAbstractCursor* result = nullptr;
             seen += " exec " + Code(statement->Exec(result, omReadOnly, &executed));
             // The stream stands behind the result's dictionary.
             seen += " at " + std::to_string(executed.Size() - executed.Position());
             if (result != nullptr) {
                 seen += " " + AllRows(r, result);
                 // The result cursor belongs to this step, and the pointer is cleared so that the
                 // test after the next Exec cannot see an old cursor.
                 result->Free();
                 result = nullptr;
             }
             seen += " " + Code(statement->Prepare(stQuery, u"update", &prepared));
             seen += " exec " + Code(statement->Exec(result, omReadOnly, &updated));
             seen += result == nullptr ? " no cursor" : " a cursor";
             seen += text(updated) + " at " + std::to_string(updated.Position());  // behind the zero id
             statement->Free();
             TkrStatementExecDirectPhase phase = sedAlloc;
             os::BytesStream directPrepared, directExecuted, directFailed, directNothing;
             seen += " direct " +
                     Code(r.Db->StatementExecDirect(5000, stQuery, u"select T", &directPrepared, {}, nullptr,
                                                    result, omReadOnly, &directExecuted, nullptr, phase));
             // The phase is recorded beside the code, so both engines must also agree on how far
             // the direct call got.
             seen += " phase " + std::to_string(static_cast<int>(phase));
             seen += " at " + std::to_string(directExecuted.Size() - directExecuted.Position());
             if (result != nullptr) {
                 seen += " " + AllRows(r, result);
                 result->Free();
                 result = nullptr;
             }
             seen += " direct " +
                     Code(r.Db->StatementExecDirect(5000, stQuery, u"bad", &directFailed, {}, nullptr, result,
                                                    omReadOnly, &directNothing, nullptr, phase));
             seen += " phase " + std::to_string(static_cast<int>(phase));
             seen += text(directFailed) + text(directNothing);
             seen += result == nullptr ? " no cursor" : " a cursor";
             return seen;
         }},
        {"pack and rebuild tasks",
         [](CursorRun& r) {
             TkrAbstractTaskInfo* task = nullptr;
             std::string text = Code(r.Db->TablePack(u"U", u"", task)) + " " + TaskOutcome(task);
             text += " " + Code(r.Db->TableRebuildIndex(u"U", u"", u"ByName", -1, task)) + " " +
                     TaskOutcome(task);
             // C and C2 still hold T open, unlike U, so this records how a pack of a table in use
             // is answered.
             text += " " + Code(r.Db->TablePack(u"T", u"", task));
             if (task != nullptr) text += " " + TaskOutcome(task);
             text += " " + Code(r.Db->TablePack(u"Nope", u"", task));
             return text;
         }},
        {"table maintenance",
         [](CursorRun& r) {
             // A table a finished task used can stay open for a moment after the task reports its end
             // (the task's thread is still letting go of it): wait that out.
             uint32_t emptied = r.Db->TableEmpty(u"U", u"");
             // At most 100 more tries of 10 ms, about one second. Any code other than
             // DBIERR_TABLEOPEN ends the loop at once and is the one recorded.
             for (int i = 0; i < 100 && emptied == DBIERR_TABLEOPEN; ++i) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
                 emptied = r.Db->TableEmpty(u"U", u"");
             }
             std::string text = Code(emptied);
             text += " " + Code(r.Db->TableRename(u"U", u"V", u""));
             // Starts as true because U has just been renamed to V: a call that left the value
             // alone would show up as 1.
             bool exists = true;
             text += " " + Then([&] { return r.Db->TableExists(u"U", u"", exists, false); }, exists);
             uint32_t value = 0;
             text += " " + Then([&] { return r.Db->TableAutoIncGet(u"T", u"", value); }, value);
             TkrDataDictionary dictionary;
             text += " " + Code(r.Db->TableGetDictionary(u"T", u"", &dictionary));
             text += " " + std::to_string(dictionary.FieldsDescriptor().GetFieldCount());
             return text;
         }},
    };
}

// Runs the table on a session over a database on aPath: one observation per step.
inline std::vector<std::string> RunCursorOperations(TkrAbstractSession* aSession, std::u16string_view aPath) {
    CursorRun run;
    run.Session = aSession;
    std::vector<std::string> seen;
    const uint32_t opened =
        aSession->DatabaseOpen(run.Db, u"Path", aPath, nullptr, omReadWrite, smShared, 5000);
    seen.push_back("database " + Code(opened));
    // Without a database no step can run, so the list ends with this single observation.
    if (opened != 0) return seen;
    for (const auto& [name, step] : CursorOperations()) {
        // The steps after "open" use C without testing it, so the run stops if it is missing. The
        // names are turned into std::string because comparing const char* would compare addresses.
        if (run.C == nullptr && std::string(name) != "build" && std::string(name) != "open") break;
        try {
            seen.push_back(std::string(name) + ": " + step(run));
        } catch (const std::exception& e) {
            // An exception becomes the observation of its step and the next step still runs, so
            // the two lists stay aligned step by step.
            seen.push_back(std::string(name) + ": exception " + e.what());
        }
    }
    // The buffer goes back through C and therefore before the database is freed. Clearing Buf
    // keeps the destructor of CursorRun from freeing it a second time. The session stays with the
    // caller.
    if (run.Buf != nullptr) run.C->RecordBufferFree(run.Buf);
    run.Buf = nullptr;
    run.Db->Free();
    return seen;
}

}  // namespace kr::test_client
