/*
 * Implements the descriptor of a table, which owns its fields, indices, custom descriptors, nested
 * tables and its record, BLOB and auto-increment storage, together with the containers for custom
 * descriptors and nested tables. Storage and index slots are filled through Add methods that take
 * a class, so a stream or a caller can choose a derived one. Checking, comparing, saving and
 * loading start at the table and pass through its parts, and loading reads the slots in the order
 * saving wrote them. Parts may point at one another, so they are torn down with the referring ones
 * first. Each table also keeps a sorted list of constraint names that must be unique within it.
 */
#include "engine/dictionary/table_descriptors.h"

#include <algorithm>

#include "engine/dictionary/audit_descriptor.h"
#include "engine/dictionary/descriptor_helpers.h"
#include "engine/dictionary/dictionary_messages.h"
#include "engine/dictionary/fulltext_descriptors.h"
#include "engine/dictionary/ref_integrity_descriptors.h"

namespace kr {

namespace {

constexpr std::u16string_view kConstraintNameInUse = u"Constraint name already in use: \"%s\"";
constexpr std::u16string_view kNestedTooDeep = u"Tables can be nested at most %d levels deep";
constexpr int32_t kBookmarkHeaderSize = 24;

// Lists the classes a custom descriptor can have. The class record below holds the address of this
// function, not a finished registry, so classes defined in other source files can be named here.
TkrDescriptorRegistry& CustomRegistry() {
    return krFamilyRegistry<TkrBaseCustomDescriptor>({{&TkrBaseCustomDescriptor::ClassInfo},
                                                      {&TkrRefIntegrityDescriptor::ClassInfo},
                                                      {&TkrAuditDescriptor::ClassInfo},
                                                      {&TkrFulltextDescriptor::ClassInfo}});
}
// This family and the two after it are listed with their base class alone.
TkrDescriptorRegistry& CustomDescsRegistry() {
    return krFamilyRegistry<TkrCustomDescsDescriptor>({{&TkrCustomDescsDescriptor::ClassInfo}});
}
TkrDescriptorRegistry& NestedTableRegistry() {
    return krFamilyRegistry<TkrNestedTableDescriptor>({{&TkrNestedTableDescriptor::ClassInfo}});
}
TkrDescriptorRegistry& TablesRegistry() {
    return krFamilyRegistry<TkrTablesDescriptor>({{&TkrTablesDescriptor::ClassInfo}});
}

// Replaces a storage slot of the table by a new descriptor of aClass (T's class when none) with the
// slot's header-section name.
template <class T>
T& ReplaceStorageSlot(TkrBaseTableDescriptor& aTable, std::unique_ptr<T>& aSlot,
                      const typename T::Class* aClass, const typename T::Class& aDefault,
                      std::string_view aHeaderSection) {
    // The check comes before the reset, so a refused replacement leaves the old descriptor in
    // place.
    aTable.CheckReadOnly();
    // References to the old descriptor end here. If creating the new one raises, the slot stays
    // empty.
    aSlot.reset();
    // The slot owns the new descriptor, which gets the table as its parent.
    aSlot = (aClass != nullptr ? *aClass : aDefault).Create(&aTable, aHeaderSection);
    return *aSlot;
}

// Tables above aItem, aItem included when it is one.
int32_t TableDepth(const TkrDictionaryItem* aItem) noexcept {
    // Walks up the parents and counts the tables only, not the holders between them. For the
    // tables holder of a table A nested in a top table the chain is holder, A, holder, top table,
    // which gives 2.
    int32_t depth = 0;
    for (const TkrDictionaryItem* item = aItem; item != nullptr; item = item->ParentItem())
        if (item->IsOfClass(TkrBaseTableDescriptor::ClassInfo)) ++depth;
    return depth;
}

}  // namespace

// --- TkrBaseCustomDescriptor ----------------------------------------------------------------------------

const TkrBaseCustomDescriptor::Class TkrBaseCustomDescriptor::ClassInfo{
    {u"TkrBaseCustomDescriptor", &TkrDictionaryItem::ClassInfo, &CustomRegistry},
    &Class::Make<TkrBaseCustomDescriptor>};

// A bad name raises from the constructor, so no custom descriptor comes into being with one.
TkrBaseCustomDescriptor::TkrBaseCustomDescriptor(TkrDescriptorOwner* aParent, std::u16string_view aName)
    : TkrDictionaryItem(aParent), bcdName(aName) {
    krCheckIdentifier<EkrBaseCustomDescriptorException>(aName, DBIERR_INVALIDNAME, false, true);
}

// Applies the constructor's name test again after the general checks.
void TkrBaseCustomDescriptor::CheckValid(bool aForBuild) {
    TkrDictionaryItem::CheckValid(aForBuild);
    krCheckIdentifier<EkrBaseCustomDescriptorException>(bcdName, DBIERR_INVALIDNAME, false, true);
}

// The base comparison must stay first: the cast holds only for an item of this family, and &&
// stops before it when the base says no. Names are compared exactly, so a difference in case makes
// two descriptors unequal.
bool TkrBaseCustomDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    return TkrDictionaryItem::IsEqual(aItem) &&
           bcdName == static_cast<const TkrBaseCustomDescriptor&>(aItem).bcdName;
}

// --- TkrCustomDescsDescriptor ---------------------------------------------------------------------------

const TkrCustomDescsDescriptor::Class TkrCustomDescsDescriptor::ClassInfo{
    {u"TkrCustomDescsDescriptor", &TkrDictionaryItem::ClassInfo, &CustomDescsRegistry},
    &Class::Make<TkrCustomDescsDescriptor>};

TkrCustomDescsDescriptor::TkrCustomDescsDescriptor(TkrDescriptorOwner* aParent)
    : TkrNamedDescriptorHolder(aParent, krsdDuplicatedCustomDescriptorName, u"CustomDescriptor") {}

// Creates the descriptor and appends it only after the read-only, name-form and duplicate checks
// have passed, so a refused call leaves the list as it was. Without aClass it creates the plain
// base class.
TkrBaseCustomDescriptor& TkrCustomDescsDescriptor::AddCustom(std::u16string_view aName,
                                                             const TkrBaseCustomDescriptor::Class* aClass) {
    CheckReadOnly();
    krCheckIdentifier<EkrCustomDescsDescriptorException>(aName, DBIERR_INVALIDNAME, false, true);
    CheckNameFree(aName, krsdDuplicatedCustomDescriptorName);
    return Append((aClass != nullptr ? *aClass : TkrBaseCustomDescriptor::ClassInfo).Create(this, aName));
}

// --- TkrBaseTableDescriptor -----------------------------------------------------------------------------

const TkrDescriptorClass TkrBaseTableDescriptor::ClassInfo{u"TkrBaseTableDescriptor",
                                                           &TkrLocalizedDictionaryItem::ClassInfo, nullptr};

// With aCreateHolders false the three holders stay null until CreateHolders is called. Clearing,
// checking and loading need them, so that call must come before the table is used.
TkrBaseTableDescriptor::TkrBaseTableDescriptor(TkrDescriptorOwner* aParent, bool aCreateHolders)
    : TkrLocalizedDictionaryItem(aParent) {
    if (aCreateHolders) CreateHolders();
}

// Each holder gets this table as its parent. A second call would replace the holders and destroy
// what the old ones contain.
void TkrBaseTableDescriptor::CreateHolders() {
    tdFieldsDescriptor = std::make_unique<TkrFieldsDescriptor>(this);
    tdCustomDescsDescriptor = std::make_unique<TkrCustomDescsDescriptor>(this);
    tdTablesDescriptor = std::make_unique<TkrTablesDescriptor>(this);
}

TkrBaseTableDescriptor::~TkrBaseTableDescriptor() {
    // Dropping the list first makes a diRemoveConstraint call that arrives during the teardown
    // return at once, with no list left to search.
    tdConstraints.reset();
    DestroyContents();
    tdCustomDescsDescriptor.reset();
    tdTablesDescriptor.reset();
    // The fields go last because the other parts may refer to them.
    tdFieldsDescriptor.reset();
}

// Empties the custom and nested-table holders but keeps them, and sets the four optional slots to
// null. The holder tests cover a table whose holders were never created. As the method is
// noexcept, an exception that left one of the calls would end the program.
void TkrBaseTableDescriptor::DestroyContents() noexcept {
    // Custom descriptors and nested tables may refer to indices and fields; indices refer to fields.
    if (tdCustomDescsDescriptor) tdCustomDescsDescriptor->Clear();
    if (tdTablesDescriptor) tdTablesDescriptor->Clear();
    tdIndicesDescriptor.reset();
    tdRecordDescriptor.reset();
    tdBlobDescriptor.reset();
    tdAutoIncDescriptor.reset();
}

void TkrBaseTableDescriptor::Clear() {
    CheckReadOnly();
    ClearPrim(false);
}

// Clears without a read-only check of its own, so the caller makes that check first. The table
// keeps its three holders, but it has no record descriptor afterwards and fails CheckValid until
// one is added.
void TkrBaseTableDescriptor::ClearPrim(bool) {
    DestroyContents();
    // The fields can go only now, after the indices, custom descriptors and nested tables that may
    // refer to them.
    tdFieldsDescriptor->Clear(false);
    if (LocaleDescriptor() != nullptr) RemoveLocaleDescriptor();
    // The table and the holders it keeps start over as new ones too: a stream read next adds its custom
    // strings to theirs.
    for (TkrDictionaryItem* item :
         {static_cast<TkrDictionaryItem*>(this), static_cast<TkrDictionaryItem*>(tdFieldsDescriptor.get()),
          static_cast<TkrDictionaryItem*>(tdCustomDescsDescriptor.get()),
          static_cast<TkrDictionaryItem*>(tdTablesDescriptor.get())})
        item->ClearHeaderSettings();
}

TkrBaseRecordDescriptor& TkrBaseTableDescriptor::AddRecordDescriptor(
    const TkrBaseRecordDescriptor::Class* aClass) {
    return ReplaceStorageSlot(*this, tdRecordDescriptor, aClass, TkrBaseRecordDescriptor::ClassInfo,
                              "Record");
}

// The default here is the heap BLOB descriptor, not the base class that the record and
// auto-increment slots fall back to.
TkrBaseBlobDescriptor& TkrBaseTableDescriptor::AddBlobDescriptor(const TkrBaseBlobDescriptor::Class* aClass) {
    return ReplaceStorageSlot(*this, tdBlobDescriptor, aClass, TkrHeapBlobDescriptor::ClassInfo, "Blob");
}

TkrBaseAutoIncDescriptor& TkrBaseTableDescriptor::AddAutoIncDescriptor(
    const TkrBaseAutoIncDescriptor::Class* aClass) {
    return ReplaceStorageSlot(*this, tdAutoIncDescriptor, aClass, TkrBaseAutoIncDescriptor::ClassInfo,
                              "AutoInc");
}

TkrMainIndicesDescriptor& TkrBaseTableDescriptor::AddIndicesDescriptor(
    const TkrMainIndicesDescriptor::Class* aClass) {
    CheckReadOnly();
    // Takes the old indices out through their own clearing step, which a plain reset of the slot
    // would skip. ReplaceStorageSlot then finds the slot empty.
    RemoveIndicesDescriptor();
    return ReplaceStorageSlot(*this, tdIndicesDescriptor, aClass, TkrMainIndicesDescriptor::ClassInfo,
                              "Indices");
}

// Keeps an existing indices descriptor. Calling AddIndicesDescriptor in its place would throw away
// the indices already defined.
TkrMainIndicesDescriptor& TkrBaseTableDescriptor::EnsureIndicesDescriptor() {
    return tdIndicesDescriptor ? *tdIndicesDescriptor : AddIndicesDescriptor();
}

// Does nothing to an empty slot. CheckValid refuses the table until a record descriptor is added
// again.
void TkrBaseTableDescriptor::RemoveRecordDescriptor() {
    CheckReadOnly();
    tdRecordDescriptor.reset();
}

void TkrBaseTableDescriptor::RemoveBlobDescriptor() {
    CheckReadOnly();
    tdBlobDescriptor.reset();
}

void TkrBaseTableDescriptor::RemoveAutoIncDescriptor() {
    CheckReadOnly();
    tdAutoIncDescriptor.reset();
}

void TkrBaseTableDescriptor::RemoveIndicesDescriptor() {
    CheckReadOnly();
    if (!tdIndicesDescriptor) return;
    // The indices are cleared while tdIndicesDescriptor still points to their holder. The reset
    // sets the slot to null before it destroys the holder, so code that runs during the
    // destruction finds no indices descriptor on the table.
    tdIndicesDescriptor->Clear(true);
    tdIndicesDescriptor.reset();
}

// Answers -1 as well when the table has no fields holder yet.
int32_t TkrBaseTableDescriptor::GetFieldFromName(std::u16string_view aFieldName) const {
    return tdFieldsDescriptor ? tdFieldsDescriptor->GetFieldFromName(aFieldName) : -1;
}

// A table without an indices descriptor answers -1 for every name.
int32_t TkrBaseTableDescriptor::GetIndexFromName(std::u16string_view aIndexName) const noexcept {
    return tdIndicesDescriptor ? tdIndicesDescriptor->GetIndexFromName(aIndexName) : -1;
}

// Valid numbers are 0 to IndexCount - 1, so with three indices 3 is refused. A table without an
// indices descriptor refuses every number.
int32_t TkrBaseTableDescriptor::KeyLen(int32_t aInx) const {
    if (!tdIndicesDescriptor || aInx < 0 || aInx >= tdIndicesDescriptor->IndexCount())
        krRaiseDictionary<EkrBaseTableDescriptorException>(DBIERR_INVALIDDESCNUM, krsdIndexOutOfBounds,
                                                           {aInx});
    return static_cast<int32_t>(tdIndicesDescriptor->IndexDescriptor(aInx).KeyDescriptor().KeyLen());
}

// With an indices descriptor an invalid aInx raises in KeyLen. Without one aInx is not looked at
// and the answer is the header alone. A key of 10 bytes gives 24 + 10 = 34.
int32_t TkrBaseTableDescriptor::BookmarkSize(int32_t aInx) const {
    return tdIndicesDescriptor ? kBookmarkHeaderSize + KeyLen(aInx) : kBookmarkHeaderSize;
}

// Follows a path of names separated by colons, starting at this table: "." stays, ".." goes to the
// enclosing table and any other part is a nested table by name. "A:..:B" enters A, comes back and
// ends in B. An empty path answers this table, and a colon at the very end is ignored.
TkrBaseTableDescriptor& TkrBaseTableDescriptor::GetChild(std::u16string_view aChildName) {
    TkrBaseTableDescriptor* table = this;
    std::u16string_view rest = aChildName;
    while (!rest.empty()) {
        const size_t colon = rest.find(u':');
        // With no colon left, the count is npos and substr takes the whole rest as the last part.
        const std::u16string_view head = rest.substr(0, colon);
        rest = colon == std::u16string_view::npos ? std::u16string_view() : rest.substr(colon + 1);
        if (head == u".") continue;
        if (head == u"..") {
            // The top table has no table above it, so ".." there is reported as a table that does
            // not exist.
            table = table->FindParent<TkrBaseTableDescriptor>();
            if (table == nullptr) krRaiseDictionary<EkrBaseTableDescriptorException>(DBIERR_NOSUCHTABLE);
        } else {
            // An unknown name raises in the lookup, so the walk never goes on from a missing
            // table.
            table = &table->TablesDescriptor().GetTableDescriptorFromName(head);
        }
    }
    return *table;
}

// Answers a copy, so later changes to the constraints do not show in it. The item pointers in it
// are not owned.
std::vector<std::pair<std::u16string, TkrDictionaryItem*>> TkrBaseTableDescriptor::GetConstraints() const {
    return tdConstraints ? *tdConstraints : std::vector<std::pair<std::u16string, TkrDictionaryItem*>>();
}

TkrDictionaryItem* TkrBaseTableDescriptor::GetConstraintByName(std::u16string_view aName) const noexcept {
    if (!tdConstraints) return nullptr;
    // The binary search depends on the list being sorted by krCompareAsciiNames, the order
    // diAddConstraint keeps. It finds the first name not below aName, which may be a different
    // one, so the name is compared once more.
    const auto at = std::lower_bound(
        tdConstraints->begin(), tdConstraints->end(), aName,
        [](const auto& e, std::u16string_view n) { return krCompareAsciiNames(e.first, n) < 0; });
    return at != tdConstraints->end() && krSameAsciiNames(at->first, aName) ? at->second : nullptr;
}

// Registers aItem under aName without taking ownership of it. The list is created for the first
// name, and a name already in it is refused before anything is inserted.
void TkrBaseTableDescriptor::diAddConstraint(TkrDictionaryItem* aItem, std::u16string_view aName) {
    if (!tdConstraints)
        tdConstraints = std::make_unique<std::vector<std::pair<std::u16string, TkrDictionaryItem*>>>();
    const auto at = std::lower_bound(
        tdConstraints->begin(), tdConstraints->end(), aName,
        [](const auto& e, std::u16string_view n) { return krCompareAsciiNames(e.first, n) < 0; });
    if (at != tdConstraints->end() && krSameAsciiNames(at->first, aName))
        krRaiseDictionary<EkrBaseTableDescriptorException>(DBIERR_NAMENOTUNIQUE, kConstraintNameInUse,
                                                           {aName});
    // Inserting at the position the search found keeps the list sorted: with "a" and "c" present,
    // "b" goes in front of "c".
    tdConstraints->emplace(at, std::u16string(aName), aItem);
}

// Goes by the name alone and does not look at the item. An unknown name changes nothing.
void TkrBaseTableDescriptor::diRemoveConstraint(TkrDictionaryItem*, std::u16string_view aName) {
    if (!tdConstraints) return;
    std::erase_if(*tdConstraints, [&](const auto& e) { return krSameAsciiNames(e.first, aName); });
    // An empty list is given up, so a null tdConstraints again stands for a table without
    // constraint names.
    if (tdConstraints->empty()) tdConstraints.reset();
}

// A constraint name that is already registered in the table turns the index down, whichever item
// holds it. An index without a constraint name goes straight to its own check.
bool TkrBaseTableDescriptor::IsIndexDescValid(const TkrIndexDescriptor& aIndexDesc) const {
    if (!aIndexDesc.ConstraintName().empty() && GetConstraintByName(aIndexDesc.ConstraintName()) != nullptr)
        return false;
    return aIndexDesc.IsValidFor(*this);
}

// Takes over the locale, the fields with their locales and the nested tables, but not the indices,
// custom descriptors or storage settings of the source. The table is cleared first, so aSource
// must be neither this table nor one nested in it, or its contents would be gone before they are
// read.
void TkrBaseTableDescriptor::AssignOnlyFields(const TkrBaseTableDescriptor& aSource) {
    CheckReadOnly();
    ClearPrim(false);
    // The copy is created with the class of the source's locale descriptor before Assign fills it,
    // so a derived class is kept.
    if (const TkrLocaleDescriptor* locale = aSource.LocaleDescriptor())
        AddLocaleDescriptor(&static_cast<const TkrLocaleDescriptor::Class&>(locale->ClassType()))
            .Assign(*locale);
    const TkrFieldsDescriptor& sourceFields = aSource.FieldsDescriptor();
    // Adding the fields in source order gives each one the same number as in the source.
    for (int32_t i = 0; i < sourceFields.FieldCount(); ++i) {
        const TkrFieldDescriptor& source = sourceFields.FieldDescriptor(i);
        TkrFieldDescriptor& field = tdFieldsDescriptor->AddField(
            source.Name(), source.Desc(), source.Type(), source.Units(), source.DecPl(), false,
            &static_cast<const TkrFieldDescriptor::Class&>(source.ClassType()));
        if (const TkrLocaleDescriptor* locale = source.LocaleDescriptor())
            field.AddLocaleDescriptor(&static_cast<const TkrLocaleDescriptor::Class&>(locale->ClassType()))
                .Assign(*locale);
    }
    const TkrTablesDescriptor& sourceTables = aSource.TablesDescriptor();
    // Each nested table is created empty and then filled by the same method, so the whole tree is
    // copied level by level.
    for (int32_t i = 0; i < sourceTables.TableCount(); ++i) {
        const TkrNestedTableDescriptor& source = sourceTables.TableDescriptor(i);
        tdTablesDescriptor
            ->AddTable(source.Name(),
                       &static_cast<const TkrNestedTableDescriptor::Class&>(source.ClassType()))
            .AssignOnlyFields(source);
    }
    // The copy gets compressed variable-length records whatever record engine the source uses.
    // Through the recursion the same holds for each nested table.
    auto& record =
        static_cast<TkrHeapRecordDescriptor&>(AddRecordDescriptor(&TkrHeapRecordDescriptor::ClassInfo));
    record.SetRecordEngine(u"Variable");
    record.AddRecordCompressionDescriptor().SetRecordCompressionEngine(u"Smart");
}

// Adds storage with the default class only where the slot is still empty, so an engine chosen
// earlier stays. Other field types need nothing here.
void TkrBaseTableDescriptor::diRequireStorageFor(TkrFieldType aType) {
    if (aType == krtAutoInc && !tdAutoIncDescriptor) AddAutoIncDescriptor();
    if (krIsBlobFieldType(aType) && !tdBlobDescriptor) AddBlobDescriptor();
}

// Looks through the table's own slots first and hands the search to the base class when they give
// no answer.
bool TkrBaseTableDescriptor::FindRelatedDescriptorOfType(const TkrDescriptorClass& aClass,
                                                         TkrDictionaryItem*& aDescriptor,
                                                         TkrDictionaryItem* aFrom) {
    return krFindRelatedSlot(aClass,
                             {{&TkrTablesDescriptor::ClassInfo, tdTablesDescriptor.get()},
                              {&TkrCustomDescsDescriptor::ClassInfo, tdCustomDescsDescriptor.get()},
                              {&TkrFieldsDescriptor::ClassInfo, tdFieldsDescriptor.get()},
                              {&TkrMainIndicesDescriptor::ClassInfo, tdIndicesDescriptor.get()},
                              {&TkrBaseBlobDescriptor::ClassInfo, tdBlobDescriptor.get()},
                              {&TkrBaseRecordDescriptor::ClassInfo, tdRecordDescriptor.get()},
                              {&TkrBaseAutoIncDescriptor::ClassInfo, tdAutoIncDescriptor.get()}},
                             aDescriptor) ||
           TkrLocalizedDictionaryItem::FindRelatedDescriptorOfType(aClass, aDescriptor, aFrom);
}

// The fields holder and the record descriptor are required, while BLOB, index and auto-increment
// descriptors are checked only when present. The call can also change the tree: a heap record or
// heap BLOB descriptor reached from here may add a default heap that is missing.
void TkrBaseTableDescriptor::CheckValid(bool aForBuild) {
    TkrLocalizedDictionaryItem::CheckValid(aForBuild);
    if (!tdFieldsDescriptor)
        krRaiseDictionary<EkrBaseTableDescriptorException>(DBIERR_INVALIDRECSTRUCT,
                                                           krsdFieldsRequireOneField);
    if (!tdRecordDescriptor)
        krRaiseDictionary<EkrBaseTableDescriptorException>(DBIERR_INVALIDDESC, krsdRecordDescriptorRequired);
    tdFieldsDescriptor->CheckValid(aForBuild);
    tdRecordDescriptor->CheckValid(aForBuild);
    if (tdBlobDescriptor) tdBlobDescriptor->CheckValid(aForBuild);
    if (tdIndicesDescriptor) tdIndicesDescriptor->CheckValid(aForBuild);
    if (tdAutoIncDescriptor) tdAutoIncDescriptor->CheckValid(aForBuild);
    tdCustomDescsDescriptor->CheckValid(aForBuild);
    tdTablesDescriptor->CheckValid(aForBuild);
}

// The base comparison runs first so that the cast holds. The parts are passed as pointers because
// the optional slots may be null on either side.
bool TkrBaseTableDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    if (!TkrLocalizedDictionaryItem::IsEqual(aItem)) return false;
    const auto& other = static_cast<const TkrBaseTableDescriptor&>(aItem);
    return CheckEqual(tdFieldsDescriptor.get(), other.tdFieldsDescriptor.get()) &&
           CheckEqual(tdRecordDescriptor.get(), other.tdRecordDescriptor.get()) &&
           CheckEqual(tdBlobDescriptor.get(), other.tdBlobDescriptor.get()) &&
           CheckEqual(tdAutoIncDescriptor.get(), other.tdAutoIncDescriptor.get()) &&
           CheckEqual(tdIndicesDescriptor.get(), other.tdIndicesDescriptor.get()) &&
           CheckEqual(tdCustomDescsDescriptor.get(), other.tdCustomDescsDescriptor.get()) &&
           CheckEqual(tdTablesDescriptor.get(), other.tdTablesDescriptor.get());
}

void TkrBaseTableDescriptor::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    TkrLocalizedDictionaryItem::SaveToWriter(aWriter, aClientVersion);
    // The body of a table has no form for clients below this version, so saving for them is
    // refused.
    if (aClientVersion < krClientVersion20000)
        krRaiseDictionary<EkrBaseTableDescriptorException>(DBIERR_SERVERVERSION);
    // The body version must stay within the range LoadFromReader accepts, which is 1 alone.
    aWriter.WriteInteger(1);
    aWriter.WriteIdent(u"LocaleDescriptor");
    ldiSaveToWriter(aWriter, aClientVersion);
    // The slot names and their order are part of the stream format. LoadFromReader expects the
    // same sequence, so a slot moved or renamed here must change there too.
    krWriteSlot(aWriter, u"RecordDescriptor", tdRecordDescriptor.get(), aClientVersion);
    krWriteSlot(aWriter, u"BlobDescriptor", tdBlobDescriptor.get(), aClientVersion);
    krWriteSlot(aWriter, u"FieldsDescriptor", tdFieldsDescriptor.get(), aClientVersion);
    krWriteSlot(aWriter, u"IndicesDescriptor", tdIndicesDescriptor.get(), aClientVersion);
    krWriteSlot(aWriter, u"AutoIncDescriptor", tdAutoIncDescriptor.get(), aClientVersion);
    krWriteSlot(aWriter, u"CustomDescsDescriptor", tdCustomDescsDescriptor.get(), aClientVersion);
    krWriteSlot(aWriter, u"TablesDescriptor", tdTablesDescriptor.get(), aClientVersion);
}

// Replaces the contents of the table by those of the stream. An error in the middle leaves the
// slots read so far in their new state, so the table should not be used after a failed load.
void TkrBaseTableDescriptor::LoadFromReader(TkrReader& aReader) {
    TkrLocalizedDictionaryItem::LoadFromReader(aReader);
    krReadVersion<EkrBaseTableDescriptorException>(aReader, 1, 1);
    if (LocaleDescriptor() != nullptr) RemoveLocaleDescriptor();
    krReadExpectedIdent<EkrBaseTableDescriptorException>(aReader, u"LocaleDescriptor");
    ldiLoadFromReader(aReader);
    using E = EkrBaseTableDescriptorException;
    // Emptying the slot first keeps the old descriptor from surviving a stream that holds none.
    RemoveRecordDescriptor();
    krReadSlot<E>(aReader, u"RecordDescriptor", TkrBaseRecordDescriptor::ClassInfo,
                  [this](const TkrBaseRecordDescriptor::Class* c) -> TkrDictionaryItem& {
                      // Creating through the Add method gives the loaded descriptor this table as
                      // parent and the proper header-section name.
                      return AddRecordDescriptor(c);
                  });
    RemoveBlobDescriptor();
    krReadSlot<E>(
        aReader, u"BlobDescriptor", TkrBaseBlobDescriptor::ClassInfo,
        [this](const TkrBaseBlobDescriptor::Class* c) -> TkrDictionaryItem& { return AddBlobDescriptor(c); });
    // The fields holder is loaded in place and not replaced, so it must exist before loading
    // starts. The custom and nested-table holders further down are treated the same way.
    krReadFixedSlot<E>(aReader, u"FieldsDescriptor", *tdFieldsDescriptor);
    RemoveIndicesDescriptor();
    krReadSlot<E>(aReader, u"IndicesDescriptor", TkrMainIndicesDescriptor::ClassInfo,
                  [this](const TkrMainIndicesDescriptor::Class* c) -> TkrDictionaryItem& {
                      return AddIndicesDescriptor(c);
                  });
    // The fields have been read by now, so a default counter added on their behalf is dropped as
    // well, and the stream alone decides what the slot holds.
    RemoveAutoIncDescriptor();
    krReadSlot<E>(aReader, u"AutoIncDescriptor", TkrBaseAutoIncDescriptor::ClassInfo,
                  [this](const TkrBaseAutoIncDescriptor::Class* c) -> TkrDictionaryItem& {
                      return AddAutoIncDescriptor(c);
                  });
    krReadFixedSlot<E>(aReader, u"CustomDescsDescriptor", *tdCustomDescsDescriptor);
    krReadFixedSlot<E>(aReader, u"TablesDescriptor", *tdTablesDescriptor);
}

// --- TkrNestedTableDescriptor ---------------------------------------------------------------------------

namespace {

// The owner of a nested table, once its name has passed the table-name check (10039).
TkrDescriptorOwner* CheckedNestedTableOwner(TkrDescriptorOwner* aParent, std::u16string_view aName) {
    // The constructor calls this while it forms the argument for the base class, so a bad name
    // raises before any part of the table is built.
    krCheckIdentifier<EkrNestedTableDescriptorException>(aName, DBIERR_INVALIDTABLENAME, false, true);
    return aParent;
}

}  // namespace

const TkrNestedTableDescriptor::Class TkrNestedTableDescriptor::ClassInfo{
    {u"TkrNestedTableDescriptor", &TkrBaseTableDescriptor::ClassInfo, &NestedTableRegistry},
    &Class::Make<TkrNestedTableDescriptor>};

TkrNestedTableDescriptor::TkrNestedTableDescriptor(TkrDescriptorOwner* aParent, std::u16string_view aName)
    : TkrBaseTableDescriptor(CheckedNestedTableOwner(aParent, aName)), ntdName(aName) {}

// Puts the names of the enclosing tables in front, separated by colons: B inside A gives the full
// name of the top table followed by ":A:B". A nested table without a table above it answers its
// bare name.
std::u16string TkrNestedTableDescriptor::btdFullName() const {
    if (const auto* above = FindParent<TkrBaseTableDescriptor>())
        return above->btdFullName() + u':' + ntdName;
    return ntdName;
}

// Nested table names must match exactly, including case, on top of equal contents.
bool TkrNestedTableDescriptor::IsEqual(const TkrDictionaryItem& aItem) const {
    return TkrBaseTableDescriptor::IsEqual(aItem) &&
           ntdName == static_cast<const TkrNestedTableDescriptor&>(aItem).ntdName;
}

// --- TkrTablesDescriptor --------------------------------------------------------------------------------

const TkrTablesDescriptor::Class TkrTablesDescriptor::ClassInfo{
    {u"TkrTablesDescriptor", &TkrDictionaryItem::ClassInfo, &TablesRegistry},
    &Class::Make<TkrTablesDescriptor>};

TkrTablesDescriptor::TkrTablesDescriptor(TkrDescriptorOwner* aParent)
    : TkrNamedDescriptorHolder(aParent, krsdDuplicatedTableDescriptorName, u"TableDescriptor") {}

// Appends a new nested table once its name and the nesting depth have passed. The depth counts the
// table that owns this holder and those above it, so the top table is itself one level: the holder
// directly below it has depth 1.
TkrNestedTableDescriptor& TkrTablesDescriptor::AddTable(std::u16string_view aName,
                                                        const TkrNestedTableDescriptor::Class* aClass) {
    CheckReadOnly();
    krCheckIdentifier<EkrTablesDescriptorException>(aName, DBIERR_INVALIDTABLENAME, false, true);
    CheckNameFree(aName, krsdDuplicatedTableName);
    // A bound on the depth also bounds the recursion of reading, writing and checking the tree.
    if (TableDepth(this) >= krMaxTableNesting)
        krRaiseDictionary<EkrTablesDescriptorException>(DBIERR_INVALIDDESC, kNestedTooDeep,
                                                        {krMaxTableNesting});
    return Append((aClass != nullptr ? *aClass : TkrNestedTableDescriptor::ClassInfo).Create(this, aName));
}

void TkrTablesDescriptor::RenameTable(std::u16string_view aOldName, std::u16string_view aNewName) {
    CheckReadOnly();
    // An unchanged name returns early, since the table would otherwise clash with itself in the
    // duplicate check.
    if (aOldName == aNewName) return;
    krCheckIdentifier<EkrTablesDescriptorException>(aNewName, DBIERR_INVALIDTABLENAME, false, true);
    CheckNameFree(aNewName, krsdDuplicatedTableName);
    // The old name is looked up last, and an unknown one raises with nothing changed. The table
    // object stays the same, so pointers to it remain valid.
    GetTableDescriptorFromName(aOldName).ntdName = aNewName;
}

// Raises for an unknown name, so callers such as GetChild and RenameTable can use the reference
// without a test.
TkrNestedTableDescriptor& TkrTablesDescriptor::GetTableDescriptorFromName(std::u16string_view aName) const {
    const int32_t at = IndexOfName(aName);
    if (at < 0) krRaiseDictionary<EkrTablesDescriptorException>(DBIERR_NOSUCHTABLE);
    return At(at);
}

// Answers the tables in holder order, each with a copy of its name. A later rename does not show
// in the list, and a pointer in it is good only as long as its table exists.
std::vector<std::pair<std::u16string, TkrNestedTableDescriptor*>> TkrTablesDescriptor::GetTables() const {
    std::vector<std::pair<std::u16string, TkrNestedTableDescriptor*>> tables;
    tables.reserve(static_cast<size_t>(Count()));
    for (int32_t i = 0; i < Count(); ++i) tables.emplace_back(At(i).Name(), &At(i));
    return tables;
}

}  // namespace kr
