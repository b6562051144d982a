/*
 * Declares a tree of exception types and the helpers that throw them. A descriptor names its own
 * type as the template argument E of krRaiseDictionary, and the overload is picked by what follows
 * the code: nothing, a finished message, or a format with a braced argument list. The raise
 * helpers do not return, so callers need no code after them, while krCheckIdentifier returns
 * normally when the name passes. Because the types form a tree, a handler chooses how much it
 * catches by the base it names.
 */
#pragma once
// Exception classes of the data dictionary. Every descriptor raises its own class; all derive from
// EkrBaseDictionaryException and carry one code of the engine's error table, with an extra message
// where the raiser gives one (dictionary_messages.h).
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "engine/foundation/assertions.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/foundation/identifiers.h"
#include "platform/format.h"

namespace kr {

// A base class must be complete before another class derives from it, so these declarations run
// from the root outwards. A new exception goes below the line that declares its base.
KR_DECLARE_EXCEPTION(EkrBaseDictionaryException, EkrBaseException);
// The default E of the helpers below. A handler for it catches every dictionary exception declared
// after it, since each one derives from it directly or through another.
KR_DECLARE_EXCEPTION(EkrDictionaryItemException, EkrBaseDictionaryException);

KR_DECLARE_EXCEPTION(EkrFileDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrFilesDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrLocaleDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseIndicesDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrFieldsDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseDefaultValueDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseFieldValidationDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrFieldValidationsDescriptorException, EkrDictionaryItemException);
// Base of the field and key field exceptions further down, which therefore sit one level deeper
// than those of the other descriptors.
KR_DECLARE_EXCEPTION(EkrLocaleizedDictionaryItemException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseKeyDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrIndexDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseBlockHeapDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseHeapDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseRecordDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseRecordCompressionDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseBlobDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseAutoIncDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseStreamDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseCustomDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrCustomDescsDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrTablesDescriptorException, EkrDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrBaseTableDescriptorException, EkrDictionaryItemException);
// TkrDictionaryItem::CheckReadOnly raises this one whatever the item's class, so a handler for one
// descriptor's own exception does not see a read-only refusal.
KR_DECLARE_EXCEPTION(EkrDataDictionaryException, EkrDictionaryItemException);

// From here on the base is a family's exception. A handler for EkrBaseKeyDescriptorException, for
// example, also catches the Ref, Comp and NoNullComp key exceptions.
KR_DECLARE_EXCEPTION(EkrMainIndicesDescriptorException, EkrBaseIndicesDescriptorException);
KR_DECLARE_EXCEPTION(EkrConstDefaultValueDescriptorException, EkrBaseDefaultValueDescriptorException);
KR_DECLARE_EXCEPTION(EkrMinMaxValidationDescriptorException, EkrBaseFieldValidationDescriptorException);
KR_DECLARE_EXCEPTION(EkrNoChangeValidationDescriptorException, EkrBaseFieldValidationDescriptorException);
KR_DECLARE_EXCEPTION(EkrSqlCheckValidationDescriptorException, EkrBaseFieldValidationDescriptorException);
KR_DECLARE_EXCEPTION(EkrFieldDescriptorException, EkrLocaleizedDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrKeyFieldDescriptorException, EkrLocaleizedDictionaryItemException);
KR_DECLARE_EXCEPTION(EkrTextKeyFieldDescriptorException, EkrKeyFieldDescriptorException);
// Third step of a chain: ExtText, Text, KeyField. Where several are caught in one try block, the
// most derived handler has to come first.
KR_DECLARE_EXCEPTION(EkrExtTextKeyFieldDescriptorException, EkrTextKeyFieldDescriptorException);
KR_DECLARE_EXCEPTION(EkrRefKeyDescriptorException, EkrBaseKeyDescriptorException);
KR_DECLARE_EXCEPTION(EkrCompKeyDescriptorException, EkrBaseKeyDescriptorException);
KR_DECLARE_EXCEPTION(EkrNoNullCompKeyDescriptorException, EkrCompKeyDescriptorException);
KR_DECLARE_EXCEPTION(EkrHeapRecordDescriptorException, EkrBaseRecordDescriptorException);
KR_DECLARE_EXCEPTION(EkrHeapBlobDescriptorException, EkrBaseBlobDescriptorException);
KR_DECLARE_EXCEPTION(EkrAdvAutoIncDescriptorException, EkrBaseAutoIncDescriptorException);
KR_DECLARE_EXCEPTION(EkrNestedTableDescriptorException, EkrBaseTableDescriptorException);

// An internal consistency check failed ("Assertion failure" naming the module).
[[noreturn]] inline void krDictionaryAssertionFailure(std::u16string_view aUnit) {
    std::u16string message(u"Assertion failure (");
    message.append(aUnit).append(u")");
    // This type is not part of the tree above, so a handler for EkrBaseDictionaryException lets it
    // through: it reports an error in the program, not in a dictionary.
    throw EAssertionFailed(std::move(message));
}

// Raise helpers: the exception class E with the code alone, or with a message formatted from the
// arguments.
template <class E = EkrDictionaryItemException>
[[noreturn]] void krRaiseDictionary(uint32_t aErrorCode) {
    throw E(aErrorCode);
}
template <class E = EkrDictionaryItemException>
[[noreturn]] void krRaiseDictionary(uint32_t aErrorCode, std::u16string_view aMessage) {
    throw E(aErrorCode, aMessage);
}
// Chosen when a braced list follows the format, as in {aFileNumber} for "Invalid file number: %d".
// The list lives only as long as the call, so the text has to be built while E is constructed.
template <class E = EkrDictionaryItemException>
[[noreturn]] void krRaiseDictionary(uint32_t aErrorCode, std::u16string_view aFormat,
                                    std::initializer_list<os::FormatArg> aArgs) {
    throw E(aErrorCode, aFormat, aArgs);
}

// Raises aErrorCode with the identifier check's explanation when aName fails the identifier check.
template <class E = EkrDictionaryItemException>
void krCheckIdentifier(std::u16string_view aName, uint32_t aErrorCode, bool aEmptyAllowed,
                       bool aReservedAllowed) {
    // A result of 0 means that the name passed. Otherwise the code thrown is the one the check
    // returned, which is why aErrorCode is handed to the check and not thrown here.
    if (const uint32_t code = krCheckValidIdent(aName, aErrorCode, aEmptyAllowed, aReservedAllowed))
        throw E(code);
}

}  // namespace kr
