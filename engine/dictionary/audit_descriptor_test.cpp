/*
 * Tests that checking a dictionary for a build creates, keeps, replaces or discards the nested
 * audit table, and that the descriptor's switches survive streaming. AuditedTable sets up three
 * source fields and an audit descriptor whose events are collected as texts, which tells a kept
 * table from a rebuilt one. The tests of a present audit table run CheckValid(true) once to get a
 * correct one, change something, clear the events and check again.
 */
#include "engine/dictionary/audit_descriptor.h"

#include <gtest/gtest.h>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/default_descriptors.h"
#include "engine/dictionary/dictionary_stream_test_support.h"
#include "engine/dictionary/ref_integrity_descriptors.h"
#include "engine/dictionary/storage_engine_descriptors.h"

namespace kr {
namespace {

using testing::Bytes;
using testing::ErrorCodeOf;

// An audited dictionary of three fields whose audit descriptor records its events.
struct AuditedTable {
    // The fields cover what a copy has to carry or drop: a required flag, a description, a locale
    // and decimal places. The event handlers capture this, so the object must not be copied or
    // moved.
    AuditedTable() {
        Dictionary.SetBaseName(u"T");
        TkrFieldsDescriptor& fields = Dictionary.FieldsDescriptor();
        fields.AddField(u"ID", u"Identity", krtInt32, 0, 0, true);
        fields.AddField(u"Name", u"", krtWideString, 30, 0, false).AddLocaleDescriptor().SetLocale(1031);
        fields.AddField(u"Price", u"", krtBCD, 10, 2, false);
        Audit = &static_cast<TkrAuditDescriptor&>(
            Dictionary.CustomDescsDescriptor().AddCustom(u"Audit", &TkrAuditDescriptor::ClassInfo));
        Audit->SetUseAudit(true);
        Audit->SetOnChildtableCreated(
            [this](std::u16string_view aName) { Events.push_back(u"created " + std::u16string(aName)); });
        Audit->SetOnChildtableRenamed([this](std::u16string_view aOld, std::u16string_view aNew) {
            Events.push_back(u"renamed " + std::u16string(aOld) + u" to " + std::u16string(aNew));
        });
    }
    TkrTablesDescriptor& Tables() { return Dictionary.TablesDescriptor(); }
    // Looked up by name on each call, because a check may rename the present table and give its
    // name to a new one; a reference taken earlier then shows the old table.
    TkrNestedTableDescriptor& Log() { return Tables().GetTableDescriptorFromName(krAuditTableName); }
    std::vector<std::u16string> FieldNames(TkrBaseTableDescriptor& aTable) {
        std::vector<std::u16string> names;
        for (int32_t i = 0; i < aTable.FieldsDescriptor().FieldCount(); ++i)
            names.push_back(aTable.FieldsDescriptor().FieldDescriptor(i).Name());
        return names;
    }

    TkrDataDictionary Dictionary;
    TkrAuditDescriptor* Audit;
    std::vector<std::u16string> Events;
};

TEST(AuditDescriptor, NothingHappensUnlessCheckedForABuildWithUseAudit) {
    AuditedTable t;
    // First the switch is on without a build, then a build is checked with the switch off. One set
    // of expectations covers both, since a table made by either would still be there.
    t.Dictionary.CheckValid(false);
    t.Audit->SetUseAudit(false);
    t.Dictionary.CheckValid(true);
    EXPECT_EQ(t.Tables().TableCount(), 0);
    EXPECT_TRUE(t.Events.empty());
}

TEST(AuditDescriptor, BuildsTheAuditTable) {
    AuditedTable t;
    t.Dictionary.CheckValid(true);
    EXPECT_EQ(t.Events, (std::vector<std::u16string>{u"created Audit Log"}));
    TkrNestedTableDescriptor& log = t.Log();
    EXPECT_EQ(t.FieldNames(log),
              (std::vector<std::u16string>{u"ID", u"Name", u"Price", u"Audit Changed At", u"Audit User ID",
                                           u"Audit Custom Data", u"Audit Update Type"}));
    const TkrFieldsDescriptor& fields = log.FieldsDescriptor();
    EXPECT_FALSE(fields.FieldDescriptor(0).Required());
    EXPECT_EQ(fields.FieldDescriptor(0).Desc(), u"Identity");
    ASSERT_NE(fields.FieldDescriptor(1).LocaleDescriptor(), nullptr);
    EXPECT_EQ(fields.FieldDescriptor(1).LocaleDescriptor()->Locale(), 1031u);
    EXPECT_EQ(fields.FieldDescriptor(2).DecPl(), 2);
    EXPECT_EQ(fields.FieldDescriptor(3).Type(), krtDateTime);
    EXPECT_TRUE(fields.FieldDescriptor(3).DefaultValue()->IsOfClass(
        TkrCurrentDateTimeDefaultValueDescriptor::ClassInfo));
    EXPECT_EQ(fields.FieldDescriptor(3).Desc(), u"Audit Timestamp");
    // 100 units of two bytes make 200, and the length is two more.
    EXPECT_EQ(fields.FieldDescriptor(4).Length(), 202);
    EXPECT_EQ(fields.FieldDescriptor(4).Desc(), u"Audit User Identification");
    EXPECT_EQ(fields.FieldDescriptor(6).Type(), krtWideChar);
    // A table just built has to fit, or the next build would rename it.
    EXPECT_TRUE(
        TkrAuditDescriptor::FieldsDescriptorContainsAllFields(fields, t.Dictionary.FieldsDescriptor()));

    const TkrMainIndicesDescriptor& indices = *log.IndicesDescriptor();
    ASSERT_EQ(indices.IndexCount(), 2);
    EXPECT_EQ(indices.DefaultIndex(), 0);
    // The three source fields take the numbers 0 to 2, so Audit Changed At is 3 and Audit User ID
    // is 4.
    const std::pair<const char16_t*, std::pair<int32_t, int32_t>> expected[] = {
        {u"By Changed At and User ID", {3, 4}}, {u"By User ID and Changed At", {4, 3}}};
    for (int32_t i = 0; i < 2; ++i) {
        const TkrIndexDescriptor& index = indices.IndexDescriptor(i);
        EXPECT_EQ(index.Name(), expected[i].first);
        EXPECT_EQ(index.Dups(), idAll);
        const auto& key = static_cast<const TkrCompKeyDescriptor&>(index.KeyDescriptor());
        ASSERT_EQ(key.KeyFieldCount(), 2);
        EXPECT_EQ(key.KeyFields(0).FieldNumber(), expected[i].second.first);
        EXPECT_EQ(key.KeyFields(1).FieldNumber(), expected[i].second.second);
    }
    const auto* record = static_cast<const TkrHeapRecordDescriptor*>(log.RecordDescriptor());
    ASSERT_TRUE(record->IsOfClass(TkrHeapRecordDescriptor::ClassInfo));
    EXPECT_EQ(record->RecordEngine(), u"Variable");
    EXPECT_EQ(record->RecordCompressionDescriptor()->RecordCompressionEngine(), u"Smart");
}

TEST(AuditDescriptor, AFittingAuditTableIsKeptAndCleaned) {
    AuditedTable t;
    t.Dictionary.CheckValid(true);
    TkrFieldsDescriptor& fields = t.Log().FieldsDescriptor();
    // These changes spoil the table without affecting its fit: defaults and validations are not
    // compared, and the audit texts are looked up by name only, so the narrowed one still counts.
    fields.FieldDescriptor(0).AddDefaultValue(&TkrCurrentDateTimeDefaultValueDescriptor::ClassInfo);
    fields.FieldDescriptor(0).EnsureValidations();
    fields.EnsureValidations();
    fields.FieldDescriptor(fields.GetFieldFromName(u"Audit User ID")).SetUnits(50);
    // Taken after the narrowing, so it is the offset behind a field of 50 units.
    const int32_t customOffset =
        fields.FieldDescriptor(fields.GetFieldFromName(u"Audit Custom Data")).Offset();
    // Drops the event of the first build; otherwise the list could not be empty after the second
    // check.
    t.Events.clear();

    t.Dictionary.CheckValid(true);
    EXPECT_TRUE(t.Events.empty());
    EXPECT_EQ(t.Tables().TableCount(), 1);
    EXPECT_EQ(fields.FieldDescriptor(0).DefaultValue(), nullptr);
    EXPECT_EQ(fields.FieldDescriptor(0).Validations(), nullptr);
    EXPECT_EQ(fields.Validations(), nullptr);
    const TkrFieldDescriptor& user = fields.FieldDescriptor(fields.GetFieldFromName(u"Audit User ID"));
    EXPECT_EQ(user.Units(), 100);
    EXPECT_EQ(user.Length(), 202);
    // The 50 units regained, at two bytes each, push the following field back by 100.
    EXPECT_EQ(fields.FieldDescriptor(fields.GetFieldFromName(u"Audit Custom Data")).Offset(),
              customOffset + 100);
    EXPECT_NE(fields.FieldDescriptor(3).DefaultValue(), nullptr);  // only the copies lose theirs
}

TEST(AuditDescriptor, AnUnfittingAuditTableIsPutAside) {
    struct Case {
        std::vector<const char16_t*> Present;
        const char16_t* Backup;
    };
    // With no backup the number is 1. Beside Old_3 it is 4, while x is skipped as no number. The
    // eleven nines are cut to ten, which is still above the 32-bit maximum, so they are skipped
    // too and the number is 1.
    for (const Case& c :
         {Case{{}, u"Audit Log Old_1"}, Case{{u"Audit Log Old_3", u"Audit Log Old_x"}, u"Audit Log Old_4"},
          Case{{u"Audit Log Old_99999999999"}, u"Audit Log Old_1"}}) {
        SCOPED_TRACE(std::u16string_view(c.Backup).size());
        AuditedTable t;
        t.Dictionary.CheckValid(true);
        for (const char16_t* name : c.Present)
            t.Tables().AddTable(name).AddRecordDescriptor().SetRecordEngine(u"kr1xDefault");
        for (const char16_t* name : c.Present)
            t.Tables().GetTableDescriptorFromName(name).FieldsDescriptor().AddField(u"X", u"", krtInt32, 0, 0,
                                                                                    false);
        // Makes the audit table unfit: the source now has Added at index 3, where the audit table
        // holds Audit Changed At. The count test alone would pass, with 7 fields against 4.
        t.Dictionary.FieldsDescriptor().AddField(u"Added", u"", krtInt16, 0, 0, false);
        // Remembered by address to show below that the table itself was renamed and not copied.
        TkrNestedTableDescriptor* old = &t.Log();
        // The table put aside must lose this default as well, although it no longer fits.
        old->FieldsDescriptor().FieldDescriptor(0).AddDefaultValue(
            &TkrCurrentDateTimeDefaultValueDescriptor::ClassInfo);
        t.Events.clear();

        t.Dictionary.CheckValid(true);
        EXPECT_EQ(t.Events, (std::vector<std::u16string>{u"renamed Audit Log to " + std::u16string(c.Backup),
                                                         u"created Audit Log"}));
        EXPECT_EQ(&t.Tables().GetTableDescriptorFromName(c.Backup), old);
        EXPECT_EQ(old->FieldsDescriptor().FieldDescriptor(0).DefaultValue(), nullptr);
        EXPECT_EQ(t.Log().FieldsDescriptor().FieldCount(), 8);
    }
}

TEST(AuditDescriptor, APresentAuditTableMayBeDiscarded) {
    AuditedTable t;
    t.Dictionary.CheckValid(true);
    // Makes the table unfit, so that without the handler's consent a backup would appear.
    t.Dictionary.FieldsDescriptor().AddField(u"Added", u"", krtInt16, 0, 0, false);
    t.Audit->SetOnCanDiscardAuditTable([](bool& aCanDiscard) {
        EXPECT_FALSE(aCanDiscard);
        aCanDiscard = true;
    });
    t.Events.clear();
    t.Dictionary.CheckValid(true);
    // With no rename event and a single table left, the old one was dropped and not put aside.
    EXPECT_EQ(t.Events, (std::vector<std::u16string>{u"created Audit Log"}));
    EXPECT_EQ(t.Tables().TableCount(), 1);
    EXPECT_EQ(t.Log().FieldsDescriptor().FieldCount(), 8);
}

TEST(AuditDescriptor, StreamsAndEquality) {
    TkrAuditDescriptor audit(nullptr, u"Audit");
    audit.SetUseAudit(true);
    const Bytes bytes = testing::SaveItem(audit);
    // The last six bytes are the descriptor's own part: version 2, list start, UseAudit true,
    // IncludeBlobFields false, and the null that ends the list. What precedes them is the
    // inherited part, reused below in front of other versions.
    ASSERT_EQ(Bytes(bytes.end() - 6, bytes.end()), (Bytes{vaInt8, 2, vaList, vaTrue, vaFalse, vaNull}));

    // Version 1 has no IncludeBlobFields: it stays as it was.
    Bytes version1(bytes.begin(), bytes.end() - 6);
    version1.insert(version1.end(), {vaInt8, 1, vaList, vaTrue, vaNull});
    TkrAuditDescriptor read(nullptr, u"Audit");
    testing::LoadItem(read, version1);
    EXPECT_TRUE(read.UseAudit());
    EXPECT_FALSE(read.IncludeBlobFields());
    // Saving turns the version 1 body into version 2; as the flag is false, the result equals the
    // first stream.
    EXPECT_EQ(testing::SaveItem(read), bytes);
    Bytes version3(bytes.begin(), bytes.end() - 6);
    version3.insert(version3.end(), {vaInt8, 3, vaList, vaTrue, vaFalse, vaNull});
    // The version is refused before the switches are read, so read still has UseAudit set for the
    // comparisons that follow.
    EXPECT_EQ(ErrorCodeOf([&] { testing::LoadItem(read, version3); }), DBIERR_KR_INCOMPATSTREAM);

    // The events are not compared; the switches are.
    read.SetOnChildtableCreated([](std::u16string_view) {});
    EXPECT_TRUE(read.IsEqual(audit));
    read.SetIncludeBlobFields(true);
    EXPECT_FALSE(read.IsEqual(audit));

    // In a dictionary stream the class comes back by its name, beside referential integrity.
    AuditedTable t;
    // Set to the opposite of its default, so finding it true in the copy proves that it came
    // through the stream.
    t.Audit->SetIncludeBlobFields(true);
    EnsureRefIntegrityDescriptor(t.Dictionary);
    TkrDataDictionary copy;
    testing::ReadDictionary(copy, testing::DictionaryBytes(t.Dictionary, krEngineVersion));
    TkrCustomDescsDescriptor& customs = copy.CustomDescsDescriptor();
    ASSERT_EQ(customs.CustomCount(), 2);
    // The audit descriptor was added before the referential integrity one, so it is expected at
    // index 0.
    ASSERT_TRUE(customs.CustomDescriptor(0).IsOfClass(TkrAuditDescriptor::ClassInfo));
    EXPECT_TRUE(static_cast<TkrAuditDescriptor&>(customs.CustomDescriptor(0)).IncludeBlobFields());
    EXPECT_NE(LookupRefIntegrityDescriptor(copy), nullptr);
    EXPECT_TRUE(customs.IsEqual(t.Dictionary.CustomDescsDescriptor()));
}

}  // namespace
}  // namespace kr
