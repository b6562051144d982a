/*
 * Implements the dictionary tree's common node, the registries that map names to descriptor
 * classes, and the lists of items to be told about changes. An item joins its owner's child list
 * when constructed and leaves it when destroyed; the lists hold plain pointers and own nothing.
 * Requests an item cannot settle itself, such as constraint names, storage needs and searches for
 * related descriptors, climb the owner chain until an override answers or the chain ends. Copying
 * goes through the stream form: Assign saves the source and loads the bytes into the target, with
 * a per-thread depth telling the load to keep the target's ID.
 */
#include "engine/dictionary/dictionary_item.h"

#include <algorithm>

#include "engine/dictionary/ascii_names.h"
#include "engine/dictionary/descriptor_helpers.h"
#include "engine/dictionary/dictionary_messages.h"
#include "engine/dictionary/field_descriptors.h"
#include "engine/dictionary/file_descriptor.h"
#include "engine/dictionary/indices_descriptors.h"
#include "engine/foundation/typed_values.h"
#include "platform/exceptions.h"
#include "platform/stream.h"

namespace kr {

namespace {

// A counter and not a flag, so that an Assign nested in another one's load does not end the outer
// one's effect. Being per thread, it leaves loads on other threads alone.
thread_local int32_t tAssignDepth = 0;

}  // namespace

// --- Descriptor classes and registries -------------------------------------------------------------

bool TkrDescriptorClass::InheritsFrom(const TkrDescriptorClass& aClass) const noexcept {
    // Classes are compared by address, not by name, so a second instance with the same name would
    // count as a different class.
    for (const TkrDescriptorClass* c = this; c != nullptr; c = c->Parent)
        if (c == &aClass) return true;
    return false;
}

// An alias replaces the class name for this entry. A class wanted under both names is registered
// twice.
void TkrDescriptorRegistry::Register(const TkrDescriptorClass& aClass, std::u16string_view aAlias) {
    const std::u16string_view name = aAlias.empty() ? aClass.Name : aAlias;
    std::lock_guard lock(fLock);
    // The position serves both the duplicate test and the insertion, which keeps the entries
    // sorted. Find relies on that order and must use the same comparison.
    auto at = std::lower_bound(
        fEntries.begin(), fEntries.end(), name,
        [](const Entry& e, std::u16string_view n) { return krCompareAsciiNames(e.Name, n) < 0; });
    // Names that differ only in ASCII case clash, even when both entries would carry the same
    // class.
    if (at != fEntries.end() && krCompareAsciiNames(at->Name, name) == 0)
        throw os::EStringListError(u"String list does not allow duplicates");
    // The name is copied but the class is kept by address, so the class object must live as long
    // as its entry.
    fEntries.insert(at, Entry{std::u16string(name), &aClass});
}

void TkrDescriptorRegistry::Unregister(const TkrDescriptorClass& aClass) {
    std::lock_guard lock(fLock);
    // Erasing keeps the remaining entries in order, so the binary searches stay valid.
    std::erase_if(fEntries, [&](const Entry& e) { return e.Class == &aClass; });
}

const TkrDescriptorClass* TkrDescriptorRegistry::Find(std::u16string_view aName) const {
    std::lock_guard lock(fLock);
    auto at = std::lower_bound(
        fEntries.begin(), fEntries.end(), aName,
        [](const Entry& e, std::u16string_view n) { return krCompareAsciiNames(e.Name, n) < 0; });
    // The search stops at the first name not below aName, which may be a different one: with
    // entries B and D, a search for C stops at D, and only this comparison turns that into
    // nullptr.
    return at != fEntries.end() && krCompareAsciiNames(at->Name, aName) == 0 ? at->Class : nullptr;
}

std::vector<std::pair<std::u16string, const TkrDescriptorClass*>> TkrDescriptorRegistry::GetRegistered(
    bool aIncludeAliases) const {
    // The result is a copy made under the lock, so callers can walk it while other threads
    // register classes.
    std::lock_guard lock(fLock);
    std::vector<std::pair<std::u16string, const TkrDescriptorClass*>> result;
    for (const Entry& e : fEntries)
        if (aIncludeAliases || krCompareAsciiNames(e.Name, e.Class->Name) == 0)
            result.emplace_back(e.Name, e.Class);
    return result;
}

// --- Change-notification lists ----------------------------------------------------------------------

void TkrChangeNotifyList::Add(TkrDictionaryItem* aItem) {
    if (!Contains(aItem)) fItems.push_back(aItem);
}

// Removing an item that is not listed does nothing. During Notify a removed item is skipped,
// because each one is looked up again before it is told.
void TkrChangeNotifyList::Remove(TkrDictionaryItem* aItem) { std::erase(fItems, aItem); }

bool TkrChangeNotifyList::Contains(TkrDictionaryItem* aItem) const noexcept {
    return std::find(fItems.begin(), fItems.end(), aItem) != fItems.end();
}

// --- TkrDictionaryItem ------------------------------------------------------------------------------

const TkrDescriptorClass TkrDictionaryItem::ClassInfo{u"TkrDictionaryItem", nullptr, nullptr};

// The ID comes from the nearest root among the owners and stays 0 when there is none. Only the
// derived class's base part exists at this point, so a parent's diAddChild may store the pointer
// but must not rely on the child's overrides.
TkrDictionaryItem::TkrDictionaryItem(TkrDescriptorOwner* aParent) : diParent(aParent) {
    for (TkrDescriptorOwner* o = aParent; o != nullptr; o = o->GetOwner()) {
        if (IkrDictionaryRoot* root = o->AsDictionaryRoot()) {
            diID = root->ddNextID();
            break;
        }
    }
    // Only the direct owner is asked. Under an owner that is not an item, the new item is in no
    // child list, although ParentItem still finds an item further up.
    if (aParent != nullptr)
        if (TkrDictionaryItem* parent = aParent->AsDictionaryItem()) parent->diAddChild(this);
}

TkrDictionaryItem::~TkrDictionaryItem() {
    // Forgets the pointers only; the children are not destroyed here.
    diChilds.clear();
    TkrDictionaryItem* parent = diParent != nullptr ? diParent->AsDictionaryItem() : nullptr;
    if (parent != nullptr) parent->diRemoveChild(this);
    if (!diConstraintName.empty() && parent != nullptr) {
        // An exception that left a destructor would terminate the program. The request goes
        // straight to the parent, which must still be alive.
        try {
            parent->diRemoveConstraint(this, diConstraintName);
        } catch (...) {
            // The owner is going away as well; nothing is left to keep in order.
        }
    }
}

TkrDictionaryItem* TkrDictionaryItem::ParentItem() const noexcept {
    for (TkrDescriptorOwner* o = diParent; o != nullptr; o = o->GetOwner())
        if (TkrDictionaryItem* item = o->AsDictionaryItem()) return item;
    return nullptr;
}

IkrDictionaryRoot* TkrDictionaryItem::DictionaryRoot() const noexcept {
    // Starts at the item itself, unlike ParentItem, so that a root answers for itself.
    for (const TkrDescriptorOwner* o = this; o != nullptr; o = o->GetOwner())
        if (IkrDictionaryRoot* root = const_cast<TkrDescriptorOwner*>(o)->AsDictionaryRoot()) return root;
    return nullptr;
}

void TkrDictionaryItem::SetConstraintName(std::u16string_view aName) {
    krCheckIdentifier(aName, DBIERR_INVALIDNAME, true, true);
    // Setting the present name again succeeds even in a read-only dictionary. The comparison is
    // exact, so a change of case alone counts as a new name.
    if (aName == diConstraintName) return;
    CheckReadOnly();
    std::u16string newName(aName);
    // The new name is added before the old one is given up, so a refusal leaves the item as it
    // was. From A to B: add B, remove A, store B; if removing A fails, B is taken back and the
    // name stays A.
    if (!newName.empty()) diAddConstraint(this, newName);
    if (!diConstraintName.empty()) {
        try {
            diRemoveConstraint(this, diConstraintName);
        } catch (...) {
            if (!newName.empty()) diRemoveConstraint(this, newName);
            throw;
        }
    }
    diConstraintName = std::move(newName);
}

// The reference ends with the list: SetCustomStrings with nullptr and ClearHeaderSettings both
// destroy it.
std::vector<std::u16string>& TkrDictionaryItem::CustomStrings() {
    if (!diCustomStrings) diCustomStrings = std::make_unique<std::vector<std::u16string>>();
    return *diCustomStrings;
}

void TkrDictionaryItem::SetCustomStrings(const std::vector<std::u16string>* aStrings) {
    CheckReadOnly();
    if (aStrings == nullptr)
        diCustomStrings.reset();
    else
        CustomStrings() = *aStrings;
}

void TkrDictionaryItem::ClearHeaderSettings() {
    diCustomStrings.reset();
    // An empty name takes only the removal path, so the old name is also released where constraint
    // names are kept.
    if (!diConstraintName.empty()) SetConstraintName(u"");
}

int32_t TkrDictionaryItem::AssignDepth() noexcept { return tAssignDepth; }

void TkrDictionaryItem::Assign(const TkrDictionaryItem& aSource) {
    // The target's own LoadFromReader must understand the record, so a descendant class is refused
    // too.
    if (&aSource.ClassType() != &ClassType()) {
        throw os::EConvertError(
            os::Format(u"Cannot assign a %s to a %s", {aSource.ClassType().Name, ClassType().Name}));
    }
    os::BytesStream stream;
    {
        TkrWriter writer(stream);
        aSource.SaveToWriter(writer, krEngineVersion);
        // Bytes still in the writer's buffer would be missing from the stream when it is read
        // back.
        writer.FlushBuffer();
    }
    stream.SetPosition(0);
    // The destructor lowers the depth even when loading raises. Otherwise later loads on this
    // thread would ignore stored IDs.
    struct DepthGuard {
        DepthGuard() { ++tAssignDepth; }
        ~DepthGuard() { --tAssignDepth; }
    } guard;
    TkrReader reader(stream);
    // Loading appends to the custom strings already here: a target with "a" and a source with "b"
    // gives "a", "b". Call ClearHeaderSettings first where only the source's strings should
    // remain.
    LoadFromReader(reader);
}

void TkrDictionaryItem::CheckReadOnly() const {
    // An item without a root above it, such as one built on its own, can always be changed.
    if (const IkrDictionaryRoot* root = DictionaryRoot(); root != nullptr && root->ddIsReadOnly())
        krRaiseDictionary<EkrDataDictionaryException>(DBIERR_KR_DICT_READONLY);
}

void TkrDictionaryItem::diActivateCaching() {
    // An active item ends the walk at once, so calling this again does not reach children added
    // since the first call.
    if (diCacheActive) return;
    diCacheActive = true;
    for (TkrDictionaryItem* child : diChilds) child->diActivateCaching();
}

void TkrDictionaryItem::diDeactivateCaching() {
    if (!diCacheActive) return;
    diCacheActive = false;
    for (TkrDictionaryItem* child : diChilds) child->diDeactivateCaching();
}

void TkrDictionaryItem::diAddChild(TkrDictionaryItem* aItem) { diChilds.push_back(aItem); }

void TkrDictionaryItem::diRemoveChild(TkrDictionaryItem* aItem) { std::erase(diChilds, aItem); }

void TkrDictionaryItem::diAddConstraint(TkrDictionaryItem* aItem, std::u16string_view aName) {
    // aItem remains the item that made the request however far it climbs. Without a parent item
    // the request ends silently and the name is accepted.
    if (TkrDictionaryItem* parent = ParentItem()) parent->diAddConstraint(aItem, aName);
}

void TkrDictionaryItem::diRemoveConstraint(TkrDictionaryItem* aItem, std::u16string_view aName) {
    if (TkrDictionaryItem* parent = ParentItem()) parent->diRemoveConstraint(aItem, aName);
}

void TkrDictionaryItem::diFieldChangeNotify(bool, int32_t, int32_t) {}
void TkrDictionaryItem::diFileChangeNotify(bool, int32_t, int32_t) {}
void TkrDictionaryItem::diIndexChangeNotify(bool, int32_t, int32_t) {}

void TkrDictionaryItem::diRequireStorageFor(TkrFieldType aType) {
    if (TkrDictionaryItem* parent = ParentItem()) parent->diRequireStorageFor(aType);
}

// Stricter than IsOfClass: a descendant class is not the same class.
bool TkrDictionaryItem::diIsSameClass(const TkrDictionaryItem& aItem) const noexcept {
    return &ClassType() == &aItem.ClassType();
}

bool TkrDictionaryItem::FindRelatedDescriptorOfType(const TkrDescriptorClass& aClass,
                                                    TkrDictionaryItem*& aDescriptor,
                                                    TkrDictionaryItem* aFrom) {
    if (IsOfClass(aClass)) {
        aDescriptor = this;
        return true;
    }
    // aFrom is set at the first step and then passed on unchanged, so every item further up sees
    // where the search began.
    if (TkrDictionaryItem* parent = ParentItem())
        return parent->FindRelatedDescriptorOfType(aClass, aDescriptor, aFrom != nullptr ? aFrom : this);
    aDescriptor = nullptr;
    return false;
}

void TkrDictionaryItem::SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const {
    // Client version 19999 gets record version 1, with the strings only; 20000 gets version 3,
    // with ID and constraint name as well. The test further down must use the same limit, or a
    // reader would look for values that were not written.
    aWriter.WriteInteger(aClientVersion < krClientVersion20000 ? 1 : 3);
    aWriter.WriteListBegin();
    // A missing list and an empty one are written alike, so the difference does not survive a
    // copy.
    if (diCustomStrings)
        for (const std::u16string& s : *diCustomStrings) aWriter.WriteString(s);
    aWriter.WriteListEnd();
    if (aClientVersion >= krClientVersion20000) {
        aWriter.WriteInteger(diID);
        aWriter.WriteString(diConstraintName);
    }
}

void TkrDictionaryItem::LoadFromReader(TkrReader& aReader) {
    const int32_t version = krReadVersion(aReader, 1, 3);
    aReader.ReadListBegin();
    while (!aReader.EndOfList()) CustomStrings().push_back(aReader.ReadString());
    aReader.ReadListEnd();
    // Version 2 has the ID but no constraint name. It is accepted here although SaveToWriter
    // writes only 1 and 3. A version 1 record leaves the ID given by the constructor.
    if (version >= 2) {
        // The ID is read even when Assign discards it, because the constraint name follows it in
        // the stream.
        const int32_t id = aReader.ReadInteger();
        if (tAssignDepth == 0) diID = id;
    }
    // The full setter runs, so loading can fail on a bad name, a read-only dictionary or a name
    // refused further up.
    if (version >= 3) SetConstraintName(aReader.ReadString());
}

void TkrDictionaryItem::CheckValid(bool) {}

bool TkrDictionaryItem::IsEqual(const TkrDictionaryItem& aItem) const {
    // Custom strings and constraint names change nothing a table stores: not compared.
    return diIsSameClass(aItem);
}

// IterateReferencing reports only items whose class overrides this.
bool TkrDictionaryItem::References(const TkrDictionaryItem&) const { return false; }

bool TkrDictionaryItem::CheckEqual(const TkrDictionaryItem* a, const TkrDictionaryItem* b) {
    // Two missing items are equal; one missing item differs from any present one.
    if (a == nullptr || b == nullptr) return a == nullptr && b == nullptr;
    return a->IsEqual(*b);
}

TkrIteratorResult TkrDictionaryItem::IterateReferencing(TkrDictionaryItemIterator aIterator, void* aCookie,
                                                        const TkrDictionaryItem& aItem, bool aRecursive) {
    TkrIteratorResult result = irContinue;
    // Each child is tested before its own descendants, and this item is not tested. The loop walks
    // the live child list, so the callback must not add or remove children of an item being
    // walked.
    for (TkrDictionaryItem* child : diChilds) {
        if (child->References(aItem)) {
            result = aIterator(child, aCookie);
            if (result == irStop) return result;
        }
        // Descends even when the child itself has no reference. A stop from any depth ends the
        // whole walk.
        if (aRecursive) {
            result = child->IterateReferencing(aIterator, aCookie, aItem, true);
            if (result == irStop) return result;
        }
    }
    return result;
}

bool TkrDictionaryItem::RequiresPack() const {
    if (diRequiresPack()) return true;
    return std::any_of(diChilds.begin(), diChilds.end(),
                       [](const TkrDictionaryItem* c) { return c->RequiresPack(); });
}

bool TkrDictionaryItem::FindParentOfType(const TkrDescriptorClass& aClass,
                                         TkrDictionaryItem*& aParent) const {
    // Starts at the owner, so an item of the wanted class does not find itself. Owners that are
    // not items are passed over.
    for (TkrDescriptorOwner* o = diParent; o != nullptr; o = o->GetOwner()) {
        TkrDictionaryItem* item = o->AsDictionaryItem();
        if (item != nullptr && item->IsOfClass(aClass)) {
            aParent = item;
            return true;
        }
    }
    aParent = nullptr;
    return false;
}

TkrDictionaryItem& TkrDictionaryItem::GetParentOfType(const TkrDescriptorClass& aClass) const {
    TkrDictionaryItem* parent = nullptr;
    if (!FindParentOfType(aClass, parent))
        krRaiseDictionary(DBIERR_OBJNOTFOUND, krsdNoParentOfType, {aClass.Name});
    return *parent;
}

TkrDictionaryItem& TkrDictionaryItem::GetRelatedDescriptorOfType(const TkrDescriptorClass& aClass) {
    TkrDictionaryItem* related = nullptr;
    // A search can succeed with nullptr when it meets an empty sub-descriptor slot
    // (TkrRelatedSlot), so the pointer is tested as well as the answer.
    if (!FindRelatedDescriptorOfType(aClass, related) || related == nullptr)
        krRaiseDictionary(DBIERR_OBJNOTFOUND, krsdNoRelatedDescriptorOfType, {aClass.Name});
    return *related;
}

const TkrDescriptorClass* TkrDictionaryItem::FindDescriptorClass(const TkrDescriptorClass& aClass,
                                                                 std::u16string_view aName) {
    // A missing registry is a programming error and raises an assertion, while an unknown name
    // gives nullptr. The registry serves a whole family, so the class found need not derive from
    // aClass; krReadDescriptorClass tests that itself.
    if (aClass.GetList == nullptr)
        krDictionaryAssertionFailure(u"krsdDataDictionary: descriptor class without a registry");
    return aClass.GetList().Find(aName);
}

void TkrDictionaryItem::diAddToChangeNotifies(const TkrDescriptorClass& aNotifierClass) {
    TkrDictionaryItem* notifier = nullptr;
    if (FindRelatedDescriptorOfType(aNotifierClass, notifier) && notifier != nullptr)
        if (IkrChangeNotifier* list = notifier->AsChangeNotifier()) list->AddChangeNotify(this);
}

// The list is searched for afresh, so this must run while the item still hangs under the same
// notifier. The base destructor does not do it: a class that registers must also remove itself, or
// the list keeps a dangling pointer.
void TkrDictionaryItem::diRemoveFromChangeNotifies(const TkrDescriptorClass& aNotifierClass) {
    TkrDictionaryItem* notifier = nullptr;
    if (FindRelatedDescriptorOfType(aNotifierClass, notifier) && notifier != nullptr)
        if (IkrChangeNotifier* list = notifier->AsChangeNotifier()) list->RemoveChangeNotify(this);
}

// Both calls of a pair must name the same class, or the removal would go to a different list than
// the registration.
void TkrDictionaryItem::diAddToFieldChangeNotifies() {
    diAddToChangeNotifies(TkrFieldsDescriptor::ClassInfo);
}
void TkrDictionaryItem::diRemoveFromFieldChangeNotifies() {
    diRemoveFromChangeNotifies(TkrFieldsDescriptor::ClassInfo);
}
void TkrDictionaryItem::diAddToFileChangeNotifies() { diAddToChangeNotifies(TkrFilesDescriptor::ClassInfo); }
void TkrDictionaryItem::diRemoveFromFileChangeNotifies() {
    diRemoveFromChangeNotifies(TkrFilesDescriptor::ClassInfo);
}
void TkrDictionaryItem::diAddToIndexChangeNotifies() {
    diAddToChangeNotifies(TkrMainIndicesDescriptor::ClassInfo);
}
void TkrDictionaryItem::diRemoveFromIndexChangeNotifies() {
    diRemoveFromChangeNotifies(TkrMainIndicesDescriptor::ClassInfo);
}

}  // namespace kr
