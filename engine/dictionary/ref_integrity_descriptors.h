#pragma once
// Referential-integrity descriptors. A table's referential integrity is the custom descriptor named
// "RefIntegrity" (TkrRefIntegrityDescriptor), holding references. A reference says that the values of
// some fields of this table's records (its sources), in order, form a key of an index (the target index)
// of a target table - another table, a table nested in this dictionary, or this table itself - and which
// actions keep the two sides consistent when a record of this table is inserted, modified or deleted
// (ref_integrity_engines.h carries them out).
//
// No password is kept: a target table is opened with the keys of the database and the credentials of
// the session that opens the source table. A stream that still carries a target password (table target
// version 2) is read and the password dropped; written version-2 records carry an empty one.
//
// Stream bodies after the item header (values of the dictionary stream):
// - TkrRefIntegrityDescriptor: Integer 1; list of (String reference class, String target cursor class,
//   the reference); end of list.
// - TkrReferenceDescriptor: Integer 1; the target cursor (item header and values); String TargetIndex;
//   list of (String class, source); end of list; list of (String class, action); end of list.
// - target cursors: Integer 1; then clone: Integer 1; table: Integer 2 (1 for peers below 20000), String
//   TableName, in version 2 WideString password (always empty); relative: Integer 1, String TableName.
// - sources and actions: Integer 2 (1 for peers below 20000), in version 2 Boolean SkipOnNull (set with
//   an older peer: 12039); then Integer 1 (field source: and Integer FieldNumber).
// Unknown versions raise 15498, unknown class names 15499 ("%s class is not supported: %s").
//
// Checking for a build (CheckValid(true)) also refuses references that cascade in a cycle through two
// or more tables of the dictionary (10004): a cascading action changes target records, whose own
// references then act in turn. A table's references to itself (hierarchies) are allowed; cascades that
// leave the dictionary are bounded when they run (ref_integrity_engines.h).
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dictionary/table_descriptors.h"

namespace kr {

class TkrBaseTargetCursorDescriptor;
class TkrBaseSourceDescriptor;
class TkrBaseActionDescriptor;

KR_DECLARE_EXCEPTION(EkrRefIntegrityDescriptorException, EkrBaseCustomDescriptorException);
KR_DECLARE_EXCEPTION(EkrReferenceDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseTargetCursorDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrCloneTargetCursorDescriptorException, EkrBaseTargetCursorDescriptorException);
KR_DECLARE_EXCEPTION(EkrTableTargetCursorDescriptorException, EkrBaseTargetCursorDescriptorException);
KR_DECLARE_EXCEPTION(EkrRelativeTargetCursorDescriptorException, EkrBaseTargetCursorDescriptorException);
KR_DECLARE_EXCEPTION(EkrBaseSourceDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrFieldSourceDescriptorException, EkrBaseSourceDescriptorException);
KR_DECLARE_EXCEPTION(EkrBaseActionDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseDeleteActionDescriptorException, EkrBaseActionDescriptorException);
KR_DECLARE_EXCEPTION(EkrBaseModifyActionDescriptorException, EkrBaseActionDescriptorException);
KR_DECLARE_EXCEPTION(EkrCascadeDeleteActionDescriptorException, EkrBaseDeleteActionDescriptorException);
KR_DECLARE_EXCEPTION(EkrClearDeleteActionDescriptorException, EkrBaseDeleteActionDescriptorException);
KR_DECLARE_EXCEPTION(EkrSetDefaultDeleteActionDescriptorException, EkrBaseDeleteActionDescriptorException);
KR_DECLARE_EXCEPTION(EkrBlockDeleteActionDescriptorException, EkrBaseDeleteActionDescriptorException);
KR_DECLARE_EXCEPTION(EkrCascadeModifyActionDescriptorException, EkrBaseModifyActionDescriptorException);
KR_DECLARE_EXCEPTION(EkrClearModifyActionDescriptorException, EkrBaseModifyActionDescriptorException);
KR_DECLARE_EXCEPTION(EkrSetDefaultModifyActionDescriptorException, EkrBaseModifyActionDescriptorException);
KR_DECLARE_EXCEPTION(EkrBlockModifyActionDescriptorException, EkrBaseModifyActionDescriptorException);
KR_DECLARE_EXCEPTION(EkrTargetRequiredActionDescriptorException, EkrBaseActionDescriptorException);

// The name of the custom descriptor that holds a table's referential integrity.
inline constexpr std::u16string_view krRefIntegrityDescriptorName = u"RefIntegrity";

// A slot in which the engines keep the engine class found for a descriptor. Atomic: cursors that share a
// read-only dictionary fill it at once (every writer stores the same class).
class TkrCachedEngineClassSlot {
  public:
    const void* CachedEngineClass() const noexcept { return fClass.load(std::memory_order_acquire); }
    void SetCachedEngineClass(const void* aClass) const noexcept {
        fClass.store(aClass, std::memory_order_release);
    }

  private:
    mutable std::atomic<const void*> fClass{nullptr};
};

// --- Target cursors -------------------------------------------------------------------------------------

class TkrBaseTargetCursorDescriptor : public TkrDictionaryItem, public TkrCachedEngineClassSlot {
  public:
    using Class = TkrDescriptorClassOf<TkrBaseTargetCursorDescriptor, TkrDescriptorOwner*>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    // The full name of the target table, for messages and dependencies.
    virtual std::u16string ReferencedTableName() const = 0;
    // The table of this dictionary that the target names, or nullptr when it lies outside the dictionary
    // (or names no table of it). Never raises.
    virtual TkrBaseTableDescriptor* ResolveInDictionary() const = 0;

    // A table descriptor whose full name equals ReferencedTableName (case ignored).
    bool References(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  protected:
    explicit TkrBaseTargetCursorDescriptor(TkrDescriptorOwner* aParent);
    // The table whose referential integrity holds this target.
    TkrBaseTableDescriptor* OwningTable() const;
};

// The source table itself, through a second cursor.
class TkrCloneTargetCursorDescriptor : public TkrBaseTargetCursorDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrCloneTargetCursorDescriptor(TkrDescriptorOwner* aParent);

    std::u16string ReferencedTableName() const override;
    TkrBaseTableDescriptor* ResolveInDictionary() const override { return OwningTable(); }

    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;
};

// A table of the source cursor's database, by name ("Customers", "Customers:Addresses").
class TkrTableTargetCursorDescriptor : public TkrBaseTargetCursorDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrTableTargetCursorDescriptor(TkrDescriptorOwner* aParent);

    const std::u16string& TableName() const noexcept { return ttcTableName; }
    // A valid table name (10039; empty: 10024) as EkrTableTargetCursorDescriptorException.
    void SetTableName(std::u16string_view aValue);

    std::u16string ReferencedTableName() const override { return ttcTableName; }
    // This dictionary itself (or a table nested in it) when the name's root is the dictionary's base name.
    TkrBaseTableDescriptor* ResolveInDictionary() const override;

    void CheckValid(bool aForBuild) override;
    // TableName, case ignored.
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    std::u16string ttcTableName;
};

// A table nested in the source table's dictionary: relative to the source table when the name begins
// with ".", else relative to the root table ("Child", ".:Child", "..:Sibling").
class TkrRelativeTargetCursorDescriptor : public TkrBaseTargetCursorDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrRelativeTargetCursorDescriptor(TkrDescriptorOwner* aParent);

    const std::u16string& TableName() const noexcept { return rtcTableName; }
    // Each ":"-separated part ".", ".." or an identifier (10039 as EkrTableTargetCursorDescriptorException).
    void SetTableName(std::u16string_view aValue);
    // The name as a path of nested tables: a leading "." before a name (".Child") is the table itself
    // (".:Child"); other names are paths already.
    std::u16string RelativePath() const;

    // The full name of the nested table; a name that resolves to no table raises 10024.
    std::u16string ReferencedTableName() const override;
    TkrBaseTableDescriptor* ResolveInDictionary() const override;

    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    // The table the name starts from: the owning table for ".", else the dictionary root.
    TkrBaseTableDescriptor* StartTable() const;

    std::u16string rtcTableName;
};

// --- Sources --------------------------------------------------------------------------------------------

class TkrBaseSourceDescriptor : public TkrDictionaryItem, public TkrCachedEngineClassSlot {
  public:
    using Class = TkrDescriptorClassOf<TkrBaseSourceDescriptor, TkrDescriptorOwner*>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    // A null source value takes no part: the reference does nothing for such a record.
    bool SkipOnNull() const noexcept { return bsdSkipOnNull; }
    void SetSkipOnNull(bool aValue);

    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  protected:
    explicit TkrBaseSourceDescriptor(TkrDescriptorOwner* aParent);

  private:
    bool bsdSkipOnNull = false;
};

// A field of the source table, by number; follows the field list through its change notifications.
class TkrFieldSourceDescriptor : public TkrBaseSourceDescriptor {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    explicit TkrFieldSourceDescriptor(TkrDescriptorOwner* aParent);
    ~TkrFieldSourceDescriptor() override;

    int32_t FieldNumber() const noexcept { return fsdFieldNumber; }
    void SetFieldNumber(int32_t aValue);
    // The field with that number in the related fields descriptor, or nullptr.
    TkrFieldDescriptor* Field() const;

    // Removing the field is refused (15502); other changes renumber.
    void diFieldChangeNotify(bool aBefore, int32_t aOldField, int32_t aNewField) override;
    // With related fields the number must name one of them (10004 "Invalid field number: %d").
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    int32_t fsdFieldNumber = -1;
};

// --- Actions --------------------------------------------------------------------------------------------

class TkrBaseActionDescriptor : public TkrDictionaryItem, public TkrCachedEngineClassSlot {
  public:
    using Class = TkrDescriptorClassOf<TkrBaseActionDescriptor, TkrDescriptorOwner*>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    // The action does not run for a record whose source values include a null.
    bool SkipOnNull() const noexcept { return badSkipOnNull; }
    void SetSkipOnNull(bool aValue);
    // The action changes target records (so that their own references act in turn).
    virtual bool Cascades() const noexcept { return false; }

    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  protected:
    explicit TkrBaseActionDescriptor(TkrDescriptorOwner* aParent);

  private:
    bool badSkipOnNull = false;
};

// The nine actions. Each body is the base values and Integer 1.
#define KR_REF_INTEGRITY_ACTION(Name, CascadesTargets)                                      \
    class Name : public TkrBaseActionDescriptor {                                           \
      public:                                                                               \
        static const Class ClassInfo;                                                       \
        const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; } \
        explicit Name(TkrDescriptorOwner* aParent) : TkrBaseActionDescriptor(aParent) {}    \
        bool Cascades() const noexcept override { return CascadesTargets; }                 \
        void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;       \
        void LoadFromReader(TkrReader& aReader) override;                                   \
    }

// Deleting a record deletes the matching target records.
KR_REF_INTEGRITY_ACTION(TkrCascadeDeleteActionDescriptor, true);
// Deleting a record sets the target key fields of the matching records to null.
KR_REF_INTEGRITY_ACTION(TkrClearDeleteActionDescriptor, true);
// Deleting a record sets those target fields to their defaults.
KR_REF_INTEGRITY_ACTION(TkrSetDefaultDeleteActionDescriptor, true);
// A record with matching target records cannot be deleted.
KR_REF_INTEGRITY_ACTION(TkrBlockDeleteActionDescriptor, false);
// Changing the source fields copies the new values into the matching target records.
KR_REF_INTEGRITY_ACTION(TkrCascadeModifyActionDescriptor, true);
// Changing them sets the target key fields of the matching records to null.
KR_REF_INTEGRITY_ACTION(TkrClearModifyActionDescriptor, true);
// Changing them sets those target fields to their defaults.
KR_REF_INTEGRITY_ACTION(TkrSetDefaultModifyActionDescriptor, true);
// The source fields of a record with matching target records cannot be changed.
KR_REF_INTEGRITY_ACTION(TkrBlockModifyActionDescriptor, false);
// A record may only be inserted or changed when a matching target record exists.
KR_REF_INTEGRITY_ACTION(TkrTargetRequiredActionDescriptor, false);

#undef KR_REF_INTEGRITY_ACTION

// --- References -----------------------------------------------------------------------------------------

class TkrReferenceDescriptor : public TkrDictionaryItem, public TkrCachedEngineClassSlot {
  public:
    using Class = TkrDescriptorClassOf<TkrReferenceDescriptor, TkrDescriptorOwner*,
                                       const TkrBaseTargetCursorDescriptor::Class*>;
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    // Creates the target cursor descriptor of aTargetClass (default TkrTableTargetCursorDescriptor).
    TkrReferenceDescriptor(TkrDescriptorOwner* aParent,
                           const TkrBaseTargetCursorDescriptor::Class* aTargetClass);
    ~TkrReferenceDescriptor() override;

    TkrBaseTargetCursorDescriptor& TargetCursor() const noexcept { return *rdTargetCursor; }
    // The name of the target table's index whose leading key fields the sources fill.
    const std::u16string& TargetIndex() const noexcept { return rdTargetIndex; }
    void SetTargetIndex(std::u16string_view aValue);

    int32_t SourceCount() const noexcept { return static_cast<int32_t>(rdSources.size()); }
    TkrBaseSourceDescriptor& Sources(int32_t aIndex) const { return *rdSources.at(aIndex); }
    // Appends a source of aClass (default TkrFieldSourceDescriptor).
    TkrBaseSourceDescriptor& AddSource(const TkrBaseSourceDescriptor::Class* aClass = nullptr);
    // A position out of range, or a source not held, does nothing.
    void RemoveSource(int32_t aIndex);
    void RemoveSource(const TkrBaseSourceDescriptor* aSource);

    int32_t ActionCount() const noexcept { return static_cast<int32_t>(rdActions.size()); }
    TkrBaseActionDescriptor& Actions(int32_t aIndex) const { return *rdActions.at(aIndex); }
    // Appends an action of aClass (default TkrBlockDeleteActionDescriptor).
    TkrBaseActionDescriptor& AddAction(const TkrBaseActionDescriptor::Class* aClass = nullptr);
    void RemoveAction(int32_t aIndex);
    void RemoveAction(const TkrBaseActionDescriptor* aAction);
    // Some action changes target records.
    bool Cascades() const noexcept;

    // Without aForBuild only the parts check themselves; for a build the reference needs sources, a
    // target index and actions (EkrReferenceDescriptorException without code, the text beginning with
    // "TableName: <base name> - " inside a dictionary).
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    // An index named TargetIndex (case ignored) of the table the target cursor refers to.
    bool References(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    void ClearParts() noexcept;

    std::unique_ptr<TkrBaseTargetCursorDescriptor> rdTargetCursor;
    std::u16string rdTargetIndex;
    std::vector<std::unique_ptr<TkrBaseSourceDescriptor>> rdSources;
    std::vector<std::unique_ptr<TkrBaseActionDescriptor>> rdActions;
};

// --- The custom descriptor ------------------------------------------------------------------------------

class TkrRefIntegrityDescriptor : public TkrBaseCustomDescriptor, public TkrCachedEngineClassSlot {
  public:
    static const Class ClassInfo;
    const TkrDescriptorClass& ClassType() const noexcept override { return ClassInfo; }

    TkrRefIntegrityDescriptor(TkrDescriptorOwner* aParent, std::u16string_view aName);
    ~TkrRefIntegrityDescriptor() override;

    int32_t ReferenceCount() const noexcept { return static_cast<int32_t>(ridReferences.size()); }
    TkrReferenceDescriptor& Reference(int32_t aIndex) const { return *ridReferences.at(aIndex); }
    // Appends a reference of aReferenceClass (default TkrReferenceDescriptor) whose target cursor is of
    // aTargetCursorClass (default TkrTableTargetCursorDescriptor).
    TkrReferenceDescriptor& AddReference(
        const TkrReferenceDescriptor::Class* aReferenceClass = nullptr,
        const TkrBaseTargetCursorDescriptor::Class* aTargetCursorClass = nullptr);
    void RemoveReference(int32_t aIndex);
    void RemoveReference(const TkrReferenceDescriptor* aReference);

    // The references in order; for a build also the cycle check (see the top of this file).
    void CheckValid(bool aForBuild) override;
    bool IsEqual(const TkrDictionaryItem& aItem) const override;
    void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const override;
    void LoadFromReader(TkrReader& aReader) override;

  private:
    // Raises 10004 when a cascading reference of this table leads back to it through other tables.
    void CheckCascadeCycles() const;

    std::vector<std::unique_ptr<TkrReferenceDescriptor>> ridReferences;
};

// The "RefIntegrity" custom descriptor of aTable, added when missing. A custom descriptor of that name
// and another class raises EConvertError "Invalid class typecast".
TkrRefIntegrityDescriptor& EnsureRefIntegrityDescriptor(TkrBaseTableDescriptor& aTable);
// The same without adding: nullptr when the table has none.
TkrRefIntegrityDescriptor* LookupRefIntegrityDescriptor(const TkrBaseTableDescriptor& aTable);

}  // namespace kr
