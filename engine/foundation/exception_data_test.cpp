/*
 * Checks exception-data trees in memory: how values convert to other types, how a tree prints as
 * indented text, and how objects add themselves through GetExceptionData. The object tests cover
 * cycles and excluded objects, which the containers detect by looking at object identity. The last
 * test fixes the ownership rule that a child reference does not keep its parent alive.
 */
#include "engine/foundation/exception_data.h"

#include <gtest/gtest.h>

#include "engine/foundation/exceptions.h"
#include "platform/string_list.h"
#include "platform/variant.h"

namespace kr {
namespace {

Ref<IkrExceptionDataContainer> Root() { return krCreateExceptionDataContainer(u"Root", nullptr, {}); }

// An integer prints as decimal, hexadecimal and, when it does not fit 32 unsigned bits, as its
// high and low halves. 4294967296 is 2^32, so high 1 and low 0; -1 has all bits set, which gives a
// signed high half of -1 and an unsigned low half of 4294967295. 255 stays with eight hex digits
// and no halves.
TEST(ExceptionData, IntegerText) {
    auto root = Root();
    root->AddValue(u"big", int64_t{4294967296});
    root->AddValue(u"small", 255);
    root->AddValue(u"negative", -1);
    EXPECT_EQ(root->GetValue(0)->AsString(), u"4294967296 ($0000000100000000, 1:0)");
    EXPECT_EQ(root->GetValue(1)->AsString(), u"255 ($000000FF)");
    EXPECT_EQ(root->GetValue(2)->AsString(), u"-1 ($FFFFFFFFFFFFFFFF, -1:4294967295)");
    EXPECT_EQ(root->GetValue(1)->AsInteger(), 255);
    EXPECT_EQ(root->GetValue(1)->GetValueType(), edvInteger);
}

// Each level indents by two spaces. A text of several lines moves below its name, one level
// deeper, while a single line stays beside it. Variants print differently from plain strings: null
// and unassigned ones as NULL and EMPTY, text in quotes with inner quotes doubled.
TEST(ExceptionData, TextFormOfATree) {
    auto root = Root();
    root->AddValue(u"Name", u"T1");
    root->AddValue(u"Lines", u"first\r\nsecond");
    root->AddValue(u"Count", 7);
    root->AddValue(u"Open", true);
    root->AddValue(u"Ratio", 1.5);
    auto child = root->AddContainer(u"Child");
    child->AddValue(u"Null", os::Variant::Null());
    child->AddValue(u"Empty", os::Variant());
    child->AddValue(u"Quoted", os::Variant(u"it's"));
    child->AddValue(u"Number", os::Variant(12));
    EXPECT_EQ(root->ToString(),
              u"Root:\r\n"
              u"  Name: T1\r\n"
              u"  Lines:\r\n"
              u"    first\r\n"
              u"    second\r\n"
              u"  Count: 7 ($00000007)\r\n"
              u"  Open: True\r\n"
              u"  Ratio: 1.5\r\n"
              u"  Child:\r\n"
              u"    Null: NULL\r\n"
              u"    Empty: EMPTY\r\n"
              u"    Quoted: 'it''s'\r\n"
              u"    Number: 12\r\n");
    // Counts direct children: "Child" is one of the six, its own four values are not included.
    EXPECT_EQ(root->GetValueCount(), 6);
    EXPECT_EQ(child->GetParent(), root.get());
}

TEST(ExceptionData, ConversionsAndTheirErrors) {
    auto root = Root();
    root->AddValue(u"Text", u"12");
    root->AddValue(u"Flag", false);
    Ref<IkrExceptionDataValue> text = root->GetValue(0);
    EXPECT_EQ(text->AsInteger(), 12);
    EXPECT_EQ(text->AsVariant().AsString(), u"12");
    EXPECT_EQ(root->GetValue(1)->AsString(), u"False");
    try {
        root->AsVariant();
        FAIL();
    } catch (const EkrBaseException& e) {
        // Shows the full composed message: prefix, text, then the code in hex and decimal, where
        // 0x3001 equals 12289. The next case compares the error string, which lacks prefix and
        // code.
        EXPECT_EQ(e.Message(),
                  u"KorvidDB: AsVariant not supported by TkrExceptionDataBaseValue [$3001/12289]");
    }
    try {
        text->AsContainer();
        FAIL();
    } catch (const EkrBaseException& e) {
        EXPECT_EQ(e.GetErrorCode(), 12289u);
        EXPECT_EQ(e.GetErrorString(), u"AsContainer not supported for TkrExceptionDataBaseValue");
    }
    // A container converts to itself, not to a copy.
    EXPECT_EQ(root->AsContainer().get(), root.get());
    // Two values were added, so index 2 is the first one out of range.
    EXPECT_THROW(root->GetValue(2), os::EListError);
}

TEST(ExceptionData, StringListLines) {
    os::StringList list;
    // Covers the three shapes of a line: name and value, an empty name, and no "=" at all. The
    // last two are labelled with their zero-based index, as [1] and [2].
    list.SetText(u"A=1\r\n=2\r\nx");
    auto root = Root();
    root->AddValue(u"List", list);
    EXPECT_EQ(root->ToString(), u"Root:\r\n  List:\r\n    A: 1\r\n    [1]: 2\r\n    [2]: x\r\n");
    // The container made for the list remembers the address of its source object, which is the
    // identity that cycle checks can compare.
    EXPECT_EQ(root->GetValue(0)->AsContainer()->GetForObject(), &list);
}

// An object that describes itself: a flag, optionally itself again, and the next object of a chain.
class Described : public TkrObject, public IkrExceptionData {
  public:
    Described* next = nullptr;
    bool addSelf = false;
    // Runs while the container for this object is being filled, so adding `this` or a chain back
    // to it is a real cycle. The flag is handed on to `next` but left out for "Self", which is why
    // the inner "Self" prints False.
    void GetExceptionData(IkrExceptionDataContainer& aContainer, bool aFlag) override {
        aContainer.AddValue(u"Flag", aFlag);
        if (addSelf) aContainer.AddValue(u"Self", this);
        if (next != nullptr) aContainer.AddValue(u"Next", next, aFlag);
    }
};

class Plain : public TkrObject {
    // Has no GetExceptionData, so this text stands for the whole object.
    std::u16string ToString() const override { return u"plain object"; }
};

TEST(ExceptionData, ObjectsCyclesAndExclusions) {
    Described self, a, b, c;
    self.addSelf = true;
    a.next = &b;
    b.next = &c;
    // Closes the ring a, b, c, a. When c adds a again, c's container is the one adding; b is one
    // step above it and a two, hence "2 step up" in the expected text.
    c.next = &a;
    Plain plain;
    auto root = Root();
    root->AddValue(u"Self", &self, true);
    root->AddValue(u"A", &a, true);
    root->AddValue(u"Plain", &plain);
    // A null object adds nothing: the expected text has no "None" line.
    root->AddValue(u"None", static_cast<const TkrObject*>(nullptr));
    EXPECT_EQ(root->ToString(),
              u"Root:\r\n"
              u"  Self:\r\n"
              u"    Flag: True\r\n"
              u"    Self:\r\n"  // only the ancestors of the adding container are looked at
              u"      Flag: False\r\n"
              u"      Self: [Omitted to prevent cycle. Object already present 1 step up in history.]\r\n"
              u"  A:\r\n"
              u"    Flag: True\r\n"
              u"    Next:\r\n"
              u"      Flag: True\r\n"
              u"      Next:\r\n"
              u"        Flag: True\r\n"
              u"        Next: [Omitted to prevent cycle. Object already present 2 step up in history.]\r\n"
              u"  Plain: plain object\r\n");

    // Exclusion goes by address, and "Inner" takes over the list from the container that created
    // it. An excluded object keeps its named line, with a note in place of its content.
    const void* excluded[] = {&plain};
    auto limited = krCreateExceptionDataContainer(u"Limited", nullptr, excluded);
    limited->AddValue(u"Plain", &plain);
    limited->AddContainer(u"Inner")->AddValue(u"Plain", &plain);
    EXPECT_EQ(limited->ToString(),
              u"Limited:\r\n  Plain: [Excluded]\r\n  Inner:\r\n    Plain: [Excluded]\r\n");
}

TEST(ExceptionData, SubtreeOutlivesItsRoot) {
    auto root = Root();
    Ref<IkrExceptionDataContainer> child = root->AddContainer(u"Child");
    child->AddValue(u"Value", u"v");
    // Drops the last reference to the root. The child lives on through its own reference, and its
    // parent link has to be cleared rather than left dangling.
    root = nullptr;
    EXPECT_EQ(child->GetParent(), nullptr);
    EXPECT_EQ(child->ToString(), u"Child:\r\n  Value: v\r\n");
    child->AddValue(u"More", 1);  // the ancestor walk stops at the cut
    EXPECT_EQ(child->GetValueCount(), 2);
}

}  // namespace
}  // namespace kr
