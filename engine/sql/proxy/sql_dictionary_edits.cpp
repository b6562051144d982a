/*
 * Translates SQL column and foreign key settings into dictionary descriptors. Each function
 * changes the field, table or reference it is handed and keeps no state of its own. For a foreign
 * key, krSqlAddReference builds a reference from the two table names and returns it, and the
 * caller then gives it either the master's update and delete actions or the detail's
 * target-required action. NULL keys are skipped at both levels, in the sources and in the actions.
 */
#include "engine/sql/proxy/sql_dictionary_edits.h"

#include "engine/dictionary/default_descriptors.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/ref_integrity_descriptors.h"
#include "engine/dictionary/storage_engine_descriptors.h"
#include "engine/dictionary/table_descriptors.h"
#include "platform/exceptions.h"
#include "platform/unicode.h"

namespace kr {

namespace {

bool SameName(std::u16string_view a, std::u16string_view b) { return os::SameFolding(a, b); }

// Picks the descriptor class for a change of the master key. raRestrict leaves the switch and
// shares the final return, so a value outside the enumeration also blocks the change.
const TkrBaseActionDescriptor::Class& UpdateAction(TkrSqlReferenceAction aAction) {
    switch (aAction) {
        case raCascade:
            return TkrCascadeModifyActionDescriptor::ClassInfo;
        case raSetNull:
            return TkrClearModifyActionDescriptor::ClassInfo;
        case raSetDefault:
            return TkrSetDefaultModifyActionDescriptor::ClassInfo;
        case raRestrict:
            break;
    }
    return TkrBlockModifyActionDescriptor::ClassInfo;
}

// The counterpart of UpdateAction for deleted master rows. Deletes have descriptor classes of
// their own, so the two mappings must be extended together when a reference action is added.
const TkrBaseActionDescriptor::Class& DeleteAction(TkrSqlReferenceAction aAction) {
    switch (aAction) {
        case raCascade:
            return TkrCascadeDeleteActionDescriptor::ClassInfo;
        case raSetNull:
            return TkrClearDeleteActionDescriptor::ClassInfo;
        case raSetDefault:
            return TkrSetDefaultDeleteActionDescriptor::ClassInfo;
        case raRestrict:
            break;
    }
    return TkrBlockDeleteActionDescriptor::ClassInfo;
}

}  // namespace

// The default type selects the descriptor class; aValue is read for dtLiteral alone. The types
// that add nothing return before the field is touched, so a default it already has stays in place.
void krSqlAddDefault(TkrFieldDescriptor& aField, TkrSqlDefaultType aType, const os::Variant& aValue) {
    switch (aType) {
        case dtLiteral:
            if (aValue.IsEmptyOrNull()) return;
            static_cast<TkrConstDefaultValueDescriptor&>(
                aField.AddDefaultValue(&TkrConstDefaultValueDescriptor::ClassInfo))
                .SetAsVariant(aValue);
            return;
        case dtEmpty:
            aField.AddDefaultValue(&TkrEmptyDefaultValueDescriptor::ClassInfo);
            return;
        // All three share the current date-time descriptor; which of them was asked for is not
        // recorded here.
        case dtDate:
        case dtTime:
        case dtDateTime:
            aField.AddDefaultValue(&TkrCurrentDateTimeDefaultValueDescriptor::ClassInfo);
            return;
        case dtNewGuid:
            aField.AddDefaultValue(&TkrAutoGuidDefaultValueDescriptor::ClassInfo);
            return;
        case dtCurrentUser:
            aField.AddDefaultValue(&TkrCurrentUserDefaultValueDescriptor::ClassInfo);
            return;
        case dtNull:
            return;
    }
}

void krSqlAddAutoInc(TkrBaseTableDescriptor& aTable, int32_t aStart, int32_t aStep) {
    // Start 1 with step 1 needs no descriptor, so the table is left as it is. Start 1 with step 5
    // goes on and gets one.
    if (aStart == 1 && aStep == 1) return;
    // Both checks come before the descriptor is added, so a refused call leaves the table
    // unchanged. With 0 for both, the start message is the one raised.
    if (aStart == 0) throw os::Exception(u"AutoInc start needs to be larger than 0");
    if (aStep == 0) throw os::Exception(u"AutoInc step needs to be larger than 0");
    auto& autoInc = static_cast<TkrAdvAutoIncDescriptor&>(
        aTable.AddAutoIncDescriptor(&TkrAdvAutoIncDescriptor::ClassInfo));
    autoInc.SetInitialValue(static_cast<uint32_t>(aStart));
    autoInc.SetStep(static_cast<uint32_t>(aStep));
}

// Tests the pair in both directions, so the order of the names does not matter: "orders:items"
// with "Orders" is nested either way. Two children of one parent, such as "orders:items" and
// "orders:notes", are not, because neither full name equals the other's parent.
bool krSqlIsNestedPair(std::u16string_view aName1, std::u16string_view aName2) {
    const auto parentOf = [](std::u16string_view aName) {
        // The name is cut at its first colon. A name without one yields an empty parent, which the
        // emptiness tests below keep from matching an empty table name.
        const size_t colon = aName.find(u':');
        return colon == std::u16string_view::npos ? std::u16string_view() : aName.substr(0, colon);
    };
    const std::u16string_view parent1 = parentOf(aName1), parent2 = parentOf(aName2);
    return (!parent1.empty() && SameName(parent1, aName2)) || (!parent2.empty() && SameName(parent2, aName1));
}

// The relation of the two names decides the kind of target cursor; index and sources are then set
// alike for all three kinds. The result refers to the reference created here, so that the caller
// can add actions to it.
TkrReferenceDescriptor& krSqlAddReference(TkrBaseTableDescriptor& aTable, std::u16string_view aOwnName,
                                          std::u16string_view aTargetName, std::u16string_view aTargetIndex,
                                          const std::vector<int32_t>& aFields) {
    TkrRefIntegrityDescriptor& integrity = EnsureRefIntegrityDescriptor(aTable);
    TkrReferenceDescriptor* reference = nullptr;
    // A self reference gets a clone cursor and needs no table name. The other two kinds must be
    // told their target through SetTableName, which is why their cursors are cast to the class
    // just requested.
    if (SameName(aOwnName, aTargetName)) {
        reference = &integrity.AddReference(nullptr, &TkrCloneTargetCursorDescriptor::ClassInfo);
    } else if (krSqlIsNestedPair(aOwnName, aTargetName)) {
        reference = &integrity.AddReference(nullptr, &TkrRelativeTargetCursorDescriptor::ClassInfo);
        static_cast<TkrRelativeTargetCursorDescriptor&>(reference->TargetCursor()).SetTableName(aTargetName);
    } else {
        reference = &integrity.AddReference(nullptr, &TkrTableTargetCursorDescriptor::ClassInfo);
        static_cast<TkrTableTargetCursorDescriptor&>(reference->TargetCursor()).SetTableName(aTargetName);
    }
    reference->SetTargetIndex(aTargetIndex);
    // Sources are added in the order of aFields, which makes the caller's field order the column
    // order of the key.
    for (const int32_t field : aFields) {
        auto& source = static_cast<TkrFieldSourceDescriptor&>(
            reference->AddSource(&TkrFieldSourceDescriptor::ClassInfo));
        source.SetFieldNumber(field);
        source.SetSkipOnNull(true);
    }
    return *reference;
}

void krSqlAddMasterActions(TkrReferenceDescriptor& aReference, TkrSqlReferenceAction aUpdateAction,
                           TkrSqlReferenceAction aDeleteAction) {
    // Adds exactly two actions, update before delete. Cascade on update with restrict on delete,
    // for example, gives a cascade-modify and a block-delete descriptor.
    aReference.AddAction(&UpdateAction(aUpdateAction)).SetSkipOnNull(true);
    aReference.AddAction(&DeleteAction(aDeleteAction)).SetSkipOnNull(true);
}

void krSqlAddTargetRequired(TkrReferenceDescriptor& aReference) {
    aReference.AddAction(&TkrTargetRequiredActionDescriptor::ClassInfo).SetSkipOnNull(true);
}

}  // namespace kr
