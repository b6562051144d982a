// The bookmark and record dumps of the request log.
#include <cstring>
#include <string>

#include "engine/dictionary/data_dictionary.h"
#include "engine/dictionary/field_types.h"
#include "engine/remoting/command_handler.h"
#include "engine/server/engine_interface.h"
#include "engine/transport/wire_bytes.h"
#include "platform/variant.h"

namespace kr {

namespace {

// The last fixed field, the key length, takes bytes 20 to 23, so a buffer of 24 bytes or more
// covers each fixed read in Bookmark, and the key bytes start at this offset.
inline constexpr int64_t kBookmarkHeaderSize = 24;
inline constexpr int32_t kLogBias = 0x0FFFFFFF;

// Widens char by char without decoding, which is right for ASCII alone; the digits and minus sign
// from std::to_string meet that.
std::u16string Ascii(std::string_view aText) { return std::u16string(aText.begin(), aText.end()); }
std::u16string Number(int64_t aValue) { return Ascii(std::to_string(aValue)); }

std::u16string PositionName(uint8_t aPosition) {
    static const char16_t* const kNames[] = {u"ippUnknown",      u"ippBof",   u"ippOnCrackBefore",
                                             u"ippOnCrackAfter", u"ippOnKey", u"ippEof"};
    // The byte comes straight from the dumped data, so it is checked before it indexes the table:
    // 4 gives ippOnKey, 7 gives "7".
    return aPosition < 6 ? std::u16string(kNames[aPosition]) : Number(aPosition);
}

std::u16string Flag(uint8_t aValue) { return aValue != 0 ? u"True" : u"False"; }

// A value as text; an array's elements joined by ", ".
std::u16string ValueText(const os::Variant& aValue) {
    if (!aValue.IsArray()) return os::VarToStr(aValue);
    std::u16string text;
    // The bounds come from the array itself, as it need not start at 0; the high bound is
    // inclusive.
    for (int32_t i = aValue.ArrayLowBound(); i <= aValue.ArrayHighBound(); ++i) {
        if (!text.empty()) text += u", ";
        text += os::VarToStr(aValue.ArrayElement(i));
    }
    return text;
}

std::u16string FieldValueText(const TkrFieldsDescriptor& aFields, int32_t aField, const uint8_t* aRecord) {
    const TkrFieldType type = aFields.FieldDescriptor(aField).GetFieldType();
    // Null is tested before the type, so a null BLOB shows as NULL and not as BLOB.
    if (aFields.IsRecordFieldNull(aField, aRecord)) return u"*** NULL ***";
    if (krIsBlobFieldType(type)) return u"*** BLOB ***";
    if (type == krtByteArray) return u"*** BYTES ***";
    // A value that cannot be converted becomes a marker text, so one bad field does not cost the
    // dump of the others.
    try {
        return krLogSafeText(os::VarToStr(aFields.GetFieldByIndexAsVariant(aRecord, aField)));
    } catch (...) {
        return u"*** EXCEPT ***";
    }
}

}  // namespace

void TkrRequestLog::Bookmark(const uint8_t* aData, int64_t aSize, TkrAbstractCursor* aCursor) {
    if (!fEnabled || aSize < 0) return;
    fHandler.lcLog(u"  Bookmark", aData, static_cast<int32_t>(aSize), 0, lpInfo, csDefault, 0, kLogBias);
    // The raw bytes are logged by now, so a bookmark shorter than its header still leaves a trace;
    // 23 bytes stop here, 24 go on.
    if (aData == nullptr || aSize < kBookmarkHeaderSize) return;
    // The shift binds tighter than the or: a low half of 5 and a high half of 1 give 4294967301,
    // logged as "4294967301 -> 1:5".
    const int64_t refNr = static_cast<int64_t>(krGetLE32(aData + 12)) | int64_t{krGetLE32(aData + 16)} << 32;
    // Read as signed, so a length with its top bit set turns negative and fails the test before
    // the key is logged. A buffer of 30 bytes admits a key length of up to 6; a longer one is left
    // out, not cut.
    const auto keyLen = static_cast<int32_t>(krGetLE32(aData + 20));
    os::StringList lines;
    lines.Add(u"    bmHash    [" + Number(static_cast<int32_t>(krGetLE32(aData))) + u"]");
    lines.Add(u"    bmIndexID [" + Number(static_cast<int32_t>(krGetLE32(aData + 4))) + u"]");
    lines.Add(u"    bmPos     [" + PositionName(aData[8]) + u"]");
    lines.Add(u"    bmKeyValid[" + Flag(aData[9]) + u"]");
    lines.Add(u"    bmDeleted [" + Flag(aData[10]) + u"]");
    lines.Add(u"    bmFill1   [" + Number(aData[11]) + u"]");
    lines.Add(u"    bmRefNr   [" + Number(refNr) + u" -> " +
              Number(static_cast<int32_t>(krGetLE32(aData + 16))) + u":" +
              Number(static_cast<int32_t>(krGetLE32(aData + 12))) + u"]");
    lines.Add(u"    bmKeyLen  [" + Number(keyLen) + u"]");
    fHandler.lcLogs(lines, 0, lpInfo, csDefault, 0, kLogBias);
    // The key only as far as the buffer holds it.
    if (aData[9] != 0 && keyLen > 0 && keyLen <= aSize - kBookmarkHeaderSize)
        fHandler.lcLog(u"    bmKey", aData + kBookmarkHeaderSize, keyLen, 0, lpInfo, csDefault, 0, kLogBias);
    if (aCursor == nullptr) return;
    os::Variant decoded;
    try {
        if (aCursor->BookmarkAsVariant(const_cast<uint8_t*>(aData), static_cast<uint32_t>(aSize), decoded) !=
            0)
            return;
        Note(u"      Decoded:[" + krLogSafeText(ValueText(decoded)) + u"]");
    } catch (...) {
        // A bookmark the cursor cannot read is shown by its bytes only.
    }
}

void TkrRequestLog::Record(const uint8_t* aData, int64_t aSize, TkrAbstractCursor* aCursor) {
    if (!fEnabled || aSize < 0) return;
    // Records are logged at lpDebug, bookmarks at lpInfo.
    fHandler.lcLog(u"  Record", aData, static_cast<int32_t>(aSize), 0, lpDebug, csDefault, 0, kLogBias);
    // The raw dump needs no cursor, but the field lines do: names, types and offsets come from its
    // table descriptor.
    if (aCursor == nullptr || aData == nullptr) return;
    const TkrFieldsDescriptor& fields = aCursor->acGetTableDescriptor()->FieldsDescriptor();
    const int32_t length = fields.RecordLength();
    if (length < 0 || aSize < length) return;  // the fields are read only from a whole record
    os::StringList lines;
    for (int32_t i = 0; i < fields.FieldCount(); ++i) {
        const TkrFieldDescriptor& field = fields.FieldDescriptor(i);
        lines.Add(u"    Field #" + Number(i) + u" \"" + krLogSafeText(field.Name()) + u"\" " +
                  std::u16string(krFieldTypeValueNames[field.GetFieldType()]) + u" [" +
                  FieldValueText(fields, i, aData) + u"]");
    }
    fHandler.lcLogs(lines, 0, lpDebug, csDefault, 0, kLogBias);
}

}  // namespace kr
