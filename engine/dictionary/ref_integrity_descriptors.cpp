/*
 * Describes the referential integrity of a table as a tree that can be edited, compared, checked
 * and streamed. A custom descriptor on the table owns references; each reference owns one target
 * cursor, which names the other table, plus a target index name, a list of sources and a list of
 * actions. Saving and loading mirror each other: every class level first lets its base write or
 * read, then handles its own version number and values, so the order of calls is the stream
 * format. Loading stores names and numbers without checking them, and CheckValid judges them
 * later. A check for build also demands complete references and follows cascading references
 * through the dictionary to refuse cycles back to the table.
 */
#include "engine/dictionary/ref_integrity_descriptors.h"

#include <algorithm>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/descriptor_helpers.h"
#include "engine/dictionary/dictionary_messages.h"
#include "engine/foundation/identifiers.h"

namespace kr {

namespace {

constexpr std::u16string_view kNoReferencingFields =
    u"Referential Integrity Descriptor - No Referencing Fields";
constexpr std::u16string_view kTargetIndexMissing =
    u"Referential Integrity Descriptor - Target Index Missing";
constexpr std::u16string_view kNoActionsSelected = u"Referential Integrity Descriptor - No Actions Selected";
constexpr std::u16string_view kCascadeCycle = u"Referential integrity actions cascade in a cycle: %s";

// The integrity descriptor is itself a custom descriptor, so it belongs to that family's registry
// and has no family of its own in this code.
TkrDescriptorRegistry& CustomFamily() { return TkrBaseCustomDescriptor::ClassInfo.GetList(); }

// The ClassInfo constants hold the address of this function, not a registry, so they can be set up
// without the registry existing yet. The other registry functions below work the same way.
TkrDescriptorRegistry& ReferenceRegistry() {
    return krFamilyRegistry<TkrReferenceDescriptor>({{&TkrReferenceDescriptor::ClassInfo}});
}
TkrDescriptorRegistry& TargetCursorRegistry() {
    return krFamilyRegistry<TkrBaseTargetCursorDescriptor>({{&TkrCloneTargetCursorDescriptor::ClassInfo},
                                                            {&TkrTableTargetCursorDescriptor::ClassInfo},
                                                            {&TkrRelativeTargetCursorDescriptor::ClassInfo}});
}
TkrDescriptorRegistry& SourceRegistry() {
    return krFamilyRegistry<TkrBaseSourceDescriptor>({{&TkrFieldSourceDescriptor::ClassInfo}});
}
// An action class has to appear here as well as in the macro list further down: the macro defines
// its ClassInfo, and this list makes it part of the family.
TkrDescriptorRegistry& ActionRegistry() {
    return krFamilyRegistry<TkrBaseActionDescriptor>({{&TkrCascadeDeleteActionDescriptor::ClassInfo},
                                                      {&TkrClearDeleteActionDescriptor::ClassInfo},
                                                      {&TkrSetDefaultDeleteActionDescriptor::ClassInfo},
                                                      {&TkrBlockDeleteActionDescriptor::ClassInfo},
                                                      {&TkrCascadeModifyActionDescriptor::ClassInfo},
                                                      {&TkrClearModifyActionDescriptor::ClassInfo},
                                                      {&TkrSetDefaultModifyActionDescriptor::ClassInfo},
                                                      {&TkrBlockModifyActionDescriptor::ClassInfo},
                                                      {&TkrTargetRequiredActionDescriptor::ClassInfo}});
}

// Each ":"-separated part ".", ".." or an identifier; 10039 with the reason left for the thread.
uint32_t CheckRelativeTableName(std::u16string_view aName) {
    // Takes one part per round. For "..:Items" the first round accepts ".." and the second checks
    // "Items" as an identifier.
    while (true) {
        const size_t colon = aName.find(u':');
        const std::u16string_view part = aName.substr(0, colon);
        if (part != u"." && part != u"..")
            if (const uint32_t code = krCheckValidIdent(part, DBIERR_INVALIDTABLENAME, false, true))
                return code;
        // Tested after the part was checked, so the last part, or a name without any colon, is
        // checked as well.
        if (colon == std::u16string_view::npos) return 0;
        aName.remove_prefix(colon + 1);
    }
}

// A table name of the database: a root name (an identifier, or one in angle brackets) and optionally a
// relative rest after ":"; empty: 10024.
uint32_t CheckTableName(std::u16string_view aName) {
    // Reported apart from a malformed name: the caller gets "no such table" here and "invalid
    // table name" from the checks below.
    if (aName.empty()) return EkrBaseException::krSetMessage(DBIERR_NOSUCHTABLE, u"");
    const size_t colon = aName.find(u':');
    std::u16string_view root = aName.substr(0, colon);
    // The brackets are taken off only when something stands between them, so "<>" goes to the
    // identifier check as it is. "<Orders>:Items" is checked as root "Orders" and relative rest
    // "Items".
    if (root.size() > 2 && root.front() == u'<' && root.back() == u'>')
        root = root.substr(1, root.size() - 2);
    if (const uint32_t code = krCheckValidIdent(root, DBIERR_INVALIDTABLENAME, false, true)) return code;
    return colon == std::u16string_view::npos ? 0 : CheckRelativeTableName(aName.substr(colon + 1));
}

// The check's text for a bad target name: aPrefix and "must be set" or "Invalid [<name>]".
std::u16string TargetNameProblem(std::u16string_view aPrefix, const std::u16string& aName) {
    // Tells an unset name from a bad one: an empty name gives the prefix and "must be set", while
    // "a b" would give the prefix and "Invalid [a b]".
    return std::u16string(aPrefix) +
           (aName.empty() ? std::u16string(u"must be set") : u"Invalid [" + aName + u"]");
}

// aName from aStart, or nullptr when a part names no table.
TkrBaseTableDescriptor* FindChild(TkrBaseTableDescriptor* aStart, std::u16string_view aName) noexcept {
    // Accepts the null that StartTable gives for a cursor outside any table, so callers need no
    // test of their own.
    if (aStart == nullptr) return nullptr;
    try {
        // GetChild reports an unknown part by raising, which is turned into nullptr here. Because
        // the function is noexcept, an exception outside the EkrBaseException family would end the
        // program.
        return &aStart->GetChild(aName);
    } catch (const EkrBaseException&) {
        return nullptr;
    }
}

// The topmost table above (or at) aItem.
TkrBaseTableDescriptor* RootTable(const TkrDictionaryItem& aItem) {
    // The walk does not stop at the first table; each one found higher up overwrites the last, so
    // the topmost remains. The item itself is included, and an item outside any table gives
    // nullptr.
    TkrBaseTableDescriptor* root = nullptr;
    for (TkrDictionaryItem* item = const_cast<TkrDictionaryItem*>(&aItem); item != nullptr;
         item = item->ParentItem())
        if (item->IsOfClass(TkrBaseTableDescriptor::ClassInfo))
            root = static_cast<TkrBaseTableDescriptor*>(item);
    return root;
}

// "TableName: <base name> - " inside a data dictionary, else nothing.
std::u16string DictionaryPrefix(const TkrDictionaryItem& aItem) {
    const TkrDataDictionary* dictionary = aItem.FindParent<TkrDataDictionary>();
    if (dictionary == nullptr) return {};
    return u"TableName: " + dictionary->BaseName() + u" - ";
}

// The referential integrity of a table when it has one of the right class; never raises.
const TkrRefIntegrityDescriptor* RefIntegrityOf(const TkrBaseTableDescriptor& aTable) noexcept {
    // Unlike LookupRefIntegrityDescriptor, a descriptor of another class under the reserved name
    // counts as no integrity at all. The cycle check needs this, since it walks through other
    // tables and must not fail because of their contents.
    const TkrCustomDescsDescriptor& customs = aTable.CustomDescsDescriptor();
    const int32_t index = customs.GetCustomDescriptorFromName(krRefIntegrityDescriptorName);
    if (index < 0) return nullptr;
    TkrBaseCustomDescriptor& custom = customs.CustomDescriptor(index);
    return custom.IsOfClass(TkrRefIntegrityDescriptor::ClassInfo)
               ? static_cast<TkrRefIntegrityDescriptor*>(&custom)
               : nullptr;
}

// Reads a list of sub-descriptors: per entry its class name (family of aFamily, role word aRoleWord for
// an unknown name) and its body, added through aAdd.
template <class E, class ClassT, class AddFn>
void ReadDescriptorList(TkrReader& aReader, const ClassT& aFamily, std::u16string_view aRoleWord,
                        AddFn&& aAdd) {
    // The class name has to be read before the item can exist; the new item then reads its own
    // body. It joins the list before that, so a body that fails to load leaves a partly filled
    // list behind.
    aReader.ReadListBegin();
    while (!aReader.EndOfList())
        aAdd(&krReadDescriptorClass<E>(aReader, aFamily, aRoleWord)).LoadFromReader(aReader);
    aReader.ReadListEnd();
}

// Counterpart of ReadDescriptorList: the class name comes first, so that the reader knows what to
// create for the body that follows.
template <class List>
void WriteDescriptorList(TkrWriter& aWriter, const List& aItems, int32_t aClientVersion) {
    aWriter.WriteListBegin();
    for (const auto& item : aItems) {
        aWriter.WriteString(item->ClassType().Name);
        item->SaveToWriter(aWriter, aClientVersion);
    }
    aWriter.WriteListEnd();
}

// Compares the items and not the pointers, position by position. The same items in another order
// are unequal, and passing both ends makes lists of different length unequal too.
template <class List>
bool ListsEqual(const List& a, const List& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const auto& x, const auto& y) { return x->IsEqual(*y); });
}

// Frees the items of a list last to first.
template <class List>
void ClearLastFirst(List& aItems) noexcept {
    while (!aItems.empty()) aItems.pop_back();
}

// Finds the item by address, not by equality, so of two equal items just the given one goes.
// Erasing frees it and leaves the caller's pointer dangling; an item that is not in the list
// changes nothing.
template <class List, class T>
void RemoveItem(List& aItems, const T* aItem) {
    const auto at =
        std::find_if(aItems.begin(), aItems.end(), [&](const auto& p) { return p.get() == aItem; });
    if (at != aItems.end()) aItems.erase(at);
}

// An index outside the list, including a negative one, is ignored without an error.
template <class List>
void RemoveItemAt(List& aItems, int32_t aIndex) {
    if (aIndex >= 0 && aIndex < static_cast<int32_t>(aItems.size())) aItems.erase(aItems.begin() + aIndex);
}

// The version of a source's or action's base values, and the SkipOnNull that an older peer cannot take.
template <class E>
void WriteSkipOnNull(TkrWriter& aWriter, bool aSkipOnNull, int32_t aClientVersion) {
    // Version 1 has no room for the flag. False is what a version 1 reader assumes anyway, so it
    // can be left out, but true would be lost silently and is refused instead. The base class
    // values are already in the stream when this raises.
    if (aClientVersion < krClientVersion20000) {
        if (aSkipOnNull) krRaiseDictionary<E>(DBIERR_SERVERVERSION);
        aWriter.WriteInteger(1);
        return;
    }
    // Version 2 is version 1 plus the flag, so the number must go out before the flag for
    // ReadSkipOnNull to know that it follows.
    aWriter.WriteInteger(2);
    aWriter.WriteBoolean(aSkipOnNull);
}

template <class E>
bool ReadSkipOnNull(TkrReader& aReader) {
    // A version 1 stream holds nothing more at this point, and reading a boolean from it would
    // consume the next value. The flag is then false.
    return krReadVersion<E>(aReader, 1, 2) == 2 ? aReader.ReadBoolean() : false;
}

}  // namespace

// --- Target cursors -------------------------------------------------------------------------------------

const TkrBaseTargetCursorDescriptor::Class TkrBaseTargetCursorDescriptor::ClassInfo{
    {u"TkrBaseTargetCursorDescriptor", &TkrDictionaryItem::ClassInfo, &TargetCursorRegistry}, nullptr};
// The concrete classes carry a factory, while the abstract base above has nullptr in its place.
// Code that creates by class tests for that before calling.
const TkrBaseTargetCursorDescriptor::Class TkrCloneTargetCursorDescriptor::ClassInfo{
    {u"TkrCloneTargetCursorDescriptor", &TkrBaseTargetCursorDescriptor::ClassInfo, &TargetCursorRegistry},
    &Class::Make<TkrCloneTargetCursorDescriptor>};
const TkrBaseTargetCursorDescriptor::Class TkrTableTargetCursorDescriptor::ClassInfo{
    {u"TkrTableTargetCursorDescriptor", &TkrBaseTargetCursorDescriptor::ClassInfo, &TargetCursorRegistry},
    &Class::Make<TkrTableTargetCursorDescriptor>};
const TkrBaseTargetCursorDescriptor::Class TkrRelativeTargetCursorDescriptor::ClassInfo{
    {u"TkrRelativeTargetCursorDescriptor", &TkrBaseTargetCursorDescriptor::ClassInfo, &TargetCursorRegistry},
    &Class::Make<TkrRelativeTargetCursorDescriptor>};

TkrBaseTargetCursorDescriptor::TkrBaseTargetCursorDescriptor(TkrDescriptorOwner* aParent)
    : TkrDictionaryItem(aParent) {}

TkrBaseTableDescriptor* TkrBaseTargetCursorDescriptor::OwningTable() const {
    return FindParent<TkrBaseTableDescriptor>();
}

// Answers whether the given item is the table this cursor points at. Tables are matched by full
// name and not by address, so the item may come from another dictionary object. Items that are not
// tables are refused before the cast.
bool TkrBaseTargetCursorDescriptor::References(const TkrDictionaryItem& aItem) const {
    if (!aItem.IsOfClass(TkrBaseTableDescriptor::ClassInfo)) return false;
    try {
        return krSameAsciiNames(static_cast<const TkrBaseTableDescriptor&>(aItem).btdFullName(),
                                ReferencedTableName());
    } catch (const EkrBaseException&) {
        return false;  // a relative target that names no table refers to none
    }
}

// This version number belongs to the base level alone. Derived classes write their own after it,
// so one level can change its format without touching the others.
void TkrBaseTargetCursorDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
}

void TkrBaseTargetCursorDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrDictionaryItem::LoadFromReader(aReader);
    krReadVersion<EkrBaseTargetCursorDescriptorException>(aReader, 1, 1);
}

TkrCloneTargetCursorDescriptor::TkrCloneTargetCursorDescriptor(TkrDescriptorOwner* aParent)
    : TkrBaseTargetCursorDescriptor(aParent) {}

// This kind of target is the very table that holds the reference, which is why the class stores no
// name. Outside any table the name is empty.
std::u16string TkrCloneTargetCursorDescriptor::ReferencedTableName() const {
    const TkrBaseTableDescriptor* table = OwningTable();
    return table != nullptr ? table->btdFullName() : std::u16string();
}

void TkrCloneTargetCursorDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrBaseTargetCursorDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
}

void TkrCloneTargetCursorDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrBaseTargetCursorDescriptor::LoadFromReader(aReader);
    krReadVersion<EkrCloneTargetCursorDescriptorException>(aReader, 1, 1);
}

TkrTableTargetCursorDescriptor::TkrTableTargetCursorDescriptor(TkrDescriptorOwner* aParent)
    : TkrBaseTargetCursorDescriptor(aParent) {}

void TkrTableTargetCursorDescriptor::SetTableName(std::u16string_view aValue) {
    // The read-only test comes first and the name is checked before it is stored, so a refused
    // call leaves the old name in place.
    CheckReadOnly();
    if (const uint32_t code = CheckTableName(aValue)) throw EkrTableTargetCursorDescriptorException(code);
    ttcTableName = aValue;
}

// Finds the target as a descriptor, which works only when its root is the dictionary this cursor
// belongs to. In a dictionary named Orders, "Orders" gives the dictionary itself, "Orders:Items"
// its nested table Items, and "Parts" gives nullptr because that table lies elsewhere.
TkrBaseTableDescriptor* TkrTableTargetCursorDescriptor::ResolveInDictionary() const {
    TkrDataDictionary* dictionary = FindParent<TkrDataDictionary>();
    // Without a base name there is nothing to compare the root with, so an unnamed dictionary
    // resolves no target.
    if (dictionary == nullptr || dictionary->BaseName().empty()) return nullptr;
    const size_t colon = ttcTableName.find(u':');
    if (!krSameAsciiNames(std::u16string_view(ttcTableName).substr(0, colon), dictionary->BaseName()))
        return nullptr;
    return colon == std::u16string::npos
               ? dictionary
               : FindChild(dictionary, std::u16string_view(ttcTableName).substr(colon + 1));
}

// Repeats the check of SetTableName, because a name that was loaded or never set has not passed
// through the setter. The message is replaced by one that says which property is wrong.
void TkrTableTargetCursorDescriptor::CheckValid(bool aForBuild) {
    TkrBaseTargetCursorDescriptor::CheckValid(aForBuild);
    if (const uint32_t code = CheckTableName(ttcTableName))
        throw EkrTableTargetCursorDescriptorException(
            code, TargetNameProblem(u"Referential Integrity Target Table Name ", ttcTableName));
}

bool TkrTableTargetCursorDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    return TkrBaseTargetCursorDescriptor::IsEqual(aItem) &&
           krSameAsciiNames(ttcTableName,
                            static_cast<const TkrTableTargetCursorDescriptor&>(aItem).ttcTableName);
}

void TkrTableTargetCursorDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrBaseTargetCursorDescriptor::SaveToWriter(aWriter, aClientVersion);
    // The version number depends on the receiver: an older client gets 1 and just the name, a
    // newer one gets 2 and one more value after it.
    const bool version2 = aClientVersion >= krClientVersion20000;
    aWriter.WriteInteger(version2 ? 2 : 1);
    aWriter.WriteString(ttcTableName);
    // The place of the password, kept for readers of version 2; no password is ever stored or sent.
    if (version2) aWriter.WriteWideString(u"");
}

void TkrTableTargetCursorDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrBaseTargetCursorDescriptor::LoadFromReader(aReader);
    const int32_t version = krReadVersion<EkrTableTargetCursorDescriptorException>(aReader, 1, 2);
    ttcTableName = aReader.ReadString();
    // A password stored by an older writer is dropped: the target opens with the database's keys and the
    // session's credentials.
    if (version == 2) aReader.SkipValue();
}

TkrRelativeTargetCursorDescriptor::TkrRelativeTargetCursorDescriptor(TkrDescriptorOwner* aParent)
    : TkrBaseTargetCursorDescriptor(aParent) {}

void TkrRelativeTargetCursorDescriptor::SetTableName(std::u16string_view aValue) {
    CheckReadOnly();
    if (const uint32_t code = CheckRelativeTableName(aValue))
        throw EkrTableTargetCursorDescriptorException(code);
    rtcTableName = aValue;
}

// Splits a leading dot that is joined to a name into a part of its own, so that GetChild receives
// colon-separated parts. ".Items:Lines" becomes ".:Items:Lines", while ".", "..:Items" and "Items"
// stay as they are.
std::u16string TkrRelativeTargetCursorDescriptor::RelativePath() const {
    const std::u16string_view first = std::u16string_view(rtcTableName).substr(0, rtcTableName.find(u':'));
    if (first.size() > 1 && first.front() == u'.' && first != u"..") return u".:" + rtcTableName.substr(1);
    return rtcTableName;
}

// A name that begins with a dot is followed from the table that owns the reference; any other name
// starts at the topmost table. Every lookup in this class goes through here, so they agree on the
// start. The result is nullptr when the cursor is in no table.
TkrBaseTableDescriptor* TkrRelativeTargetCursorDescriptor::StartTable() const {
    return !rtcTableName.empty() && rtcTableName.front() == u'.' ? OwningTable() : RootTable(*this);
}

// Raises when there is no start table or when a part of the path names no table. References turns
// that into false, and CheckValid relies on it to report a missing table.
std::u16string TkrRelativeTargetCursorDescriptor::ReferencedTableName() const {
    TkrBaseTableDescriptor* start = StartTable();
    if (start == nullptr) throw EkrRelativeTargetCursorDescriptorException(DBIERR_NOSUCHTABLE);
    return start->GetChild(RelativePath()).btdFullName();
}

// Same lookup as ReferencedTableName, but a missing table gives nullptr instead of an exception,
// as the cycle check expects.
TkrBaseTableDescriptor* TkrRelativeTargetCursorDescriptor::ResolveInDictionary() const {
    return FindChild(StartTable(), RelativePath());
}

void TkrRelativeTargetCursorDescriptor::CheckValid(bool aForBuild) {
    TkrBaseTargetCursorDescriptor::CheckValid(aForBuild);
    // The empty name is tested on its own so that it is always refused with the "must be set"
    // text. The code from the syntax check is only compared with 0; every bad name is raised as an
    // invalid table name.
    if (rtcTableName.empty() || CheckRelativeTableName(rtcTableName) != 0)
        throw EkrTableTargetCursorDescriptorException(
            DBIERR_INVALIDTABLENAME, TargetNameProblem(u"Referential Integrity Target Table ", rtcTableName));
    ReferencedTableName();  // the nested table must exist
}

bool TkrRelativeTargetCursorDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    return TkrBaseTargetCursorDescriptor::IsEqual(aItem) &&
           krSameAsciiNames(rtcTableName,
                            static_cast<const TkrRelativeTargetCursorDescriptor&>(aItem).rtcTableName);
}

void TkrRelativeTargetCursorDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrBaseTargetCursorDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteString(rtcTableName);
}

void TkrRelativeTargetCursorDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrBaseTargetCursorDescriptor::LoadFromReader(aReader);
    krReadVersion<EkrRelativeTargetCursorDescriptorException>(aReader, 1, 1);
    rtcTableName = aReader.ReadString();
}

// --- Sources --------------------------------------------------------------------------------------------

const TkrBaseSourceDescriptor::Class TkrBaseSourceDescriptor::ClassInfo{
    {u"TkrBaseSourceDescriptor", &TkrDictionaryItem::ClassInfo, &SourceRegistry}, nullptr};
const TkrBaseSourceDescriptor::Class TkrFieldSourceDescriptor::ClassInfo{
    {u"TkrFieldSourceDescriptor", &TkrBaseSourceDescriptor::ClassInfo, &SourceRegistry},
    &Class::Make<TkrFieldSourceDescriptor>};

TkrBaseSourceDescriptor::TkrBaseSourceDescriptor(TkrDescriptorOwner* aParent) : TkrDictionaryItem(aParent) {}

void TkrBaseSourceDescriptor::SetSkipOnNull(bool aValue) {
    CheckReadOnly();
    bsdSkipOnNull = aValue;
}

void TkrBaseSourceDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    WriteSkipOnNull<EkrBaseSourceDescriptorException>(aWriter, bsdSkipOnNull, aClientVersion);
}

void TkrBaseSourceDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrDictionaryItem::LoadFromReader(aReader);
    bsdSkipOnNull = ReadSkipOnNull<EkrBaseSourceDescriptorException>(aReader);
}

TkrFieldSourceDescriptor::TkrFieldSourceDescriptor(TkrDescriptorOwner* aParent)
    : TkrBaseSourceDescriptor(aParent) {
    // Registers for changes to the field list, since the source remembers its field by position
    // and has to follow when fields are moved or removed.
    diAddToFieldChangeNotifies();
}

// Undoes the registration of the constructor, so that no notification reaches a destroyed source.
TkrFieldSourceDescriptor::~TkrFieldSourceDescriptor() { diRemoveFromFieldChangeNotifies(); }

// Takes any number, even a negative one. Field answers nullptr for a number out of range, and
// CheckValid raises.
void TkrFieldSourceDescriptor::SetFieldNumber(int32_t aValue) {
    CheckReadOnly();
    fsdFieldNumber = aValue;
}

// Looks the field up anew on each call instead of keeping a pointer, so the answer follows the
// current field list. The cast is needed because the lookup is made through a non-const object;
// nothing is changed here.
TkrFieldDescriptor* TkrFieldSourceDescriptor::Field() const {
    const TkrFieldsDescriptor* fields =
        const_cast<TkrFieldSourceDescriptor*>(this)->FindRelated<TkrFieldsDescriptor>();
    if (fields == nullptr || fsdFieldNumber < 0 || fsdFieldNumber >= fields->FieldCount()) return nullptr;
    return &fields->FieldDescriptor(fsdFieldNumber);
}

// Called twice for one change. The first call comes before it and can refuse the removal of the
// field in use while the list is still intact; the second comes afterwards and adjusts the stored
// number to the new positions.
void TkrFieldSourceDescriptor::diFieldChangeNotify(bool aBefore, int32_t aOldField, int32_t aNewField) {
    if (aBefore) {
        krRefuseFieldRemoval<EkrFieldSourceDescriptorException>(*this, fsdFieldNumber, aOldField, aNewField);
        return;
    }
    krFollowListChange(fsdFieldNumber, aOldField, aNewField);
}

void TkrFieldSourceDescriptor::CheckValid(bool aForBuild) {
    TkrBaseSourceDescriptor::CheckValid(aForBuild);
    const TkrFieldsDescriptor* fields = FindRelated<TkrFieldsDescriptor>();
    // With three fields the numbers 0 to 2 pass. When no field list can be found there is nothing
    // to compare with, and the number is left unjudged.
    if (fields != nullptr && (fsdFieldNumber < 0 || fsdFieldNumber >= fields->FieldCount()))
        krRaiseDictionary<EkrFieldSourceDescriptorException>(DBIERR_INVALIDDESC, krsdInvalidFieldNumber,
                                                             {fsdFieldNumber});
}

// The base comparison runs first, and the cast is reached only when it succeeds, so the base must
// have told apart items of different classes. The other IsEqual methods rely on the same order.
bool TkrFieldSourceDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    return TkrBaseSourceDescriptor::IsEqual(aItem) &&
           fsdFieldNumber == static_cast<const TkrFieldSourceDescriptor&>(aItem).fsdFieldNumber;
}

// Stores the position of the field, not its name, so the stream makes sense only together with the
// field list it was written for.
void TkrFieldSourceDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrBaseSourceDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteInteger(fsdFieldNumber);
}

void TkrFieldSourceDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrBaseSourceDescriptor::LoadFromReader(aReader);
    krReadVersion<EkrFieldSourceDescriptorException>(aReader, 1, 1);
    fsdFieldNumber = aReader.ReadInteger();
}

// --- Actions --------------------------------------------------------------------------------------------

const TkrBaseActionDescriptor::Class TkrBaseActionDescriptor::ClassInfo{
    {u"TkrBaseActionDescriptor", &TkrDictionaryItem::ClassInfo, &ActionRegistry}, nullptr};

TkrBaseActionDescriptor::TkrBaseActionDescriptor(TkrDescriptorOwner* aParent) : TkrDictionaryItem(aParent) {}

void TkrBaseActionDescriptor::SetSkipOnNull(bool aValue) {
    CheckReadOnly();
    badSkipOnNull = aValue;
}

// The flag travels exactly as it does for sources, through the same helper, so the two formats
// have to change together.
void TkrBaseActionDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    WriteSkipOnNull<EkrBaseActionDescriptorException>(aWriter, badSkipOnNull, aClientVersion);
}

void TkrBaseActionDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrDictionaryItem::LoadFromReader(aReader);
    badSkipOnNull = ReadSkipOnNull<EkrBaseActionDescriptorException>(aReader);
}

// Defines the class constant and the streaming of one action class. These classes add no values of
// their own, only a version number, because the class itself says what the action is.
// CascadeDeleteAction, for example, yields the members of TkrCascadeDeleteActionDescriptor.
#define KR_REF_INTEGRITY_ACTION_BODY(Kind)                                                       \
    const TkrBaseActionDescriptor::Class Tkr##Kind##Descriptor::ClassInfo{                       \
        {u"Tkr" #Kind "Descriptor", &TkrBaseActionDescriptor::ClassInfo, &ActionRegistry},       \
        &Class::Make<Tkr##Kind##Descriptor>};                                                    \
    void Tkr##Kind##Descriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const { \
        TkrBaseActionDescriptor::SaveToWriter(aWriter, aClientVersion);                          \
        aWriter.WriteInteger(1);                                                                 \
    }                                                                                            \
    void Tkr##Kind##Descriptor::LoadFromReader(TkrReader& aReader) {                             \
        TkrBaseActionDescriptor::LoadFromReader(aReader);                                        \
        krReadVersion<Ekr##Kind##DescriptorException>(aReader, 1, 1);                            \
    }

// The word given here becomes part of the class name that WriteDescriptorList puts in the stream.
// Renaming one would make lists that were already stored name an unknown class.
KR_REF_INTEGRITY_ACTION_BODY(CascadeDeleteAction)
KR_REF_INTEGRITY_ACTION_BODY(ClearDeleteAction)
KR_REF_INTEGRITY_ACTION_BODY(SetDefaultDeleteAction)
KR_REF_INTEGRITY_ACTION_BODY(BlockDeleteAction)
KR_REF_INTEGRITY_ACTION_BODY(CascadeModifyAction)
KR_REF_INTEGRITY_ACTION_BODY(ClearModifyAction)
KR_REF_INTEGRITY_ACTION_BODY(SetDefaultModifyAction)
KR_REF_INTEGRITY_ACTION_BODY(BlockModifyAction)
KR_REF_INTEGRITY_ACTION_BODY(TargetRequiredAction)

#undef KR_REF_INTEGRITY_ACTION_BODY

// --- References -----------------------------------------------------------------------------------------

const TkrReferenceDescriptor::Class TkrReferenceDescriptor::ClassInfo{
    {u"TkrReferenceDescriptor", &TkrDictionaryItem::ClassInfo, &ReferenceRegistry},
    &Class::Make<TkrReferenceDescriptor>};

// The target cursor is created here and stays until the destructor, so the other methods use it
// without a null test. Its class is fixed at this point; without one given, the target is named by
// table.
TkrReferenceDescriptor::TkrReferenceDescriptor(TkrDescriptorOwner* aParent,
                                               const TkrBaseTargetCursorDescriptor::Class* aTargetClass)
    : TkrDictionaryItem(aParent) {
    const TkrBaseTargetCursorDescriptor::Class& targetClass =
        aTargetClass != nullptr ? *aTargetClass : TkrTableTargetCursorDescriptor::ClassInfo;
    // Refuses a class without a factory, such as the abstract base, before the null pointer would
    // be called.
    if (targetClass.Create == nullptr) throw os::EConvertError(u"Invalid class typecast");
    rdTargetCursor = targetClass.Create(this);
}

// Actions go first, then the sources and last the target cursor, the reverse of the order in which
// they are added and loaded.
TkrReferenceDescriptor::~TkrReferenceDescriptor() {
    ClearParts();
    rdTargetCursor.reset();
}

// Empties both lists but keeps the target cursor and the index name, which is why loading can use
// it too.
void TkrReferenceDescriptor::ClearParts() noexcept {
    ClearLastFirst(rdActions);
    ClearLastFirst(rdSources);
}

void TkrReferenceDescriptor::SetTargetIndex(std::u16string_view aValue) {
    CheckReadOnly();
    rdTargetIndex = aValue;
}

// The reference returned stays valid while more sources are added, because the list holds pointers
// to separately allocated items. It ends when the source is removed or the list is cleared, for
// instance by loading.
TkrBaseSourceDescriptor& TkrReferenceDescriptor::AddSource(const TkrBaseSourceDescriptor::Class* aClass) {
    CheckReadOnly();
    const TkrBaseSourceDescriptor::Class& cls =
        aClass != nullptr ? *aClass : TkrFieldSourceDescriptor::ClassInfo;
    if (cls.Create == nullptr) throw os::EConvertError(u"Invalid class typecast");
    rdSources.push_back(cls.Create(this));
    return *rdSources.back();
}

void TkrReferenceDescriptor::RemoveSource(int32_t aIndex) {
    CheckReadOnly();
    RemoveItemAt(rdSources, aIndex);
}

void TkrReferenceDescriptor::RemoveSource(const TkrBaseSourceDescriptor* aSource) {
    CheckReadOnly();
    RemoveItem(rdSources, aSource);
}

// Without a class given, the action is the one that blocks a delete.
TkrBaseActionDescriptor& TkrReferenceDescriptor::AddAction(const TkrBaseActionDescriptor::Class* aClass) {
    CheckReadOnly();
    const TkrBaseActionDescriptor::Class& cls =
        aClass != nullptr ? *aClass : TkrBlockDeleteActionDescriptor::ClassInfo;
    if (cls.Create == nullptr) throw os::EConvertError(u"Invalid class typecast");
    rdActions.push_back(cls.Create(this));
    return *rdActions.back();
}

void TkrReferenceDescriptor::RemoveAction(int32_t aIndex) {
    CheckReadOnly();
    RemoveItemAt(rdActions, aIndex);
}

void TkrReferenceDescriptor::RemoveAction(const TkrBaseActionDescriptor* aAction) {
    CheckReadOnly();
    RemoveItem(rdActions, aAction);
}

// One cascading action among several is enough. The cycle check follows only references for which
// this is true.
bool TkrReferenceDescriptor::Cascades() const noexcept {
    return std::any_of(rdActions.begin(), rdActions.end(), [](const auto& a) { return a->Cascades(); });
}

// The target, sources and actions present are checked in either mode. That sources, an index name
// and actions exist at all is demanded only for a build, so a half-edited reference can pass in
// between.
void TkrReferenceDescriptor::CheckValid(bool aForBuild) {
    TkrDictionaryItem::CheckValid(aForBuild);
    rdTargetCursor->CheckValid(aForBuild);
    if (aForBuild && rdSources.empty())
        throw EkrReferenceDescriptorException(DictionaryPrefix(*this) + std::u16string(kNoReferencingFields));
    for (const auto& source : rdSources) source->CheckValid(aForBuild);
    // Looks only at whether a name was given; that the target table has such an index is not
    // tested here.
    if (aForBuild && rdTargetIndex.empty())
        throw EkrReferenceDescriptorException(DictionaryPrefix(*this) + std::u16string(kTargetIndexMissing));
    if (aForBuild && rdActions.empty())
        throw EkrReferenceDescriptorException(DictionaryPrefix(*this) + std::u16string(kNoActionsSelected));
    for (const auto& action : rdActions) action->CheckValid(aForBuild);
}

bool TkrReferenceDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    if (!TkrDictionaryItem::IsEqual(aItem)) return false;
    const auto& other = static_cast<const TkrReferenceDescriptor&>(aItem);
    // Sources and actions compare in list order, so two references with the same fields in a
    // different order are not equal.
    return rdTargetCursor->IsEqual(*other.rdTargetCursor) &&
           krSameAsciiNames(rdTargetIndex, other.rdTargetIndex) && ListsEqual(rdSources, other.rdSources) &&
           ListsEqual(rdActions, other.rdActions);
}

// Answers whether the given item is the index this reference uses. The name alone is not enough,
// since another table may have an index of the same name, so the index's own table must be the
// target as well.
bool TkrReferenceDescriptor::References(const TkrDictionaryItem& aItem) const {
    if (!aItem.IsOfClass(TkrIndexDescriptor::ClassInfo)) return false;
    const auto& index = static_cast<const TkrIndexDescriptor&>(aItem);
    if (!krSameAsciiNames(index.Name(), rdTargetIndex)) return false;
    const TkrBaseTableDescriptor* table = index.FindParent<TkrBaseTableDescriptor>();
    return table != nullptr && rdTargetCursor->References(*table);
}

// The class name of the target cursor is not written here: the owner of the reference writes it in
// front, because it is needed to construct the reference.
void TkrReferenceDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    rdTargetCursor->SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteString(rdTargetIndex);
    WriteDescriptorList(aWriter, rdSources, aClientVersion);
    WriteDescriptorList(aWriter, rdActions, aClientVersion);
}

void TkrReferenceDescriptor::LoadFromReader(TkrReader& aReader) {
    using E = EkrReferenceDescriptorException;
    TkrDictionaryItem::LoadFromReader(aReader);
    krReadVersion<E>(aReader, 1, 1);
    // Reads only the values of the cursor. Its class was already chosen when this reference was
    // constructed, so it has to be the one the stream was written with.
    rdTargetCursor->LoadFromReader(aReader);
    rdTargetIndex = aReader.ReadString();
    // Sources and actions from before the load go away here; otherwise the loaded ones would be
    // appended to them.
    ClearParts();
    // Entries are created through AddSource, and below through AddAction, so they get this
    // reference as parent and pass the read-only test like any other addition.
    ReadDescriptorList<E>(
        aReader, TkrBaseSourceDescriptor::ClassInfo, u"SourceDescriptor",
        [this](const TkrBaseSourceDescriptor::Class* c) -> TkrDictionaryItem& { return AddSource(c); });
    ReadDescriptorList<E>(
        aReader, TkrBaseActionDescriptor::ClassInfo, u"ActionDescriptor",
        [this](const TkrBaseActionDescriptor::Class* c) -> TkrDictionaryItem& { return AddAction(c); });
}

// --- The custom descriptor ------------------------------------------------------------------------------

const TkrBaseCustomDescriptor::Class TkrRefIntegrityDescriptor::ClassInfo{
    {u"TkrRefIntegrityDescriptor", &TkrBaseCustomDescriptor::ClassInfo, &CustomFamily},
    &Class::Make<TkrRefIntegrityDescriptor>};

TkrRefIntegrityDescriptor::TkrRefIntegrityDescriptor(TkrDescriptorOwner* aParent, std::u16string_view aName)
    : TkrBaseCustomDescriptor(aParent, aName) {}

TkrRefIntegrityDescriptor::~TkrRefIntegrityDescriptor() { ClearLastFirst(ridReferences); }

TkrReferenceDescriptor& TkrRefIntegrityDescriptor::AddReference(
    const TkrReferenceDescriptor::Class* aReferenceClass,
    const TkrBaseTargetCursorDescriptor::Class* aTargetCursorClass) {
    CheckReadOnly();
    const TkrReferenceDescriptor::Class& cls =
        aReferenceClass != nullptr ? *aReferenceClass : TkrReferenceDescriptor::ClassInfo;
    // The target class is handed through as it came; a null one makes the constructor fall back to
    // a target named by table.
    ridReferences.push_back(cls.Create(this, aTargetCursorClass));
    return *ridReferences.back();
}

void TkrRefIntegrityDescriptor::RemoveReference(int32_t aIndex) {
    CheckReadOnly();
    RemoveItemAt(ridReferences, aIndex);
}

void TkrRefIntegrityDescriptor::RemoveReference(const TkrReferenceDescriptor* aReference) {
    CheckReadOnly();
    RemoveItem(ridReferences, aReference);
}

void TkrRefIntegrityDescriptor::CheckValid(bool aForBuild) {
    TkrBaseCustomDescriptor::CheckValid(aForBuild);
    for (const auto& reference : ridReferences) reference->CheckValid(aForBuild);
    // Runs last, after every reference has passed its own check, because following a reference
    // needs a target name that can be resolved.
    if (aForBuild) CheckCascadeCycles();
}

// If Orders cascades to Items, Items to Parts and Parts back to Orders, checking Orders raises
// with the route "Orders -> Items -> Parts -> Orders". Only cycles through the checked table are
// reported; one between Items and Parts alone is found when one of those is checked.
void TkrRefIntegrityDescriptor::CheckCascadeCycles() const {
    TkrBaseTableDescriptor* host = FindParent<TkrBaseTableDescriptor>();
    if (host == nullptr) return;
    // Depth first over the tables that cascading references reach; a path back to the host is a cycle.
    struct Step {
        const TkrBaseTableDescriptor* Table;
        int32_t Next;  // the next reference of the table to follow
    };
    // The path is kept as an explicit stack, with one entry for each table between the host and
    // the current one, which is also what the error text is made from.
    std::vector<Step> path{{host, 0}};
    std::vector<const TkrBaseTableDescriptor*> visited{host};
    while (!path.empty()) {
        // This refers into the vector, so it must not be used once a table has been pushed below,
        // as growing the vector may move the entries.
        Step& step = path.back();
        // For the host, the descriptor being checked is used directly instead of being looked up
        // by name. Other tables contribute whatever integrity they have, or none.
        const TkrRefIntegrityDescriptor* ri = step.Table == host ? this : RefIntegrityOf(*step.Table);
        if (ri == nullptr || step.Next >= ri->ReferenceCount()) {
            path.pop_back();
            continue;
        }
        // Next is advanced before the target is followed, so that coming back to this table
        // continues with the following reference and does not repeat this one.
        const TkrReferenceDescriptor& reference = ri->Reference(step.Next++);
        if (!reference.Cascades()) continue;
        const TkrBaseTableDescriptor* target = reference.TargetCursor().ResolveInDictionary();
        if (target == nullptr || target == step.Table) continue;  // outside the dictionary, or a hierarchy
        // Compared by address, which works because targets are resolved to the descriptors of this
        // same dictionary. The test must come before the one against visited tables: the host is
        // in that list from the start, and the cycle would be skipped.
        if (target == host) {
            std::u16string route;
            for (const Step& s : path) route += s.Table->btdFullName() + u" -> ";
            route += host->btdFullName();
            krRaiseDictionary<EkrRefIntegrityDescriptorException>(DBIERR_INVALIDDESC, kCascadeCycle,
                                                                  {std::u16string_view(route)});
        }
        // A table reached by a second route is not entered again, as its references are already
        // followed or in progress. This also ends the walk in cycles that do not include the host.
        if (std::find(visited.begin(), visited.end(), target) != visited.end()) continue;
        visited.push_back(target);
        path.push_back({target, 0});
    }
}

bool TkrRefIntegrityDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    return TkrBaseCustomDescriptor::IsEqual(aItem) &&
           ListsEqual(ridReferences, static_cast<const TkrRefIntegrityDescriptor&>(aItem).ridReferences);
}

void TkrRefIntegrityDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrBaseCustomDescriptor::SaveToWriter(aWriter, aClientVersion);
    aWriter.WriteInteger(1);
    aWriter.WriteListBegin();
    for (const auto& reference : ridReferences) {
        // Both class names come before the body, because the reader needs both to construct the
        // reference and its target cursor.
        aWriter.WriteString(reference->ClassType().Name);
        aWriter.WriteString(reference->TargetCursor().ClassType().Name);
        reference->SaveToWriter(aWriter, aClientVersion);
    }
    aWriter.WriteListEnd();
}

void TkrRefIntegrityDescriptor::LoadFromReader(TkrReader& aReader) {
    using E = EkrRefIntegrityDescriptorException;
    TkrBaseCustomDescriptor::LoadFromReader(aReader);
    krReadVersion<E>(aReader, 1, 1);
    // Loading replaces the present references instead of adding to them.
    ClearLastFirst(ridReferences);
    aReader.ReadListBegin();
    while (!aReader.EndOfList()) {
        // The two names must be read in the order they were written, reference class first, then
        // target class, and only then can the reference be created and read its body.
        const auto& referenceClass =
            krReadDescriptorClass<E>(aReader, TkrReferenceDescriptor::ClassInfo, u"ReferenceDescriptor");
        const auto& targetClass = krReadDescriptorClass<E>(aReader, TkrBaseTargetCursorDescriptor::ClassInfo,
                                                           u"TargetCursorDescriptor");
        AddReference(&referenceClass, &targetClass).LoadFromReader(aReader);
    }
    aReader.ReadListEnd();
}

// Calling this twice for a table gives the same descriptor, since a new one is added only when the
// lookup finds none. If the reserved name is taken by another class, the exception from the lookup
// passes through and nothing is added.
TkrRefIntegrityDescriptor& EnsureRefIntegrityDescriptor(TkrBaseTableDescriptor& aTable) {
    if (TkrRefIntegrityDescriptor* found = LookupRefIntegrityDescriptor(aTable)) return *found;
    return static_cast<TkrRefIntegrityDescriptor&>(aTable.CustomDescsDescriptor().AddCustom(
        krRefIntegrityDescriptorName, &TkrRefIntegrityDescriptor::ClassInfo));
}

// No descriptor under the reserved name gives nullptr, but one of another class raises, so a
// caller never mistakes an occupied name for a free one. The table is const, yet the descriptor
// returned can be modified.
TkrRefIntegrityDescriptor* LookupRefIntegrityDescriptor(const TkrBaseTableDescriptor& aTable) {
    const TkrCustomDescsDescriptor& customs = aTable.CustomDescsDescriptor();
    const int32_t index = customs.GetCustomDescriptorFromName(krRefIntegrityDescriptorName);
    if (index < 0) return nullptr;
    TkrBaseCustomDescriptor& custom = customs.CustomDescriptor(index);
    if (!custom.IsOfClass(TkrRefIntegrityDescriptor::ClassInfo))
        throw os::EConvertError(u"Invalid class typecast");
    return static_cast<TkrRefIntegrityDescriptor*>(&custom);
}

}  // namespace kr
