// Tests of root tables and of the folder's table operations on real table files.
#include "engine/server/root_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/file_descriptor.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/foundation/exception_data.h"
#include "engine/foundation/exceptions.h"
#include "engine/server/local_engine_test_support.h"
#include "engine/server/transaction_manager.h"
#include "engine/storage/named_streams.h"
#include "engine/storage/record_engine.h"

namespace kr {
namespace {

using namespace kr::test_local;

// Records of an 8-byte integer and a BLOB, indexed on the integer; aExtraFile adds a second file.
std::unique_ptr<TkrDataDictionary> OrdersDictionary(bool aExtraFile = false) {
    auto dictionary = std::make_unique<TkrDataDictionary>();
    dictionary->FieldsDescriptor().AddField(u"K", u"", krtInt64, 0, 0, false);
    dictionary->FieldsDescriptor().AddField(u"Note", u"", krtBlob, 0, 0, false);
    TkrIndexDescriptor& index = dictionary->IndicesDescriptor()->AddIndex(u"ByK", 0, idNone, u"");
    static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor()).Add(u"K");
    if (aExtraFile) dictionary->FilesDescriptor().AddFile(u"kx2", krbs8k, u"Extra");
    return dictionary;
}

class TableFixture : public EngineFixture {
  protected:
    TableFixture() {
        Start();
        Folder = OpenFolder(Dir.Path());
    }
    ~TableFixture() override {
        if (Folder != nullptr) Folder->Free();
    }
    bool Exists(const char* aName) const { return std::filesystem::exists(Dir.Path() / aName); }
    uint32_t Build(std::u16string_view aName, std::u16string_view aPassword = {}, bool aExtraFile = false,
                   bool aOverWrite = false) {
        auto dictionary = OrdersDictionary(aExtraFile);
        return Folder->sfTableBuild(aOverWrite, aName, aPassword, false, *dictionary, tsPersistent);
    }
    uint32_t ReadDictionary(std::u16string_view aName, std::initializer_list<std::u16string> aPasswords,
                            TkrDataDictionary& aDict, std::u16string* aPassword = nullptr) {
        std::vector<std::u16string> passwords(aPasswords);
        return Folder->sfTableGetDictionary(aName, passwords, false, aDict, nullptr, aPassword);
    }

    // "Orders" with the nested table "Lines", built and opened read-only.
    void OpenOrdersWithLines(TkrServerRootTable*& aTable) {
        auto dictionary = OrdersDictionary();
        TkrNestedTableDescriptor& lines = dictionary->TablesDescriptor().AddTable(u"Lines");
        lines.AddRecordDescriptor();
        lines.FieldsDescriptor().AddField(u"Qty", u"", krtInt32, 0, 0, false);
        ASSERT_EQ(Folder->sfTableBuild(false, u"Orders", {}, false, *dictionary, tsPersistent), 0u)
            << os::Utf16ToUtf8(ThreadErrorText());
        aTable =
            krNewServerObject<TkrServerRootTable>(Folder, u"Orders", omReadOnly, smShareRead, tsPersistent);
        bool readOnly = false;
        ASSERT_EQ(aTable->srtOpen(nullptr, {}, false, 0, readOnly), 0u);
    }

    TkrServerFolder* Folder = nullptr;
};

// A table opened without a name gets " UnnamedTable_<address>_<counter>", the counter one up for each,
// and is listed in its folder under that name until it goes.
TEST_F(TableFixture, AnUnnamedTableIsNamedByItsAddressAndACounter) {
    auto* first = krNewServerObject<TkrServerRootTable>(Folder, u"", omReadWrite, smExclusive, tsTempUnnamed);
    auto* second =
        krNewServerObject<TkrServerRootTable>(Folder, u"", omReadWrite, smExclusive, tsTempUnnamed);
    std::u16string names[2];
    for (int i = 0; i < 2; ++i) {
        TkrServerRootTable* table = i == 0 ? first : second;
        const std::u16string prefix =
            u" UnnamedTable_" + os::UIntToStr(reinterpret_cast<uintptr_t>(table)) + u"_";
        names[i] = table->Name();
        ASSERT_EQ(names[i].substr(0, prefix.size()), prefix);
        EXPECT_EQ(Folder->sfFindTable(names[i]), table);
    }
    const auto counter = [](const std::u16string& aName) {
        return std::stoull(os::Utf16ToUtf8(aName.substr(aName.rfind(u'_') + 1)));
    };
    EXPECT_EQ(counter(names[1]), counter(names[0]) + 1);
    first->Free();
    second->Free();
    EXPECT_EQ(Folder->sfFindTable(names[0]), nullptr);
}

TEST_F(TableFixture, ABuiltTableHasItsFilesAndReadsBackItsDictionaryAndName) {
    ASSERT_EQ(Build(u"Orders", {}, true), 0u);
    EXPECT_TRUE(Exists("Orders.kr1"));
    EXPECT_TRUE(Exists("Orders.kx2"));
    // Block 0 of each file: its signature, block number 0, and a real LSN.
    for (const char* name : {"Orders.kr1", "Orders.kx2"}) {
        std::ifstream in(Dir.Path() / name, std::ios::binary);
        uint8_t header[16] = {};
        in.read(reinterpret_cast<char*>(header), sizeof(header));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(header), 4), "KR!2") << name;
        EXPECT_EQ(header[4] | header[5] | header[6] | header[7], 0) << name;
        EXPECT_GT(TkrServerTransactionMgr::stmTableFileLSN(Dir.Path() / name), 0u) << name;
    }
    EXPECT_EQ(std::filesystem::file_size(Dir.Path() / "Orders.kx2") % 8192, 0u);
    // The table is not held open once built.
    EXPECT_EQ(Folder->sfFindTable(u"Orders"), nullptr);

    TkrDataDictionary read;
    ASSERT_EQ(ReadDictionary(u"orders.KR1", {}, read), 0u) << os::Utf16ToUtf8(ThreadErrorText());
    EXPECT_EQ(read.FieldsDescriptor().FieldCount(), 2);
    EXPECT_EQ(read.FilesDescriptor().FileCount(), 2);
    EXPECT_EQ(read.IndicesDescriptor()->IndexCount(), OrdersDictionary()->IndicesDescriptor()->IndexCount());
    EXPECT_TRUE(read.EncryptionEngine().empty());

    // The table's own name is in its "$TableName" stream.
    auto* table =
        krNewServerObject<TkrServerRootTable>(Folder, u"ORDERS", omReadOnly, smShareRead, tsPersistent);
    bool readOnly = false;
    ASSERT_EQ(table->srtOpen(nullptr, {}, false, 0, readOnly), 0u);
    EXPECT_EQ(table->Name(), u"Orders");  // the file's spelling
    EXPECT_NE(table->RecordEngine(), nullptr);
    EXPECT_NE(table->IndicesEngine(), nullptr);
    EXPECT_NE(table->BlobEngine(), nullptr);
    os::BytesStream stream;
    ASSERT_EQ(table->StreamEngine()->ReadNamedStream(nullptr, krTableNameStream, stream), 0u);
    stream.SetPosition(0);
    TkrReader reader(stream);
    EXPECT_EQ(reader.ReadString(), u"Orders");
    table->Free();

    // The LSN file stays 8 bytes and the next LSN lies above every table's.
    const uint64_t tableLSN = TkrServerTransactionMgr::stmTableFileLSN(Dir.Path() / "Orders.kr1");
    Folder->Free();
    Folder = nullptr;
    uintmax_t size = 0;
    EXPECT_GT(ReadCfg(Dir.Path(), size), tableLSN);
    EXPECT_EQ(size, 8u);
}

// Each of a table's files is found whatever its case on disk, also when the files differ from one
// another; the table takes its main file's spelling.
TEST_F(TableFixture, ATableOpensFromFilesSpelledInOtherCases) {
    ASSERT_EQ(Build(u"Orders", {}, true), 0u);
    std::filesystem::rename(Dir.Path() / "Orders.kr1", Dir.Path() / "ORDERS.kr1");
    std::filesystem::rename(Dir.Path() / "Orders.kx2", Dir.Path() / "orders.KX2");
    auto* table =
        krNewServerObject<TkrServerRootTable>(Folder, u"oRdErS", omReadWrite, smExclusive, tsPersistent);
    bool readOnly = false;
    ASSERT_EQ(table->srtOpen(nullptr, {}, false, 0, readOnly), 0u) << os::Utf16ToUtf8(ThreadErrorText());
    EXPECT_FALSE(readOnly);
    EXPECT_EQ(table->Name(), u"ORDERS");
    ASSERT_EQ(table->Files().size(), 2u);
    EXPECT_EQ(table->Files()[1]->fiName.filename(), "orders.KX2");
    EXPECT_NE(table->IndicesEngine(), nullptr);
    table->Free();
    std::filesystem::remove(Dir.Path() / "orders.KX2");
    table = krNewServerObject<TkrServerRootTable>(Folder, u"Orders", omReadWrite, smExclusive, tsPersistent);
    EXPECT_NE(table->srtOpen(nullptr, {}, false, 0, readOnly), 0u) << "a missing further file fails the open";
    table->Free();
}

TEST_F(TableFixture, BuildRefusesExistingInvalidAndInMemoryPersistentTables) {
    ASSERT_EQ(Build(u"Orders"), 0u);
    EXPECT_EQ(Build(u"Orders"), DBIERR_TABLEEXISTS);
    EXPECT_EQ(Build(u"orders", {}, false, true), 0u);  // overwrite
    EXPECT_EQ(Build(u""), DBIERR_INVALIDTABLENAME);
    EXPECT_EQ(Build(u"a/b"), DBIERR_INVALIDTABLENAME);

    TkrServerFolder* memory = OpenFolderAt(u"#mem");
    auto dictionary = OrdersDictionary();
    EXPECT_EQ(memory->sfTableBuild(false, u"T", {}, false, *dictionary, tsPersistent), DBIERR_NOTSUPPORTED);
    EXPECT_NE(ThreadErrorText().find(u"TableScope tsPersistent is not supported for in-memory"),
              std::u16string::npos);
    // A global temporary table lives in the folder's memory and keeps the folder from closing.
    ASSERT_EQ(memory->sfTableBuild(false, u"T", {}, false, *dictionary, tsTempGlobal), 0u);
    EXPECT_EQ(memory->sfTableExists(u"T"), 0u);
    EXPECT_FALSE(memory->sfIsInactive(false, false));
    EXPECT_EQ(memory->sfTableDelete(u"T", {}, false), 0u);
    EXPECT_EQ(memory->sfTableExists(u"T"), DBIERR_OBJNOTFOUND);
    memory->Free();
}

TEST_F(TableFixture, ATableBuiltWithAPasswordOpensOnlyWithIt) {
    ASSERT_EQ(Build(u"Secret", u"p\u00e4ss\u4e16"), 0u);
    TkrDataDictionary read;
    EXPECT_NE(ReadDictionary(u"Secret", {}, read), 0u);
    EXPECT_NE(ReadDictionary(u"Secret", {u"wrong"}, read), 0u);
    std::u16string password;
    ASSERT_EQ(ReadDictionary(u"Secret", {u"wrong", u"p\u00e4ss\u4e16"}, read, &password), 0u);
    EXPECT_EQ(read.EncryptionEngine(), u"krsAesCcm256");
    EXPECT_EQ(password, u"p\u00e4ss\u4e16");

    // Neither a wrong password nor none deletes the table; the right one does, with all its files.
    const std::vector<std::u16string> wrong{u"wrong"};
    EXPECT_NE(Folder->sfTableDelete(u"Secret", wrong, false), 0u);
    EXPECT_NE(Folder->sfTableDelete(u"Secret", {}, false), 0u);
    EXPECT_TRUE(Exists("Secret.kr1"));
    // Emptying keeps the password.
    const std::vector<std::u16string> right{u"p\u00e4ss\u4e16"};
    EXPECT_EQ(Folder->sfTableEmpty(u"Secret", right, false), 0u);
    EXPECT_NE(ReadDictionary(u"Secret", {}, read), 0u);
    EXPECT_EQ(Folder->sfTableDelete(u"Secret", right, false), 0u);
    EXPECT_FALSE(Exists("Secret.kr1"));
}

TEST_F(TableFixture, OnlyADamagedTableIsDeletedWithoutItsDictionaryAndThenWithAllItsFiles) {
    ASSERT_EQ(Build(u"Broken", {}, true), 0u);
    {
        // Block 0's header signature destroyed.
        std::fstream file(Dir.Path() / "Broken.kr1", std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(0);
        file.write("XXXX", 4);
    }
    TkrDataDictionary read;
    EXPECT_NE(ReadDictionary(u"Broken", {}, read), 0u);
    WriteTableFile(Dir.Path() / "Broken.other.kr1", 1);  // another table's name, not one of its files
    EXPECT_EQ(Folder->sfTableDelete(u"Broken", {}, false), 0u);
    EXPECT_FALSE(Exists("Broken.kr1"));
    EXPECT_FALSE(Exists("Broken.kx2"));
    EXPECT_TRUE(Exists("Broken.other.kr1"));
    EXPECT_EQ(Folder->sfTableDelete(u"Broken", {}, false), DBIERR_NOSUCHTABLE);
}

TEST_F(TableFixture, RenameMovesEveryFileAndAFailedRenameRestoresTheFirst) {
    ASSERT_EQ(Build(u"Orders", {}, true), 0u);
    const int generation = Folder->StructureGeneration();
    ASSERT_EQ(Folder->sfTableRename(u"Orders", u"Sales", {}, false), 0u);
    EXPECT_TRUE(Exists("Sales.kr1"));
    EXPECT_TRUE(Exists("Sales.kx2"));
    EXPECT_FALSE(Exists("Orders.kr1"));
    EXPECT_EQ(Folder->StructureGeneration(), generation + 1);
    EXPECT_EQ(Folder->sfTableRename(u"Sales", u"Sales", {}, false), DBIERR_TABLEEXISTS);

    WriteTableFile(Dir.Path() / "Target.kx2", 1);
    EXPECT_EQ(Folder->sfTableRename(u"Sales", u"Target", {}, false), DBIERR_KR_RENAMEFILE);
    EXPECT_TRUE(Exists("Sales.kr1"));
    EXPECT_FALSE(Exists("Target.kr1"));
    TkrDataDictionary read;
    EXPECT_EQ(ReadDictionary(u"Sales", {}, read), 0u);
}

TEST_F(TableFixture, OpenTablesAreBusyUntilTheyAreInactive) {
    ASSERT_EQ(Build(u"Orders"), 0u);
    auto* table =
        krNewServerObject<TkrServerRootTable>(Folder, u"Orders", omReadWrite, smExclusive, tsPersistent);
    bool readOnly = false;
    ASSERT_EQ(table->srtOpen(nullptr, {}, false, 0, readOnly), 0u);
    EXPECT_FALSE(readOnly);
    EXPECT_EQ(Folder->sfTableExists(u"ORDERS"), 0u);
    // A table with a user (a cursor or a test of its own) is in use.
    table->sbtLockIsInactive.fetch_add(1);
    EXPECT_EQ(Build(u"Orders", {}, false, true), DBIERR_TABLEOPEN);
    EXPECT_EQ(Folder->sfTableDelete(u"Orders", {}, false), DBIERR_TABLEOPEN);
    table->sbtLockIsInactive.fetch_sub(1);
    // Idle: the table is closed for the delete.
    EXPECT_EQ(Folder->sfTableDelete(u"Orders", {}, false), 0u);
    EXPECT_EQ(Folder->sfFindTable(u"Orders"), nullptr);
    EXPECT_FALSE(Exists("Orders.kr1"));
}

TEST_F(TableFixture, GetChildResolvesNestedTablesAndNamesWhatIsMissing) {
    TkrServerRootTable* table = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenOrdersWithLines(table));
    TkrServerBaseTable* child = nullptr;
    ASSERT_EQ(table->GetChild(u"Lines", child), 0u);
    EXPECT_EQ(child->FullName(), u"Orders:Lines");
    EXPECT_NE(child->RecordEngine(), nullptr);
    TkrServerBaseTable* back = nullptr;
    EXPECT_EQ(child->GetChild(u"..:Lines:.", back), 0u);
    EXPECT_EQ(back, child);
    EXPECT_EQ(table->GetChild(u"Nope", back), DBIERR_NOSUCHTABLE);
    EXPECT_NE(ThreadErrorText().find(u"No child table called \"Nope\" in table \"Orders\""),
              std::u16string::npos);
    EXPECT_EQ(table->GetChild(u"..", back), DBIERR_NOSUCHTABLE);
    table->Free();
}

TEST_F(TableFixture, TablesRouteInstanceRequestsDumpTheirStateAndPoolTheirRecords) {
    TkrServerRootTable* table = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenOrdersWithLines(table));
    TkrServerBaseTable* child = nullptr;
    ASSERT_EQ(table->GetChild(u"Lines", child), 0u);

    auto self = [](TkrAbstractServerObject* aObject) {
        return static_cast<IInterface*>(static_cast<IkrAbstractServerObject41100*>(aObject));
    };
    struct Route {
        TkrServerBaseTable* from;
        const char16_t* name;
        TkrAbstractServerObject* to;
    };
    const Route routes[] = {
        {child, u"<Table>", child},        {child, u"<table>.<Self>", child},   {child, u"<Root>", table},
        {child, u"<ROOT>.<Table>", table}, {child, u"<Root>.<Folder>", Folder}, {table, u"<Folder>", Folder},
        {table, u"<Table>.<Root>", table}, {table, u"<folder>.<Self>", Folder},
    };
    for (const Route& r : routes) {
        Ref<IInterface> found;
        EXPECT_EQ(r.from->CreateInstanceFor(r.name, CLSID_krAbstractServerObject, nullptr,
                                            IkrAbstractServerObject41100::IID, found),
                  os::S_OK)
            << os::Utf16ToUtf8(r.name);
        EXPECT_EQ(found.get(), self(r.to)) << os::Utf16ToUtf8(r.name);
    }
    // Only the root knows its folder.
    Ref<IInterface> found;
    (void)child->CreateInstanceFor(u"<Folder>", CLSID_krAbstractServerObject, nullptr,
                                   IkrAbstractServerObject41100::IID, found);
    EXPECT_NE(found.get(), self(Folder));

    // Record buffers: record length + 8 bytes from each table's own pool.
    for (TkrServerBaseTable* t : {static_cast<TkrServerBaseTable*>(table), child}) {
        ASSERT_NE(t->RecordAllocator().Handle(), 0u);
        void* buffer = t->RecordAllocator().Alloc();
        ASSERT_NE(buffer, nullptr);
        std::memset(buffer, 0x5A, static_cast<size_t>(t->FieldsDescriptor()->RecordLength()) + 8);
        t->RecordAllocator().DisposeDirect(buffer);
    }

    auto dump = [](TkrAbstractServerObject* aObject, bool aVerbose) {
        auto container = krCreateExceptionDataContainer(u"ExceptionData", aObject, {});
        aObject->GetExceptionData(*container, aVerbose);
        return container->ToString();
    };
    auto expectAll = [](const std::u16string& aText, std::initializer_list<const char16_t*> aParts) {
        for (const char16_t* part : aParts)
            EXPECT_NE(aText.find(part), std::u16string::npos) << os::Utf16ToUtf8(part) << "\n"
                                                              << os::Utf16ToUtf8(aText);
    };
    const std::u16string rootText = dump(table, true);
    expectAll(rootText, {u"FullName: Orders", u"OpenCursors: None", u"Locks:", u"Children:",
                         u"FullName: Orders:Lines", u"Folder:", u"ForServer:", u"TableScope: tsPersistent",
                         u"OpenMode: omReadOnly", u"ShareMode: smShareRead"});
    expectAll(dump(child, false), {u"FullName: Orders:Lines", u"Root:", u"OpenCursors: None"});
    EXPECT_EQ(dump(table, false).find(u"Children:"), std::u16string::npos);

    const std::u16string folderText = dump(Folder, true);
    expectAll(folderText, {u"Path: ", u"InMemOnly: ", u"ReadOnly: ", u"OpenDatabases: None", u" Databases:",
                           u"OpenTables: 1", u" Tables:", u"[0]: Orders"});
    const std::u16string summary = dump(Folder, false);
    expectAll(summary, {u"OpenDatabases: None", u"OpenTables: 1"});
    EXPECT_EQ(summary.find(u" Tables:"), std::u16string::npos);
    table->Free();
    EXPECT_NE(dump(Folder, false).find(u"OpenTables: 0"), std::u16string::npos);
}

}  // namespace
}  // namespace kr
