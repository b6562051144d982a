/*
 * Keeps component settings as text rows of one table and converts values and streams to and from
 * that text. A component configuration adds a suffix to the setting name and passes the call to
 * the shared server configuration, which opens the table on first use and reads or writes one row.
 * Component configurations hold a plain pointer to the server configuration, so it must outlive
 * them.
 */
#include "server/app/configuration_store.h"

#include <mutex>
#include <vector>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/server/system_database.h"
#include "platform/guid.h"
#include "platform/stream.h"
#include "platform/string_list.h"
#include "platform/variant.h"

namespace kr {

namespace {

constexpr char16_t kHexDigits[] = u"0123456789ABCDEF";

std::u16string Row(std::u16string_view aName, std::u16string_view aSuffix) {
    std::u16string row(aName);
    row += aSuffix;
    return row;
}

}  // namespace

std::unique_ptr<TkrDataDictionary> krNewSystemSettingsDictionary() {
    auto dictionary = std::make_unique<TkrDataDictionary>();
    TkrFieldsDescriptor& fields = dictionary->FieldsDescriptor();
    fields.AddField(u"Component", u"", krtWideString, 200, 0, true);
    fields.AddField(u"Name", u"", krtWideString, 200, 0, true);
    fields.AddField(u"Value", u"", krtBlobMemo, 0, 0, false);
    auto& key = static_cast<TkrCompKeyDescriptor&>(
        dictionary->IndicesDescriptor()->AddIndex(u"defaultindex", 0, idNone, u"").KeyDescriptor());
    // Component comes before Name in the key, and the value lists passed to FindKey in ReadRow and
    // WriteRow follow the same order. Ignoring case here is what lets "ENGINE" find the row stored
    // as "Engine".
    for (const char16_t* name : {u"Component", u"Name"})
        static_cast<TkrTextKeyFieldDescriptor&>(key.Add(name, &TkrTextKeyFieldDescriptor::ClassInfo))
            .SetIgnoreCase(true);
    dictionary->IndicesDescriptor()->SetDefaultIndex(dictionary->GetIndexFromName(u"defaultindex"));
    return dictionary;
}

// --- TkrDBServerConfiguration ---

TkrDBServerConfiguration::TkrDBServerConfiguration(std::u16string aFileName)
    : TkrBaseServerConfiguration(std::move(aFileName)) {}

TkrDBServerConfiguration::~TkrDBServerConfiguration() {
    // The cursor goes before the database object that handed it out.
    fTable.reset();
    SystemDatabase.reset();
}

bool TkrDBServerConfiguration::EnsureStorage() {
    // ReadRow and WriteRow call this with the padlock already held, so the padlock must let the
    // same thread enter again.
    std::lock_guard guard(dbscPadlock);
    // An open database, not an open table, marks the work as done. If the database did not open,
    // the next call tries again. If it opened without the table, fTable stays null: ReadRow then
    // answers defaults and WriteRow throws.
    if (SystemDatabase != nullptr) return false;
    bool created = false;
    {
        // The table is created through a database object of its own, which is gone before the
        // lasting one is opened below.
        std::unique_ptr<TkrSystemDatabase> shortLived;
        if (krOpenSystemDatabase(shortLived)) {
            auto dictionary = krNewSystemSettingsDictionary();
            created = shortLived->EnsureTable(krSystemSettingsTableName, *dictionary);
        }
    }
    std::unique_ptr<TkrSystemDatabase> database;
    if (krOpenSystemDatabase(database)) {
        if (database->TableExists(krSystemSettingsTableName))
            fTable = database->GetTable(krSystemSettingsTableName);
        // Moving the pointer does not move the database object, so the cursor taken above stays
        // valid. Because this comes last, an exception from GetTable leaves the member null and
        // the next call starts afresh.
        SystemDatabase = std::move(database);
    }
    return created;
}

void TkrDBServerConfiguration::EnsureComponentConfiguration(std::u16string_view aComponent,
                                                            TkrBaseSettings& aSettings) {
    (void)aComponent;
    (void)aSettings;
}

std::unique_ptr<TkrBaseComponentConfiguration> TkrDBServerConfiguration::GetComponentConfiguration(
    std::u16string_view aComponent) {
    return std::make_unique<TkrDBComponentConfiguration>(this, std::u16string(aComponent));
}

std::u16string TkrDBServerConfiguration::ReadRow(std::u16string_view aComponent, std::u16string_view aName,
                                                 std::u16string_view aDefault) {
    // The row found is the position of the one shared cursor, so the lock must cover both the
    // search and the read of the value. Otherwise another thread could move the cursor in between.
    std::lock_guard guard(dbscPadlock);
    EnsureStorage();
    if (fTable == nullptr) return std::u16string(aDefault);
    if (!fTable->FindKey({os::Variant(std::u16string(aComponent)), os::Variant(std::u16string(aName))}))
        return std::u16string(aDefault);
    return fTable->GetBlob(u"Value");
}

void TkrDBServerConfiguration::WriteRow(std::u16string_view aComponent, std::u16string_view aName,
                                        std::u16string_view aValue) {
    std::lock_guard guard(dbscPadlock);
    EnsureStorage();
    if (fTable == nullptr)
        throw EkrBaseException(u"The settings table \"%s\" is not open",
                               {std::u16string(krSystemSettingsTableName)});
    TkrAbstractDatabase* database = SystemDatabase->Database();
    // The transaction starts before the search, so the choice between Edit and Insert and the
    // write that follows belong together.
    krCheck(database->TransactionStart(false, false));
    try {
        if (fTable->FindKey({os::Variant(std::u16string(aComponent)), os::Variant(std::u16string(aName))})) {
            fTable->Edit();
        } else {
            fTable->Insert();
        }
        // The key fields are written on an edit too, so an existing row takes over the spelling
        // used by the latest writer.
        fTable->SetFieldByName(u"Component", os::Variant(std::u16string(aComponent)));
        fTable->SetFieldByName(u"Name", os::Variant(std::u16string(aName)));
        fTable->SetBlobValue(u"Value", aValue);
        fTable->Post();
        // A refused commit throws inside the try block and so takes the same rollback path as a
        // failed Post.
        krCheck(database->TransactionCommit());
    } catch (...) {
        // A failure between Edit or Insert and Post leaves the shared cursor in the middle of a
        // change. Cancel brings it back for the next call, and an error from Cancel is swallowed
        // so that the caller receives the original one.
        if (fTable->State() != krdsBrowse) {
            try {
                fTable->Cancel();
            } catch (...) {
                // The rollback below undoes the row either way.
            }
        }
        database->TransactionRollback();
        throw;
    }
}

// --- TkrDBComponentConfiguration ---

TkrDBComponentConfiguration::TkrDBComponentConfiguration(TkrDBServerConfiguration* aServerConfiguration,
                                                         std::u16string aComponent)
    : TkrBaseComponentConfiguration(aServerConfiguration),
      fServerConfiguration(aServerConfiguration),
      fComponent(std::move(aComponent)) {}

os::Variant TkrDBComponentConfiguration::GetValue(std::u16string_view aName, const os::Variant& aDefault) {
    if (fComponent.empty()) return aDefault;
    // The "_Default" row is read first and serves as the fallback for the "_Value" row. With just
    // X_Default = "5" stored, both variables become "5". With neither row, the marker passes
    // through both reads and aDefault is returned with its own type. A marker stored in "_Value"
    // hides the "_Default" row.
    const std::u16string fallback =
        fServerConfiguration->ReadRow(fComponent, Row(aName, u"_Default"), krDBNoValueMarker);
    std::u16string value = fServerConfiguration->ReadRow(fComponent, Row(aName, u"_Value"), fallback);
    if (os::CaseFoldEquals(value, u"FALSE"))
        value = u"0";
    else if (os::CaseFoldEquals(value, u"TRUE"))
        value = u"1";
    if (value == krDBNoValueMarker) return aDefault;
    return os::Variant(std::move(value));
}

void TkrDBComponentConfiguration::SetValue(std::u16string_view aName, const os::Variant& aValue) {
    fServerConfiguration->WriteRow(fComponent, Row(aName, u"_Value"), os::VarToStr(aValue));
}

void TkrDBComponentConfiguration::SetValueStream(std::u16string_view aName, os::Stream& aStream) {
    const int64_t size = aStream.Size();
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    // The whole stream is stored, wherever its position was.
    aStream.SetPosition(0);
    if (size > 0) aStream.ReadBuffer(bytes.data(), size);
    std::u16string text;
    text.reserve(bytes.size() * 2);
    for (uint8_t byte : bytes) {
        // High digit first: byte 171 is 10 and 11, which gives "AB".
        text += kHexDigits[byte >> 4];
        text += kHexDigits[byte & 0x0F];
    }
    SetValue(aName, os::Variant(std::move(text)));
}

void TkrDBComponentConfiguration::GetValueStream(std::u16string_view aName, os::Stream& aStream) {
    // The target is emptied before the lookup, so a missing setting leaves an empty stream and not
    // the old contents.
    aStream.SetSize(0);
    aStream.SetPosition(0);
    const std::u16string text = os::VarToStr(GetValue(aName, os::Variant(std::u16string())));
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    // Testing i + 1 against the size avoids a subtraction that would wrap on empty text. For the
    // five characters "00AB1" the loop runs at 0 and 2 and stops at 4.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        const int high = os::detail::HexDigitValue(text[i]);
        const int low = os::detail::HexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) break;
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    if (!bytes.empty()) aStream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
}

}  // namespace kr
