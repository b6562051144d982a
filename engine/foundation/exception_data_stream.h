#pragma once
// The binary and transport forms of exception-data trees.
//
// Binary form of one value, in the typed-value format: its kind as an integer (0 string, 1 integer,
// 2 Boolean, 3 float, 4 variant, 5 container), its name as a string, then the value: a string, a 64-bit
// integer in the smallest integer form, a Boolean, an 80-bit float, a variant, or for a container a list
// of the children's binary forms.
//
// Transport form (carried in the custom detail "$ExceptionData$" of an exception's message): the Base64
// text of the identifier "EDV", the integer version and the binary form of the value.
//
// Decoding takes text from peers: nesting deeper than krMaxExceptionDataDepth, more than
// krMaxExceptionDataValues values or a text longer than krMaxExceptionDataText characters is refused
// with 15498 ("Incompatible stream"), as are an identifier other than "EDV" and an unknown kind;
// truncated data fails with the reader's error.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/exception_data.h"

namespace kr {

class TkrReader;
class TkrWriter;

inline constexpr int32_t krMaxExceptionDataDepth = 64;
inline constexpr int32_t krMaxExceptionDataValues = 100000;
inline constexpr size_t krMaxExceptionDataText = 16u << 20;

// Writes the binary form of the value and, for a container, of all its descendants. `aVersion` does not
// change the form.
void krSaveExceptionDataValue(const IkrExceptionDataValue& aValue, TkrWriter& aWriter, int32_t aVersion);

// Reads one value in binary form. With a parent the value is appended to it; without one it is a root.
Ref<IkrExceptionDataValue> krCreateExceptionDataValueFromReader(TkrReader& aReader, int32_t aVersion,
                                                                IkrExceptionDataContainer* aParent);

// The transport form of the value.
std::u16string krEncodeExceptionDataValue(const IkrExceptionDataValue& aValue, int32_t aVersion);
// The value tree that krEncodeExceptionDataValue produced.
Ref<IkrExceptionDataValue> krDecodeExceptionDataText(std::u16string_view aText);

// Installs the two routines above as the exception-data codec, so that exceptions encode and decode
// their data (krDecodeExceptionDataValue). Runs at start-up of every program that links this module;
// calling it again does no harm.
void krInstallExceptionDataCodec();

}  // namespace kr
