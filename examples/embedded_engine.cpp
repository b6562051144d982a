// An embedded engine in one program: opens the engine, a session and a database on a folder, builds a
// table with an index, inserts records, reads them back in index order and shows the text of an error
// the engine answers (a second record with a key the unique index already holds).
//
//   embedded_engine [folder]      (default: a folder "embedded_data" in the current folder)
//
// Every engine operation answers a code: 0 is success; any other value is an error whose message
// krGetErrorString gives (the thread also keeps the error's detail: EkrBaseException::
// GetLastConvertedException).
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/server/engine_interface.h"
#include "engine/server/server_engine.h"
#include "platform/text.h"
#include "platform/variant.h"

namespace {

std::string Utf8(std::u16string_view aText) { return kr::os::Utf16ToUtf8(aText); }

// A code with its message.
std::string ErrorText(uint32_t aCode) { return std::to_string(aCode) + " " + Utf8(kr::krGetErrorString(aCode)); }

// Stops the program at the first unexpected error, with the detail the engine left for it.
void Check(uint32_t aCode, const char* aStep) {
    if (aCode == 0) return;
    uint32_t lastCode = 0;
    std::u16string detail;
    kr::EkrBaseException::GetLastConvertedException(lastCode, detail);
    std::string text = std::string(aStep) + ": " + ErrorText(aCode);
    if (lastCode == aCode && !detail.empty()) text += "\n" + Utf8(detail);
    throw std::runtime_error(text);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kr;
    const std::filesystem::path folder = argc > 1 ? argv[1] : "embedded_data";
    try {
        std::filesystem::create_directories(folder);

        // The engine: a component that serves sessions once active.
        TkrComponentOwned<TkrServerEngine> engine = krNewComponent<TkrServerEngine>();
        engine->SetActive(true);

        // A session of this process names no origin: without a security monitor it may open any folder.
        TkrAbstractSession* session = nullptr;
        Check(engine->SessionOpen(session, u"example", u"", u"", 5000), "open the session");
        TkrAbstractDatabase* database = nullptr;
        Check(session->DatabaseOpen(database, u"Path", os::Utf8ToUtf16(folder.string()), nullptr, omReadWrite,
                                    smShared, 5000),
              "open the database");

        // A table "Parts" (built anew when it exists): No Int32, Name ShortString(30); a unique index
        // "ByNo" on No.
        TkrDataDictionary dictionary;
        TkrFieldsDescriptor& fields = dictionary.FieldsDescriptor();
        fields.AddField(u"No", u"", krtInt32, 0, 0, false);
        fields.AddField(u"Name", u"", krtShortString, 30, 0, false);
        TkrIndexDescriptor& index = dictionary.IndicesDescriptor()->AddIndex(u"ByNo", 0, idNone, u"");
        static_cast<TkrCompKeyDescriptor&>(index.KeyDescriptor()).Add(u"No");
        Check(database->TableBuild(true, u"Parts", u"", &dictionary, tsPersistent, false), "build the table");

        TkrAbstractCursor* cursor = nullptr;
        Check(database->CursorOpen(cursor, u"Parts", u"", omReadWrite, smShared, 5000, false), "open a cursor");
        PkrByteArray record = cursor->RecordBufferAlloc();
        const struct {
            int32_t No;
            const char16_t* Name;
        } parts[] = {{30, u"washer"}, {10, u"bolt"}, {20, u"nut"}};
        for (const auto& part : parts) {
            cursor->RecordBufferClear(record);
            cursor->SetFieldAsVariantSelf(record, 0, os::Variant(part.No));
            cursor->SetFieldAsVariantSelf(record, 1, os::Variant(std::u16string(part.Name)));
            Check(cursor->RecordInsert(krltNoLock, record), "insert a record");
        }

        // Read back in the order of the index.
        Check(cursor->SwitchToIndex(u"ByNo", 0, false), "switch to the index");
        Check(cursor->SetToBegin(), "go to the beginning");
        while (cursor->RecordGetNext(krltNoLock, record) == 0) {
            const os::Variant no = cursor->GetFieldAsVariantSelf(record, 0);
            const os::Variant name = cursor->GetFieldAsVariantSelf(record, 1);
            std::printf("%d %s\n", no.AsInt32(), Utf8(name.AsString()).c_str());
        }

        // A second record with No 10: the unique index refuses it, and the table stays as it was.
        cursor->RecordBufferClear(record);
        cursor->SetFieldAsVariantSelf(record, 0, os::Variant(int32_t{10}));
        cursor->SetFieldAsVariantSelf(record, 1, os::Variant(std::u16string(u"screw")));
        const uint32_t refused = cursor->RecordInsert(krltNoLock, record);
        std::printf("insert of a duplicate: %s\n", ErrorText(refused).c_str());

        cursor->RecordBufferFree(record);
        Check(cursor->Close(), "close the cursor");
        Check(database->Close(), "close the database");
        Check(session->Close(), "close the session");
        engine->SetActive(false);
        return refused == DBIERR_KEYVIOL ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "embedded_engine: %s\n", e.what());
        return 1;
    }
}
