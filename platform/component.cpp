#include "platform/component.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/exceptions.h"
#include "platform/string_list.h"

namespace kr::os {

namespace {

bool IsIdentifier(std::u16string_view name) noexcept {
    auto is_letter = [](char16_t c) {
        return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
    };
    if (name.empty() || !is_letter(name[0])) return false;
    return std::all_of(name.begin() + 1, name.end(),
                       [&](char16_t c) { return is_letter(c) || (c >= u'0' && c <= u'9'); });
}

std::u16string Quoted(std::u16string_view text) {
    std::u16string quoted;
    quoted.reserve(text.size() + 2);
    quoted.append(u"\"").append(text).append(u"\"");
    return quoted;
}

void EraseOne(std::vector<Component*>& list, const Component* item) noexcept {
    const auto it = std::find(list.begin(), list.end(), item);
    if (it != list.end()) list.erase(it);
}

// The class registry: names without regard to case, guarded for concurrent use. Constructed on first use,
// so classes may register from the constructors of static objects and unregister from their destructors.
struct ClassRegistry {
    std::shared_mutex mutex;
    std::map<std::u16string, const ClassInfo*, CaseFoldLess> classes;

    static ClassRegistry& Instance() {
        static ClassRegistry registry;
        return registry;
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// ClassInfo

bool ClassInfo::InheritsFromDeep(const ClassInfo& ancestor) const noexcept {
    const ClassInfo* cls = this;
    for (uint32_t level = depth_; level > ancestor.depth_; --level) cls = cls->parent_;
    return cls == &ancestor;
}

bool ClassInfo::IsComponentClass() const noexcept { return InheritsFrom(Component::StaticClass()); }

std::unique_ptr<Persistent> ClassInfo::Create() const {
    if (factory_ == nullptr) {
        throw EComponentError(u"Cannot create an instance of the abstract class " + std::u16string(name_));
    }
    return std::unique_ptr<Persistent>(factory_(nullptr));
}

Component& ClassInfo::CreateOwned(Component& owner) const {
    if (!IsComponentClass()) {
        throw EComponentError(u"The class " + std::u16string(name_) + u" is not a component class");
    }
    if (factory_ == nullptr) {
        throw EComponentError(u"Cannot create an instance of the abstract class " + std::u16string(name_));
    }
    return static_cast<Component&>(*factory_(&owner));  // the owner holds it from its constructor on
}

void detail::CheckCreatableAs(const ClassInfo& cls, const ClassInfo& base) {
    if (!cls.InheritsFrom(base)) {
        throw EComponentError(u"The class " + std::u16string(cls.Name()) + u" does not derive from " +
                              std::u16string(base.Name()));
    }
    if (!cls.IsCreatable()) {
        throw EComponentError(u"Cannot create an instance of the abstract class " +
                              std::u16string(cls.Name()));
    }
}

// ---------------------------------------------------------------------------------------------------------
// Persistent

const ClassInfo& Persistent::StaticClass() noexcept {
    static const ClassInfo info(u"Persistent", nullptr, detail::FactoryFor<Persistent>());
    return info;
}

void Persistent::Assign(const Persistent* source) {
    if (source == nullptr) RaiseAssignError(nullptr);
    source->AssignTo(*this);
}

void Persistent::AssignTo(Persistent& destination) const { destination.RaiseAssignError(this); }

void Persistent::RaiseAssignError(const Persistent* source) const {
    const std::u16string_view source_name = source != nullptr ? source->ClassName() : u"nil";
    throw EConvertError(u"Cannot assign a " + std::u16string(source_name) + u" to a " +
                        std::u16string(ClassName()));
}

// ---------------------------------------------------------------------------------------------------------
// Component

Component::Component(Component* owner) {
    if (owner != nullptr) Join(*owner);
}

Component::~Component() {
    state_ |= csDestroying;
    // Tell the linked components; each link is gone before its partner hears of it.
    while (!linked_.empty()) {
        Component* other = linked_.back();
        linked_.pop_back();
        other->Unlink(this);
        other->Notification(this, opRemove);
    }
    DestroyComponents();
    if (owner_ != nullptr) {
        Component* owner = owner_;
        owner_ = nullptr;
        EraseOne(owner->components_, this);
        owner->Notification(this, opRemove);
    }
}

void Component::Join(Component& owner) {
    owner.components_.push_back(this);
    owner_ = &owner;
    try {
        owner.Notification(this, opInsert);
    } catch (...) {
        // The owner refused the component: leave no pointer to it behind.
        EraseOne(owner.components_, this);
        owner_ = nullptr;
        throw;
    }
}

Component* Component::Components(int index) const {
    if (static_cast<unsigned>(index) >= components_.size()) throw EListError(detail::ListIndexMessage(index));
    return components_[static_cast<size_t>(index)];
}

int Component::ComponentIndex() const noexcept {
    if (owner_ == nullptr) return -1;
    const auto& siblings = owner_->components_;
    return static_cast<int>(std::find(siblings.begin(), siblings.end(), this) - siblings.begin());
}

Component* Component::FindComponent(std::u16string_view name) const noexcept {
    if (name.empty()) return nullptr;
    for (Component* component : components_) {
        if (CaseFoldEquals(component->name_, name)) return component;
    }
    return nullptr;
}

void Component::CheckSiblingName(const Component& owner, std::u16string_view name) const {
    const Component* holder = owner.FindComponent(name);
    if (holder != nullptr && holder != this) {
        throw EComponentError(u"A component named " + Quoted(name) + u" already exists");
    }
}

void Component::SetName(std::u16string name) {
    if (name == name_) return;
    if (!name.empty()) {
        if (!IsIdentifier(name)) throw EComponentError(Quoted(name) + u" is not a valid component name");
        if (owner_ != nullptr) CheckSiblingName(*owner_, name);
    }
    name_ = std::move(name);
}

void Component::Adopt(Component& component) {
    if (component.owner_ != nullptr) {
        throw EComponentError(u"The component " + Quoted(component.name_) + u" already has an owner");
    }
    if (&component == this) throw EComponentError(u"A component cannot own itself");
    for (const Component* ancestor = owner_; ancestor != nullptr; ancestor = ancestor->owner_) {
        if (ancestor == &component) throw EComponentError(u"A component cannot own one of its owners");
    }
    if (!component.name_.empty()) component.CheckSiblingName(*this, component.name_);
    component.Join(*this);
}

std::unique_ptr<Component> Component::RemoveComponent(Component& component) {
    if (component.owner_ != this) {
        throw EComponentError(u"The component " + Quoted(component.name_) +
                              u" is not owned by this component");
    }
    EraseOne(components_, &component);
    component.owner_ = nullptr;
    Notification(&component, opRemove);
    return std::unique_ptr<Component>(&component);
}

void Component::DestroyComponents() noexcept {
    while (!components_.empty()) {
        Component* component = components_.back();
        components_.pop_back();
        component->owner_ = nullptr;  // this owner is not told: it destroys them itself
        delete component;
    }
}

void Component::FreeNotification(Component* other) {
    if (other == nullptr || other == this) return;
    if ((state_ | other->state_) & csDestroying) return;
    if (std::find(linked_.begin(), linked_.end(), other) != linked_.end()) return;
    linked_.push_back(other);
    other->linked_.push_back(this);
}

void Component::RemoveFreeNotification(Component* other) noexcept {
    if (other == nullptr) return;
    Unlink(other);
    other->Unlink(this);
}

void Component::Unlink(Component* other) noexcept { EraseOne(linked_, other); }

void Component::Notification(Component* component, Operation operation) {
    if (operation == opRemove) RemoveFreeNotification(component);
}

// ---------------------------------------------------------------------------------------------------------
// Class registry

void RegisterClass(const ClassInfo& cls) {
    ClassRegistry& registry = ClassRegistry::Instance();
    std::unique_lock lock(registry.mutex);
    const auto [it, added] = registry.classes.try_emplace(std::u16string(cls.Name()), &cls);
    if (!added && it->second != &cls) {
        throw EComponentError(u"A class named " + std::u16string(cls.Name()) + u" is already registered");
    }
}

void UnregisterClass(const ClassInfo& cls) noexcept {
    ClassRegistry& registry = ClassRegistry::Instance();
    std::unique_lock lock(registry.mutex);
    const auto it = registry.classes.find(cls.Name());
    if (it != registry.classes.end() && it->second == &cls) registry.classes.erase(it);
}

const ClassInfo* GetClass(std::u16string_view name) {
    ClassRegistry& registry = ClassRegistry::Instance();
    std::shared_lock lock(registry.mutex);
    const auto it = registry.classes.find(name);
    return it == registry.classes.end() ? nullptr : it->second;
}

const ClassInfo& FindClass(std::u16string_view name) {
    const ClassInfo* cls = GetClass(name);
    if (cls == nullptr) throw EClassNotFound(u"Class " + std::u16string(name) + u" not found");
    return *cls;
}

}  // namespace kr::os
