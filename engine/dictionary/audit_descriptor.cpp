/*
 * Keeps a nested audit table in step with the table it logs, as part of checking the dictionary
 * before a build. CheckValid finds the host and the outermost table, then builds the audit table,
 * keeps one that still fits, or renames it and builds another. FieldsDescriptorContainsAllFields
 * judges the fit, so what BuildAuditTable creates has to pass it, or the next build would put the
 * table aside again. The class also streams and compares its two switches.
 */
#include "engine/dictionary/audit_descriptor.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "engine/dictionary/default_descriptors.h"
#include "engine/dictionary/descriptor_helpers.h"
#include "engine/dictionary/key_descriptors.h"
#include "engine/dictionary/storage_engine_descriptors.h"

namespace kr {

namespace {

// These names serve both to build the audit fields and to find them again. Changing one makes
// audit tables built under the old name fail the fit test, so they would be renamed and replaced
// at the next build.
constexpr std::u16string_view kChangedAt = u"Audit Changed At";
constexpr std::u16string_view kUserID = u"Audit User ID";
constexpr std::u16string_view kCustomData = u"Audit Custom Data";
constexpr std::u16string_view kUpdateType = u"Audit Update Type";
constexpr int32_t kAuditTextUnits = 100;

TkrDescriptorRegistry& CustomFamily() { return TkrBaseCustomDescriptor::ClassInfo.GetList(); }

// The source field's locale in a copy of the same class, or none.
void CopyLocale(const TkrFieldDescriptor& aSource, TkrFieldDescriptor& aTarget) {
    if (const TkrLocaleDescriptor* locale = aSource.LocaleDescriptor())
        aTarget.AddLocaleDescriptor(&static_cast<const TkrLocaleDescriptor::Class&>(locale->ClassType()))
            .Assign(*locale);
}

bool SameLocale(const TkrFieldDescriptor& a, const TkrFieldDescriptor& b) {
    const TkrLocaleDescriptor* la = a.LocaleDescriptor();
    const TkrLocaleDescriptor* lb = b.LocaleDescriptor();
    return la == nullptr || lb == nullptr ? la == lb : la->IsEqual(*lb);
}

// Offsets are compared too, so a change in the width of an earlier field also shows in those
// behind it. The required flag is left out on purpose of the fit: copies are built as not
// required, so comparing it would refuse the copy of a required field.
bool FieldsMatch(const TkrFieldDescriptor& aAudit, const TkrFieldDescriptor& aSource) {
    return aAudit.Name() == aSource.Name() && krFieldTypesSameStorage(aAudit.Type(), aSource.Type()) &&
           aAudit.Units() == aSource.Units() && aAudit.DecPl() == aSource.DecPl() &&
           aAudit.Offset() == aSource.Offset() && aAudit.Length() == aSource.Length() &&
           SameLocale(aAudit, aSource);
}

// The number after the backup prefix: up to ten decimal digits, -1 when they are not a number of the
// 32-bit range.
int64_t BackupNumber(std::u16string_view aDigits) {
    // Ten digits can reach 9999999999, beyond 32 bits, hence the int64_t below. The text 3 gives
    // 3, x gives -1, and 99999999999 is cut to 9999999999, exceeds 2147483647 and gives -1.
    aDigits = aDigits.substr(0, 10);
    if (aDigits.empty()) return -1;
    int64_t value = 0;
    for (const char16_t c : aDigits) {
        if (c < u'0' || c > u'9') return -1;
        value = value * 10 + (c - u'0');
    }
    return value <= std::numeric_limits<int32_t>::max() ? value : -1;
}

}  // namespace

const TkrBaseCustomDescriptor::Class TkrAuditDescriptor::ClassInfo{
    {u"TkrAuditDescriptor", &TkrBaseCustomDescriptor::ClassInfo, &CustomFamily},
    &Class::Make<TkrAuditDescriptor>};

TkrAuditDescriptor::TkrAuditDescriptor(TkrDescriptorOwner* aParent, std::u16string_view aName)
    : TkrBaseCustomDescriptor(aParent, aName) {}

bool TkrAuditDescriptor::FieldsDescriptorContainsAllFields(
    const TkrFieldsDescriptor& aAuditFieldsDescriptor, const TkrFieldsDescriptor& aOriginalFieldsDescriptor) {
    const int32_t count = aOriginalFieldsDescriptor.FieldCount();
    // Returning here also keeps the loop from asking for an audit field beyond the last one.
    if (aAuditFieldsDescriptor.FieldCount() <= count) return false;
    for (int32_t i = 0; i < count; ++i)
        if (!FieldsMatch(aAuditFieldsDescriptor.FieldDescriptor(i),
                         aOriginalFieldsDescriptor.FieldDescriptor(i)))
            return false;
    for (const std::u16string_view name : {kChangedAt, kUpdateType, kUserID, kCustomData})
        if (aAuditFieldsDescriptor.GetFieldFromName(name) < 0) return false;
    return true;
}

std::u16string TkrAuditDescriptor::BackupName(const TkrBaseTableDescriptor& aHost) {
    // Starting at 0 lets the -1 of unreadable suffixes drop out of the maximum: with Old_3 and
    // Old_x present the new name ends in 4, with no backup at all in 1.
    int64_t largest = 0;
    const TkrTablesDescriptor& tables = aHost.TablesDescriptor();
    for (int32_t i = 0; i < tables.TableCount(); ++i) {
        const std::u16string_view name = tables.TableDescriptor(i).Name();
        if (name.substr(0, krAuditBackupPrefix.size()) == krAuditBackupPrefix)
            largest = std::max(largest, BackupNumber(name.substr(krAuditBackupPrefix.size())));
    }
    return std::u16string(krAuditBackupPrefix) + os::Format(u"%d", {largest + 1});
}

// Expects the host to have no table of this name; CheckValid removes or renames a present one
// first. The source fields are added first and in their own order, because the fit test compares
// them index by index, offsets included.
void TkrAuditDescriptor::BuildAuditTable(TkrBaseTableDescriptor& aHost, const TkrFieldsDescriptor& aSource) {
    TkrNestedTableDescriptor& table = aHost.TablesDescriptor().AddTable(krAuditTableName);
    TkrFieldsDescriptor& fields = table.FieldsDescriptor();
    const int32_t count = aSource.FieldCount();
    for (int32_t i = 0; i < count; ++i) {
        const TkrFieldDescriptor& source = aSource.FieldDescriptor(i);
        CopyLocale(source, fields.AddField(source.Name(), source.Desc(), source.Type(), source.Units(),
                                           source.DecPl(), false));
    }
    fields.AddField(kChangedAt, u"Audit Timestamp", krtDateTime, 0, 0, false)
        .AddDefaultValue(&TkrCurrentDateTimeDefaultValueDescriptor::ClassInfo);
    fields.AddField(kUserID, u"Audit User Identification", krtWideString, kAuditTextUnits, 0, false);
    fields.AddField(kCustomData, u"Audit Custom Data", krtWideString, kAuditTextUnits, 0, false);
    fields.AddField(kUpdateType, u"Audit Update Type", krtWideChar, 0, 0, false);

    TkrMainIndicesDescriptor& indices = table.EnsureIndicesDescriptor();
    // The field count is the number of Audit Changed At and count + 1 that of Audit User ID,
    // because these two are added right after the copies. With three source fields the keys are
    // (3, 4) and (4, 3). Reordering the AddField calls above would change what the indices cover.
    const std::pair<std::u16string_view, std::pair<int32_t, int32_t>> keys[] = {
        {u"By Changed At and User ID", {count, count + 1}},
        {u"By User ID and Changed At", {count + 1, count}}};
    for (const auto& [name, keyFields] : keys) {
        auto& key = static_cast<TkrCompKeyDescriptor&>(
            indices.AddIndex(name, 0, idAll, u"", &TkrCompKeyDescriptor::ClassInfo).KeyDescriptor());
        key.Add(keyFields.first);
        key.Add(keyFields.second);
    }
    indices.SetDefaultIndex(0);

    auto& record =
        static_cast<TkrHeapRecordDescriptor&>(table.AddRecordDescriptor(&TkrHeapRecordDescriptor::ClassInfo));
    record.SetRecordEngine(u"Variable");
    record.AddRecordCompressionDescriptor().SetRecordCompressionEngine(u"Smart");
    // Raised last, when fields, indices and record layout are in place. Calling an empty
    // std::function would throw, hence the test.
    if (adOnChildtableCreated) adOnChildtableCreated(krAuditTableName);
}

void TkrAuditDescriptor::CheckValid(bool aForBuild) {
    if (aForBuild && adUseAudit) {
        TkrBaseTableDescriptor* host = FindParent<TkrBaseTableDescriptor>();
        TkrBaseTableDescriptor* root = host;
        // Climbs to the outermost table, which supplies the fields to copy, while the audit table
        // is put into the nearest one, host. The two are the same unless the descriptor sits in a
        // nested table.
        for (TkrBaseTableDescriptor* up = host; up != nullptr; up = up->FindParent<TkrBaseTableDescriptor>())
            root = up;
        // root is null whenever host is, so this has to come before the dereference below.
        if (host == nullptr) krRaiseDictionary<EkrAuditDescriptorException>(DBIERR_NOSUCHTABLE);
        const TkrFieldsDescriptor& source = root->FieldsDescriptor();
        TkrTablesDescriptor& tables = host->TablesDescriptor();

        bool canDiscard = false;
        if (aOnCanDiscardAuditTable) aOnCanDiscardAuditTable(canDiscard);
        if (canDiscard && tables.GetTableIndexFromName(krAuditTableName) >= 0)
            tables.RemoveTable(krAuditTableName);

        // Also true right after a discard, which is how a dropped table gets rebuilt.
        if (tables.GetTableIndexFromName(krAuditTableName) < 0) {
            BuildAuditTable(*host, source);
        } else {
            TkrBaseTableDescriptor& present = tables.GetTableDescriptorFromName(krAuditTableName);
            TkrFieldsDescriptor& fields = present.FieldsDescriptor();
            if (FieldsDescriptorContainsAllFields(fields, source)) {
                for (const std::u16string_view name : {kUserID, kCustomData}) {
                    TkrFieldDescriptor& field = fields.FieldDescriptor(fields.GetFieldFromName(name));
                    // Only widens: 50 units become 100, while 200 stay 200.
                    if (field.Units() < kAuditTextUnits) field.SetUnits(kAuditTextUnits);
                }
            } else {
                const std::u16string backup = BackupName(*host);
                // fields keeps referring to the renamed table, so the clean-up below works on the
                // old table and not on the one built next.
                tables.RenameTable(krAuditTableName, backup);
                if (adOnChildtableRenamed) adOnChildtableRenamed(krAuditTableName, backup);
                BuildAuditTable(*host, source);
            }
            // The table found (renamed or not) keeps no defaults or validations on the copies.
            if (fields.Validations() != nullptr) fields.RemoveValidations();
            // Either side may be the shorter one. With 3 source fields and 7 audit fields this
            // gives 3, so Audit Changed At, at index 3, keeps its default in a table that fits.
            const int32_t copies = std::min(source.FieldCount(), fields.FieldCount());
            for (int32_t i = 0; i < copies; ++i) {
                TkrFieldDescriptor& field = fields.FieldDescriptor(i);
                if (field.DefaultValue() != nullptr) field.RemoveDefaultValue();
                if (field.Validations() != nullptr) field.RemoveValidations();
            }
        }
    }
    // Runs for each check, audited or not, and only after the nested tables have been brought up
    // to date.
    TkrBaseCustomDescriptor::CheckValid(aForBuild);
}

bool TkrAuditDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    if (!TkrBaseCustomDescriptor::IsEqual(aItem)) return false;
    const auto& other = static_cast<const TkrAuditDescriptor&>(aItem);
    return adUseAudit == other.adUseAudit && adIncludeBlobFields == other.adIncludeBlobFields;
}

void TkrAuditDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrBaseCustomDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(2);
    aWriter.WriteListBegin();
    aWriter.WriteBoolean(adUseAudit);
    aWriter.WriteBoolean(adIncludeBlobFields);
    aWriter.WriteListEnd();
}

void TkrAuditDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrBaseCustomDescriptor::LoadFromReader(aReader);
    const int32_t version = krReadVersion<EkrAuditDescriptorException>(aReader, 1, 2);
    aReader.ReadListBegin();
    adUseAudit = aReader.ReadBoolean();
    // A version 1 body has no such flag, so the object keeps the value it had; reading one
    // regardless would run into the end of the list.
    if (version >= 2) adIncludeBlobFields = aReader.ReadBoolean();
    aReader.ReadListEnd();
}

}  // namespace kr
