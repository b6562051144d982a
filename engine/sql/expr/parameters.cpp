#include "engine/sql/expr/parameters.h"

#include <cstring>

#include "engine/dictionary/value_conversion.h"
#include "engine/foundation/assertions.h"
#include "engine/foundation/typed_values.h"
#include "engine/sql/expr/value_rules.h"
#include "engine/sql/tree/psm_stream.h"
#include "engine/sql/tree/sql_root_node.h"
#include "platform/date_time.h"
#include "platform/format.h"

namespace kr {

namespace {
// The parameters of a statement: those of its compiled text.
class TkrRootParameterHost final : public IkrSqlParameterHost {
  public:
    explicit TkrRootParameterHost(TkrSqlRootNode& aRoot) : fRoot(aRoot) {}
    int32_t Parameters() const override { return fRoot.GetParameters(); }
    void IncParmCount() override { fRoot.IncParmCount(); }
    const os::Variant* GetParmPtr(int32_t aIndex) const override { return fRoot.GetParmPtr(aIndex); }
    TkrFieldType GetParameterFieldType(int32_t aIndex) const override {
        return fRoot.GetParmPtr(aIndex) != nullptr ? fRoot.GetParameterFieldType(aIndex) : krtInterval;
    }
    const TkrLocaleDescriptor* GetParameterLocale(int32_t aIndex) const override {
        return fRoot.GetParameterLocale(aIndex);
    }

  private:
    TkrSqlRootNode& fRoot;
};

// The nearest node above aNode that holds parameters: a host of its own, else the nearest statement.
IkrSqlParameterHost* FindParameterHost(TkrSqlNode* aNode, std::unique_ptr<IkrSqlParameterHost>& aAdapter) {
    for (TkrSqlNode* node = aNode; node != nullptr; node = node->Parent()) {
        if (auto* host = dynamic_cast<IkrSqlParameterHost*>(node)) return host;
        if (node->Is<TkrSqlRootNode>()) {
            aAdapter = std::make_unique<TkrRootParameterHost>(static_cast<TkrSqlRootNode&>(*node));
            return aAdapter.get();
        }
    }
    return nullptr;
}

[[noreturn]] void RaiseInvalidEnvelope(int32_t aIndex) {
    throw EkrInternalSQLException(u"Invalid typed value in parameter %d", {aIndex});
}

std::u16string TwoDigits(unsigned aValue, int aWidth) {
    std::u16string text(static_cast<size_t>(aWidth), u'0');
    for (int i = aWidth - 1; i >= 0; --i, aValue /= 10) text[static_cast<size_t>(i)] = u'0' + aValue % 10;
    return text;
}

std::u16string DateText(os::DateTime aValue) {
    uint16_t y, m, d;
    os::DecodeDate(aValue, y, m, d);
    return TwoDigits(y, 4) + u"-" + TwoDigits(m, 2) + u"-" + TwoDigits(d, 2);
}

std::u16string TimeText(os::DateTime aValue) {
    uint16_t h, n, s, z;
    os::DecodeTime(aValue, h, n, s, z);
    return TwoDigits(h, 2) + u":" + TwoDigits(n, 2) + u":" + TwoDigits(s, 2) + u"." + TwoDigits(z, 3);
}
}  // namespace

// --- Envelopes ------------------------------------------------------------------------------------------

bool krIsParameterEnvelope(const os::Variant& aValue) noexcept {
    if (!aValue.IsByteArray()) return false;
    const std::vector<uint8_t>& bytes = aValue.BytesRef();
    return bytes.size() >= 7 && std::memcmp(bytes.data() + 2, "krenv", 5) == 0;
}

TkrFieldType krReadParameterEnvelope(const std::vector<uint8_t>& aBytes, int32_t aIndex,
                                     os::Variant* aValue) {
    os::BytesStream stream(aBytes);
    try {
        TkrReader reader(stream);
        reader.ReadString();  // the marker
        const int32_t type = reader.ReadInteger();
        if (type < 0 || type > krtFmtBCD) RaiseInvalidEnvelope(aIndex);
        if (type == krtShortString) {
            const int32_t length = reader.ReadInteger();
            if (length < 0 || length > static_cast<int64_t>(aBytes.size()) - reader.Position())
                RaiseInvalidEnvelope(aIndex);
            if (aValue != nullptr) {
                if (length == 0) {
                    *aValue = os::Variant();
                } else {
                    std::string text(static_cast<size_t>(length), '\0');
                    reader.Read(text.data(), length);
                    *aValue = os::Variant::FromAnsiString(std::move(text));
                }
            }
        }
        return static_cast<TkrFieldType>(type);
    } catch (const os::EReadError&) {
        RaiseInvalidEnvelope(aIndex);
    }
}

// --- TkrSqlParameterValues
// ----------------------------------------------------------------------------------

void TkrSqlParameterValues::Add(os::Variant aValue, TkrFieldType aFieldType,
                                const TkrLocaleDescriptor* aLocale) {
    fItems.push_back(Item{std::move(aValue), aFieldType, aLocale});
}

void TkrSqlParameterValues::Assign(const TkrSqlParamList& aParams) {
    fItems.clear();
    fItems.reserve(aParams.size());
    for (const TkrSqlParamDesc& param : aParams) {
        os::Variant value = os::Variant::Null();
        if (!param.piData.empty()) {
            const auto length = static_cast<int32_t>(param.piData.size());
            const int32_t units = param.piDataType == krtWideString || param.piDataType == krtWideChar ||
                                          param.piDataType == krtBlobWideMemo
                                      ? length / 2
                                      : length;
            value = VariantFromNative(param.piDataType, 0, units, 0, param.piData.data(), length);
        }
        Add(std::move(value), param.piDataType);
    }
}

// --- TkrSqlFacParm --------------------------------------------------------------------------------------

TkrSqlFacParm::TkrSqlFacParm(TkrSqlNode* aParent)
    : TkrSqlFac(aParent), FHost(FindParameterHost(aParent, FHostAdapter)) {
    if (FHost != nullptr) {
        FParmIndex = FHost->Parameters();
        FHost->IncParmCount();
    }
}

TkrFieldType TkrSqlFacParm::GetType(TkrSqlContext* aContext) {
    const TkrFieldType type = ParameterType(aContext);
    // A unary minus needs a number; the check stands wherever the type is asked.
    if (FUnaryMinus && FParmTypeKnown && !IsNumberType(type)) RaiseOperandMismatch(nullptr, ToString());
    return type;
}

TkrFieldType TkrSqlFacParm::ParameterType(TkrSqlContext*) {
    if (FParmTypeKnown) return FParmType;
    if (FHost == nullptr || FHost->Parameters() == 0)
        throw EkrInternalSQLException(
            u"No parameter values specified for query. Verify that the parameters listed in the "
            u"TkrQuery.Params "
            u"property matches the parameters specified in the TkrQuery.SQL  property.");
    const os::Variant* slot = FHost->GetParmPtr(FParmIndex);
    if (slot == nullptr) return krtInterval;
    TkrFieldType type = FHost->GetParameterFieldType(FParmIndex);
    if (type == krtBlob) {
        if (krIsParameterEnvelope(*slot)) {
            type = krReadParameterEnvelope(slot->BytesRef(), FParmIndex, nullptr);
            FFromEnvelope = true;
        } else if (!slot->IsByteArray()) {
            type = krtInterval;
        }
    }
    FParmType = type;
    FParmTypeKnown = true;
    return FParmType;
}

void TkrSqlFacParm::CheckType(TkrSqlContext* aContext) { SetCheckedType(GetType(aContext)); }

os::Variant TkrSqlFacParm::CurrentValue() const {
    const os::Variant* slot = FHost != nullptr ? FHost->GetParmPtr(FParmIndex) : nullptr;
    if (slot == nullptr) return os::Variant();
    if (FFromEnvelope && krIsParameterEnvelope(*slot)) {
        os::Variant value = *slot;
        if (krReadParameterEnvelope(slot->BytesRef(), FParmIndex, &value) != FParmType)
            RaiseInvalidEnvelope(FParmIndex);
        return value;
    }
    return *slot;
}

os::Variant TkrSqlFacParm::GetValue(TkrSqlContext* aContext) {
    if (!FParmTypeKnown) ParameterType(aContext);
    return ApplyUnaryMinus(CurrentValue());
}

int32_t TkrSqlFacParm::GetSize(TkrSqlContext* aContext) {
    const TkrFieldType type = ParameterType(aContext);
    if (type != krtBlob && type != krtNullString && type != krtWideString) return 0;
    const os::Variant value = CurrentValue();
    if (value.IsEmptyOrNull()) return 0;
    if (type == krtBlob) return value.IsByteArray() ? static_cast<int32_t>(value.BytesRef().size()) : 0;
    return static_cast<int32_t>(value.AsString().size());
}

const TkrLocaleDescriptor* TkrSqlFacParm::GetLocaleDesc(TkrSqlContext* aContext) {
    const TkrLocaleDescriptor* locale = FHost != nullptr ? FHost->GetParameterLocale(FParmIndex) : nullptr;
    if (locale == nullptr && aContext != nullptr) locale = aContext->DefaultStringLiteralLocale();
    return locale;
}

std::u16string TkrSqlFacParm::ToString() const {
    const os::Variant* slot =
        FHost != nullptr && FHost->Parameters() > 0 ? FHost->GetParmPtr(FParmIndex) : nullptr;
    if (slot == nullptr) {
        const std::string index = std::to_string(FParmIndex);
        return u" ? /* " + std::u16string(index.begin(), index.end()) + u" */";
    }
    TkrFieldType type = FParmType;
    os::Variant value;
    try {
        if (!FParmTypeKnown) type = const_cast<TkrSqlFacParm*>(this)->ParameterType(nullptr);
        value = CurrentValue();
    } catch (const EkrBaseException&) {
        value = *slot;
    }
    const std::u16string prefix = TkrSqlFac::ToString();
    if (value.IsEmpty()) return prefix + u"NULL";
    if (value.IsNull()) return prefix + u"NULL";
    switch (type) {
        case krtChar:
        case krtWideChar:
        case krtShortString:
        case krtNullString:
        case krtWideString:
            return prefix + QuoteWideText(value.AsString());
        case krtDate:
            return prefix + u" DATE " + QuoteWideText(DateText(value.AsDate()));
        case krtTime:
            return prefix + u" TIME " + QuoteWideText(TimeText(value.AsDate()));
        case krtDateTime:
            return prefix + u" TIMESTAMP " +
                   QuoteWideText(DateText(value.AsDate()) + u" " + TimeText(value.AsDate()));
        case krtGuid:
            return prefix + u" GUID " + QuoteWideText(value.AsString());
        default:
            return prefix + (value.IsByteArray() ? u"[...]" : value.AsString());
    }
}

bool TkrSqlFacParm::Equals(const TkrSqlNode& aNode) const {
    if (!aNode.Is<TkrSqlFacParm>()) return false;
    const auto& other = static_cast<const TkrSqlFacParm&>(aNode);
    return SameFactorBase(other) && other.FParmIndex == FParmIndex;
}

void TkrSqlFacParm::Assign(const TkrSqlNode& aSource) {
    if (!aSource.Is<TkrSqlFacParm>()) RaiseNotCompatible(aSource);
    const auto& source = static_cast<const TkrSqlFacParm&>(aSource);
    AssignFactorBase(source);
    FParmIndex = source.FParmIndex;
    FParmTypeKnown = false;
    FFromEnvelope = false;
}

void TkrSqlFacParm::Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool) {
    aCallback(*this, aUserData);
}

void TkrSqlFacParm::LoadFromStream(TkrSqlPSMReader&) {
    throw EkrInternalSQLException(u":-style parameter references cannot be streamed");
}

void TkrSqlFacParm::SaveToStream(TkrSqlPSMWriter&) const {
    throw EkrInternalSQLException(u":-style parameter references cannot be streamed");
}

}  // namespace kr
