#pragma once
// The audit descriptor: a custom descriptor of a table (class "TkrAuditDescriptor") that asks for an
// audit log. When the dictionary is checked for building a table and UseAudit is set, it makes sure that
// the table holds a nested table "Audit Log" whose leading fields copy the root table's fields, followed
// by "Audit Changed At" (DateTime, defaulting to the current date-time), "Audit User ID" and "Audit
// Custom Data" (WideString of 100 units) and "Audit Update Type" (WideChar), with the indices "By Changed
// At and User ID" (the default) and "By User ID and Changed At", stored as variable-length compressed
// records. An audit table that still fits is kept and its audit texts widened to 100 units; one that no
// longer fits is put aside as "Audit Log Old_<n>" and a new one built; an event may have it dropped
// instead. The copies carry no defaults or validations. Who fills the audit table lies outside the
// dictionary.
//
// Stream body after the item header: Integer 2; list begin; Boolean UseAudit; Boolean IncludeBlobFields
// (version 2 only); end of list. Versions other than 1 and 2 raise 15498.
#include <functional>
#include <string>
#include <string_view>

#include "engine/dictionary/table_descriptors.h"

namespace kr {

KR_DECLARE_EXCEPTION(EkrAuditDescriptorException, EkrBaseCustomDescriptorException);

inline constexpr std::u16string_view krAuditTableName = u"Audit Log";
inline constexpr std::u16string_view krAuditBackupPrefix = u"Audit Log Old_";

// Told after the audit table was made (its name).
using TkrAuditOnChildtableCreated = std::function<void(std::u16string_view aChildname)>;
// Told after an unusable audit table was renamed.
using TkrAuditOnChildtableRenamed =
    std::function<void(std::u16string_view aOldChildname, std::u16string_view aNewChildname)>;
// Asked whether a present audit table may be dropped; aCanDiscard comes in as false.
using TkrAuditOnCanDiscardAuditTable = std::function<void(bool& aCanDiscard)>;

class TkrAuditDescriptor : public TkrBaseCustomDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    TkrAuditDescriptor(TkrDescriptorOwner* aParent, std::u16string_view aName);

    bool UseAudit() const noexcept { return adUseAudit; }
    void SetUseAudit(bool aValue) noexcept { adUseAudit = aValue; }
    // Stored, streamed and compared; the dictionary takes no other action on it.
    bool IncludeBlobFields() const noexcept { return adIncludeBlobFields; }
    void SetIncludeBlobFields(bool aValue) noexcept { adIncludeBlobFields = aValue; }
    void SetOnChildtableCreated(TkrAuditOnChildtableCreated aEvent) {
        adOnChildtableCreated = std::move(aEvent);
    }
    void SetOnChildtableRenamed(TkrAuditOnChildtableRenamed aEvent) {
        adOnChildtableRenamed = std::move(aEvent);
    }
    void SetOnCanDiscardAuditTable(TkrAuditOnCanDiscardAuditTable aEvent) {
        aOnCanDiscardAuditTable = std::move(aEvent);
    }

    // The audit fields hold more fields than the source, their first fields match the source's one by
    // one (exact name, same storage, units, decimals, offset, length, equal locales) and the four audit
    // fields are present.
    static bool FieldsDescriptorContainsAllFields(const TkrFieldsDescriptor& aAuditFieldsDescriptor,
                                                  const TkrFieldsDescriptor& aOriginalFieldsDescriptor);

    // For a build with UseAudit: keeps the audit table up to date (see the top of this file); then the
    // custom descriptor's own check.
    void CheckValid(bool aForBuild) override;
    // The switches; the events are not compared.
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    void BuildAuditTable(TkrBaseTableDescriptor& aHost, const TkrFieldsDescriptor& aSource);
    // "Audit Log Old_<n>", one past the highest number in use among the host's nested tables.
    static std::u16string BackupName(const TkrBaseTableDescriptor& aHost);

    bool adUseAudit = false;
    bool adIncludeBlobFields = false;
    TkrAuditOnChildtableCreated adOnChildtableCreated;
    TkrAuditOnChildtableRenamed adOnChildtableRenamed;
    TkrAuditOnCanDiscardAuditTable aOnCanDiscardAuditTable;
};

}  // namespace kr
