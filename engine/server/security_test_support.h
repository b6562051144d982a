#pragma once
// Test support for the security monitor: the users tables held in memory behind the engine's cursor
// interface. A fake database answers cursors on "$SERVER$Users" and "$SERVER$Users:TablePasswords" that
// keep their records in one shared store (records as record buffers of the users dictionary, BLOBs by
// number), with the cursor operations the monitor uses: index order by the dictionary's key fields (text
// ignoring case), ranges, key lookups with a record as key, inserts refusing duplicate keys (9729),
// modifies, deletes, BLOBs, and one transaction level as a snapshot of the store.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/server/security_monitor.h"
#include "engine/server/server_test_engine.h"
#include "engine/server/system_database.h"
#include "platform/stream.h"

namespace kr::security_test {

using Bytes = std::vector<uint8_t>;

struct FakeTable {
    std::map<uint64_t, Bytes> Records;
    std::map<int64_t, Bytes> Blobs;
    uint64_t NextRecord = 1;
    int64_t NextBlob = 1;
};

struct FakeStore {
    FakeTable Users, Passwords;
    std::optional<std::pair<FakeTable, FakeTable>> Snapshot;
    int Transactions = 0;
    int Rollbacks = 0;
    bool Exists = false;  // "$SERVER$Users" built
    int Opens = 0;
};

class FakeCursor : public testing_engine::TestCursor {
  public:
    FakeCursor(TkrAbstractDatabase* aDatabase, FakeStore& aStore, bool aPasswords)
        : TestCursor(aDatabase, 10000),
          fStore(aStore),
          fPasswords(aPasswords),
          fTable(aPasswords
                     ? &const_cast<TkrDataDictionary&>(krBuildUsersDictionary()).GetChild(u"TablePasswords")
                     : const_cast<TkrDataDictionary*>(&krBuildUsersDictionary())) {
        fIndex = fTable->IndicesDescriptor()->DefaultIndex();
    }

    TkrDataDictionary* ac_GetDictionary() override {
        return const_cast<TkrDataDictionary*>(&krBuildUsersDictionary());
    }
    TkrBaseTableDescriptor* acGetTableDescriptor() override { return fTable; }

    uint32_t SetToBegin() override {
        fPos.reset();
        fAtEnd = false;
        return 0;
    }
    uint32_t SetToEnd() override {
        fPos.reset();
        fAtEnd = true;
        return 0;
    }
    uint32_t RecordGet(TkrLockType, PkrByteArray aData) override {
        if (!fPos || !T().Records.count(fPos->second)) return DBIERR_NOCURRREC;
        Copy(T().Records[fPos->second], aData);
        return 0;
    }
    uint32_t RecordGetNext(TkrLockType, PkrByteArray aData) override {
        if (fAtEnd) return DBIERR_EOF;
        std::optional<uint64_t> best;
        for (uint64_t id : View())
            if (!fPos || Compare(T().Records[id], id, fPos->first, fPos->second) > 0) {
                if (!best || Compare(T().Records[id], id, T().Records[*best], *best) < 0) best = id;
            }
        if (!best) {
            fAtEnd = true;
            fPos.reset();
            return DBIERR_EOF;
        }
        fPos = {T().Records[*best], *best};
        Copy(fPos->first, aData);
        return 0;
    }
    uint32_t RecordGetPrior(TkrLockType, PkrByteArray aData) override {
        std::optional<uint64_t> best;
        for (uint64_t id : View())
            if (fAtEnd || (fPos && Compare(T().Records[id], id, fPos->first, fPos->second) < 0)) {
                if (!best || Compare(T().Records[id], id, T().Records[*best], *best) > 0) best = id;
            }
        fAtEnd = false;
        if (!best) {
            fPos.reset();
            return DBIERR_BOF;
        }
        fPos = {T().Records[*best], *best};
        Copy(fPos->first, aData);
        return 0;
    }
    uint32_t RecordInsert(TkrLockType, PkrByteArray aData) override {
        Bytes record(aData, aData + Length());
        if (Duplicate(record, 0)) return DBIERR_KEYVIOL;
        const uint64_t id = T().NextRecord++;
        T().Records[id] = record;
        fPos = {record, id};
        ++Inserted;
        return 0;
    }
    uint32_t RecordModify(PkrByteArray aData, bool) override {
        if (!fPos || !T().Records.count(fPos->second)) return DBIERR_NOCURRREC;
        Bytes record(aData, aData + Length());
        if (Duplicate(record, fPos->second)) return DBIERR_KEYVIOL;
        T().Records[fPos->second] = record;
        fPos->first = record;
        return 0;
    }
    uint32_t RecordDelete(PkrByteArray) override {
        if (!fPos || !T().Records.count(fPos->second)) return DBIERR_NOCURRREC;
        T().Records.erase(fPos->second);
        return 0;
    }
    uint32_t RecordLockRelease(bool) override { return 0; }
    uint32_t SwitchToIndex(std::u16string_view aIndexName, int32_t, bool) override {
        const int32_t index = fTable->GetIndexFromName(aIndexName);
        if (index < 0) return DBIERR_INVALIDINDEXNAME;
        fIndex = index;
        RangeReset();
        return 0;
    }
    uint32_t GetIndexID(int32_t& aIndexID) override {
        aIndexID = fIndex;
        return 0;
    }
    uint32_t RecordGetForKey(int32_t aFieldCount, int32_t, bool, PkrByteArray aKeyData, PkrByteArray aData,
                             bool, bool) override {
        const Bytes key(aKeyData, aKeyData + Length());
        std::optional<uint64_t> best;
        for (uint64_t id : View())
            if (CompareKey(T().Records[id], key, aFieldCount) == 0)
                if (!best || Compare(T().Records[id], id, T().Records[*best], *best) < 0) best = id;
        if (!best) return DBIERR_RECNOTFOUND;
        fPos = {T().Records[*best], *best};
        fAtEnd = false;
        Copy(fPos->first, aData);
        return 0;
    }
    uint32_t RangeReset() override {
        fRange.reset();
        return SetToBegin();
    }
    uint32_t RangeSet(int32_t aFieldCount1, int32_t, bool, PkrByteArray aKeyData1, bool, int32_t aFieldCount2,
                      int32_t, bool, PkrByteArray aKeyData2, bool) override {
        fRange = Range{Bytes(aKeyData1, aKeyData1 + Length()), aFieldCount1,
                       Bytes(aKeyData2, aKeyData2 + Length()), aFieldCount2};
        return SetToBegin();
    }
    uint32_t DeleteRecords() override {
        for (uint64_t id : View()) T().Records.erase(id);
        return 0;
    }
    uint32_t GetRecordCount(uint32_t& aCount, bool) override {
        aCount = static_cast<uint32_t>(View().size());
        return 0;
    }
    uint32_t BlobCreate(int32_t, int64_t& aBlobNr) override {
        aBlobNr = T().NextBlob++;
        T().Blobs[aBlobNr];
        return 0;
    }
    uint32_t BlobDelete(int32_t, int64_t aBlobNr) override {
        T().Blobs.erase(aBlobNr);
        return 0;
    }
    uint32_t BlobFree(int32_t, int64_t) override { return 0; }
    uint32_t BlobRead(int32_t, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen, os::Stream& aStream,
                      bool) override {
        const Bytes& blob = T().Blobs[aBlobNr];
        if (aOffset > blob.size()) return DBIERR_INVALIDPARAM;
        const uint32_t n = std::min<uint32_t>(aLen, static_cast<uint32_t>(blob.size()) - aOffset);
        if (n > 0) aStream.WriteBuffer(blob.data() + aOffset, n);
        return 0;
    }
    uint32_t BlobWrite(int32_t, int64_t aBlobNr, uint32_t aOffset, uint32_t aLen,
                       const void* aBlob) override {
        Bytes& blob = T().Blobs[aBlobNr];
        if (blob.size() < aOffset + aLen) blob.resize(aOffset + aLen);
        std::memcpy(blob.data() + aOffset, aBlob, aLen);
        return 0;
    }
    uint32_t BlobTruncate(int32_t, int64_t aBlobNr, uint32_t aLength) override {
        T().Blobs[aBlobNr].resize(aLength);
        return 0;
    }
    uint32_t BlobGetLength(int32_t, int64_t aBlobNr, uint32_t& aLength, bool) override {
        aLength = static_cast<uint32_t>(T().Blobs[aBlobNr].size());
        return 0;
    }

  private:
    struct Range {
        Bytes Low;
        int32_t LowCount;
        Bytes High;
        int32_t HighCount;
    };

    FakeTable& T() const { return fPasswords ? fStore.Passwords : fStore.Users; }
    int32_t Length() const { return fTable->FieldsDescriptor().RecordLength(); }
    static void Copy(const Bytes& aRecord, PkrByteArray aData) {
        std::memcpy(aData, aRecord.data(), aRecord.size());
    }

    TkrCompKeyDescriptor& Key(int32_t aIndex) const {
        return static_cast<TkrCompKeyDescriptor&>(
            fTable->IndicesDescriptor()->IndexDescriptor(aIndex).KeyDescriptor());
    }
    int CompareKeyOf(int32_t aIndex, const Bytes& a, const Bytes& b, int32_t aCount) const {
        TkrCompKeyDescriptor& key = Key(aIndex);
        TkrFieldsDescriptor& fields = fTable->FieldsDescriptor();
        for (int32_t i = 0; i < key.KeyFieldCount() && i < aCount; ++i) {
            const int32_t field = key.KeyFields(i).FieldNumber();
            const os::Variant va = fields.GetFieldByIndexAsVariant(a.data(), field);
            const os::Variant vb = fields.GetFieldByIndexAsVariant(b.data(), field);
            if (va.IsNull() != vb.IsNull()) return va.IsNull() ? -1 : 1;
            if (va.IsNull()) continue;
            const int c = os::CaseFoldCompare(va.AsString(), vb.AsString());
            if (c != 0) return c;
        }
        return 0;
    }
    int CompareKey(const Bytes& a, const Bytes& b, int32_t aCount) const {
        return CompareKeyOf(fIndex, a, b, aCount);
    }
    int Compare(const Bytes& a, uint64_t aId, const Bytes& b, uint64_t bId) const {
        const int c = CompareKey(a, b, INT32_MAX);
        return c != 0 ? c : (aId < bId ? -1 : aId > bId ? 1 : 0);
    }
    bool Duplicate(const Bytes& aRecord, uint64_t aSelf) const {
        for (int32_t i = 0; i < fTable->IndicesDescriptor()->IndexCount(); ++i) {
            if (Key(i).KeyFieldCount() == 0) continue;
            for (const auto& [id, other] : T().Records)
                if (id != aSelf && CompareKeyOf(i, aRecord, other, INT32_MAX) == 0) return true;
        }
        return false;
    }
    std::vector<uint64_t> View() const {
        std::vector<uint64_t> ids;
        for (const auto& [id, record] : T().Records) {
            if (fRange && (CompareKey(record, fRange->Low, fRange->LowCount) < 0 ||
                           CompareKey(record, fRange->High, fRange->HighCount) > 0))
                continue;
            ids.push_back(id);
        }
        return ids;
    }

    FakeStore& fStore;
    bool fPasswords;
    TkrBaseTableDescriptor* fTable;
    int32_t fIndex = 0;
    std::optional<Range> fRange;
    std::optional<std::pair<Bytes, uint64_t>> fPos;
    bool fAtEnd = false;
};

class FakeDatabase : public testing_engine::TestDatabase {
  public:
    FakeDatabase(TkrAbstractSession* aSession, FakeStore& aStore)
        : TestDatabase(aSession, nullptr, 10000), fStore(aStore) {}

    uint32_t CursorOpen(TkrAbstractCursor*& aCursor, std::u16string_view aTableName, std::u16string_view,
                        TkrOpenMode, TkrShareMode, uint32_t, bool) override {
        aCursor = nullptr;
        if (!fStore.Exists) return DBIERR_NOSUCHTABLE;
        const bool passwords = os::CaseFoldEquals(aTableName, krTablePasswordsTableName);
        if (!passwords && !os::CaseFoldEquals(aTableName, krUsersTableName)) return DBIERR_NOSUCHTABLE;
        aCursor = krNewServerObject<FakeCursor>(this, fStore, passwords);
        return 0;
    }
    uint32_t TableBuild(bool, std::u16string_view aTableName, std::u16string_view, TkrDataDictionary*,
                        TkrTableScope, bool) override {
        if (!os::CaseFoldEquals(aTableName, krUsersTableName)) return DBIERR_NOTSUPPORTED;
        if (fStore.Exists) return DBIERR_TABLEEXISTS;
        fStore.Exists = true;
        return 0;
    }
    uint32_t TransactionStart(bool, bool) override {
        if (fStore.Snapshot) return DBIERR_NOTSUPPORTED;
        fStore.Snapshot.emplace(fStore.Users, fStore.Passwords);
        ++fStore.Transactions;
        return 0;
    }
    uint32_t TransactionCommit() override {
        fStore.Snapshot.reset();
        return 0;
    }
    uint32_t TransactionRollback() override {
        if (fStore.Snapshot) {
            fStore.Users = fStore.Snapshot->first;
            fStore.Passwords = fStore.Snapshot->second;
            fStore.Snapshot.reset();
            ++fStore.Rollbacks;
        }
        return 0;
    }

  private:
    FakeStore& fStore;
};

// A database wrapper that owns a test engine session and a fake database on aStore.
class FakeSystemDatabase : public TkrDatabaseWrapper {
  public:
    FakeSystemDatabase(testing_engine::TestEngine& aEngine, FakeStore& aStore) : TkrDatabaseWrapper(nullptr) {
        TkrAbstractSession* session = nullptr;
        krCheck(aEngine.SessionOpen(session, {}, {}, u"fake system", 10000));
        fSession = session;
        sdDatabase = krNewServerObject<FakeDatabase>(session, aStore);
        ++aStore.Opens;
    }
    ~FakeSystemDatabase() override {
        sdDatabase->Free();
        fSession->Free();
    }

  private:
    TkrAbstractSession* fSession;
};

// A started test engine for the fake system databases, and a monitor set up to use them with a cheap key
// derivation.
class SecurityFixture : public ::testing::Test {
  protected:
    SecurityFixture() {
        SystemEngine = krNewComponent<testing_engine::TestEngine>();
        SystemEngine->SetActive(true);
        SystemEngine->SetState(krsStarted);
    }
    ~SecurityFixture() override {
        Monitors.clear();
        SystemEngine.reset();
    }

    TkrSecurityMonitor* NewMonitor(TkrBaseServerEngine* aEngine = nullptr) {
        Monitors.push_back(krNewComponent<TkrSecurityMonitor>());
        TkrSecurityMonitor* monitor = Monitors.back().get();
        monitor->SetSealOptions(TkrSealOptions{1000});
        monitor->SetSystemDatabaseOpener([this](std::unique_ptr<TkrDatabaseWrapper>& aDatabase) {
            aDatabase = std::make_unique<FakeSystemDatabase>(*SystemEngine, Store);
            return true;
        });
        if (aEngine != nullptr) monitor->SetServerEngine(aEngine);
        return monitor;
    }
    TkrSecurityMonitor* StartedMonitor(TkrBaseServerEngine* aEngine = nullptr) {
        TkrSecurityMonitor* monitor = NewMonitor(aEngine);
        monitor->SetActive(true);
        monitor->SetState(krsStarted);
        return monitor;
    }

    FakeStore Store;
    TkrComponentOwned<testing_engine::TestEngine> SystemEngine;
    std::vector<TkrComponentOwned<TkrSecurityMonitor>> Monitors;
};

template <class I>
Ref<I> QueryAs(IInterface* aObject) {
    IInterface* found = nullptr;
    if (aObject == nullptr || aObject->QueryInterface(I::IID, &found) < 0 || found == nullptr) return nullptr;
    Ref<I> result(static_cast<I*>(found));
    found->Release();
    return result;
}

// The code of the engine exception aBody raises (0 when none).
template <class Body>
uint32_t CodeOf(Body&& aBody, std::u16string* aMessage = nullptr) {
    try {
        aBody();
    } catch (const EkrBaseException& e) {
        if (aMessage != nullptr) *aMessage = e.Message();
        return e.GetErrorCode();
    }
    return 0;
}

}  // namespace kr::security_test
