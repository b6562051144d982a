#pragma once
// Message texts of the data dictionary. Each is raised as the extra message of an engine exception
// together with the error code noted beside it; placeholders are filled with the platform's Format.
#include <string_view>

namespace kr {

inline constexpr std::u16string_view krsdNoParentOfType = u"No Parent of type %s could be found";  // 8712
inline constexpr std::u16string_view krsdNoRelatedDescriptorOfType =
    u"No related Descriptor of type %s could be found";                                             // 8712
inline constexpr std::u16string_view krsdClassNotSupported = u"%s class is not supported: %s";      // 15499
inline constexpr std::u16string_view krsdIndexOutOfBounds = u"Index out of bounds: %d";             // 9999
inline constexpr std::u16string_view krsdInvalidFileExtension = u"Invalid file extension: \"%s\"";  // 10042
inline constexpr std::u16string_view krsdDuplicatedFileExtension =
    u"Duplicated file extension: \"%s\"";  // 10009
inline constexpr std::u16string_view krsdCannotRemoveBaseFile =
    u"Cannot remove the base file descriptor";  // 15502
inline constexpr std::u16string_view krsdFilesRequireOneFile =
    u"FilesDescriptor requires a minimum of one file";                                       // 10003
inline constexpr std::u16string_view krsdInvalidBlockSize = u"%d is not a valid BlockSize";  // 10004
inline constexpr std::u16string_view krsdBaseFileDescription = u"Data/DataDict File";        // no code
inline constexpr std::u16string_view krsdFileUsedByIndex =
    u"Cannot remove file %d because it is still referenced by an index";  // 15502
inline constexpr std::u16string_view krsdFileUsedByBlobEngine =
    u"Cannot remove file %d because it is still referenced by a blob engine";  // 15502
inline constexpr std::u16string_view krsdFileUsedByRecordEngine =
    u"Cannot remove file %d because it is still referenced by a record engine";  // 15502
inline constexpr std::u16string_view krsdFileUsedByAutoIncEngine =
    u"Cannot remove file %d because it is still referenced by an autoinc engine";             // 15502
inline constexpr std::u16string_view krsdInvalidFileNumber = u"Invalid file number: %d";      // 9999
inline constexpr std::u16string_view krsdDuplicatedFieldName = u"Duplicated field name: %s";  // 10009
inline constexpr std::u16string_view krsdFieldsRequireOneField =
    u"FieldsDescriptor requires a minimum of one field";  // 10003
inline constexpr std::u16string_view krsdIntervalNotSupported =
    u"Interval is not supported as a field type";                                     // 10001
inline constexpr std::u16string_view krsdUnitsMustBePositive = u"Units must be > 0";  // 10001
inline constexpr std::u16string_view krsdNotSupportedForFieldType =
    u"\"%s\" is not supported for field type \"%s\"";  // 10001
inline constexpr std::u16string_view krsdFieldUsedByIndex =
    u"Cannot remove field %s because it is still referenced by an index";                   // 15502
inline constexpr std::u16string_view krsdInvalidFieldNumber = u"Invalid field number: %d";  // 9999
inline constexpr std::u16string_view krsdCompositeKeyRequiresField =
    u"Composite key requires a minimum of one field";  // 10004
inline constexpr std::u16string_view krsdFieldNotRequired =
    u"Field \"%s\" is not marked as required";  // 10004
inline constexpr std::u16string_view krsdHigherDictionaryVersion =
    u"Higher dictionary version required";                                                    // 15498
inline constexpr std::u16string_view krsdDuplicatedIndexName = u"Duplicated index name: %s";  // 10009 / 10027
inline constexpr std::u16string_view krsdIndicesRequireOneIndex =
    u"IndicesDescriptor requires a minimum of one index";  // 10005
inline constexpr std::u16string_view krsdInvalidDefaultIndexNumber =
    u"Invalid default index number: %d";  // 9999
inline constexpr std::u16string_view krsdRecordDescriptorRequired =
    u"A record descriptor is required";  // 10004
inline constexpr std::u16string_view krsdStreamDescriptorRequired =
    u"A stream descriptor is required";  // 10004
inline constexpr std::u16string_view krsdBlobFileAlreadyDefined =
    u"A BLOB file has already been defined";  // 10004
inline constexpr std::u16string_view krsdDuplicatedCustomDescriptorName =
    u"Duplicated custom descriptor name: %s";  // 10009
inline constexpr std::u16string_view krsdDuplicatedTableDescriptorName =
    u"Duplicated table descriptor name: %s";                                                  // 10009
inline constexpr std::u16string_view krsdDuplicatedTableName = u"Duplicated table name: %s";  // 10009
inline constexpr std::u16string_view krsdDuplicatedValidationDescriptorName =
    u"Duplicated validation descriptor name: %s";                                                     // 10009
inline constexpr std::u16string_view krsdLocaleNotSupported = u"Locale not supported/installed: %d";  // 10043
inline constexpr std::u16string_view krsdInvalidCodepage = u"Invalid codepage: %d";                   // 10043
inline constexpr std::u16string_view krsdInvalidLocationIndex = u"Invalid location index (%d)";
inline constexpr std::u16string_view krsdIndexUsedByFulltextIndex =
    u"Cannot remove index %s because it is still referenced by a fulltext index";  // 15502
inline constexpr std::u16string_view krsdIndexMustUseMainIndexTokenKey =
    u"Index must use a TkrMainIndexTokenIndexKeyDescriptor";  // 10004

// Check texts of a field descriptor (10003) and of a fields descriptor's offsets (10003).
inline constexpr std::u16string_view krsdFieldUnitsWrong =
    u"fdUnits is wrong for field %d (%s). Expected %d found %d.";
inline constexpr std::u16string_view krsdFieldDecPlWrong =
    u"fdDecPl is wrong for field %d (%s). Expected %d found %d.";
inline constexpr std::u16string_view krsdFieldRequiredWrong =
    u"fdRequired is wrong for field %d (%s). Expected %s found %s.";
inline constexpr std::u16string_view krsdFieldLengthWrong =
    u"fdLength is wrong for field %d (%s). Expected %d found %d.";
inline constexpr std::u16string_view krsdFieldOffsetWrong =
    u"fdOffset is wrong for field %d (%s). Expected %d found %d.";

}  // namespace kr
