/*
 * Turns an exception-data value tree into base64 text and back, and registers that pair as the
 * codec. The encoded bytes are an identifier, a version and then the root value; a value is its
 * kind, its name and its content, and a container's content is a list of further values in the
 * same form. SaveValue and ReadValue recurse over this layout and must stay in step, field by
 * field. Reading also counts depth and values against fixed limits, since the text may come from
 * outside the process.
 */
#include "engine/foundation/exception_data_stream.h"

#include "engine/foundation/base64.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/memory_stream.h"
#include "engine/foundation/typed_values.h"
#include "platform/string_list.h"
#include "platform/text.h"
#include "platform/variant.h"

namespace kr {

namespace {

constexpr std::u16string_view kIdentifier = u"EDV";

[[noreturn]] void RaiseIncompatibleStream() { throw EkrBaseException(DBIERR_KR_INCOMPATSTREAM); }

void SaveValue(const IkrExceptionDataValue& aValue, TkrWriter& aWriter, int32_t aVersion) {
    // The kind goes first because the reader needs it to choose how to read the content. Changing
    // this order, or a write call below, needs the same change in ReadValue.
    uint8_t kind = aValue.GetValueType();
    aWriter.WriteInteger(int32_t{kind});
    aWriter.WriteString(aValue.GetName());
    switch (kind) {
        case edvString:
            aWriter.WriteString(aValue.AsString());
            break;
        case edvInteger:
            // Uses AsInteger because AsString would add the hexadecimal form to the number.
            aWriter.WriteInteger(aValue.AsInteger());
            break;
        case edvBoolean:
            aWriter.WriteBoolean(aValue.AsBoolean());
            break;
        case edvFloat:
            aWriter.WriteFloat(aValue.AsFloat());
            break;
        case edvVariant:
            aWriter.WriteVariant(aValue.AsVariant());
            break;
        case edvContainer: {
            // The interface gives no const access to the container; reading children changes nothing.
            Ref<IkrExceptionDataContainer> container =
                const_cast<IkrExceptionDataValue&>(aValue).AsContainer();
            aWriter.WriteListBegin();
            for (int i = 0; i < container->GetValueCount(); ++i)
                SaveValue(*container->GetValue(i), aWriter, aVersion);
            aWriter.WriteListEnd();
            break;
        }
        default:
            // The kind and name are already in aWriter at this point, so a caller that catches the
            // error must discard what was written.
            RaiseIncompatibleStream();
    }
}

// Reading state shared by the values of one tree, to bound what a peer's text can make us build.
struct ReadContext {
    TkrReader& reader;
    int32_t version;
    int32_t values = 0;
};

Ref<IkrExceptionDataValue> ReadValue(ReadContext& aContext, IkrExceptionDataContainer* aParent,
                                     int32_t aDepth);

// The returned references can be dropped, since ReadValue has already added the value to
// aContainer. Children are one level deeper than their container, which is what bounds the
// recursion.
void ReadChildren(ReadContext& aContext, IkrExceptionDataContainer& aContainer, int32_t aDepth) {
    aContext.reader.ReadListBegin();
    while (!aContext.reader.EndOfList()) ReadValue(aContext, &aContainer, aDepth + 1);
    aContext.reader.ReadListEnd();
}

Ref<IkrExceptionDataValue> ReadValue(ReadContext& aContext, IkrExceptionDataContainer* aParent,
                                     int32_t aDepth) {
    // Checked before anything is read. The root has depth 0, so a depth limit of 3 would admit
    // depths 0, 1 and 2; a count equal to the value limit still passes and the next value raises.
    if (aDepth >= krMaxExceptionDataDepth || ++aContext.values > krMaxExceptionDataValues) {
        RaiseIncompatibleStream();
    }
    TkrReader& reader = aContext.reader;
    int32_t kind = reader.ReadInteger();
    // The number is read as signed, so negative kinds are refused here too. The switch below can
    // then treat its default as edvVariant.
    if (kind < edvString || kind > edvContainer) RaiseIncompatibleStream();
    std::u16string name = reader.ReadString();
    if (kind == edvContainer) {
        // The container joins its parent before its children are read. If a child then fails, a
        // parent supplied by the caller keeps the partly filled container.
        Ref<IkrExceptionDataContainer> container = aParent != nullptr
                                                       ? aParent->AddContainer(name)
                                                       : krCreateExceptionDataContainer(name, nullptr, {});
        ReadChildren(aContext, *container, aDepth);
        return container;
    }
    // A value of another kind is made inside its parent; a root one inside a holder that lets it go.
    Ref<IkrExceptionDataContainer> holder;
    IkrExceptionDataContainer* parent = aParent;
    if (parent == nullptr) {
        // The Add methods are the way to make a simple value, so a root one needs a temporary
        // parent. When holder is released on return it clears the value's parent pointer, and the
        // value comes back as a root.
        holder = krCreateExceptionDataContainer(u"", nullptr, {});
        parent = holder.get();
    }
    switch (kind) {
        case edvString:
            parent->AddStringValue(name, reader.ReadString());
            break;
        case edvInteger:
            parent->AddIntegerValue(name, reader.ReadInt64());
            break;
        case edvBoolean:
            parent->AddBooleanValue(name, reader.ReadBoolean());
            break;
        case edvFloat:
            parent->AddFloatValue(name, reader.ReadFloat());
            break;
        default:
            parent->AddVariantValue(name, reader.ReadVariant());
            break;
    }
    // The value just added is the last one. The counted reference is taken before holder goes,
    // which keeps the value alive.
    return parent->GetValue(parent->GetValueCount() - 1);
}

std::u16string EncodeForCodec(const IkrExceptionDataValue& aValue, int32_t aVersion) {
    return krEncodeExceptionDataValue(aValue, aVersion);
}

Ref<IkrExceptionDataValue> DecodeForCodec(std::u16string_view aText) {
    return krDecodeExceptionDataText(aText);
}

constexpr TkrExceptionDataCodec kCodec{&EncodeForCodec, &DecodeForCodec};

// Installs the codec in every program that links this module.
const bool kCodecInstalled = (krInstallExceptionDataCodec(), true);

}  // namespace

void krSaveExceptionDataValue(const IkrExceptionDataValue& aValue, TkrWriter& aWriter, int32_t aVersion) {
    SaveValue(aValue, aWriter, aVersion);
}

// Each call starts a fresh count at depth 0, whatever the size or depth of the tree aParent
// belongs to.
Ref<IkrExceptionDataValue> krCreateExceptionDataValueFromReader(TkrReader& aReader, int32_t aVersion,
                                                                IkrExceptionDataContainer* aParent) {
    ReadContext context{aReader, aVersion};
    return ReadValue(context, aParent, 0);
}

std::u16string krEncodeExceptionDataValue(const IkrExceptionDataValue& aValue, int32_t aVersion) {
    TkrAnsiStringStream stream;
    {
        TkrWriter writer(stream);
        writer.WriteIdent(kIdentifier);
        writer.WriteInteger(aVersion);
        SaveValue(aValue, writer, aVersion);
        // The writer buffers its output, so the flush must come before DataString is read or the
        // end of the data could be missing.
        writer.FlushBuffer();
    }
    return os::AsciiToUtf16(StrTobase64(stream.DataString()));
}

Ref<IkrExceptionDataValue> krDecodeExceptionDataText(std::u16string_view aText) {
    // Tested before decoding, so an oversized text is refused without the memory for its decoded
    // copy.
    if (aText.size() > krMaxExceptionDataText) RaiseIncompatibleStream();
    TkrAnsiStringStream stream(Base64ToStr(os::Utf16ToAscii(aText)));
    TkrReader reader(stream);
    // The identifier is compared without regard to case, so "edv" is accepted as well.
    if (!os::CaseFoldEquals(reader.ReadIdent(), kIdentifier)) RaiseIncompatibleStream();
    int32_t version = reader.ReadInteger();
    return krCreateExceptionDataValueFromReader(reader, version, nullptr);
}

// May be called repeatedly and before kCodecInstalled is initialised: kCodec is a compile-time
// constant, so its address is usable at any point during start-up.
void krInstallExceptionDataCodec() {
    (void)kCodecInstalled;
    krSetExceptionDataCodec(&kCodec);
}

}  // namespace kr
