#pragma once
// The base of every node of a table's data dictionary: TkrDictionaryItem. It gives a node its place in
// the tree (owner and children), an ID unique within its dictionary, free-form custom strings, an
// optional constraint name, the read-only guard, the change notifications by which nodes follow the
// field, file and index lists, equality, checking, copying, and the item header of every node's stream
// record. It also defines descriptor classes (name, parent class, family registry) and the per-family
// registries in which streams find descriptor classes by name.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/dictionary/dictionary_errors.h"
#include "engine/dictionary/field_types.h"
#include "engine/foundation/engine_version.h"
#include "engine/foundation/objects.h"

namespace kr {

class TkrReader;
class TkrWriter;
class TkrDictionaryItem;
class IkrChangeNotifier;
class TkrDescriptorRegistry;
class IkrDictionaryRoot;

// The client version of the engine itself: what copies and stored dictionaries are written for.
inline constexpr int32_t krEngineVersion = krVersionNumber;
// Client versions at which the stream forms change.
inline constexpr int32_t krClientVersion20000 = 20000;
inline constexpr int32_t krClientVersion30900 = 30900;

// The class of a descriptor: its name (part of the stream format), its parent class and the registry of
// its family. Every descriptor class has one constant instance, answered by ClassType(). Families add
// the constructor of their kind (see TkrDescriptorClassOf).
struct TkrDescriptorClass {
    std::u16string_view Name;
    const TkrDescriptorClass* Parent;
    // The registry of the class's family; nullptr for classes that have none.
    TkrDescriptorRegistry& (*GetList)();

    // This class or one of its ancestors is aClass.
    bool InheritsFrom(const TkrDescriptorClass& aClass) const noexcept;
};

// A descriptor class with its kind's constructor: Create(args...) builds an instance of the class.
template <class Kind, class... Args>
struct TkrDescriptorClassOf : TkrDescriptorClass {
    using Factory = std::unique_ptr<Kind> (*)(Args...);
    Factory Create;

    // The factory of class T.
    template <class T>
    static std::unique_ptr<Kind> Make(Args... aArgs) {
        return std::unique_ptr<Kind>(new T(aArgs...));
    }
};

// The registry of one descriptor family: names (compared without regard to case) carrying classes.
// Filled while modules start, read afterwards; lookups are safe from any thread.
class TkrDescriptorRegistry {
  public:
    TkrDescriptorRegistry() = default;
    TkrDescriptorRegistry(const TkrDescriptorRegistry&) = delete;
    TkrDescriptorRegistry& operator=(const TkrDescriptorRegistry&) = delete;

    // Adds aClass under aAlias, or under its class name when aAlias is empty. A name already present
    // raises EStringListError and leaves the registry as it was.
    void Register(const TkrDescriptorClass& aClass, std::u16string_view aAlias = {});
    // Removes every name that carries aClass.
    void Unregister(const TkrDescriptorClass& aClass);
    // The class registered under aName, or nullptr.
    const TkrDescriptorClass* Find(std::u16string_view aName) const;
    // The names in name order; without aliases only the names that equal their class's name.
    std::vector<std::pair<std::u16string, const TkrDescriptorClass*>> GetRegistered(
        bool aIncludeAliases) const;

  private:
    struct Entry {
        std::u16string Name;
        const TkrDescriptorClass* Class;
    };
    mutable std::mutex fLock;
    std::vector<Entry> fEntries;  // sorted by name, ASCII case ignored
};

// Anything that can own dictionary items: dictionary items themselves, and engines that hold a
// descriptor of their own. The owner chain is what parent searches follow.
class TkrDescriptorOwner {
  public:
    virtual ~TkrDescriptorOwner() = default;
    virtual TkrDescriptorOwner* GetOwner() const noexcept { return nullptr; }
    virtual TkrDictionaryItem* AsDictionaryItem() noexcept { return nullptr; }
    // The dictionary root answers itself.
    virtual IkrDictionaryRoot* AsDictionaryRoot() noexcept { return nullptr; }
};

// What items ask of the dictionary root above them (the data dictionary implements it).
class IkrDictionaryRoot {
  public:
    // Raises the dictionary's ID counter by one and answers the new value.
    virtual int32_t ddNextID() = 0;
    virtual bool ddIsReadOnly() const = 0;
    // Dictionary version (1 .. 4); version 1 lays the null bitmap out unaligned.
    virtual int32_t ddVersion() const = 0;
    // Bytes of a block of aBlockSizeBytes that the table's records may use.
    virtual int32_t ddUsableBlockSize(int32_t aBlockSizeBytes) const = 0;

  protected:
    ~IkrDictionaryRoot() = default;
};

enum TkrIteratorResult : uint8_t { irContinue, irStop };
// A callback over dictionary items: (item, cookie) -> continue or stop.
using TkrDictionaryItemIterator = TkrIteratorResult (*)(TkrDictionaryItem* aItem, void* aCookie);

// Owners destroy the sub-descriptors they own in their destructor body, while the owner is still whole,
// so that the sub-descriptors can leave their owner's lists (children, constraint names, notifications).
class TkrDictionaryItem : public TkrObject, public TkrDescriptorOwner {
  public:
    static const TkrDescriptorClass ClassInfo;

    explicit TkrDictionaryItem(TkrDescriptorOwner* aParent);
    ~TkrDictionaryItem() override;

    // The class of this object (each descriptor class overrides it).
    virtual const TkrDescriptorClass& ClassType() const noexcept { return ClassInfo; }
    bool IsOfClass(const TkrDescriptorClass& aClass) const noexcept {
        return ClassType().InheritsFrom(aClass);
    }

    TkrDescriptorOwner* GetOwner() const noexcept override { return diParent; }
    TkrDictionaryItem* AsDictionaryItem() noexcept override { return this; }
    // The nearest owner that is a dictionary item, or nullptr.
    TkrDictionaryItem* ParentItem() const noexcept;
    // The dictionary root above the item (its owner chain), or nullptr.
    IkrDictionaryRoot* DictionaryRoot() const noexcept;

    int32_t ID() const noexcept { return diID; }
    const std::u16string& ConstraintName() const noexcept { return diConstraintName; }
    // Must pass the identifier check (empty and "$" allowed), else 10068; the table descriptor above may
    // refuse a name already in use.
    void SetConstraintName(std::u16string_view aName);
    // Created on first access.
    std::vector<std::u16string>& CustomStrings();
    bool HasCustomStrings() const noexcept { return diCustomStrings && !diCustomStrings->empty(); }
    // Replaces the custom strings (none: removes them).
    void SetCustomStrings(const std::vector<std::u16string>* aStrings);
    // Forgets the custom strings and the constraint name, the settings of the item header: for owners
    // that bring an item they keep in place back to its fresh state (reading adds to the custom strings).
    void ClearHeaderSettings();

    // Copies an item of exactly the same class through the stream form; the copy keeps its own ID.
    virtual void Assign(const TkrDictionaryItem& aSource);

    // EkrDataDictionaryException 15500 when the dictionary root above is read-only: every change of the
    // tree fails as the dictionary's own change does.
    virtual void CheckReadOnly() const;
    virtual void diActivateCaching();
    virtual void diDeactivateCaching();
    bool CacheActive() const noexcept { return diCacheActive; }
    virtual void diAddChild(TkrDictionaryItem* aItem);
    virtual void diRemoveChild(TkrDictionaryItem* aItem);
    const std::vector<TkrDictionaryItem*>& Children() const noexcept { return diChilds; }
    // Constraint names are kept by the table descriptor; the base passes the request to its owner item.
    virtual void diAddConstraint(TkrDictionaryItem* aItem, std::u16string_view aName);
    virtual void diRemoveConstraint(TkrDictionaryItem* aItem, std::u16string_view aName);
    // Change notifications (numbers are list positions, -1 for none); the base ignores them. A receiver
    // may veto a change by raising in the "before" call.
    virtual void diFieldChangeNotify(bool aBefore, int32_t aOldField, int32_t aNewField);
    virtual void diFileChangeNotify(bool aBefore, int32_t aOldFile, int32_t aNewFile);
    virtual void diIndexChangeNotify(bool aBefore, int32_t aOldIndex, int32_t aNewIndex);
    // A field of aType below this item needs a storage descriptor of the table (auto-increment or BLOB);
    // the base passes the request to its owner item, the table descriptor adds its default.
    virtual void diRequireStorageFor(TkrFieldType aType);
    virtual bool diIsSameClass(const TkrDictionaryItem& aItem) const noexcept;
    virtual bool diRequiresPack() const { return false; }
    // This item when it is of aClass; otherwise the nearest owner item's answer (with aFrom = this item
    // when not given). Descriptors with sub-descriptors answer for them first.
    virtual bool FindRelatedDescriptorOfType(const TkrDescriptorClass& aClass,
                                             TkrDictionaryItem*& aDescriptor,
                                             TkrDictionaryItem* aFrom = nullptr);
    virtual void SaveToWriter(TkrWriter& aWriter, int32_t aClientVersion) const;
    virtual void LoadFromReader(TkrReader& aReader);
    virtual void CheckValid(bool aForBuild);
    // Same class and equal own fields that decide what the table stores and how its indices order:
    // restructure keeps what compares equal. Custom strings, constraint names, validation names and
    // error messages are not compared; index filters, case handling and collation settings are. The
    // ID is never compared.
    virtual bool IsEqual(const TkrDictionaryItem& aItem) const;
    virtual bool References(const TkrDictionaryItem& aItem) const;

    static bool CheckEqual(const TkrDictionaryItem* a, const TkrDictionaryItem* b);
    TkrIteratorResult IterateReferencing(TkrDictionaryItemIterator aIterator, void* aCookie,
                                         const TkrDictionaryItem& aItem, bool aRecursive);
    bool RequiresPack() const;

    // Owner searches: the nearest owner (not the item itself) of aClass; the Get forms raise 8712.
    bool FindParentOfType(const TkrDescriptorClass& aClass, TkrDictionaryItem*& aParent) const;
    TkrDictionaryItem& GetParentOfType(const TkrDescriptorClass& aClass) const;
    TkrDictionaryItem& GetRelatedDescriptorOfType(const TkrDescriptorClass& aClass);
    template <class T>
    T* FindRelated() {
        TkrDictionaryItem* item = nullptr;
        return FindRelatedDescriptorOfType(T::ClassInfo, item) ? static_cast<T*>(item) : nullptr;
    }
    template <class T>
    T* FindParent() const {
        TkrDictionaryItem* item = nullptr;
        return FindParentOfType(T::ClassInfo, item) ? static_cast<T*>(item) : nullptr;
    }

    // The class registered under aName in the family of aClass, or nullptr.
    static const TkrDescriptorClass* FindDescriptorClass(const TkrDescriptorClass& aClass,
                                                         std::u16string_view aName);

    // Registration for change notifications with the nearest related descriptor of aNotifierClass
    // (fields, files or main indices descriptor); nothing happens when there is none.
    void diAddToChangeNotifies(const TkrDescriptorClass& aNotifierClass);
    void diRemoveFromChangeNotifies(const TkrDescriptorClass& aNotifierClass);
    void diAddToFieldChangeNotifies();
    void diRemoveFromFieldChangeNotifies();
    void diAddToFileChangeNotifies();
    void diRemoveFromFileChangeNotifies();
    // With the nearest related main indices descriptor.
    void diAddToIndexChangeNotifies();
    void diRemoveFromIndexChangeNotifies();
    // The notification list this item keeps for others (fields, files, main indices), or nullptr.
    virtual IkrChangeNotifier* AsChangeNotifier() noexcept { return nullptr; }

    // Per-thread depth of running Assign calls: while above zero, reading keeps the item's ID.
    static int32_t AssignDepth() noexcept;

  private:
    TkrDescriptorOwner* diParent;
    std::vector<TkrDictionaryItem*> diChilds;
    std::unique_ptr<std::vector<std::u16string>> diCustomStrings;
    int32_t diID = 0;
    std::u16string diConstraintName;
    bool diCacheActive = false;
};

// A list of items told about changes: registered once each, told in registration order, and safe
// against receivers that register or unregister while being told.
class TkrChangeNotifyList {
  public:
    void Add(TkrDictionaryItem* aItem);
    void Remove(TkrDictionaryItem* aItem);
    bool Empty() const noexcept { return fItems.empty(); }
    // Calls aNotify(item) for every item registered when the call began and still registered.
    template <class F>
    void Notify(F&& aNotify) {
        const std::vector<TkrDictionaryItem*> snapshot = fItems;
        for (TkrDictionaryItem* item : snapshot)
            if (Contains(item)) aNotify(item);
    }

  private:
    bool Contains(TkrDictionaryItem* aItem) const noexcept;
    std::vector<TkrDictionaryItem*> fItems;
};

// Owners of change-notification lists answer them through this interface (fields, files and main
// indices descriptors).
class IkrChangeNotifier {
  public:
    virtual void AddChangeNotify(TkrDictionaryItem* aItem) = 0;
    virtual void RemoveChangeNotify(TkrDictionaryItem* aItem) = 0;

  protected:
    ~IkrChangeNotifier() = default;
};

}  // namespace kr
