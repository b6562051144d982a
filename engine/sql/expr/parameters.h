#pragma once
// Positional parameters. A parameter marker (? where a factor may stand, or a marker of an interval's
// amount or of TOP) becomes a TkrSqlFacParm: a factor without a child that takes its value, type and
// locale by index from the parameter host above it, normally the compiled block, which the statement
// layer fills before every execution. Markers are numbered from 0 in the order the builder creates them.
//
// A parameter declared Blob whose value carries a typed-value envelope (the bytes "krenv" at offsets 2
// to 6: a string marker, an int32 field type and, for ShortString, an int32 length and that many bytes of
// 8-bit text) takes the envelope's type; its value is unpacked at every evaluation. Envelope lengths are
// checked against the bytes that remain: a negative or oversized length, an unknown type or a short
// envelope is refused with "Invalid typed value in parameter %d".
//
// Parameter factors cannot be stored: streaming one raises ":-style parameter references cannot be
// streamed".
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/dictionary/data_layer_types.h"
#include "engine/sql/expr/expr_node.h"

namespace kr {

// The holder of a parameter list. A node above the marker may implement it; otherwise the nearest
// statement serves, with the parameters of its compiled text.
class IkrSqlParameterHost {
  public:
    // The number of markers counted so far.
    virtual int32_t Parameters() const = 0;
    virtual void IncParmCount() = 0;
    // The value slot of the parameter, nullptr while there is no parameter list.
    virtual const os::Variant* GetParmPtr(int32_t aIndex) const = 0;
    virtual TkrFieldType GetParameterFieldType(int32_t aIndex) const = 0;
    virtual const TkrLocaleDescriptor* GetParameterLocale(int32_t aIndex) const = 0;

    virtual ~IkrSqlParameterHost() = default;
};

// A typed parameter list: per index a value, a declared field type and a locale descriptor.
class TkrSqlParameterValues {
  public:
    struct Item {
        os::Variant Value;
        TkrFieldType FieldType = krtInterval;
        const TkrLocaleDescriptor* Locale = nullptr;
    };

    int32_t Count() const noexcept { return static_cast<int32_t>(fItems.size()); }
    void Clear() noexcept { fItems.clear(); }
    void Add(os::Variant aValue, TkrFieldType aFieldType, const TkrLocaleDescriptor* aLocale = nullptr);
    // The values of a client's parameter list (native form; no data is NULL).
    void Assign(const TkrSqlParamList& aParams);
    // nullptr outside the list.
    const Item* Find(int32_t aIndex) const noexcept {
        return aIndex >= 0 && aIndex < Count() ? &fItems[static_cast<size_t>(aIndex)] : nullptr;
    }

  private:
    std::vector<Item> fItems;
};

class TkrSqlFacParm : public TkrSqlFac {
    KR_SQL_NODE_CLASS(TkrSqlFacParm, TkrSqlFac)

    // Takes the next index of the parameter host above aParent and counts one more marker there.
    explicit TkrSqlFacParm(TkrSqlNode* aParent);

    int32_t ParmIndex() const noexcept { return FParmIndex; }

    // The parameter's type (worked out once; see the header comment).
    TkrFieldType GetType(TkrSqlContext* aContext) override;
    void CheckType(TkrSqlContext* aContext) override;
    // The current value of the slot, negated with a unary minus; empty without a parameter list.
    os::Variant GetValue(TkrSqlContext* aContext) override;
    // Blob: bytes; NullString and WideString: characters; 0 for NULL and for every other type.
    int32_t GetSize(TkrSqlContext* aContext) override;
    int32_t GetDecimals(TkrSqlContext*) override { return 0; }
    const TkrLocaleDescriptor* GetLocaleDesc(TkrSqlContext* aContext) override;
    std::u16string GetTitle(bool) const override { return u"PARAM"; }
    // " ? /* n */" without a parameter list, else the value as SQL text.
    std::u16string ToString() const override;
    bool Equals(const TkrSqlNode& aNode) const override;
    void Assign(const TkrSqlNode& aSource) override;
    void Traverse(const TkrSqlCallback& aCallback, void* aUserData, bool aIncludeNested) override;
    void LoadFromStream(TkrSqlPSMReader& aStream) override;
    void SaveToStream(TkrSqlPSMWriter& aStream) const override;
    void Clear() override {}
    bool IsIndependent() const override { return true; }
    bool IsDeterministic(TkrSqlContext*, bool) override { return true; }
    bool AllColumnReferencesQualified(std::u16string_view) const override { return true; }
    bool RefersTo(std::u16string_view) const override { return false; }
    bool RefersTo2(std::u16string_view, std::u16string_view) const override { return false; }
    bool RefersToContextVars(TkrSqlContext*) override { return false; }
    bool IsCorrelatedSubquery(TkrSqlContext*) override { return false; }

  private:
    // The type worked out once (without the unary-minus check).
    TkrFieldType ParameterType(TkrSqlContext* aContext);
    // The value of the slot, unpacked from its envelope where the type came from one; empty without a
    // parameter list.
    os::Variant CurrentValue() const;

    int32_t FParmIndex = 0;
    std::unique_ptr<IkrSqlParameterHost> FHostAdapter;  // declared before FHost, which may point to it
    IkrSqlParameterHost* FHost = nullptr;
    TkrFieldType FParmType = krtInterval;
    bool FParmTypeKnown = false;
    bool FFromEnvelope = false;
};

// Reads a typed-value envelope: its field type and, for ShortString, its text (empty for a length of 0).
// aIndex names the parameter in the error.
TkrFieldType krReadParameterEnvelope(const std::vector<uint8_t>& aBytes, int32_t aIndex, os::Variant* aValue);
// Whether the bytes carry the envelope marker at offsets 2 to 6.
bool krIsParameterEnvelope(const os::Variant& aValue) noexcept;

}  // namespace kr
