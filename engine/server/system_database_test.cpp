#include "engine/server/system_database.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/server/local_engine_test_support.h"
#include "engine/server/server_database.h"
#include "engine/server/server_engine.h"
#include "engine/server/server_folder.h"
#include "platform/file.h"
#include "platform/format.h"
#include "platform/system_info.h"
#include "platform/text.h"

namespace kr {
namespace {

using os::test_support::TempFolder;

class SystemDatabaseTest : public ::testing::Test {
  protected:
    SystemDatabaseTest() { TkrServerEngine::SetMachineFacts(&test_local::SmallMachine); }
    ~SystemDatabaseTest() override {
        krFinalizeSystemStorage();
        TkrServerEngine::SetMachineFacts(nullptr);
    }
    std::u16string Folder(const char* aName) const { return os::PathToText(Dir.Path() / aName); }
    // A child test works in its parent's folder and ends its process without ending the test: its own
    // folder goes at once.
    void RemoveOwnFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(Dir.Path(), ignored);
    }

    TempFolder Dir;
};

TEST_F(SystemDatabaseTest, NoFolderNoDatabase) {
    std::unique_ptr<TkrSystemDatabase> database;
    EXPECT_FALSE(krOpenSystemDatabase(database));
    EXPECT_EQ(database, nullptr);
    EXPECT_EQ(krSystemEngine(), nullptr);
}

TEST_F(SystemDatabaseTest, TheFolderIsFixedByTheFirstOpen) {
    ASSERT_TRUE(krSetSystemDatabaseFolder(Folder("one")));
    ASSERT_TRUE(krSetSystemDatabaseFolder(Folder("$SYSTEM")));  // still free to change
    std::unique_ptr<TkrSystemDatabase> database;
    ASSERT_TRUE(krOpenSystemDatabase(database));
    EXPECT_TRUE(std::filesystem::is_directory(Dir.Path() / "$SYSTEM"));
    EXPECT_EQ(database->Path(), Folder("$SYSTEM"));
    EXPECT_FALSE(krSetSystemDatabaseFolder(Folder("other")));
    EXPECT_EQ(krSystemDatabaseFolder(), Folder("$SYSTEM"));
    // Each open is a database of its own on the one internal engine.
    std::unique_ptr<TkrSystemDatabase> second;
    ASSERT_TRUE(krOpenSystemDatabase(second));
    EXPECT_NE(second->Database(), database->Database());
    EXPECT_EQ(krSystemEngine()->SessionCount(), 2);
    second.reset();
    database.reset();
    EXPECT_EQ(krSystemEngine()->SessionCount(), 0);
}

TEST_F(SystemDatabaseTest, ARelativeFolderLiesInTheProgramFolder) {
    ASSERT_TRUE(krSetSystemDatabaseFolder(u"SystemForTests"));
    EXPECT_EQ(krSystemDatabaseFolder(), os::PathToText(os::ProgramFolder() / "SystemForTests"));
    ASSERT_TRUE(krSetSystemDatabaseFolder(Folder("abs")));
    EXPECT_EQ(krSystemDatabaseFolder(), Folder("abs"));
}

TEST_F(SystemDatabaseTest, AFolderThatCannotBeMadeIsReported) {
    const std::filesystem::path file = Dir.Path() / "plain";
    std::ofstream(file) << "x";
    ASSERT_TRUE(krSetSystemDatabaseFolder(os::PathToText(file / "sub")));
    std::unique_ptr<TkrSystemDatabase> database;
    try {
        krOpenSystemDatabase(database);
        FAIL() << "no error";
    } catch (const EkrBaseException& e) {
        EXPECT_EQ(e.GetErrorString(),
                  u"Could not create system database folder: " + os::PathToText(file / "sub"));
    }
}

TEST_F(SystemDatabaseTest, TablesAreBuiltOnceFromADictionary) {
    ASSERT_TRUE(krSetSystemDatabaseFolder(Folder("$SYSTEM")));
    std::unique_ptr<TkrSystemDatabase> database;
    ASSERT_TRUE(krOpenSystemDatabase(database));
    TkrDataDictionary dictionary;
    dictionary.FieldsDescriptor().AddField(u"Component", u"", krtWideString, 200, 0, true);
    EXPECT_FALSE(database->TableExists(u"$SERVER$SYSTEMSETTINGS"));
    EXPECT_TRUE(database->EnsureTable(u"$SERVER$SYSTEMSETTINGS", dictionary));
    EXPECT_FALSE(database->EnsureTable(u"$SERVER$SYSTEMSETTINGS", dictionary));
    EXPECT_TRUE(database->TableExists(u"$SERVER$SYSTEMSETTINGS"));
}

TEST_F(SystemDatabaseTest, TwoThreadsOpeningFirstShareOneEngine) {
    ASSERT_TRUE(krSetSystemDatabaseFolder(Folder("$SYSTEM")));
    std::unique_ptr<TkrSystemDatabase> a, b;
    std::thread first([&] { krOpenSystemDatabase(a); });
    std::thread second([&] { krOpenSystemDatabase(b); });
    first.join();
    second.join();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(krSystemEngine()->SessionCount(), 2);
}

// Runs one test of this program in a process of its own (the program started again, so that the child
// starts from a clean process, threads and sanitizers included) with aFolder in KR_SYSTEM_FOLDER_CHILD;
// answers its exit code, or -1 when it ended by a signal or not within 60 s.
int RunChildTest(const char* aTest, const std::u16string& aFolder) {
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string filter = std::string("--gtest_filter=SystemDatabaseTest.") + aTest;
    const std::string folder = os::Utf16ToUtf8(aFolder);
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        setenv("KR_SYSTEM_FOLDER_CHILD", folder.c_str(), 1);
        // The child runs the one test named, whichever shard of the program the parent runs.
        unsetenv("GTEST_TOTAL_SHARDS");
        unsetenv("GTEST_SHARD_INDEX");
        if (!freopen("/dev/null", "w", stdout)) _exit(3);
        execl(program.c_str(), program.c_str(), filter.c_str(), static_cast<char*>(nullptr));
        _exit(3);
    }
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 6000 && ended == 0; ++i) {
        ended = waitpid(child, &status, WNOHANG);
        if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child of the next test: the second server on the folder. Skipped in an ordinary run.
TEST_F(SystemDatabaseTest, ChildOpensTheFolder) {
    const char* folder = std::getenv("KR_SYSTEM_FOLDER_CHILD");
    if (folder == nullptr) GTEST_SKIP() << "started by ASecondProcessOnTheSameFolderIsRefused";
    RemoveOwnFolder();
    int code = 1;
    try {
        krSetSystemDatabaseFolder(os::Utf8ToUtf16(folder));
        std::unique_ptr<TkrSystemDatabase> database;
        krOpenSystemDatabase(database);
    } catch (const EkrBaseException& e) {
        code = e.GetErrorString() == krSystemDatabaseActiveText ? 0 : 2;
    }
    _exit(code);
}

TEST_F(SystemDatabaseTest, ASecondProcessOnTheSameFolderIsRefused) {
    ASSERT_EQ(krSystemEngine(), nullptr);
    const std::u16string folder = Folder("$SYSTEM");
    ASSERT_TRUE(krSetSystemDatabaseFolder(folder));
    std::unique_ptr<TkrSystemDatabase> database;
    ASSERT_TRUE(krOpenSystemDatabase(database));
    EXPECT_EQ(RunChildTest("ChildOpensTheFolder", folder), 0) << "1: opened, 2: another text";
    // The first keeps working.
    EXPECT_FALSE(database->TableExists(u"Nothing"));
}

// The settings table of the data server, as the configuration store builds it.
std::unique_ptr<TkrDataDictionary> SettingsDictionary() {
    auto dictionary = std::make_unique<TkrDataDictionary>();
    TkrFieldsDescriptor& fields = dictionary->FieldsDescriptor();
    fields.AddField(u"Component", u"", krtWideString, 200, 0, true);
    fields.AddField(u"Name", u"", krtWideString, 200, 0, true);
    fields.AddField(u"Value", u"", krtBlobMemo, 0, 0, false);
    auto& key = static_cast<TkrCompKeyDescriptor&>(
        dictionary->IndicesDescriptor()->AddIndex(u"defaultindex", 0, idNone, u"").KeyDescriptor());
    for (const char16_t* name : {u"Component", u"Name"})
        static_cast<TkrTextKeyFieldDescriptor&>(key.Add(name, &TkrTextKeyFieldDescriptor::ClassInfo))
            .SetIgnoreCase(true);
    dictionary->IndicesDescriptor()->SetDefaultIndex(dictionary->GetIndexFromName(u"defaultindex"));
    return dictionary;
}

// The child of the next test, in a process of its own (this program started again): with the folder in
// KR_SYSTEM_FOLDER_CHILD it writes rows through the system database, closes it and ends the process
// without ending the internal engine itself. A handler of the process's end, registered before the engine
// came, runs after everything registered later has ended and tells whether the engine was ended (exit code
// 4 when not). Skipped in an ordinary run.
constexpr int kRowsOfTheChild = 300;
int gChildCode = 0;

TEST_F(SystemDatabaseTest, ChildWritesAndEndsItsProcess) {
    const char* folder = std::getenv("KR_SYSTEM_FOLDER_CHILD");
    if (folder == nullptr) GTEST_SKIP() << "started by TheEndOfTheProcessEndsTheInternalEngine";
    RemoveOwnFolder();
    std::atexit([] { _exit(gChildCode != 0 ? gChildCode : krSystemEngine() == nullptr ? 0 : 4); });
    try {
        krSetSystemDatabaseFolder(os::Utf8ToUtf16(folder));
        std::unique_ptr<TkrSystemDatabase> database;
        krOpenSystemDatabase(database);
        auto dictionary = SettingsDictionary();
        database->EnsureTable(u"$SERVER$SYSTEMSETTINGS", *dictionary);
        std::unique_ptr<TkrsdCursorWrapper> table = database->GetTable(u"$SERVER$SYSTEMSETTINGS");
        for (int i = 0; i < kRowsOfTheChild; ++i) {
            table->Insert();
            table->SetFieldByName(u"Component", os::Variant(std::u16string(u"C")));
            table->SetFieldByName(u"Name", os::Variant(os::IntToStr(i)));
            table->Post();
        }
    } catch (...) {
        gChildCode = 2;
    }
    std::exit(gChildCode);  // the ordinary end of a process: its static objects end
}

// A process that ends without ending the internal engine itself (its users closed, the engine left
// running) still leaves the folder with everything written: the end of the process ends the engine.
TEST_F(SystemDatabaseTest, TheEndOfTheProcessEndsTheInternalEngine) {
    ASSERT_EQ(krSystemEngine(), nullptr);
    const std::u16string folder = Folder("$SYSTEM");
    EXPECT_EQ(RunChildTest("ChildWritesAndEndsItsProcess", folder), 0)
        << "2: the child failed, 3: it could not start, 4: the engine ran on";
    ASSERT_TRUE(krSetSystemDatabaseFolder(folder));
    std::unique_ptr<TkrSystemDatabase> database;
    ASSERT_TRUE(krOpenSystemDatabase(database));
    EXPECT_EQ(database->GetTable(u"$SERVER$SYSTEMSETTINGS")->RecordCount(),
              static_cast<uint32_t>(kRowsOfTheChild));
}

// The engine serving the clients opened the system folder first: the internal engine of the same process
// shares the folder's hold instead of being refused, and both write it.
TEST_F(SystemDatabaseTest, TheServingEngineOfTheProcessOpeningTheFolderFirstRefusesNothing) {
    const std::u16string folder = Folder("$SYSTEM");
    std::filesystem::create_directories(os::PathFromText(folder));
    auto serving = krNewComponent<TkrServerEngine>();
    serving->SetMaxRAM(64);
    serving->SetActive(true);
    TkrAbstractSession* session = nullptr;
    ASSERT_EQ(serving->SessionOpen(session, {}, {}, {}, 10000), 0u);
    TkrAbstractDatabase* served = nullptr;
    ASSERT_EQ(session->DatabaseOpen(served, u"Path", folder, nullptr, omReadWrite, smShared, 10000), 0u);
    ASSERT_FALSE(static_cast<TkrServerDatabase*>(served)->Folder()->ReadOnly());

    ASSERT_TRUE(krSetSystemDatabaseFolder(folder));
    std::unique_ptr<TkrSystemDatabase> database;
    ASSERT_TRUE(krOpenSystemDatabase(database));
    auto dictionary = SettingsDictionary();
    ASSERT_TRUE(database->EnsureTable(u"$SERVER$SYSTEMSETTINGS", *dictionary));
    {
        std::unique_ptr<TkrsdCursorWrapper> table = database->GetTable(u"$SERVER$SYSTEMSETTINGS");
        table->Insert();
        table->SetFieldByName(u"Component", os::Variant(u"Engine"));
        table->SetFieldByName(u"Name", os::Variant(u"MaxRam"));
        table->Post();
    }
    bool exists = false;
    ASSERT_EQ(served->TableExists(u"$SERVER$SYSTEMSETTINGS", {}, exists, true), 0u);
    EXPECT_TRUE(exists);
    // The serving engine still writes the folder too.
    ASSERT_TRUE(TkrDatabaseWrapper(served).EnsureTable(u"Other", *SettingsDictionary()));

    database.reset();
    served->Free();
    session->Free();
    serving->SetActive(false);
    // The last engine out gave the folder back: another open takes it afresh.
    std::unique_ptr<TkrSystemDatabase> again;
    ASSERT_TRUE(krOpenSystemDatabase(again));
    EXPECT_TRUE(again->TableExists(u"Other"));
}

TEST_F(SystemDatabaseTest, TheCursorWrapperBrowsesEditsAndKeepsTextBlobs) {
    ASSERT_TRUE(krSetSystemDatabaseFolder(Folder("$SYSTEM")));
    std::unique_ptr<TkrSystemDatabase> database;
    ASSERT_TRUE(krOpenSystemDatabase(database));
    auto dictionary = SettingsDictionary();
    ASSERT_TRUE(database->EnsureTable(u"$SERVER$SYSTEMSETTINGS", *dictionary));
    std::unique_ptr<TkrsdCursorWrapper> table = database->GetTable(u"$SERVER$SYSTEMSETTINGS");
    EXPECT_TRUE(table->Bof());
    EXPECT_TRUE(table->Eof());
    EXPECT_EQ(table->FieldCount(), 3);
    EXPECT_EQ(table->FieldName(1), u"Name");
    EXPECT_EQ(table->GetFieldIndex(u"Value"), 2);
    EXPECT_EQ(table->GetFieldIndex(u"Nothing"), -1);
    EXPECT_EQ(table->GetFieldType(0), krtWideString + 100);
    EXPECT_EQ(table->GetFieldLength(0), 200);
    EXPECT_TRUE(table->GetFieldRequired(1));
    EXPECT_FALSE(table->GetFieldRequired(2));

    // State errors.
    std::u16string message;
    try {
        table->Post();
    } catch (const EkrBaseException& e) {
        message = e.GetErrorString();
    }
    EXPECT_EQ(message, u"Not in Insert or Edit mode");
    EXPECT_THROW(table->SetFieldByName(u"Name", os::Variant(u"x")), EkrBaseException);

    const std::pair<std::u16string, std::u16string> rows[] = {
        {u"Engine", u"MaxRam"}, {u"Users", u"Count"}, {u"Engine", u"Name"}};
    for (const auto& [component, name] : rows) {
        table->Insert();
        EXPECT_THROW(table->Insert(), EkrBaseException);
        table->SetFieldByName(u"Component", os::Variant(component));
        table->SetFieldByName(u"Name", os::Variant(name));
        table->SetBlobValue(u"Value", u"value of " + name);
        table->Post();
        EXPECT_EQ(table->State(), krdsBrowse);
    }
    // In index order: Engine/MaxRam, Engine/Name, Users/Count.
    table->First();
    EXPECT_EQ(table->GetFieldByName(u"Name").AsString(), u"MaxRam");
    table->Next();
    EXPECT_EQ(table->GetFieldByName(u"Name").AsString(), u"Name");
    table->Last();
    EXPECT_TRUE(table->Eof());
    EXPECT_EQ(table->GetFieldByName(u"Name").AsString(), u"Count");
    EXPECT_EQ(table->GetBlob(u"Value"), u"value of Count");
    EXPECT_THROW(table->GetBlob(u"Name"), EkrBaseException);

    // Found by its key (case ignored), edited, its text made shorter, then emptied.
    ASSERT_TRUE(table->FindKey({os::Variant(u"engine"), os::Variant(u"name")}));
    EXPECT_EQ(table->GetBlob(u"Value"), u"value of Name");
    table->Edit();
    table->SetBlobValue(u"Value", u"short");
    table->Post();
    EXPECT_EQ(table->GetBlob(u"Value"), u"short");
    table->Edit();
    table->SetBlobValue(u"Value", u"");
    table->Post();
    EXPECT_TRUE(table->GetFieldByName(u"Value").IsNull());
    EXPECT_FALSE(table->FindKey({os::Variant(u"Engine"), os::Variant(u"Missing")}));

    // Delete moves to the record before (to the one after at the start); an empty table has both flags set.
    ASSERT_TRUE(table->FindKey({os::Variant(u"Users"), os::Variant(u"Count")}));
    table->Delete();
    EXPECT_EQ(table->GetFieldByName(u"Name").AsString(), u"Name");
    table->First();
    table->Delete();
    EXPECT_TRUE(table->Bof());
    EXPECT_EQ(table->GetFieldByName(u"Name").AsString(), u"Name");
    table->Delete();
    EXPECT_TRUE(table->Eof());
    table->Last();
    EXPECT_TRUE(table->Bof());
    EXPECT_TRUE(table->Eof());
}

TEST_F(SystemDatabaseTest, TheCursorInterfaceAnswersResultsNotExceptions) {
    ASSERT_TRUE(krSetSystemDatabaseFolder(Folder("$SYSTEM")));
    std::unique_ptr<TkrSystemDatabase> database;
    ASSERT_TRUE(krOpenSystemDatabase(database));
    auto dictionary = SettingsDictionary();
    database->EnsureTable(u"$SERVER$SYSTEMSETTINGS", *dictionary);
    Ref<IkrCursor> cursor = krCursorInterface(database->GetTable(u"$SERVER$SYSTEMSETTINGS"));
    int16_t flag = 0;
    ASSERT_EQ(cursor->Eof(flag), os::S_OK);
    EXPECT_EQ(flag, -1);
    // A state error or an unknown field is a result, not an exception.
    EXPECT_EQ(cursor->Post(), os::E_UNEXPECTED);
    os::Variant value;
    EXPECT_EQ(cursor->GetFieldByName(u"Nothing", value), os::E_UNEXPECTED);
    ASSERT_EQ(cursor->Insert(), os::S_OK);
    ASSERT_EQ(cursor->SetFieldByName(u"Component", os::Variant(u"Web")), os::S_OK);
    ASSERT_EQ(cursor->SetFieldByIndex(1, os::Variant(u"Port")), os::S_OK);
    ASSERT_EQ(cursor->Post(), os::S_OK);
    ASSERT_EQ(cursor->First(), os::S_OK);
    ASSERT_EQ(cursor->GetFieldByIndex(1, value), os::S_OK);
    EXPECT_EQ(value.AsString(), u"Port");
    int32_t number = 0;
    ASSERT_EQ(cursor->GetFieldIndex(u"value", number), os::S_OK);
    EXPECT_EQ(number, 2);
    EXPECT_EQ(cursor->GetFieldType(9, number), os::E_UNEXPECTED);
    bool required = false;
    ASSERT_EQ(cursor->GetFieldRequired(0, required), os::S_OK);
    EXPECT_TRUE(required);
    std::u16string name;
    ASSERT_EQ(cursor->GetTableName(name), os::S_OK);
    EXPECT_TRUE(name.empty());
    IInterface* found = nullptr;
    ASSERT_GE(cursor->QueryInterface(IkrErrorInt::IID, &found), 0);
    EXPECT_TRUE(static_cast<IkrErrorInt*>(found)->LastError().empty());
    found->Release();
}

}  // namespace
}  // namespace kr
