#pragma once
// The persistent and component model of the platform layer.
//
// `Persistent` is the root of objects that can be copied into each other with Assign and that carry a
// run-time class description (`ClassInfo`: name, parent class, optional factory). Classes describe
// themselves with KR_OS_CLASS and may be entered in the process-wide class registry by name.
//
// `Component` adds ownership and names: a component created with an owner belongs to that owner, which
// destroys its components (last first) when it is destroyed itself. Siblings have distinct names. Two
// components linked with FreeNotification tell each other when one of them is destroyed, so neither keeps
// a dangling pointer to the other. There is no design mode and no form streaming on this platform: the
// csDesigning and csLoading flags are never set.
//
// Components are not thread-safe; one thread at a time works on a component tree. The class registry is
// thread-safe.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kr::os {

class Persistent;
class Component;

// Run-time description of a class. One static instance exists per class (see KR_OS_CLASS).
class ClassInfo {
  public:
    // Makes a new instance; a component is created with `owner` (which then holds it when not null).
    using Factory = Persistent* (*)(Component* owner);

    constexpr ClassInfo(std::u16string_view name, const ClassInfo* parent, Factory factory) noexcept
        : name_(name),
          parent_(parent),
          factory_(factory),
          depth_(parent == nullptr ? 0 : parent->depth_ + 1) {
        // The chain is kept root first, so that a class check is one compare at the ancestor's depth.
        if (parent != nullptr) {
            for (uint32_t level = 0; level < kChainSlots && level < depth_; ++level) {
                chain_[level] = parent->chain_[level];
            }
        }
        if (depth_ < kChainSlots) chain_[depth_] = this;
    }
    ClassInfo(const ClassInfo&) = delete;
    ClassInfo& operator=(const ClassInfo&) = delete;

    std::u16string_view Name() const noexcept { return name_; }
    const ClassInfo* Parent() const noexcept { return parent_; }
    // True for this class itself and for every class derived from `ancestor`.
    bool InheritsFrom(const ClassInfo& ancestor) const noexcept {
        if (ancestor.depth_ > depth_) return false;
        if (ancestor.depth_ < kChainSlots) return chain_[ancestor.depth_] == &ancestor;
        return InheritsFromDeep(ancestor);
    }
    bool IsComponentClass() const noexcept;
    // False for abstract classes and classes without a public constructor of the expected form
    // (`T(Component* owner)` for components, `T()` for other persistent classes).
    bool IsCreatable() const noexcept { return factory_ != nullptr; }

    // A new instance without owner. Raises EComponentError when the class cannot be created.
    std::unique_ptr<Persistent> Create() const;
    // A new component held by `owner`. Raises EComponentError when the class cannot be created or is not
    // a component class.
    Component& CreateOwned(Component& owner) const;

  private:
    // Classes down to this depth below the root find an ancestor in chain_; deeper ones walk the parents.
    static constexpr uint32_t kChainSlots = 12;

    bool InheritsFromDeep(const ClassInfo& ancestor) const noexcept;

    std::u16string_view name_;
    const ClassInfo* parent_;
    Factory factory_;
    uint32_t depth_;  // 0 for a root class
    // chain_[d] is the ancestor (or this class) at depth d, for d up to depth_ within the slots.
    const ClassInfo* chain_[kChainSlots] = {};
};

namespace detail {
template <class T>
ClassInfo::Factory FactoryFor() noexcept;
}  // namespace detail

// Describes a class derived from `Parent`; put it first in the class body. `Class` is the unqualified
// class name, which becomes the class's name in the registry. It leaves the members that follow public.
#define KR_OS_CLASS(Class, Parent)                                                    \
  public:                                                                             \
    static const ::kr::os::ClassInfo& StaticClass() noexcept {                        \
        static const ::kr::os::ClassInfo info(u"" #Class, &Parent::StaticClass(),     \
                                              ::kr::os::detail::FactoryFor<Class>()); \
        return info;                                                                  \
    }                                                                                 \
    const ::kr::os::ClassInfo& ClassType() const noexcept override { return StaticClass(); }

class Persistent {
  public:
    Persistent() = default;
    Persistent(const Persistent&) = delete;
    Persistent& operator=(const Persistent&) = delete;
    virtual ~Persistent() = default;

    static const ClassInfo& StaticClass() noexcept;
    virtual const ClassInfo& ClassType() const noexcept { return StaticClass(); }
    std::u16string_view ClassName() const noexcept { return ClassType().Name(); }
    bool InheritsFrom(const ClassInfo& ancestor) const noexcept { return ClassType().InheritsFrom(ancestor); }

    // Makes this object a copy of `source`. Classes override it for the sources they understand and call
    // the inherited form for the others; the base asks the source (AssignTo) and, when the source does
    // not know this class either, raises EConvertError "Cannot assign a <source class> to a <this class>"
    // ("nil" for no source).
    virtual void Assign(const Persistent* source);

  protected:
    // Copies this object into `destination`; overridden by classes that know how to fill a class that
    // does not know them. The base raises the assignment error.
    virtual void AssignTo(Persistent& destination) const;
    [[noreturn]] void RaiseAssignError(const Persistent* source) const;
};

// The operation a component is told about in Notification.
enum Operation : uint8_t { opInsert, opRemove };

// Component state flags (a bit set). Only csDestroying is ever set on this platform.
enum ComponentStateFlag : uint32_t {
    csLoading = 1u << 0,
    csDesigning = 1u << 1,
    csDestroying = 1u << 2,
};

class Component : public Persistent {
    KR_OS_CLASS(Component, Persistent)

  public:
    // With an owner, the component joins the owner's components and the owner destroys it; the owner is
    // told (opInsert) while only the Component part of the new object exists.
    explicit Component(Component* owner);
    // Tells the linked components (opRemove), destroys the owned components, last first, and leaves
    // the owner, which is told (opRemove). Notification must not raise while a component is destroyed.
    ~Component() override;

    Component* Owner() const noexcept { return owner_; }
    int ComponentCount() const noexcept { return static_cast<int>(components_.size()); }
    // The owned component at `index`; EListError "List index out of bounds (<index>)" outside the list.
    Component* Components(int index) const;
    // This component's index among its owner's components; -1 without owner.
    int ComponentIndex() const noexcept;
    // The owned component of that name (letter case ignored); nullptr when none. An empty name finds none.
    Component* FindComponent(std::u16string_view name) const noexcept;

    const std::u16string& Name() const noexcept { return name_; }
    // Renames the component. A non-empty name must be an identifier (a letter or "_", then letters,
    // digits and "_") and must not be the name of a sibling, ignoring letter case; otherwise
    // EComponentError is raised and the name stays.
    virtual void SetName(std::u16string name);

    // Takes over an unowned component (moved from `component` only on success). Raises EComponentError
    // when the component already has an owner or its name is taken among this component's components.
    template <class T>
    T& InsertComponent(std::unique_ptr<T>&& component) {
        static_assert(std::is_base_of_v<Component, T>);
        T& inserted = *component;
        Adopt(inserted);
        component.release();
        return inserted;
    }
    // Gives up an owned component: the caller receives it (discarding the result destroys it). Raises
    // EComponentError when `component` is not owned by this one.
    std::unique_ptr<Component> RemoveComponent(Component& component);
    // Destroys every owned component, last first.
    void DestroyComponents() noexcept;

    // Links this component and `other`: whichever is destroyed first tells the other through
    // Notification(dying, opRemove), and the link ends. Linking twice has no further effect; nullptr, the
    // component itself and components being destroyed are ignored.
    void FreeNotification(Component* other);
    // Ends such a link (nothing when there is none).
    void RemoveFreeNotification(Component* other) noexcept;

    uint32_t ComponentState() const noexcept { return state_; }
    // Called once a component's settings have been put in place. The base does nothing.
    virtual void Loaded() {}

  protected:
    // Tells this component that `component` joined it (opInsert, when this is its owner) or is going
    // away (opRemove: an owned or a linked component being destroyed or removed). The link has already
    // ended when this runs, so no further call reaches the dying component.
    virtual void Notification(Component* component, Operation operation);

  private:
    void Adopt(Component& component);
    void Join(Component& owner);
    void CheckSiblingName(const Component& owner, std::u16string_view name) const;
    void Unlink(Component* other) noexcept;

    Component* owner_ = nullptr;
    std::vector<Component*> components_;  // owned: destroyed by this component
    std::vector<Component*> linked_;      // free-notification partners; not owned
    std::u16string name_;
    uint32_t state_ = 0;
};

// Creates a component of type T held by `owner`: MakeOwned<T>(owner, further constructor arguments).
template <class T, class... Args>
T& MakeOwned(Component& owner, Args&&... args) {
    static_assert(std::is_base_of_v<Component, T>);
    return *new T(&owner, std::forward<Args>(args)...);  // the owner holds it from its constructor on
}

// Class registry by name (letter case ignored; thread-safe). Registering a class twice has no further
// effect; another class under a registered name raises EComponentError.
void RegisterClass(const ClassInfo& cls);
void UnregisterClass(const ClassInfo& cls) noexcept;
// The class registered under `name`, or nullptr.
const ClassInfo* GetClass(std::u16string_view name);
// The same; EClassNotFound "Class <name> not found" when there is none.
const ClassInfo& FindClass(std::u16string_view name);

namespace detail {
// Raises EComponentError unless `cls` can be created and derives from `base`.
void CheckCreatableAs(const ClassInfo& cls, const ClassInfo& base);
}  // namespace detail

// A new instance of `cls` (for instance a class found by name) as T, without owner. Raises EComponentError
// when `cls` does not derive from T or cannot be created.
template <class T>
std::unique_ptr<T> CreateInstance(const ClassInfo& cls) {
    detail::CheckCreatableAs(cls, T::StaticClass());
    return std::unique_ptr<T>(static_cast<T*>(cls.Create().release()));
}

namespace detail {
template <class T>
ClassInfo::Factory FactoryFor() noexcept {
    if constexpr (std::is_base_of_v<Component, T>) {
        if constexpr (std::is_constructible_v<T, Component*> && !std::is_abstract_v<T>) {
            return [](Component* owner) -> Persistent* { return new T(owner); };
        } else {
            return nullptr;
        }
    } else if constexpr (std::is_default_constructible_v<T> && !std::is_abstract_v<T>) {
        return [](Component*) -> Persistent* { return new T(); };
    } else {
        return nullptr;
    }
}
}  // namespace detail

}  // namespace kr::os
