#pragma once
// Field mappers convert the value of one field of a source record into one field of a target record
// whose type, size, code page or locale may differ. CreateMapper asks the mapper classes registered for
// the (source type, target type) pair, the one registered last first, for a mapping method; every
// decision that depends only on the pair (mode, code pages, trimming, widths) is taken there, once, and
// the method then converts one value per call.
//
// A mapping method reads the source field's bytes and writes only inside the target field's bytes. It is
// never called for a null source. It answers 0 (the target holds the value), 1 (the target is to be
// null: BLOB mappers) or 10002 "Invalid field transformation." (the value cannot be stored under the
// mode's rules; the target may be partly written). It may raise for code-page and date conversions.
//
// Modes: best fit when the mapper descriptor's DataLossAction is dlaBestFit (numbers beyond the target's
// range become the nearest end, text is cut at the target's capacity); fail mode otherwise (dlaFail,
// dlaNull, no descriptor, an unknown action): anything the target cannot hold exactly is 10002. Fail mode
// never stores a wrapped, clamped, cut or stale value.
//
// Registered pairs: numbers (Boolean, the integers, AutoInc, RecRev, Single, Double, Extended, Currency,
// BCD) to numbers, ByteArray, Char, WideChar and text; Double and DateTime to each other; Date, Time and
// DateTime to each other, ByteArray and text; Guid to Guid, ByteArray and text; numbers and FmtBCD to and
// from FmtBCD; text (ShortString, NullString, WideString) to text and to every other scalar type;
// Char and WideChar to numbers, ByteArray, Char, WideChar and text; ByteArray to ByteArray, Guid and
// text; BLOBs to BLOBs and text, text to BLOBs. Interval has no mapper.
//
// Each pair is served by a named class (TkrInt16Mapper, TkrNullStringToShortStringMapper, TkrBlobMapper
// ...): the object CreateMapper answers is of that class, and an operating-system error of a code-page
// conversion names the class, the method and the step ("TkrShortStringMapper.ToInt32Convert/
// MultiByteToWideChar"). A class whose conversion of a pair needs no settings of the target answers no
// object. The BLOB-to-text classes hand the BLOB's text to the text-to-text class of the pair.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/dictionary/field_types.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/objects.h"

namespace kr {

class TkrFieldDescriptor;
class TkrFieldMapperDescriptor;
class IkrEngineCursor;

KR_DECLARE_EXCEPTION(EkrBaseFieldMapperException, EkrBaseException);

// A mapping method: code and the data it works with (the mapper object, or nothing).
struct TkrMappingMethod {
    uint32_t (*Code)(const void* aData, const uint8_t* aSource, uint8_t* aTarget) = nullptr;
    const void* Data = nullptr;
    explicit operator bool() const noexcept { return Code != nullptr; }
    uint32_t operator()(const uint8_t* aSource, uint8_t* aTarget) const {
        return Code(Data, aSource, aTarget);
    }
};

class TkrBaseFieldMapper : public TkrObject {
  public:
    // The mapper of the pair, with the method in aMethod (empty when no class converts the pair). The
    // result is the object the method works with, which the caller frees after the last call; nullptr
    // for methods that need none.
    static std::unique_ptr<TkrBaseFieldMapper> CreateMapper(const TkrFieldDescriptor& aSourceField,
                                                            IkrEngineCursor* aSourceCursor,
                                                            const TkrFieldDescriptor& aTargetField,
                                                            IkrEngineCursor* aTargetCursor,
                                                            const TkrFieldMapperDescriptor* aDescriptor,
                                                            TkrMappingMethod& aMethod);
    // By the descriptor's names among the cursors' table fields; an unknown name raises 10038.
    static std::unique_ptr<TkrBaseFieldMapper> CreateMapper(IkrEngineCursor& aSourceCursor,
                                                            IkrEngineCursor& aTargetCursor,
                                                            const TkrFieldMapperDescriptor& aDescriptor,
                                                            TkrMappingMethod& aMethod);
};

// A mapper class's factory (see CreateMapper): sets aMethod when it converts the pair.
using TkrFieldMapperFactory = std::unique_ptr<TkrBaseFieldMapper> (*)(
    const TkrFieldDescriptor& aSourceField, IkrEngineCursor* aSourceCursor,
    const TkrFieldDescriptor& aTargetField, IkrEngineCursor* aTargetCursor,
    const TkrFieldMapperDescriptor* aDescriptor, TkrMappingMethod& aMethod);

// A mapper class: its name and its factory. Conversions that need no settings of the pair make no object;
// their methods work with data the class keeps for the pair.
struct TkrFieldMapperClass {
    const char16_t* ClassName;
    TkrFieldMapperFactory InternalCreateMapper;
};
using TkrBaseFieldMapperClass = const TkrFieldMapperClass*;

// Appends a class to the pair's list (asked before those registered earlier). The class record must
// outlive the registry.
void krRegisterFieldMapperClass(TkrBaseFieldMapperClass aClass, TkrFieldType aSourceType,
                                TkrFieldType aTargetType);
// The names of the classes registered for the pair, the first registered first.
std::vector<std::u16string> krFieldMapperClassNames(TkrFieldType aSourceType, TkrFieldType aTargetType);

// Best-fit mode of a descriptor (none: fail mode).
bool krMapperBestFit(const TkrFieldMapperDescriptor* aDescriptor) noexcept;

}  // namespace kr
