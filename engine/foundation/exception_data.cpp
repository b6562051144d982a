/*
 * Builds the in-memory tree behind exception data and turns it into text. A root container comes
 * from krCreateExceptionDataContainer; its Add methods wrap a name and value in a counted node,
 * give that node a plain pointer back to the container, and append it. Text output runs down the
 * tree, with the indent growing by one per level, while the checks for cycles and exclusions run
 * up through the parent pointers. Encoding and decoding go through a codec table held in one
 * process-wide atomic pointer, which is filled on first use if nothing has set it yet.
 */
#include "engine/foundation/exception_data.h"

#include <atomic>
#include <vector>

#include "engine/foundation/errors.h"
#include "engine/foundation/exception_data_stream.h"
#include "engine/foundation/exceptions.h"
#include "platform/format.h"
#include "platform/string_list.h"
#include "platform/text.h"
#include "platform/variant.h"

namespace kr {

namespace {

// Constant-initialised, so it already holds nullptr before the start-up code of any other source
// runs. An installer called from a static initialiser elsewhere therefore can't have its pointer
// overwritten later. The acquire loads pair with the release store in krSetExceptionDataCodec, so
// a thread that sees the pointer also sees the table behind it.
std::atomic<const TkrExceptionDataCodec*> gCodec{nullptr};

// The binary transport form lives with the typed-value streams. Referring to its installer here makes
// every program that raises engine exceptions link it, so data is never dropped for want of a codec.
const TkrExceptionDataCodec* Codec() {
    const TkrExceptionDataCodec* codec = gCodec.load(std::memory_order_acquire);
    // Covers a call made before the stream module's own static initialiser has run. Two threads
    // may both get here; each stores the address of the same table.
    if (codec == nullptr) {
        krInstallExceptionDataCodec();
        codec = gCodec.load(std::memory_order_acquire);
    }
    return codec;
}

// The noreturn mark lets value-returning methods such as AsVariant end in this call without a
// return statement.
[[noreturn]] void RaiseNotSupported(std::u16string_view aText) {
    throw EkrBaseException(DBIERR_NOTSUPPORTED, aText);
}

class DataContainer;

// The part every value shares: name, parent, reference counting and the conversion rules. Interface is
// IkrExceptionDataValue for simple values and IkrExceptionDataContainer for containers.
template <class Interface>
class DataValue : public TkrInterfacedObject, public Interface {
  public:
    // The name is copied. The parent is not counted, because the parent already holds a reference
    // to this value and counting both ways would keep the two alive forever.
    DataValue(std::u16string_view aName, DataContainer* aParent) : beName(aName), beParent(aParent) {}

    // These three calls are reachable through both bases; forwarding them to TkrInterfacedObject
    // gives the value one reference count, whichever interface a caller holds.
    os::HRESULT QueryInterface(const os::Guid& aIID, IInterface** aObj) noexcept override {
        return TkrInterfacedObject::QueryInterface(aIID, aObj);
    }
    int32_t AddRef() noexcept override { return TkrInterfacedObject::AddRef(); }
    int32_t Release() noexcept override { return TkrInterfacedObject::Release(); }

    std::u16string GetName() const override { return beName; }
    os::Variant AsVariant() const override {
        RaiseNotSupported(u"AsVariant not supported by TkrExceptionDataBaseValue");
    }
    // The four conversions below go through the virtual AsVariant, so a kind that overrides just
    // AsVariant gets them all. A container overrides none of them, so each one raises there.
    std::u16string AsString() const override { return os::VarToStr(this->AsVariant()); }
    int64_t AsInteger() const override { return this->AsVariant().AsInt64(); }
    bool AsBoolean() const override { return this->AsVariant().AsBoolean(); }
    double AsFloat() const override { return this->AsVariant().AsDouble(); }
    Ref<IkrExceptionDataContainer> AsContainer() override {
        RaiseNotSupported(u"AsContainer not supported for TkrExceptionDataBaseValue");
    }
    std::u16string Encode(int32_t aVersion) const override {
        const TkrExceptionDataCodec* codec = Codec();
        if (codec == nullptr) RaiseNotSupported(u"Exception data has no transport form in this program");
        return codec->Encode(*this, aVersion);
    }
    // Starts at indent 0 with the value's own line. A container "ctx" holding the integer "n" = 5
    // gives "ctx:", CR LF, "  n: 5 ($00000005)", CR LF.
    std::u16string ToString() const override {
        std::u16string text;
        this->AddToStrings([&text](const std::u16string& aLine) { text.append(aLine).append(u"\r\n"); }, 0);
        return text;
    }
    // Defined further down, because converting DataContainer* to its interface needs the complete
    // class.
    IkrExceptionDataContainer* GetParent() const override;

    // Called by the dying parent through Detach. Afterwards GetParent answers nullptr and the
    // value lives on as a root.
    void ClearParent() noexcept { beParent = nullptr; }
    DataContainer* ParentContainer() const noexcept { return beParent; }

  protected:
    // The cast goes through Interface first to select that base's IInterface part; the pointer
    // handed out must belong to the interface that was asked for.
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override {
        if (aIID == IkrExceptionDataValue::IID || aIID == IkrExceptionDataValue::IID_Internal)
            return static_cast<IInterface*>(static_cast<Interface*>(this));
        return TkrInterfacedObject::ioFindInterface(aIID);
    }

    // "name: text" at the indent.
    std::u16string Line(int aIndent, std::u16string_view aText) const {
        // aIndent must not be negative: the cast to an unsigned size would turn it into an
        // enormous length.
        std::u16string line(static_cast<std::size_t>(2 * aIndent), u' ');
        line.append(beName).append(u": ").append(aText);
        return line;
    }

  private:
    std::u16string beName;
    DataContainer* beParent;  // not counted; cleared by the parent when it goes
};

using SimpleValue = DataValue<IkrExceptionDataValue>;

class StringValue final : public SimpleValue {
  public:
    StringValue(std::u16string_view aName, DataContainer* aParent, std::u16string_view aValue)
        : SimpleValue(aName, aParent), svValue(aValue) {}
    uint8_t GetValueType() const override { return edvString; }
    os::Variant AsVariant() const override { return os::Variant(svValue); }
    std::u16string AsString() const override { return svValue; }
    void AddToStrings(const TkrExceptionDataLineSink& aSink, int aIndent) const override {
        // Text without a line break stays on the name's line. An empty text also takes this path
        // and leaves "name: " with its trailing blank.
        if (svValue.find_first_of(u"\r\n") == std::u16string::npos) {
            aSink(Line(aIndent, svValue));
            return;
        }
        std::u16string head = Line(aIndent, {});
        head.pop_back();  // "name:" without the blank
        aSink(head);
        // Multi-line text goes below the name, one level deeper. For the name "sql", the text "a",
        // CR LF, "b" and indent 1, the lines are "  sql:", "    a" and "    b".
        os::StringList lines;
        lines.SetText(svValue);
        const std::u16string prefix(static_cast<std::size_t>(2 * aIndent + 2), u' ');
        for (int i = 0; i < lines.Count(); ++i) aSink(prefix + lines[i]);
    }

  private:
    std::u16string svValue;
};

// "<decimal> ($<8 or 16 hex digits>[, <high 32 bits signed>:<low 32 bits unsigned>])".
std::u16string IntegerText(int64_t aValue) {
    const auto bits = static_cast<uint64_t>(aValue);
    const auto high = static_cast<uint32_t>(bits >> 32), low = static_cast<uint32_t>(bits);
    std::u16string text = os::IntToStr(aValue);
    text += u" ($";
    if (high == 0) {
        text += os::IntToHex(bits, 8);
    } else {
        text += os::IntToHex(bits, 16);
        text += u", ";
        text += os::IntToStr(static_cast<int32_t>(high));
        text += u':';
        text += os::UIntToStr(low);
    }
    text += u')';
    return text;
}

class IntegerValue final : public SimpleValue {
  public:
    IntegerValue(std::u16string_view aName, DataContainer* aParent, int64_t aValue)
        : SimpleValue(aName, aParent), ivValue(aValue) {}
    uint8_t GetValueType() const override { return edvInteger; }
    os::Variant AsVariant() const override { return os::Variant::FromInt64(ivValue); }
    // Replaces the base conversion, so the text carries the hexadecimal form too. Code that needs
    // the plain number must use AsInteger or AsVariant, not parse this text.
    std::u16string AsString() const override { return IntegerText(ivValue); }
    int64_t AsInteger() const override { return ivValue; }
    void AddToStrings(const TkrExceptionDataLineSink& aSink, int aIndent) const override {
        aSink(Line(aIndent, AsString()));
    }

  private:
    int64_t ivValue;
};

// Booleans, floats and variants: the value is its own variant form; the conversions of the base rules
// give the value back.
template <class T, uint8_t Kind>
class ScalarValue final : public SimpleValue {
  public:
    ScalarValue(std::u16string_view aName, DataContainer* aParent, const T& aValue)
        : SimpleValue(aName, aParent), fValue(aValue) {}
    uint8_t GetValueType() const override { return Kind; }
    os::Variant AsVariant() const override { return os::Variant(fValue); }
    void AddToStrings(const TkrExceptionDataLineSink& aSink, int aIndent) const override {
        aSink(Line(aIndent, Text()));
    }

  private:
    // Specialised below for each kind. It feeds the text form only; AsString still converts the
    // variant, so the quotes and the NULL and EMPTY marks do not appear there by way of this
    // method.
    std::u16string Text() const;

    T fValue;
};

using BooleanValue = ScalarValue<bool, edvBoolean>;
using FloatValue = ScalarValue<double, edvFloat>;
using VariantValue = ScalarValue<os::Variant, edvVariant>;

template <>
std::u16string BooleanValue::Text() const {
    return fValue ? u"True" : u"False";
}

template <>
std::u16string FloatValue::Text() const {
    return os::FloatToStr(fValue);
}

// NULL, EMPTY, texts in single quotes (inner quotes doubled), other values as their text.
template <>
std::u16string VariantValue::Text() const {
    if (fValue.IsNull()) return u"NULL";
    if (fValue.IsEmpty()) return u"EMPTY";
    // A variant that can't be converted yields its error as text, so one bad value does not cut
    // off the output of the rest of the tree.
    try {
        if (!fValue.IsString()) return fValue.AsString();
        std::u16string quoted(u"'");
        for (char16_t c : fValue.AsString()) {
            quoted += c;
            // Doubling keeps an inner quote apart from the closing one: O'Neil becomes 'O''Neil'.
            if (c == u'\'') quoted += c;
        }
        return quoted += u'\'';
    } catch (const os::Exception& e) {
        return u"[Error: " + e.Message() + u"]";
    } catch (const std::exception& e) {
        return u"[Error: " + os::AsciiToUtf16(e.what()) + u"]";
    }
}

// The one node kind with children. It owns them through dcValues in insertion order, and the
// object address and exclusion list it carries are what NotedInstead consults from this container
// and from those below.
class DataContainer final : public DataValue<IkrExceptionDataContainer> {
  public:
    DataContainer(std::u16string_view aName, DataContainer* aParent, const void* aForObject,
                  std::span<const void* const> aExcluded)
        : DataValue(aName, aParent),
          dcForObject(aForObject),
          dcExcludedObjects(aExcluded.begin(), aExcluded.end()) {}

    uint8_t GetValueType() const override { return edvContainer; }
    Ref<IkrExceptionDataContainer> AsContainer() override { return Ref<IkrExceptionDataContainer>(this); }

    void AddToStrings(const TkrExceptionDataLineSink& aSink, int aIndent) const override {
        std::u16string head = Line(aIndent, {});
        head.pop_back();
        aSink(head);
        for (const auto& value : dcValues) value->AddToStrings(aSink, aIndent + 1);
    }

    void AddStringValue(std::u16string_view aName, std::u16string_view aValue) override {
        Append(krNew<StringValue>(aName, this, aValue));
    }
    void AddIntegerValue(std::u16string_view aName, int64_t aValue) override {
        Append(krNew<IntegerValue>(aName, this, aValue));
    }
    void AddBooleanValue(std::u16string_view aName, bool aValue) override {
        Append(krNew<BooleanValue>(aName, this, aValue));
    }
    void AddFloatValue(std::u16string_view aName, double aValue) override {
        Append(krNew<FloatValue>(aName, this, aValue));
    }
    void AddVariantValue(std::u16string_view aName, const os::Variant& aValue) override {
        Append(krNew<VariantValue>(aName, this, aValue));
    }

    void AddObjectValue(std::u16string_view aName, const TkrObject* aObject, bool aFlag) override {
        // A null object adds nothing, not even an entry with the name.
        if (aObject == nullptr || NotedInstead(aName, aObject)) return;
        if (auto* describing = dynamic_cast<IkrExceptionData*>(const_cast<TkrObject*>(aObject))) {
            // The child must be in the tree, with aObject recorded, before the object describes
            // itself. If the object reaches itself again through its members, the walk up the
            // parents then finds this child and stops the recursion.
            Ref<IkrExceptionDataContainer> child = AddChild(aName, aObject);
            describing->GetExceptionData(*child, aFlag);
            return;
        }
        // Reached by objects that do not implement IkrExceptionData; they have no members to
        // descend into, so one string value is enough.
        AddStringValue(aName, aObject->ToString());
    }

    void AddStringListValue(std::u16string_view aName, const os::StringList& aList) override {
        if (NotedInstead(aName, &aList)) return;
        Ref<IkrExceptionDataContainer> child = AddChild(aName, &aList);
        for (int i = 0; i < aList.Count(); ++i) {
            const std::u16string& line = aList[i];
            const std::size_t equals = line.find(u'=');
            // Splits at the first equals sign: "a=b=c" gives the name "a" and the value "b=c". A
            // line without a name gets its index instead, so at index 2 both "=x" and "x" are
            // stored as "[2]" with the value "x".
            if (equals != std::u16string::npos && equals > 0) {
                child->AddStringValue(std::u16string_view(line).substr(0, equals),
                                      std::u16string_view(line).substr(equals + 1));
            } else {
                const std::u16string name = u"[" + os::IntToStr(i) + u"]";
                child->AddStringValue(name, equals == std::u16string::npos
                                                ? std::u16string_view(line)
                                                : std::u16string_view(line).substr(equals + 1));
            }
        }
    }

    Ref<IkrExceptionDataContainer> AddContainer(std::u16string_view aName) override {
        return AddChild(aName, nullptr);
    }

    int GetValueCount() const override { return static_cast<int>(dcValues.size()); }
    Ref<IkrExceptionDataValue> GetValue(int aIndex) const override {
        if (aIndex < 0 || aIndex >= GetValueCount())
            throw os::EListError(os::Format(u"List index out of bounds (%d)", {aIndex}));
        return dcValues[static_cast<std::size_t>(aIndex)];
    }
    const void* GetForObject() const override { return dcForObject; }
    // Affects later additions only; values already in the tree are not checked again. Set it
    // before adding anything that may lead back to the object.
    void SetForObject(const void* aObject) override { dcForObject = aObject; }

  protected:
    IInterface* ioFindInterface(const os::Guid& aIID) noexcept override {
        // The container's own identifiers are tried first; the inherited lookup then answers the
        // value identifiers with this same object.
        if (aIID == IkrExceptionDataContainer::IID || aIID == IkrExceptionDataContainer::IID_Internal)
            return static_cast<IInterface*>(static_cast<IkrExceptionDataContainer*>(this));
        return DataValue::ioFindInterface(aIID);
    }

  private:
    // Runs while dcValues still holds its references, so each child is certain to exist when its
    // parent pointer is cleared. Only direct children are touched; a nested container does the
    // same for its own when it goes.
    ~DataContainer() override {
        // Children that outlive this container (held elsewhere) must not point back at it.
        for (auto& value : dcValues) Detach(value.get());
    }

    template <class T>
    void Append(T* aValue) {
        dcValues.emplace_back(aValue);
    }

    Ref<IkrExceptionDataContainer> AddChild(std::u16string_view aName, const void* aForObject) {
        // A child starts with an empty exclusion list, since the walk up the parents finds the
        // root's list anyway.
        auto* child = krNew<DataContainer>(aName, this, aForObject, std::span<const void* const>());
        Append(child);
        return Ref<IkrExceptionDataContainer>(child);
    }

    // Adds a note instead of the object when it is excluded or an ancestor already describes it (a
    // cycle). Ancestors are visited from the parent (1 step up) upwards; an exclusion list applies to the
    // container that holds it as well as to the tree below.
    bool NotedInstead(std::u16string_view aName, const void* aObject) {
        bool excluded = IsExcludedBy(*this, aObject);
        int steps = 1;
        // Suppose the root describes A, its child B, and B's child D. When D adds A, the walk
        // compares B at step 1 and A at step 2, and the note says 2. At each ancestor the object
        // is compared before the exclusion list, so the cycle note wins if both match.
        for (const DataContainer* ancestor = ParentContainer(); ancestor != nullptr && !excluded;
             ancestor = ancestor->ParentContainer(), ++steps) {
            if (ancestor->dcForObject == aObject) {
                AddStringValue(aName, u"[Omitted to prevent cycle. Object already present " +
                                          os::IntToStr(steps) + u" step up in history.]");
                return true;
            }
            excluded = IsExcludedBy(*ancestor, aObject);
        }
        if (excluded) AddStringValue(aName, u"[Excluded]");
        return excluded;
    }

    static bool IsExcludedBy(const DataContainer& aContainer, const void* aObject) {
        for (const void* excluded : aContainer.dcExcludedObjects)
            if (excluded == aObject) return true;
        return false;
    }

    static void Detach(IkrExceptionDataValue* aValue);

    std::vector<Ref<IkrExceptionDataValue>> dcValues;
    const void* dcForObject;
    std::vector<const void*> dcExcludedObjects;
};

template <class Interface>
IkrExceptionDataContainer* DataValue<Interface>::GetParent() const {
    return beParent;
}

// ClearParent is not part of the interface, and the two DataValue instantiations are unrelated
// classes, so the kind selects the cast. This relies on dcValues holding nothing but nodes made in
// this source, and on edvContainer being reported by DataContainer alone.
void DataContainer::Detach(IkrExceptionDataValue* aValue) {
    if (aValue->GetValueType() == edvContainer)
        static_cast<DataContainer*>(static_cast<IkrExceptionDataContainer*>(aValue))->ClearParent();
    else
        static_cast<SimpleValue*>(aValue)->ClearParent();
}

}  // namespace

// The returned reference keeps the tree alive. The described and excluded objects are not kept
// alive: if one dies and a new object takes its address, the new one matches too.
Ref<IkrExceptionDataContainer> krCreateExceptionDataContainer(std::u16string_view aName,
                                                              const void* aForObject,
                                                              std::span<const void* const> aExcludedObjects) {
    return Ref<IkrExceptionDataContainer>(krNew<DataContainer>(aName, nullptr, aForObject, aExcludedObjects));
}

// Stores the pointer, not a copy, so the table must outlive every use. After nullptr is set, the
// next call that needs a codec installs the stream module's table again.
void krSetExceptionDataCodec(const TkrExceptionDataCodec* aCodec) {
    gCodec.store(aCodec, std::memory_order_release);
}

// Not a pure query: asking installs the codec if none is set.
bool krHasExceptionDataCodec() { return Codec() != nullptr; }

Ref<IkrExceptionDataValue> krDecodeExceptionDataValue(std::u16string_view aText) {
    const TkrExceptionDataCodec* codec = Codec();
    if (codec == nullptr) RaiseNotSupported(u"Exception data has no transport form in this program");
    return codec->Decode(aText);
}

// Bad text still raises from the codec; nullptr does not stand for a failed decode.
Ref<IkrExceptionDataContainer> krDecodeExceptionDataContainer(std::u16string_view aText) {
    if (!krHasExceptionDataCodec()) return nullptr;
    Ref<IkrExceptionDataValue> value = krDecodeExceptionDataValue(aText);
    if (!value || value->GetValueType() != edvContainer) return nullptr;
    return value->AsContainer();
}

}  // namespace kr
