// Tests of the local engine's component, alias handler, transaction manager, folders and sessions.
#include "engine/server/server_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "engine/dictionary/locale_descriptor.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/lists.h"
#include "engine/foundation/settings.h"
#include "engine/server/alias_handler.h"
#include "engine/server/local_engine_test_support.h"
#include "engine/server/security_monitor.h"
#include "engine/server/server_folder.h"
#include "engine/server/server_session.h"
#include "engine/server/simple_monitor.h"
#include "engine/server/system_database.h"
#include "engine/server/transaction_manager.h"
#include "engine/storage/block_cache.h"
#include "platform/os_test_support.h"
#include "platform/text.h"

namespace kr {
namespace {

using os::test_support::TempFolder;
using namespace kr::test_local;

// ---- sizing, options, configuration ----

TEST(ServerEngineSizingTest, CacheAndTemporaryStorage) {
    struct Case {
        int32_t maxRam;
        int64_t total;
        int32_t expected;
    };
    // With 16384 MB the reserve is max(3276, 2048) = 3276, which leaves 13108. With 4096 MB the
    // floor of 2048 applies and both candidates give 2048. With 1024 MB the reserve exceeds the
    // machine, so half the memory, 512, wins. A setting of 0 is below 1 and is computed like -1,
    // while 512 is taken as it is.
    for (const Case c : {Case{-1, 16384, 13108}, Case{0, 4096, 2048}, Case{-1, 4096, 2048},
                         Case{512, 4096, 512}, Case{-1, 1024, 512}})
        EXPECT_EQ(krServerEngineCacheSize(c.maxRam, c.total), c.expected) << c.total;
    // Three megabytes in bytes, the divisor the sizing applies to the free space and to the
    // largest file size.
    constexpr int64_t kMB3 = 3145728;
    // An explicit size is answered before the free space is looked at, so the unknown free space
    // (-1) does not turn it into 0.
    EXPECT_EQ(krServerEngineTempStoreSize(7, 100, -1, INT64_MAX), 7);
    EXPECT_EQ(krServerEngineTempStoreSize(-1, 100, -1, INT64_MAX), 0);
    // The cache allows 100 * 10 = 1000 and a third of the free space 500, so the disk is the limit
    // here; in the next line a cache of 10 allows only 100 and the cache is the limit.
    EXPECT_EQ(krServerEngineTempStoreSize(-1, 100, 500 * kMB3, INT64_MAX), 500);
    EXPECT_EQ(krServerEngineTempStoreSize(-1, 10, 500 * kMB3, INT64_MAX), 100);
    // The cache would allow 10000 and the disk 5000, but 4294967294 / 3145728 rounds down to 1365,
    // so the largest possible file decides.
    EXPECT_EQ(krServerEngineTempStoreSize(-1, 1000, 5000 * kMB3, 4294967294), 1365);
}

TEST_F(EngineFixture, OptionsLoadFromEitherFormAndSaveBothForms) {
    MapConfiguration old;
    // The older form has neither "Options" nor "NewOptionsLogic", so the names are what gets read.
    // A name that matches no option is passed over and does not spoil the others.
    old.Values = {{u"OptionsCount", u"2"}, {u"Options1", u"seoIsSecure"}, {u"Options2", u"seoNoSuchThing"}};
    Engine->LoadConfig(old);
    EXPECT_EQ(Engine->Options(), TkrServerEngineOptions{1u << seoIsSecure});

    MapConfiguration config;
    // These are bits 0, 5 and 8, so the mask saved below is 1 + 32 + 256 = 289. The numbered names
    // follow the bit order, which puts seoIsSecure second.
    Engine->SetOptions((1u << seoReadOnly) | (1u << seoIsSecure) | (1u << seoKeepSessionStats));
    Engine->SaveConfig(config);
    EXPECT_EQ(config.Values[u"OptionsCount"], u"3");
    EXPECT_EQ(config.Values[u"Options2"], u"seoIsSecure");
    EXPECT_EQ(config.Values[u"Options"], u"289");
    EXPECT_EQ(config.Values[u"NewOptionsLogic"], u"1");
    // The same configuration is saved to again, now with one option instead of three. The names
    // left in "Options2" and "Options3" must be emptied, or a reader of the older form could still
    // find them.
    Engine->SetOptions(1u << seoVerifyTableNames);
    Engine->SaveConfig(config);
    EXPECT_EQ(config.Values[u"OptionsCount"], u"1");
    EXPECT_EQ(config.Values[u"Options1"], u"seoVerifyTableNames");
    EXPECT_EQ(config.Values[u"Options2"], u"");
    EXPECT_EQ(config.Values[u"Options3"], u"");
    // The options are cleared first, so the value checked after the load can only have come from
    // the configuration.
    Engine->SetOptions(0);
    Engine->LoadConfig(config);
    EXPECT_EQ(Engine->Options(), TkrServerEngineOptions{1u << seoVerifyTableNames});
}

TEST_F(EngineFixture, ActiveOptionsShowTheRealSecurityState) {
    // The value name is matched without regard to case: this lower-case spelling and the
    // mixed-case one below reach the same value.
    EXPECT_EQ(Engine->GetDisplayOnlyValue(u"activeoptions"), u"KR_PROTECT_SERVER_ON_CRITICAL_ERROR");
    Engine->SetOptions(1u << seoIsSecure);
    EXPECT_EQ(Engine->GetDisplayOnlyValue(u"ActiveOptions"),
              u"SecureServer, KR_PROTECT_SERVER_ON_CRITICAL_ERROR");
    // An attached security monitor makes logins required on an engine that is not secure by option.
    Engine->SetOptions(0);
    auto monitor = krNewComponent<TkrSecurityMonitor>();
    monitor->SetServerEngine(Engine.get());
    EXPECT_EQ(Engine->GetDisplayOnlyValue(u"ActiveOptions"),
              u"SecureServer, KR_PROTECT_SERVER_ON_CRITICAL_ERROR");
    // Detaching the monitor takes the login requirement away at once; the displayed state is
    // worked out from the present links and not remembered.
    monitor->SetServerEngine(nullptr);
    EXPECT_EQ(Engine->GetDisplayOnlyValue(u"ActiveOptions"), u"KR_PROTECT_SERVER_ON_CRITICAL_ERROR");
}

TEST(ServerEngineClassesTest, TheEngineAndItsMonitorsAreRegisteredComponentClasses) {
    // The lookup goes by the class name as text, so it finds a class only if its registration was
    // linked into the program and has run.
    for (std::u16string_view name : {u"TkrServerEngine", u"TkrSecurityMonitor", u"TkrSimpleMonitor"})
        EXPECT_NE(TkrRegisterableComponent::FindRegisteredClass(name), nullptr) << os::Utf16ToUtf8(name);
}

// The hook is a plain function pointer and cannot capture anything, so what it was asked for is
// handed to the test through this global.
os::Guid gRegistryClassAsked;
// Answers success without setting aInterface, which is enough here: the test looks at the result
// and the class ID, not at the object.
os::HRESULT AnswerFromRegistry(const os::Guid& aClassID, IInterface*, const os::Guid&, Ref<IInterface>&) {
    gRegistryClassAsked = aClassID;
    return os::S_OK;
}

// "<Registry>" reaches the class-factory registry only while one is installed.
TEST_F(EngineFixture, RegistryRequestsGoToTheInstalledClassFactoryRegistry) {
    Start();
    TkrAbstractSession* session = nullptr;
    ASSERT_EQ(Engine->SessionOpen(session, u"u", u"", u"", 1000), 0u);
    const os::Guid asked = os::GuidLiteral("{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}");
    Ref<IInterface> found;
    EXPECT_EQ(session->CreateInstanceFor(u"<registry>", asked, nullptr, IInterface::IID, found),
              os::E_NOTIMPL);
    // The hook is process-wide, not per engine. It is removed again straight after the one call
    // that needs it, so that no later request, in this test or another, reaches this function.
    krSetClassFactoryRegistryHook(&AnswerFromRegistry);
    EXPECT_EQ(session->CreateInstanceFor(u"<Registry>", asked, nullptr, IInterface::IID, found), os::S_OK);
    krSetClassFactoryRegistryHook(nullptr);
    // Shows that the class ID passed to the session arrives at the registry unchanged.
    EXPECT_EQ(gRegistryClassAsked, asked);
    EXPECT_EQ(session->CreateInstanceFor(u"<Registry>", asked, nullptr, IInterface::IID, found),
              os::E_NOTIMPL);
    session->Free();
}

TEST_F(EngineFixture, SettingsNeedAnInactiveEngineAndAValidExtension) {
    // The engine is still inactive here, so the exception comes from the identifier check on "*"
    // and not from the state check that SetMaxRAM meets further down.
    EXPECT_THROW(Engine->SetTableExtension(u"k*r"), EkrBaseException);
    Engine->SetTableExtension(u"dat");
    Engine->SetName(u"Local");
    // The engine's own handler takes its name from the engine's. An empty engine name gives an
    // empty handler name, not a bare "_AliasHandler".
    EXPECT_EQ(Engine->AliasHandler()->Name(), u"Local_AliasHandler");
    Engine->SetName(u"");
    EXPECT_EQ(Engine->AliasHandler()->Name(), u"");
    Start();
    EXPECT_THROW(Engine->SetMaxRAM(128), EkrBaseException);
    // The cache exists only once the engine has left the inactive state, so it can be asked for
    // only after Start. Its 64 shows that the refused 128 did not get through.
    ASSERT_NE(Engine->BufferManager(), nullptr);
    EXPECT_EQ(Engine->BufferManager()->MaxRAM(), 64);
}

// ---- alias handler ----

TEST(AliasHandlerTest, NamesAreUniqueWithoutRegardToCase) {
    auto handler = krNewComponent<TkrSimpleAliasHandler>();
    EXPECT_EQ(handler->Add(u"Data", u"/x", false), 0u);
    // The refused second entry leaves the first one's path in place, which the lookup in a third
    // spelling shows.
    EXPECT_EQ(handler->Add(u"DATA", u"/y", false), DBIERR_NAMENOTUNIQUE);
    std::u16string path;
    EXPECT_EQ(handler->GetPath(u"data", path), 0u);
    EXPECT_EQ(path, u"/x");
    // The uniqueness check also meets the alias being modified, so changing only the case of its
    // own name is refused as a duplicate.
    EXPECT_EQ(handler->Modify(u"Data", u"DATA", u"", false), DBIERR_NAMENOTUNIQUE);
    // An empty new name keeps the present one: the next call still finds the alias as "Data".
    EXPECT_EQ(handler->Modify(u"Data", u"", u"", false), 0u);
    EXPECT_EQ(handler->Modify(u"Data", u"Other", u"/z", false), 0u);
    EXPECT_FALSE(handler->IsAlias(u"Data"));
    EXPECT_EQ(handler->GetPath(u"other", path), 0u);
    EXPECT_EQ(path, u"/z");
    EXPECT_EQ(handler->Delete(u"nope"), DBIERR_UNKNOWNDB);
    // No folder can be created below /proc, so the creation asked for by the last argument fails.
    // The alias must then stay as it was, and the lookup that follows still answers "/z".
    EXPECT_EQ(handler->Modify(u"Other", u"", u"/proc/forbidden/x", true), DBIERR_DIRNOACCESS);
    EXPECT_EQ(handler->GetPath(u"Other", path), 0u);
    EXPECT_EQ(path, u"/z");
}

TEST(AliasHandlerTest, ConfigurationTextRoundTripsAndReportsProblems) {
    TempFolder dir;
    auto handler = krNewComponent<TkrSimpleAliasHandler>();
    const std::u16string a = Text(dir.Path());
    // The text holds six entries: two good folders, out of order, an empty entry, one without "=",
    // a second "A" and one whose folder is missing. Loading goes on past each bad entry and
    // gathers the messages in one returned text.
    const std::u16string errors =
        handler->LoadAliasesText(u"B=" + a + u";;A=" + a + u";noequals;A=/elsewhere;Gone=/no/such/folder;");
    // The empty entry and the line without "=" both have an empty name.
    const std::u16string invalid =
        u"ERROR: AliasName \"\" is not valid. Alias has not been activated in the server engine.\r\n";
    const size_t first = errors.find(invalid);
    ASSERT_NE(first, std::u16string::npos);
    // Searching again from one character past the first hit proves that the message appears twice,
    // once for each nameless entry.
    EXPECT_NE(errors.find(invalid, first + 1), std::u16string::npos);
    EXPECT_NE(errors.find(u"WARNING: Database folder for \"Gone\" does not exist"), std::u16string::npos);
    // The first of two entries of one name wins.
    EXPECT_EQ(handler->AliasesText(), u"A=" + a + u";B=" + a + u";Gone=/no/such/folder;");
    // A folder that already holds "chk.tmp" counts as not writable.
    std::ofstream(dir.Path() / "chk.tmp") << "x";
    EXPECT_FALSE(krFolderIsWritable(dir.Path()));
    // A folder that cannot be written to is reported in the text as well, by the same probe as in
    // the line above.
    EXPECT_NE(handler->LoadAliasesText(u"A=" + a + u";").find(u"is not writable by user"),
              std::u16string::npos);
    std::filesystem::remove(dir.Path() / "chk.tmp");
    EXPECT_TRUE(krFolderIsWritable(dir.Path()));
    // The probe removes the file it creates. If it stayed behind, the next probe would take the
    // folder for not writable.
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "chk.tmp"));
}

// ---- transaction manager ----

TEST_F(EngineFixture, TheLogSequenceNumberNeverGoesBackwards) {
    // One engine serves all the cases and its number only grows, so the checks are lower bounds.
    // The case with 900 comes last: a counter already past 900 would meet the bound of 76 without
    // showing anything.
    Start();
    struct Case {
        const char* name;
        int cfgSize;   // -1: no file
        uint64_t cfg;  // the number in it
        uint64_t expectAtLeast;
    };
    // No file; a 9-byte file; a stale file below the tables (left by a crash); a file above the tables.
    for (const Case c : {Case{"none", -1, 0, 76}, Case{"nine", 9, 500, 76}, Case{"stale", 8, 10, 76},
                         Case{"ahead", 8, 900, 900}}) {
        // Each case gets a fresh folder, so the number file written at the close of one case
        // cannot be read by the next.
        TempFolder dir;
        // The highest number among the tables is 75, in the file with the upper-case extension, so
        // the next number must be 76 or more even without a usable number file.
        WriteTableFile(dir.Path() / "a.kr1", 40);
        WriteTableFile(dir.Path() / "B.KR1", 75);
        WriteTableFile(dir.Path() / "c.txt", 5000);
        if (c.cfgSize >= 0) {
            // The number is stored low byte first: 500 becomes F4 01 and six zeros. The loop
            // writes eight bytes whatever the size, so a case must use a size of at least 8, or -1
            // for no file. The nine-byte case keeps a zero at the end.
            std::vector<uint8_t> bytes(c.cfgSize, 0);
            for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(c.cfg >> (8 * i));
            // The stream is a temporary, so it is flushed and closed at the end of this statement,
            // before the folder is opened and reads the file.
            std::ofstream(dir.Path() / "krTrans.cfg", std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        }
        TkrServerFolder* folder = OpenFolder(dir.Path());
        EXPECT_FALSE(folder->ReadOnly());
        const TkrLSN next = Engine->BufferManager()->NextLSN();
        EXPECT_GT(static_cast<uint64_t>(next), 75u) << c.name;
        EXPECT_GE(static_cast<uint64_t>(next), c.expectAtLeast) << c.name;
        uintmax_t size = 0;
        // The file is read while the folder is still open: it already holds a valid number and has
        // its proper size of 8 bytes, also in the case that began with nine.
        EXPECT_GE(ReadCfg(dir.Path(), size), c.expectAtLeast) << c.name;
        EXPECT_EQ(size, 8u) << c.name;
        // The number is written at close, so the folder must be freed before the file is read
        // again.
        folder->Free();
        // Written again at close, above every number handed out.
        EXPECT_GT(ReadCfg(dir.Path(), size), static_cast<uint64_t>(next)) << c.name;
        EXPECT_EQ(size, 8u);
    }
}

TEST_F(EngineFixture, AFolderHeldByAnotherOpenIsReadOnlyAndInMemoryFoldersTouchNothing) {
    Start();
    const int fd = ::open((Dir.Path() / "krTrans.cfg").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Zeroed, the structure means the whole file from its start (length 0 runs to the end), and it
    // leaves the process field 0, as this kind of lock requires.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    // The lock belongs to the open file description and not to the process, so it also conflicts
    // with the engine's own open inside this process. An ordinary process-owned lock would not,
    // and the folder would open writable.
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    TkrServerFolder* folder = OpenFolder(Dir.Path());
    EXPECT_TRUE(folder->ReadOnly());
    // The read-only state is checked before the files, so the answer is the same although no table
    // "x" exists.
    EXPECT_EQ(folder->sfDeleteTableFiles(u"x", {}), DBIERR_READONLYDB);
    folder->Free();
    ::close(fd);
    // Both forms of an in-memory path, the empty one and one that begins with "#", must open
    // without a folder on disk.
    for (std::u16string_view path : {u"", u"#mem"}) {
        TkrServerFolder* memory = OpenFolderAt(path);
        EXPECT_TRUE(memory->InMemOnly());
        EXPECT_EQ(memory->sfTableExists(u"t"), DBIERR_OBJNOTFOUND);
        memory->Free();
    }
    EXPECT_GE(Engine->BufferManager()->CurrentLSN(), 1);
}

// ---- folder file operations ----

TEST_F(EngineFixture, FolderListsNamesRenamesAndDeletesTableFiles) {
    Start();
    TkrServerFolder* folder = OpenFolder(Dir.Path());
    // Two tables, a companion file, a second "_PACK" name in other case, a temporary name and an
    // unrelated file. Together with the directory made next they give the lookups and the list
    // something to leave out.
    for (const char* name : {"Orders.kr1", "Orders.kx2", "_PACK.kr1", "_pack1.KR1", "##temp.kr1", "note.txt"})
        WriteTableFile(Dir.Path() / name, 1);
    std::filesystem::create_directory(Dir.Path() / "dir.kr1");
    // A table is found whatever the case and with or without its extension. "##temp" is answered
    // as not found although its file is there.
    EXPECT_EQ(folder->sfTableExists(u"orders"), 0u);
    EXPECT_EQ(folder->sfTableExists(u"ORDERS.KR1"), 0u);
    EXPECT_EQ(folder->sfTableExists(u"missing"), DBIERR_OBJNOTFOUND);
    EXPECT_EQ(folder->sfTableExists(u"##temp"), DBIERR_OBJNOTFOUND);
    std::u16string unique;
    // "_PACK" is taken, and so is "_PACK1", because "_pack1.KR1" matches without regard to case;
    // the first free number is 2. A free name such as "_REST" comes back without a number.
    EXPECT_EQ(folder->sfTableMakeUniqueName(u"_PACK", unique), 0u);
    EXPECT_EQ(unique, u"_PACK2");
    EXPECT_EQ(folder->sfTableMakeUniqueName(u"_REST", unique), 0u);
    EXPECT_EQ(unique, u"_REST");
    os::StringList list;
    EXPECT_EQ(folder->sfTableGetList(list), 0u);
    // Only the companion, the temporary table, the text file and the directory "dir.kr1" are
    // missing from the list; the extension is cut off each name.
    EXPECT_EQ(list.Text(), u"_PACK\r\n_pack1\r\nOrders\r\n");

    const int generation = folder->StructureGeneration();
    // The list names the extensions to move besides the table's own file. Both files move in one
    // call, and the structure generation goes up by one for the call, not by one for each file.
    EXPECT_EQ(folder->sfRenameTableFiles(u"Orders", u"Sales", {u"kx2"}), 0u);
    EXPECT_TRUE(std::filesystem::exists(Dir.Path() / "Sales.kr1"));
    EXPECT_TRUE(std::filesystem::exists(Dir.Path() / "Sales.kx2"));
    EXPECT_FALSE(std::filesystem::exists(Dir.Path() / "Orders.kr1"));
    EXPECT_EQ(folder->StructureGeneration(), generation + 1);
    // The target name is checked before a file is touched: a taken name and a name with ":" each
    // get their own code, and "Sales" stays where it is for the step below.
    EXPECT_EQ(folder->sfRenameTableFiles(u"Sales", u"_PACK", {u"kx2"}), DBIERR_TABLEEXISTS);
    EXPECT_EQ(folder->sfRenameTableFiles(u"Sales", u"bad:name", {u"kx2"}), DBIERR_INVALIDTABLENAME);

    // The second file cannot be renamed (its target exists): the first is renamed back.
    WriteTableFile(Dir.Path() / "Target.kx2", 1);
    // No "Target.kr1" exists, so the check for an existing table passes and the clash shows only
    // at the companion file, after the table's own file has already moved.
    EXPECT_EQ(folder->sfRenameTableFiles(u"Sales", u"Target", {u"kx2"}), DBIERR_KR_RENAMEFILE);
    EXPECT_TRUE(std::filesystem::exists(Dir.Path() / "Sales.kr1"));
    EXPECT_TRUE(std::filesystem::exists(Dir.Path() / "Sales.kx2"));
    EXPECT_FALSE(std::filesystem::exists(Dir.Path() / "Target.kr1"));

    // The name may carry the extension and another case; the companion files in the list go along
    // with the table's file.
    EXPECT_EQ(folder->sfDeleteTableFiles(u"sales.kr1", {u"kx2"}), 0u);
    EXPECT_FALSE(std::filesystem::exists(Dir.Path() / "Sales.kr1"));
    EXPECT_FALSE(std::filesystem::exists(Dir.Path() / "Sales.kx2"));
    folder->Free();
}

// A table's file is the folder joined with the name and extension (the engine's extension by default):
// one separator between, a backslash taken for a separator, and a rooted name standing for itself.
TEST_F(EngineFixture, TableFileNamesJoinTheFolderAndTheName) {
    Start();
    std::vector<TkrServerFolder*> folders{OpenFolder(Dir.Path())};
    // The in-memory paths cover a folder part that is empty, one without a final separator and one
    // that already ends in one, where a second must not be added.
    for (std::u16string_view path : {u"", u"#mem", u"#mem/"}) folders.push_back(OpenFolderAt(path));
    const std::pair<std::u16string_view, std::u16string_view> names[] = {
        {u"t", u""},         {u"t", u"kx2"},     {u"sub\\t", u""},
        {u"/abs/t", u"kx2"}, {u"\\abs\\t", u""}, {u"t\u00e9", u""}};
    for (TkrServerFolder* folder : folders) {
        for (const auto& name : names) {
            const std::u16string ext = name.second.empty() ? u"kr1" : std::u16string(name.second);
            // The path operator gives the expected rule: it adds a separator only where one is
            // missing, and a rooted right side replaces the folder.
            const std::filesystem::path expected =
                os::PathFromText(folder->Path()) / os::PathFromText(std::u16string(name.first) + u"." + ext);
            // The native strings are compared because comparing paths goes by their elements and
            // would let a doubled separator pass.
            EXPECT_EQ(expected.native(), folder->sfTableFile(name.first, name.second).native())
                << os::Utf16ToUtf8(folder->Path());
        }
        folder->Free();
    }
}

// ---- cleanup ----

TEST_F(EngineFixture, TheCleanupTickClosesTheOldestOfSeventeenInactiveFolders) {
    Start();
    std::vector<std::u16string> paths;
    for (int i = 0; i < 17; ++i) {
        paths.push_back(u"#folder" + os::Utf8ToUtf16(std::to_string(i)));
        // No session uses the folder, so it goes straight onto the inactive list. The engine keeps
        // it and frees it, which is why the returned pointer is dropped.
        OpenFolderAt(paths.back());
        // At this point 16 folders are open, exactly the number allowed, and the tick must leave
        // them all. The next one makes 17 and the tick after the loop closes a single folder.
        if (i == 15) {
            Engine->seCleanupTick(os::Now());
            EXPECT_EQ(Engine->FolderCount(), 16);
        }
    }
    EXPECT_EQ(Engine->InactiveFolderCount(), 17);
    Engine->seCleanupTick(os::Now());
    EXPECT_EQ(Engine->FolderCount(), 16);
    // seFindFolder wants the caller to hold this lock. It is taken only after the tick, which
    // gives up when it finds the folder list busy.
    std::lock_guard guard(Engine->seFoldersPadlock);
    EXPECT_EQ(Engine->seFindFolder(paths.front()), nullptr);
    EXPECT_NE(Engine->seFindFolder(paths[1]), nullptr);
}

TEST_F(EngineFixture, FoldersIdleForMoreThanSixteenHoursAreClosed) {
    Start();
    OpenFolderAt(u"#a");
    // Half a day is 12 hours, below the limit; 0.7 of a day is 16.8 hours, above it. The time is
    // passed in, so nothing has to wait.
    Engine->seCleanupTick(os::Now() + 0.5);
    EXPECT_EQ(Engine->FolderCount(), 1);
    Engine->seCleanupTick(os::Now() + 0.7);
    EXPECT_EQ(Engine->FolderCount(), 0);
    EXPECT_EQ(Engine->InactiveFolderCount(), 0);
}

// ---- sessions ----

TEST_F(EngineFixture, SessionsOpenOnlyOnAStartedEngineAndASecureOneWantsAuthentication) {
    TkrAbstractSession* session = nullptr;
    // On an engine that is not started the state check raises an exception; a refused login,
    // further down, is an ordinary result code. Callers have to handle both.
    EXPECT_THROW(Engine->SessionOpen(session, u"u", u"p", u"here", 1000), EkrBaseException);
    Engine->SetOptions(1u << seoIsSecure);
    Start();
    EXPECT_EQ(Engine->SessionOpen(session, u"u", u"p", u"here", 1000), DBIERR_INVALIDUSRPASS);
    // A refused login hands out no session and leaves none counted in the engine, so the caller
    // has nothing to free.
    EXPECT_EQ(session, nullptr);
    EXPECT_EQ(Engine->SessionCount(), 0);
}

TEST_F(EngineFixture, SessionsKeepPasswordsAndAliases) {
    Start();
    TkrAbstractSession* session = nullptr;
    ASSERT_EQ(Engine->SessionOpen(session, u"u", u"", u"", 1000), 0u);
    auto* s = dynamic_cast<TkrServerSession*>(session);
    ASSERT_NE(s, nullptr);
    // Passwords are compared with regard to case, unlike alias names: "pw" twice is a duplicate,
    // while "PW" is another password.
    EXPECT_EQ(s->PasswordAdd(u"pw"), 0u);
    EXPECT_EQ(s->PasswordAdd(u"pw"), DBIERR_NAMENOTUNIQUE);
    EXPECT_EQ(s->PasswordAdd(u"PW"), 0u);
    EXPECT_EQ(s->PasswordAdd(u""), DBIERR_INVALIDPARAM);
    EXPECT_EQ(s->PasswordRemove(u"nope"), DBIERR_OBJNOTFOUND);
    // The session's passwords come first, in the order they were added, and the one passed in last
    // follows them.
    EXPECT_EQ(s->ssBuildPasswords(u"", u"t", u"x"), (std::vector<std::u16string>{u"pw", u"PW", u"x"}));
    EXPECT_EQ(s->AliasAdd(u"Data", Text(Dir.Path()), false), 0u);
    EXPECT_EQ(s->AliasAdd(u"DATA", Text(Dir.Path()), false), DBIERR_NAMENOTUNIQUE);
    // An empty name gets a different answer from each call: adding calls it invalid, deleting
    // merely finds no such alias.
    EXPECT_EQ(s->AliasAdd(u"", u"/x", false), DBIERR_INVALIDALIASNAME);
    EXPECT_EQ(s->AliasDelete(u""), DBIERR_UNKNOWNDB);
    TkrList list;
    EXPECT_EQ(s->AliasGetList(list), 0u);
    ASSERT_EQ(list.Count(), 1);
    // The list holds plain pointers to descriptors that now belong to the caller, so the item is
    // put into an owner at once.
    std::unique_ptr<TkrAliasDescriptor> item(static_cast<TkrAliasDescriptor*>(list.Items(0)));
    EXPECT_EQ(item->adAlias, u"Data");
    os::StringList classes;
    // A class list with nothing registered is answered as not found, and the caller's list stays
    // empty.
    EXPECT_EQ(s->GetRegisteredClassList(setIndicesEngines, classes), DBIERR_OBJNOTFOUND);
    EXPECT_EQ(classes.Count(), 0);
    EXPECT_EQ(s->GetRegisteredClassList(setEncryptionEngines, classes), 0u);
    EXPECT_EQ(classes.IndexOf(u"krsAesCcm256") >= 0, true);
    TkrAbstractDatabase* db = nullptr;
    // An unknown kind of database name is refused as such, while the kind "path", in any case,
    // goes on to the folder, whose absence is then the error.
    EXPECT_EQ(s->DatabaseOpen(db, u"Kind", u"x", nullptr, omReadWrite, smShared, 1000), DBIERR_NOTSUPPORTED);
    EXPECT_EQ(
        s->DatabaseOpen(db, u"path", Text(Dir.Path() / "missing"), nullptr, omReadWrite, smShared, 1000),
        DBIERR_INVALIDDIR);
    session->Free();
}

// An operation of a session runs under the session lock, whatever another thread does to the session
// meanwhile: a Close is refused (8455) and the operation ends on a live session; a free (the engine's
// stop, a dropped connection) waits for the thread inside, and an object the operation made is not handed
// out, since the session's cleanup frees it. An extender holds each operation inside until the other
// thread has acted. (A sanitizer shows the use after the free that an operation outside the lock made.)
TEST_F(EngineFixture, AnOperationOfASessionIsNeverEndedUnderIt) {
    Start();
    auto monitor = krNewComponent<TkrSimpleMonitor>();
    monitor->SetServerEngine(Engine.get());
    monitor->AttachTo = krAttachToBit(katSession) | krAttachToBit(katTransContext);
    monitor->SetState(krsStarted);
    // The callback runs on the worker thread while the test's thread sets and reads these flags,
    // so they are atomic.
    std::atomic<TkrEngineAction> hook{eaCreate};
    std::atomic<bool> armed{false}, inside{false}, released{false};
    // Holds a reference of its own to the session's lock, so the callback can still ask it after
    // the session has begun to go.
    Ref<IkrSimpleLock> lock;
    monitor->OnAction = [&](TkrSimpleMonitorExtender*, TkrEngineAction aAction, bool, TkrNotifyArgs) {
        // The action is compared first, so another action does not use up the arming. The exchange
        // then lets only one call through: an operation that raises the same action twice is held
        // once.
        if (aAction != hook.load() || !armed.exchange(false)) return;
        inside.store(true);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The wait ends when the session's free has marked the lock as permanently failed, when
        // the test has made its refused Close, or after five seconds, so a failure cannot hang the
        // test.
        while (!lock->IsFailedPermanent() && !released.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    const std::u16string path = Text(Dir.Path());
    // Each call answers its result and whether it handed out an object.
    using Call = std::function<uint32_t(TkrServerSession&, bool&)>;
    const Call openDatabase = [&](TkrServerSession& aSession, bool& aHanded) {
        // Starts as null, so a pointer that is set afterwards can only have been handed out by the
        // call.
        TkrAbstractDatabase* db = nullptr;
        const uint32_t result = aSession.DatabaseOpen(db, u"Path", path, nullptr, omReadWrite, smShared, 0);
        aHanded = db != nullptr;
        return result;
    };
    const Call createContext = [](TkrServerSession& aSession, bool& aHanded) {
        TkrAbstractTransContext* context = nullptr;
        const uint32_t result = aSession.TransContextCreate(context, 0);
        aHanded = context != nullptr;
        return result;
    };
    struct Case {
        const char* Name;
        Call Run;
        TkrEngineAction Hook;
        bool EndByFree;
    };
    // Only the two calls that make an object are also run against a free, where the object must be
    // withheld. The calls that only read or clean up are run against a Close.
    const Case cases[] = {
        {"DatabaseOpen, freed", openDatabase, eaCreate, true},
        {"TransContextCreate, freed", createContext, eaCreate, true},
        {"DatabaseOpen, closed", openDatabase, eaCreate, false},
        {"TransContextCreate, closed", createContext, eaCreate, false},
        {"AliasGetList",
         [](TkrServerSession& aSession, bool&) {
             TkrList list;
             return aSession.AliasGetList(list);
         },
         eaAliasGetList, false},
        {"GetRegisteredClassList",
         [](TkrServerSession& aSession, bool&) {
             os::StringList list;
             return aSession.GetRegisteredClassList(setEncryptionEngines, list);
         },
         eaGetRegisteredClassList, false},
        {"CloseInactiveTables",
         [](TkrServerSession& aSession, bool&) { return aSession.CloseInactiveTables(); },
         eaCloseInactiveTables, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TkrAbstractSession* session = nullptr;
        ASSERT_EQ(Engine->SessionOpen(session, u"u", u"", u"", 1000), 0u);
        // The reference is replaced while no worker runs, the last one having been joined, so it
        // needs no protection of its own.
        lock = Ref<IkrSimpleLock>(session->SessionLock());
        hook.store(c.Hook);
        inside.store(false);
        released.store(false);
        // Armed last, after the session is open and the other flags are reset. Armed earlier, the
        // callback could stop at the session's own creation, on this thread, and wait there for
        // its five seconds.
        armed.store(true);
        uint32_t result = 0;
        bool handed = false;
        std::thread worker([&] { result = c.Run(*static_cast<TkrServerSession*>(session), handed); });
        // The session must not be ended before the worker is inside the operation, or the call
        // would meet a closed session and the test would show nothing. The wait is bounded like
        // the other one.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!inside.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        EXPECT_TRUE(inside.load());
        if (c.EndByFree) {
            // Free marks the lock as failed, which lets the callback go on, and then waits for the
            // worker to leave. The result and the flag are read only after the join.
            session->Free();
            worker.join();
            EXPECT_EQ(result, DBIERR_INVALIDHNDL);
            EXPECT_FALSE(handed);
        } else {
            uint32_t closed = 0;
            // The refusal may arrive as a result or as an exception, so both are turned into the
            // same code.
            try {
                closed = session->Close();
            } catch (const EkrBaseException& e) {
                closed = e.GetErrorCode();
            }
            // Set only after Close has been answered, so the worker was certainly still inside
            // when Close was tried.
            released.store(true);
            worker.join();
            EXPECT_EQ(closed, DBIERR_REENTERED);
            EXPECT_EQ(result, 0u);
            // With the worker gone the same call succeeds and ends the session, which the counts
            // below rely on: the database or context the operation made goes with it.
            EXPECT_EQ(session->Close(), 0u);
        }
        EXPECT_EQ(Engine->SessionCount(), 0);
        EXPECT_EQ(Engine->DatabaseCount(), 0);
        EXPECT_EQ(Engine->TransContextCount(), 0);
    }
    // The callback refers to locals that are destroyed before the monitor, which was declared
    // first, so the monitor is made inactive while they still exist.
    monitor->SetState(krsInactive);
}

// Counts the alias handler's broadcasts.
class AliasListener : public TkrComponent {
    KR_OS_CLASS(AliasListener, TkrComponent)

  public:
    explicit AliasListener(os::Component* aOwner) : TkrComponent(aOwner) {}
    void krcNotification(TkrComponent* aSender, TkrNotifyOp aOp, void* aParam) override {
        if (aOp == krn_AliasesChanged) ++Changes;
        // The base class still gets each notification, the counted one included, so its own
        // handling of links goes on.
        TkrComponent::krcNotification(aSender, aOp, aParam);
    }
    int Changes = 0;
};

// Adding, deleting or modifying an alias is broadcast whether or not it succeeds; reading aliases is not.
TEST_F(EngineFixture, AliasChangesAreBroadcastByTheAliasHandler) {
    Start();
    auto listener = krNewComponent<AliasListener>();
    // Only dependents of the alias handler receive its broadcasts. The link is taken back at the
    // end, before the listener is destroyed.
    Engine->AliasHandler()->krcAddDependent(listener.get());
    TkrAbstractSession* session = nullptr;
    ASSERT_EQ(Engine->SessionOpen(session, u"u", u"", u"", 1000), 0u);
    auto* s = static_cast<TkrServerSession*>(session);
    EXPECT_EQ(s->AliasAdd(u"Data", Text(Dir.Path()), false), 0u);
    EXPECT_EQ(listener->Changes, 1);
    EXPECT_EQ(s->AliasModify(u"Data", u"Data2", Text(Dir.Path()), false), 0u);
    EXPECT_EQ(listener->Changes, 2);
    EXPECT_EQ(s->AliasDelete(u"Missing"), DBIERR_UNKNOWNDB);
    EXPECT_EQ(listener->Changes, 3);
    TkrList list;
    EXPECT_EQ(s->AliasGetList(list), 0u);
    // The caller owns the descriptors and the list only points to them, so each is freed and its
    // entry removed from the front until the list is empty.
    while (list.Count() > 0) {
        std::unique_ptr<TkrAliasDescriptor> item(static_cast<TkrAliasDescriptor*>(list.Items(0)));
        list.Delete(0);
    }
    EXPECT_EQ(listener->Changes, 3);
    Engine->AliasHandler()->krcRemoveDependent(listener.get());
    session->Free();
}

// The locale for string literals is read from the option once; later changes of the option do not count.
TEST_F(EngineFixture, ASessionsDefaultLocaleComesFromItsOptionOnce) {
    Start();
    TkrAbstractSession* with = nullptr;
    TkrAbstractSession* without = nullptr;
    ASSERT_EQ(Engine->SessionOpen(with, u"u", u"", u"", 1000), 0u);
    ASSERT_EQ(Engine->SessionOpen(without, u"u", u"", u"", 1000), 0u);
    ASSERT_EQ(with->OptionSet(u"SQL_DEFAULT_LOCALE", u"1033"), 0u);
    TkrLocaleDescriptor* locale = with->ClientDefaultLocale();
    ASSERT_NE(locale, nullptr);
    EXPECT_EQ(locale->Locale(), 1033u);
    EXPECT_TRUE(locale->IsDefaultStringLiteralLocale());
    // The second value is accepted as an option but no longer read: the session goes on answering
    // the same descriptor, still with 1033.
    ASSERT_EQ(with->OptionSet(u"SQL_DEFAULT_LOCALE", u"1031"), 0u);
    EXPECT_EQ(with->ClientDefaultLocale(), locale);
    EXPECT_EQ(with->ClientDefaultLocale()->Locale(), 1033u);

    // The missing locale is remembered too. This first question settles it, and the option set
    // afterwards has no effect.
    EXPECT_EQ(without->ClientDefaultLocale(), nullptr);
    ASSERT_EQ(without->OptionSet(u"SQL_DEFAULT_LOCALE", u"1033"), 0u);
    EXPECT_EQ(without->ClientDefaultLocale(), nullptr);
    for (const char16_t* value : {u"0", u"-5", u"abc"}) {
        // The answer is kept for the life of a session, so each bad value needs a new one. Zero, a
        // negative number and text that is no number all mean no locale, without an error.
        TkrAbstractSession* other = nullptr;
        ASSERT_EQ(Engine->SessionOpen(other, u"u", u"", u"", 1000), 0u);
        ASSERT_EQ(other->OptionSet(u"SQL_DEFAULT_LOCALE", value), 0u);
        EXPECT_EQ(other->ClientDefaultLocale(), nullptr) << os::Utf16ToUtf8(value);
        other->Free();
    }
    with->Free();
    without->Free();
}

TEST_F(EngineFixture, PathsStayInsideTheDataRoots) {
    const auto root = Dir.Path() / "data";
    const auto outside = Dir.Path() / "outside";
    std::filesystem::create_directories(root / "db");
    std::filesystem::create_directories(outside);
    // The link lies inside the root but leads out of it, so a check of the text of the path alone
    // would let it through.
    std::filesystem::create_directory_symlink(outside, root / "link");
    Engine->SetDataRoots(Text(root));
    Start();
    TkrAbstractSession* session = nullptr;
    ASSERT_EQ(Engine->SessionOpen(session, u"u", u"", u"10.0.0.7", 1000), 0u);
    auto* s = static_cast<TkrServerSession*>(session);
    struct Case {
        std::u16string path;
        uint32_t code;
    };
    // "db/../db" is inside once normalised and "/../outside" is not. "/" is refused although it
    // contains the root, since a folder must lie inside one, and the "#" path names no folder on
    // disk and is let through.
    const Case cases[] = {
        {Text(root / "db"), 0},
        {Text(root) + u"/db/../db", 0},
        {Text(outside), DBIERR_NOTSUFFTABLERIGHTS},
        {Text(root) + u"/../outside", DBIERR_NOTSUFFTABLERIGHTS},
        {Text(root / "link"), DBIERR_NOTSUFFTABLERIGHTS},
        {u"/", DBIERR_NOTSUFFTABLERIGHTS},
        {u"#memory", 0},
    };
    for (const Case& c : cases) {
        TkrServerFolder* folder = nullptr;
        std::u16string alias;
        EXPECT_EQ(s->ssOpenFolder(u"PATH", c.path, folder, alias), c.code) << os::Utf16ToUtf8(c.path);
        // A refused path must leave the folder pointer null, so callers may test either the code
        // or the pointer.
        EXPECT_EQ(folder != nullptr, c.code == 0);
    }
    // Aliases may not create folders outside the roots either.
    EXPECT_EQ(s->AliasAdd(u"Out", Text(outside / "new"), true), DBIERR_NOTSUFFTABLERIGHTS);
    // The place is checked before the folder is created, so a refused alias leaves nothing on
    // disk.
    EXPECT_FALSE(std::filesystem::exists(outside / "new"));
    EXPECT_EQ(s->AliasAdd(u"In", Text(root / "new"), true), 0u);
    EXPECT_TRUE(std::filesystem::exists(root / "new"));
    // One folder object per resolved path.
    TkrServerFolder *a = nullptr, *b = nullptr;
    std::u16string alias;
    ASSERT_EQ(s->ssOpenFolder(u"Path", Text(root / "db"), a, alias), 0u);
    // Spaces around the path, a "." step and a final separator all disappear in the resolution, so
    // both calls reach the same entry of the folder list.
    ASSERT_EQ(s->ssOpenFolder(u"Path", u" " + Text(root) + u"/./db/ ", b, alias), 0u);
    EXPECT_EQ(a, b);
    session->Free();
}

// Without a security monitor the program embedding the engine names any folder; a session of another host
// is kept inside the data roots (here the data folder, "DataRoots" being empty), by path and through the
// aliases it adds, and out of the system folder. Aliases of the configuration, and of a trusted session,
// open wherever they point.
TEST_F(EngineFixture, SessionsOfOtherHostsStayInsideTheDataRootsAlsoThroughTheirAliases) {
    const auto data = Dir.Path() / "data";
    const auto system = data / "$SYSTEM";
    const auto outside = Dir.Path() / "outside";
    std::filesystem::create_directories(system);
    std::filesystem::create_directories(outside);
    ASSERT_TRUE(krSetSystemDatabaseFolder(Text(system)));
    // The system folder is set for the whole process. Clearing it in a destructor also covers the
    // early return of a failed ASSERT, which would otherwise leave it set for the tests that
    // follow.
    struct ClearSystemFolder {
        ~ClearSystemFolder() { krSetSystemDatabaseFolder({}); }
    } clearSystemFolder;
    Engine->SetDataFolder(Text(data));
    // Loaded through the configuration text and not through a session, so no session's limits
    // apply to it, although it points outside the data folder.
    Engine->AliasHandler()->LoadAliasesText(u"Configured=" + Text(outside) + u";");
    Start();
    TkrAbstractSession *localSession = nullptr, *remoteSession = nullptr;
    // An empty origin stands for this host, which makes the session a trusted one while no
    // security monitor is attached; the other session names a remote origin and is held to the
    // data folder.
    ASSERT_EQ(Engine->SessionOpen(localSession, u"u", u"", u"", 1000), 0u);
    ASSERT_EQ(Engine->SessionOpen(remoteSession, u"u", u"", u"10.0.0.7:4000", 1000), 0u);
    auto* local = static_cast<TkrServerSession*>(localSession);
    auto* remote = static_cast<TkrServerSession*>(remoteSession);
    auto open = [](TkrServerSession* aSession, std::u16string_view aType, std::u16string_view aName) {
        TkrServerFolder* folder = nullptr;
        std::u16string alias;
        return aSession->ssOpenFolder(aType, aName, folder, alias);
    };
    struct Case {
        const char* what;
        std::function<uint32_t()> step;
        uint32_t code;
    };
    // The steps run in this order on one engine and build on each other: "In" creates the folder
    // that later steps open, its refused move must leave it usable, and "Local" must be added by
    // the trusted session before the remote one opens it.
    const Case cases[] = {
        {"remote alias outside, not created", [&] { return remote->AliasAdd(u"Out", Text(outside), false); },
         DBIERR_NOTSUFFTABLERIGHTS},
        {"remote alias outside, created",
         [&] { return remote->AliasAdd(u"OutNew", Text(outside / "new"), true); }, DBIERR_NOTSUFFTABLERIGHTS},
        {"remote alias on the system folder", [&] { return remote->AliasAdd(u"Sys", Text(system), false); },
         DBIERR_NOTSUFFTABLERIGHTS},
        {"remote alias inside", [&] { return remote->AliasAdd(u"In", Text(data / "db"), true); }, 0},
        {"remote alias moved outside", [&] { return remote->AliasModify(u"In", {}, Text(outside), false); },
         DBIERR_NOTSUFFTABLERIGHTS},
        {"remote opens its alias", [&] { return open(remote, u"Name", u"In"); }, 0},
        {"remote opens a configured alias", [&] { return open(remote, u"Name", u"Configured"); }, 0},
        {"remote path outside", [&] { return open(remote, u"Path", Text(outside)); },
         DBIERR_NOTSUFFTABLERIGHTS},
        {"remote path inside", [&] { return open(remote, u"Path", Text(data / "db")); }, 0},
        {"remote path of the system folder", [&] { return open(remote, u"Path", Text(system)); },
         DBIERR_NOTSUFFTABLERIGHTS},
        {"local alias outside", [&] { return local->AliasAdd(u"Local", Text(outside), false); }, 0},
        {"remote opens the local alias", [&] { return open(remote, u"Name", u"Local"); }, 0},
        {"local path outside", [&] { return open(local, u"Path", Text(outside)); }, 0},
        {"local path of the system folder", [&] { return open(local, u"Path", Text(system)); }, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.step(), c.code) << c.what;
    EXPECT_FALSE(std::filesystem::exists(outside / "new"));
    std::u16string path;
    ASSERT_EQ(remote->AliasGetPath(u"In", path), 0u);
    // The refused AliasModify changed nothing: the alias still has the path it was added with.
    EXPECT_EQ(path, Text(data / "db"));
    localSession->Free();
    remoteSession->Free();

    // Without data roots and without a data folder a session of another host names no folder at all.
    Engine->SetActive(false);
    Engine->SetDataFolder({});
    Start();
    ASSERT_EQ(Engine->SessionOpen(remoteSession, u"u", u"", u"10.0.0.7", 1000), 0u);
    // With no root at all everything on disk is refused to this session, even the folder that was
    // the root before the restart.
    EXPECT_EQ(open(static_cast<TkrServerSession*>(remoteSession), u"Path", Text(data)),
              DBIERR_NOTSUFFTABLERIGHTS);
    EXPECT_EQ(static_cast<TkrServerSession*>(remoteSession)->AliasAdd(u"Any", Text(data), false),
              DBIERR_NOTSUFFTABLERIGHTS);
    remoteSession->Free();
}

}  // namespace
}  // namespace kr
