#pragma once
// Test support for the security monitor: a system folder of its own for each test, monitors that seal with
// a cheap key derivation, and direct access to the users tables (counting, tampering) through the system
// database.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/server/local_engine_test_support.h"
#include "engine/server/security_monitor.h"
#include "engine/server/server_engine.h"
#include "engine/server/system_database.h"
#include "platform/file.h"
#include "platform/text.h"

namespace kr::security_test {

using Bytes = std::vector<uint8_t>;

template <class I>
Ref<I> QueryAs(IInterface* aObject) {
    IInterface* found = nullptr;
    if (aObject == nullptr || aObject->QueryInterface(I::IID, &found) < 0 || found == nullptr) return nullptr;
    Ref<I> result(static_cast<I*>(found));
    found->Release();
    return result;
}

class SecurityFixture : public ::testing::Test {
  protected:
    SecurityFixture() {
        TkrServerEngine::SetMachineFacts(&test_local::SmallMachine);
        krSetSystemDatabaseFolder(os::PathToText(System.Path()));
    }
    ~SecurityFixture() override {
        Monitors.clear();
        krFinalizeSystemStorage();
        TkrServerEngine::SetMachineFacts(nullptr);
    }

    TkrSecurityMonitor* NewMonitor(TkrBaseServerEngine* aEngine = nullptr) {
        Monitors.push_back(krNewComponent<TkrSecurityMonitor>());
        TkrSecurityMonitor* monitor = Monitors.back().get();
        monitor->SetSealOptions(TkrSealOptions{1000});
        if (aEngine != nullptr) monitor->SetServerEngine(aEngine);
        return monitor;
    }
    TkrSecurityMonitor* StartedMonitor(TkrBaseServerEngine* aEngine = nullptr) {
        TkrSecurityMonitor* monitor = NewMonitor(aEngine);
        monitor->SetActive(true);
        monitor->SetState(krsStarted);
        return monitor;
    }

    // Runs aBody on a cursor of aTable in a system database of its own.
    template <class Body>
    void WithTable(std::u16string_view aTable, Body&& aBody) {
        std::unique_ptr<TkrSystemDatabase> database;
        ASSERT_TRUE(krOpenSystemDatabase(database));
        TkrAbstractCursor* cursor = nullptr;
        ASSERT_EQ(database->Database()->CursorOpen(cursor, aTable, {}, omReadWrite, smShared, 10000, true),
                  0u);
        aBody(cursor);
        cursor->Free();
    }
    // The rows of a users table.
    int Rows(std::u16string_view aTable) {
        int rows = 0;
        WithTable(aTable, [&](TkrAbstractCursor* aCursor) {
            PkrByteArray record = aCursor->RecordBufferAlloc();
            EXPECT_EQ(aCursor->SetToBegin(), 0u);
            while (aCursor->RecordGetNext(krltNoLock, record) == 0) ++rows;
            aCursor->RecordBufferFree(record);
        });
        return rows;
    }
    // Removes a user's record by other means than the monitor's.
    void DeleteUserRecord(std::u16string_view aName) {
        WithTable(krUsersTableName, [&](TkrAbstractCursor* aCursor) {
            TkrRecordBuffer key(aCursor), record(aCursor);
            key.Set(TkrSecurityConfigAccessContainer::fUserName, os::Variant(std::u16string(aName)));
            ASSERT_EQ(aCursor->RecordGetForKey(1, 0, false, key.Data(), record.Data(), true, true), 0u);
            ASSERT_EQ(aCursor->RecordDelete(record.Data()), 0u);
        });
    }
    // Every byte of the system folder's files; the tables are closed first (stop the monitors before).
    Bytes SystemBytes() {
        if (TkrServerEngine* engine = krSystemEngine()) engine->seCloseInactiveTables();
        Bytes all;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(System.Path())) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            all.insert(all.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return all;
    }

    os::test_support::TempFolder System;
    std::vector<TkrComponentOwned<TkrSecurityMonitor>> Monitors;
};

// The local engine with a security monitor attached, sessions opened on it, and a data folder.
class SecureEngineFixture : public SecurityFixture {
  protected:
    static constexpr std::u16string_view kInitial = u"Devuzuz";

    // Sessions of this host, and of another one.
    static constexpr std::u16string_view kLocal = u"127.0.0.1";
    static constexpr std::u16string_view kRemote = u"10.20.30.40";

    SecureEngineFixture() {
        Engine = krNewComponent<TkrServerEngine>();
        Engine->SetMaxRAM(64);
        Engine->SetDataRoots(os::PathToText(Data.Path()));
        Monitor = NewMonitor(Engine.get());
    }
    ~SecureEngineFixture() override {
        Admin = nullptr;
        CloseAll();
        Engine.reset();
    }
    // Ends the sessions the test opened (before anything that ends them itself, such as stopping the
    // engine or the monitor).
    void CloseAll() {
        for (TkrAbstractSession* session : Sessions) session->Free();
        Sessions.clear();
    }
    // Starts the engine (and with it the monitor) and logs the administrator in.
    void Start(bool aSecure = false) {
        Engine->SetOptions(aSecure ? TkrServerEngineOptions(1u << seoIsSecure) : 0);
        Engine->SetActive(true);
        Engine->SetState(krsStarted);
        ASSERT_EQ(Monitor->State(), krsStarted);
        Admin = QueryAs<IkrLoggedInAdministrator31000>(
            Monitor->LogIn(u"ADMINISTRATOR", std::u16string(kInitial)).get());
        ASSERT_TRUE(Admin);
    }
    uint32_t Open(std::u16string_view aUser, std::u16string_view aPassword,
                  std::u16string_view aFrom = kLocal) {
        TkrAbstractSession* session = nullptr;
        const uint32_t result = Engine->SessionOpen(session, aUser, aPassword, aFrom, 10000);
        if (session != nullptr) Sessions.push_back(session);
        return result;
    }
    void CloseLast() {
        Sessions.back()->Free();
        Sessions.pop_back();
    }
    // A session of the user and a database on the data folder.
    TkrAbstractDatabase* Database(std::u16string_view aUser, std::u16string_view aPassword,
                                  std::u16string_view aFrom = kLocal) {
        if (Open(aUser, aPassword, aFrom) != 0) return nullptr;
        TkrAbstractDatabase* database = nullptr;
        EXPECT_EQ(Sessions.back()->DatabaseOpen(database, u"Path", os::PathToText(Data.Path()), nullptr,
                                                omReadWrite, smShared, 10000),
                  0u);
        return database;
    }

    os::test_support::TempFolder Data;
    TkrComponentOwned<TkrServerEngine> Engine;
    TkrSecurityMonitor* Monitor = nullptr;
    Ref<IkrLoggedInAdministrator31000> Admin;
    std::vector<TkrAbstractSession*> Sessions;
};

// Whether the text appears in the bytes as UTF-16 or as UTF-8.
inline bool Contains(const Bytes& aBytes, std::u16string_view aText) {
    const auto* wide = reinterpret_cast<const uint8_t*>(aText.data());
    const std::string utf8 = os::Utf16ToUtf8(aText);
    return std::search(aBytes.begin(), aBytes.end(), wide, wide + aText.size() * 2) != aBytes.end() ||
           std::search(aBytes.begin(), aBytes.end(), utf8.begin(), utf8.end()) != aBytes.end();
}

// The code of the engine exception aBody raises (0 when none), and its text.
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
