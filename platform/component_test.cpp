/*
 * Tests how Component handles ownership, names and destruction notices, how Persistent objects are
 * assigned and describe their class, and how classes are registered and created by name. Several
 * component tests let Probe objects append to one shared log and compare it as a whole, which
 * checks the events and their order together. FreeNotification links two components that need not
 * share an owner; the tests destroy one side and look at what the survivor was told. Registered
 * classes are state shared by the whole process, so the registry tests unregister what they
 * register.
 */
#include "platform/component.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/exceptions.h"
#include "platform/string_list.h"
#include "platform/text.h"

namespace kr::os {
namespace {

using Log = std::vector<std::string>;

// Logs its destruction and the notifications it receives, and keeps a pointer to one partner that it
// drops when told the partner goes away.
class Probe : public Component {
    KR_OS_CLASS(Probe, Component)

  public:
    // The log is borrowed and may be null; the tests declare it before the probes, so it is
    // destroyed after them. A non-empty tag also becomes the component's name and therefore has to
    // be a valid identifier.
    explicit Probe(Component* owner, Log* log = nullptr, std::string tag = {})
        : Component(owner), log_(log), tag_(std::move(tag)) {
        if (!tag_.empty()) SetName(AsciiToUtf16(tag_));
    }
    ~Probe() override {
        // This body runs before the base class destructor, so a probe's own entry precedes those
        // its destruction causes in owned or linked components.
        if (log_ != nullptr) log_->push_back("~" + tag_);
    }

    Component* partner = nullptr;
    bool relink_on_remove = false;
    bool call_inherited = true;  // false: an override that forgets the inherited handling
    bool saw_dying_state = false;

  protected:
    // An insert entry carries only the receiver's tag, while a removal also names the component:
    // "owner:insert", but "owner:remove child". The component may already have lost its derived
    // part here, so only its Component side is used.
    void Notification(Component* component, Operation operation) override {
        if (call_inherited) Component::Notification(component, operation);
        if (operation == opRemove) {
            saw_dying_state = (component->ComponentState() & csDestroying) != 0;
            if (relink_on_remove) FreeNotification(component);  // must not link to a dying component
            if (component == partner) partner = nullptr;
        }
        if (log_ != nullptr) {
            log_->push_back(
                tag_ + (operation == opInsert ? ":insert" : ":remove " + Utf16ToAscii(component->Name())));
        }
    }

  private:
    Log* log_;
    std::string tag_;
};

// An owner that refuses every new component.
class Picky final : public Component {
    KR_OS_CLASS(Picky, Component)

  public:
    using Component::Component;

  protected:
    // The exception is raised from inside the insertion, after the inherited handling has run, so
    // the inserting code has to undo what it did so far.
    void Notification(Component* component, Operation operation) override {
        Component::Notification(component, operation);
        if (operation == opInsert) throw EComponentError(u"no new components here");
    }
};

TEST(ComponentTest, OwnerDestroysItsComponentsLastFirst) {
    Log log;
    auto owner = std::make_unique<Probe>(nullptr, &log, "owner");
    MakeOwned<Probe>(*owner, &log, "a");
    MakeOwned<Probe>(*owner, &log, "b");
    Probe& c = MakeOwned<Probe>(*owner, &log, "c");
    // Only the owner hears of an insertion: three components give three entries with the owner's
    // tag and none of their own.
    EXPECT_EQ(log, (Log{"owner:insert", "owner:insert", "owner:insert"}));
    EXPECT_EQ(owner->ComponentCount(), 3);
    EXPECT_EQ(owner->Components(2), &c);
    EXPECT_EQ(c.ComponentIndex(), 2);
    EXPECT_EQ(c.Owner(), owner.get());
    log.clear();

    owner.reset();
    // The owner's own destructor body runs first; it is not told about components it destroys itself.
    EXPECT_EQ(log, (Log{"~owner", "~c", "~b", "~a"}));
}

TEST(ComponentTest, RemovingAComponentTellsTheOwnerAndHandsItOver) {
    Log log;
    Probe owner(nullptr, &log, "owner");
    Probe& child = MakeOwned<Probe>(owner, &log, "child");
    std::unique_ptr<Component> taken = owner.RemoveComponent(child);
    EXPECT_EQ(taken.get(), &child);
    EXPECT_EQ(child.Owner(), nullptr);
    EXPECT_EQ(owner.ComponentCount(), 0);
    EXPECT_EQ(log, (Log{"owner:insert", "owner:remove child"}));
    EXPECT_THROW(owner.RemoveComponent(child), EComponentError);  // no longer owned

    Component& back = owner.InsertComponent(std::move(taken));
    EXPECT_EQ(&back, &child);
    EXPECT_EQ(owner.ComponentIndex(), -1);
    EXPECT_EQ(child.ComponentIndex(), 0);
    log.clear();
    // The temporary pointer dies at the end of this statement, after RemoveComponent has returned.
    // Hence the removal entry comes before "~child", and the owner is not told a second time.
    owner.RemoveComponent(child);  // the discarded result destroys it
    EXPECT_EQ(log, (Log{"owner:remove child", "~child"}));
}

TEST(ComponentTest, ComponentsIndexOutOfBounds) {
    Component owner(nullptr);
    Component& child = MakeOwned<Component>(owner);
    EXPECT_EQ(owner.Components(0), &child);
    try {
        owner.Components(1);
        FAIL();
    } catch (const EListError& e) {
        EXPECT_EQ(e.Message(), u"List index out of bounds (1)");
    }
    EXPECT_THROW(owner.Components(-1), EListError);
}

// Here the caller of FreeNotification survives and hears of the death of its argument. The doubled
// call must still give a single "a:remove b" entry. "~b" comes first because the derived
// destructor body runs before the base class sends its notices.
TEST(ComponentTest, FreeNotificationLeavesNoDanglingPartner) {
    Log log;
    auto a = std::make_unique<Probe>(nullptr, &log, "a");
    auto b = std::make_unique<Probe>(nullptr, &log, "b");
    a->partner = b.get();
    b->partner = a.get();
    a->FreeNotification(b.get());
    a->FreeNotification(b.get());  // once is enough
    b.reset();
    EXPECT_EQ(a->partner, nullptr);
    EXPECT_TRUE(a->saw_dying_state);
    EXPECT_EQ(log, (Log{"~b", "a:remove b"}));
    log.clear();
    a.reset();  // must not reach the destroyed b
    EXPECT_EQ(log, (Log{"~a"}));
}

// In both halves the component that called FreeNotification dies and its argument is told.
// Together with the test above, where the caller survives, this shows that one call links both
// sides.
TEST(ComponentTest, FreeNotificationAcrossOwnersInBothDirections) {
    Log log;
    Probe watcher(nullptr, &log, "watcher");
    {
        auto owner = std::make_unique<Probe>(nullptr, &log, "owner");
        Probe& watched = MakeOwned<Probe>(*owner, &log, "watched");
        watched.FreeNotification(&watcher);
        watcher.partner = &watched;
        watched.partner = &watcher;
        owner.reset();  // destroys `watched`, which tells the watcher
        EXPECT_EQ(watcher.partner, nullptr);
    }
    // Now the other way: the watcher goes first and the watched component drops it.
    auto watched = std::make_unique<Probe>(nullptr, &log, "watched2");
    {
        Probe early(nullptr, &log, "early");
        early.FreeNotification(watched.get());
        watched->partner = &early;
    }
    EXPECT_EQ(watched->partner, nullptr);
    watched.reset();
}

// Neither probe runs Component::Notification, so the link has to be ended by code outside that
// virtual method. Destroying the survivor then adds only "~a" to the log.
TEST(ComponentTest, LinksEndEvenWhenAnOverrideSkipsTheInheritedHandling) {
    Log log;
    auto a = std::make_unique<Probe>(nullptr, &log, "a");
    a->call_inherited = false;
    {
        Probe b(nullptr, &log, "b");
        b.call_inherited = false;
        b.FreeNotification(a.get());
    }
    a.reset();  // would reach the destroyed b if the link had survived
    EXPECT_EQ(log, (Log{"~b", "a:remove b", "~a"}));
}

// The side that ends a link need not be the one that made it: a links, b unlinks, and a logs
// nothing when b dies.
TEST(ComponentTest, EndedLinksAreNotNotified) {
    Log log;
    Probe a(nullptr, &log, "a");
    {
        Probe b(nullptr, &log, "b");
        a.FreeNotification(&b);
        b.RemoveFreeNotification(&a);
    }
    EXPECT_EQ(log, (Log{"~b"}));
}

TEST(ComponentTest, RelinkingToADyingComponentIsIgnored) {
    Log log;
    auto a = std::make_unique<Probe>(nullptr, &log, "a");
    a->relink_on_remove = true;
    {
        Probe b(nullptr, &log, "b");
        a->FreeNotification(&b);
    }
    a.reset();  // would reach the destroyed b if the relink had been accepted
    EXPECT_EQ(log, (Log{"~b", "a:remove b", "~a"}));
}

TEST(ComponentTest, OwnerRefusingAComponentLeavesNoTrace) {
    Picky picky(nullptr);
    EXPECT_THROW(MakeOwned<Component>(picky), EComponentError);
    EXPECT_EQ(picky.ComponentCount(), 0);
}

TEST(ComponentTest, NamesAreIdentifiersUniqueAmongSiblings) {
    Component owner(nullptr);
    Component& first = MakeOwned<Component>(owner);
    Component& second = MakeOwned<Component>(owner);
    const struct {
        std::u16string_view name;
        bool valid;
    } cases[] = {
        {u"Engine1", true},        {u"_x", true},   {u"", true},
        {u"1st", false},           {u"a b", false}, {u"a-b", false},
        {u"\u00E9t\u00E9", false},
    };
    // Accepted names consist of ASCII letters, digits and underscores and do not start with a
    // digit; letters outside ASCII are refused like spaces and hyphens.
    for (const auto& c : cases) {
        if (c.valid) {
            EXPECT_NO_THROW(first.SetName(std::u16string(c.name)));
            EXPECT_EQ(first.Name(), c.name);
        } else {
            EXPECT_THROW(first.SetName(std::u16string(c.name)), EComponentError) << Utf16ToAscii(c.name);
        }
    }
    first.SetName(u"Engine");
    try {
        second.SetName(u"ENGINE");
        FAIL();
    } catch (const EComponentError& e) {
        EXPECT_EQ(e.Message(), u"A component named \"ENGINE\" already exists");
    }
    EXPECT_EQ(second.Name(), u"");
    first.SetName(u"ENGINE");  // its own name in other letters
    EXPECT_EQ(owner.FindComponent(u"engine"), &first);
    EXPECT_EQ(owner.FindComponent(u""), nullptr);

    Component stranger(nullptr);  // no owner: no siblings to clash with
    stranger.SetName(u"Engine");
    auto newcomer = std::make_unique<Component>(nullptr);
    newcomer->SetName(u"engine");
    // Names are checked on insertion too: "engine" was acceptable while newcomer had no owner, but
    // clashes with "ENGINE" among its new siblings.
    EXPECT_THROW(owner.InsertComponent(std::move(newcomer)), EComponentError);
    // std::move is only a cast, so the pointer is emptied only if InsertComponent really takes the
    // object over.
    ASSERT_NE(newcomer, nullptr);  // still the caller's after a refusal
    EXPECT_EQ(owner.ComponentCount(), 2);
}

TEST(ComponentTest, AComponentCannotOwnItsOwner) {
    auto top = std::make_unique<Component>(nullptr);
    Component& middle = MakeOwned<Component>(*top);
    Component& bottom = MakeOwned<Component>(middle);
    // The owner to be inserted is two levels up, so the check has to follow the whole owner chain.
    // Accepting it would close a ring of owners.
    EXPECT_THROW(bottom.InsertComponent(std::move(top)), EComponentError);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(bottom.ComponentCount(), 0);
}

TEST(ComponentTest, DesignAndLoadingFlagsAreNeverSet) {
    Probe probe(nullptr);
    probe.Loaded();
    EXPECT_EQ(probe.ComponentState() & (csLoading | csDesigning), 0u);
}

// ---------------------------------------------------------------------------------------------------------
// Classes and assignment

class Point : public Persistent {
    KR_OS_CLASS(Point, Persistent)

  public:
    int x = 0;
    // Copies directly from another Point. Any other source, including null, for which dynamic_cast
    // also yields null, goes to Persistent::Assign, which lets the source try its AssignTo and
    // otherwise ends in EConvertError.
    void Assign(const Persistent* source) override {
        if (const auto* point = dynamic_cast<const Point*>(source)) {
            x = point->x;
            return;
        }
        Persistent::Assign(source);
    }
};

// Knows how to fill a Point, which does not know it.
class Scalar : public Persistent {
    KR_OS_CLASS(Scalar, Persistent)

  public:
    int value = 0;

  protected:
    // Called on the source when the destination's Assign has no rule for it; a destination that is
    // not a Point goes on to the base method.
    void AssignTo(Persistent& destination) const override {
        if (auto* point = dynamic_cast<Point*>(&destination)) {
            point->x = value;
            return;
        }
        Persistent::AssignTo(destination);
    }
};

class Shape : public Persistent {
    KR_OS_CLASS(Shape, Persistent)

  public:
    virtual int Corners() const = 0;
};

TEST(PersistentTest, AssignFromKnownSourcesAndErrorsOtherwise) {
    Point a, b;
    b.x = 4;
    a.Assign(&b);
    EXPECT_EQ(a.x, 4);
    Scalar scalar;
    scalar.value = 9;
    a.Assign(&scalar);  // through the source's AssignTo
    EXPECT_EQ(a.x, 9);

    StringList list;
    // The last case reverses the assignment that worked above. Scalar has no Assign of its own and
    // Point has no AssignTo, so the conversion exists in one direction only.
    const struct {
        Persistent* target;
        const Persistent* source;
        std::u16string_view message;
    } cases[] = {
        {&a, &list, u"Cannot assign a StringList to a Point"},
        {&a, nullptr, u"Cannot assign a nil to a Point"},
        {&scalar, &a, u"Cannot assign a Point to a Scalar"},
    };
    for (const auto& c : cases) {
        try {
            c.target->Assign(c.source);
            ADD_FAILURE() << Utf16ToAscii(c.message);
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), c.message);
        }
    }
}

TEST(PersistentTest, ClassInformation) {
    Probe probe(nullptr);
    EXPECT_EQ(probe.ClassName(), u"Probe");
    EXPECT_TRUE(probe.InheritsFrom(Component::StaticClass()));
    EXPECT_TRUE(probe.InheritsFrom(Persistent::StaticClass()));
    EXPECT_FALSE(probe.InheritsFrom(Point::StaticClass()));
    EXPECT_EQ(Probe::StaticClass().Parent(), &Component::StaticClass());
    EXPECT_TRUE(Probe::StaticClass().IsComponentClass());
    EXPECT_FALSE(Point::StaticClass().IsComponentClass());
    EXPECT_FALSE(Shape::StaticClass().IsCreatable());
    EXPECT_TRUE(Point::StaticClass().IsCreatable());
}

// Class checks down a chain deeper than any class tree of the system, with a side branch at every level:
// a class inherits from itself and its ancestors only, never from a sibling, a cousin or a descendant.
TEST(PersistentTest, InheritsFromAlongDeepChains) {
    constexpr int kDepth = 30;
    std::vector<std::unique_ptr<ClassInfo>> chain;
    std::vector<std::unique_ptr<ClassInfo>> branches;
    for (int level = 0; level < kDepth; ++level) {
        // Read before the push, so both classes of a level get the same parent and are siblings.
        // The pointer stays valid when the vector grows, because the ClassInfo objects are
        // allocated separately.
        const ClassInfo* parent = level == 0 ? nullptr : chain.back().get();
        chain.push_back(std::make_unique<ClassInfo>(u"Chain", parent, nullptr));
        branches.push_back(std::make_unique<ClassInfo>(u"Branch", parent, nullptr));
    }
    for (int i = 0; i < kDepth; ++i) {
        for (int j = 0; j < kDepth; ++j) {
            SCOPED_TRACE(testing::Message() << "class " << i << ", ancestor " << j);
            EXPECT_EQ(chain[i]->InheritsFrom(*chain[j]), j <= i);
            // A branch descends from the chain classes above its level: branches[3] inherits from
            // chain[0] to chain[2], but not from its sibling chain[3].
            EXPECT_EQ(branches[i]->InheritsFrom(*chain[j]), j < i);
            EXPECT_EQ(chain[i]->InheritsFrom(*branches[j]), false);
            EXPECT_EQ(branches[i]->InheritsFrom(*branches[j]), i == j);
        }
        EXPECT_FALSE(chain[i]->InheritsFrom(Persistent::StaticClass()));
    }
}

TEST(ClassRegistryTest, RegisterFindAndCreateByName) {
    RegisterClass(Probe::StaticClass());
    RegisterClass(Probe::StaticClass());  // again: no effect
    RegisterClass(Point::StaticClass());
    RegisterClass(Shape::StaticClass());

    EXPECT_EQ(GetClass(u"PROBE"), &Probe::StaticClass());
    EXPECT_EQ(&FindClass(u"point"), &Point::StaticClass());
    EXPECT_EQ(GetClass(u"Nothing"), nullptr);
    try {
        FindClass(u"Nothing");
        FAIL();
    } catch (const EClassNotFound& e) {
        EXPECT_EQ(e.Message(), u"Class Nothing not found");
    }
    // Another ClassInfo under a taken name is refused even if the case differs, while registering
    // the same object twice is accepted.
    static const ClassInfo impostor(u"probe", &Component::StaticClass(), nullptr);
    EXPECT_THROW(RegisterClass(impostor), EComponentError);
    EXPECT_EQ(GetClass(u"Probe"), &Probe::StaticClass());

    // Creating instances of classes found by name.
    Component owner(nullptr);
    Component& made = FindClass(u"probe").CreateOwned(owner);
    EXPECT_EQ(made.ClassName(), u"Probe");
    EXPECT_EQ(made.Owner(), &owner);
    std::unique_ptr<Component> free_standing = CreateInstance<Component>(FindClass(u"Probe"));
    EXPECT_EQ(free_standing->Owner(), nullptr);
    EXPECT_EQ(CreateInstance<Point>(FindClass(u"Point"))->x, 0);
    EXPECT_THROW(CreateInstance<Component>(FindClass(u"Point")), EComponentError);  // not a component
    EXPECT_THROW(FindClass(u"Point").CreateOwned(owner), EComponentError);
    EXPECT_THROW(FindClass(u"Shape").Create(), EComponentError);  // abstract

    UnregisterClass(impostor);  // not the registered one: no effect
    EXPECT_NE(GetClass(u"probe"), nullptr);
    // Leaves the registry without this test's classes, since other tests in the process share it.
    for (const ClassInfo* cls : {&Probe::StaticClass(), &Point::StaticClass(), &Shape::StaticClass()}) {
        UnregisterClass(*cls);
    }
    EXPECT_EQ(GetClass(u"probe"), nullptr);
}

// Each thread registers, looks up and unregisters a class of its own. The names differ, so every
// lookup has one right answer however the threads interleave.
TEST(ClassRegistryTest, ConcurrentRegistrationAndLookup) {
    static const ClassInfo classes[] = {
        {u"Parallel0", nullptr, nullptr}, {u"Parallel1", nullptr, nullptr}, {u"Parallel2", nullptr, nullptr},
        {u"Parallel3", nullptr, nullptr}, {u"Parallel4", nullptr, nullptr}, {u"Parallel5", nullptr, nullptr},
    };
    // Must not exceed the number of entries in classes, which the thread number indexes. It also
    // supplies the digit: thread 3 looks for "PARALLEL3".
    constexpr int kThreads = 6;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong] {
            const ClassInfo& mine = classes[t];
            const std::u16string upper = u"PARALLEL" + std::u16string(1, static_cast<char16_t>(u'0' + t));
            for (int round = 0; round < 500; ++round) {
                RegisterClass(mine);
                if (GetClass(upper) != &mine) ++wrong;
                UnregisterClass(mine);
                if (GetClass(mine.Name()) != nullptr) ++wrong;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kr::os
