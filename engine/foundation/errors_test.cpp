/*
 * Pins the error table from both sides. A hand-written list of rows repeats each code and message
 * as literals, and one test checks that the constants and the lookup agree with it. Another walks
 * the whole 16-bit range and requires the unknown text wherever the list has no row, so an entry
 * added to error_codes.inc without a matching row here fails. The remaining tests cover aliases,
 * codes without a message, and the split of a code into category and number.
 */
#include "engine/foundation/errors.h"

#include <gtest/gtest.h>

#include <bitset>

namespace kr {
namespace {

// Holds the same code twice on purpose: once through the generated constant and once as a plain
// number. If a row of error_codes.inc changes its number, the constant moves with it while the
// literal stays, and the comparison shows the difference. Filling both from the constant would
// compare the value with itself.
struct CodeText {
    uint32_t constant;
    uint32_t code;
    // Views a string literal, which lives for the whole program, so the rows own nothing.
    // Comparing two views compares their characters, not their addresses.
    std::u16string_view text;
};

// Every row of the table: constant, code and message are what clients and peers see, so each is pinned.
constexpr CodeText kRows[] = {
    {DBIERR_REENTERED, 8455, u"System has been illegally re-entered."},
    {DBIERR_BOF, 8705, u"At beginning of table."},
    {DBIERR_EOF, 8706, u"At end of table."},
    {DBIERR_RECDELETED, 8708, u"Record/Key deleted."},
    {DBIERR_NOCURRREC, 8709, u"No current record."},
    {DBIERR_RECNOTFOUND, 8710, u"Could not find record."},
    {DBIERR_ENDOFBLOB, 8711, u"End of BLOB."},
    {DBIERR_OBJNOTFOUND, 8712, u"Could not find object."},
    {DBIERR_HEADERCORRUPT, 8961, u"Corrupt table/index header."},
    {DBIERR_FILECORRUPT, 8962, u"Corrupt file - other than header."},
    {DBIERR_INDEXCORRUPT, 8965, u"Corrupt index."},
    {DBIERR_READERR, 9217, u"Read failure."},
    {DBIERR_WRITEERR, 9218, u"Write failure."},
    {DBIERR_DIRNOACCESS, 9219, u"Cannot access directory."},
    {DBIERR_FILENOACCESS, 9221, u"Cannot access file. File may be in use by another process."},
    {DBIERR_NOMEMORY, 9473, u"Insufficient memory for this operation."},
    {DBIERR_TABLEFULL, 9479, u"Table is full."},
    {DBIERR_CLIENTSLIMIT, 9486, u"Too many clients."},
    {DBIERR_INDEXLIMIT, 9487, u"Too many indexes on table."},
    {DBIERR_KEYVIOL, 9729, u"Key violation."},
    {DBIERR_MINVALERR, 9730, u"Minimum validity check failed."},
    {DBIERR_MAXVALERR, 9731, u"Maximum validity check failed."},
    {DBIERR_REQDERR, 9732, u"Field value required."},
    {DBIERR_FORIEGNKEYERR, 9733, u"Master record missing."},
    {DBIERR_DETAILRECORDSEXIST, 9734, u"Master has detail records. Cannot delete or modify."},
    {DBIERR_FIELDISBLANK, 9740, u"Field is blank."},
    {DBIERR_CHECKCONSTRAINTFAILED, 9751, u"Expression validity check failed."},
    {DBIERR_OUTOFRANGE, 9985, u"Number is out of range."},
    {DBIERR_INVALIDPARAM, 9986, u"Invalid parameter."},
    {DBIERR_INVALIDHNDL, 9990, u"Invalid handle to the function."},
    {DBIERR_UNKNOWNFILE, 9992, u"Cannot open file."},
    {DBIERR_NOSUCHINDEX, 9997, u"Index does not exist."},
    {DBIERR_INVALIDBLOBOFFSET, 9998, u"Invalid offset into the BLOB."},
    {DBIERR_INVALIDDESCNUM, 9999, u"Invalid descriptor number."},
    {DBIERR_INVALIDFLDTYPE, 10000, u"Invalid field type."},
    {DBIERR_INVALIDFLDDESC, 10001, u"Invalid field descriptor."},
    {DBIERR_INVALIDFLDXFORM, 10002, u"Invalid field transformation."},
    {DBIERR_INVALIDRECSTRUCT, 10003, u"Invalid record structure."},
    {DBIERR_INVALIDDESC, 10004, u"Invalid descriptor."},
    {DBIERR_INVALIDINDEXSTRUCT, 10005, u"Invalid array of index descriptors."},
    {DBIERR_NAMENOTUNIQUE, 10009, u"Name not unique in this context."},
    {DBIERR_UNKNOWNDB, 10014, u"Unknown database."},
    {DBIERR_INVALIDPASSWORD, 10015, u"Invalid password given."},
    {DBIERR_INVALIDDIR, 10018, u"The alias references a directory that does not exist."},
    {DBIERR_INVALIDXLATION, 10019, u"Translate Error. Value out of bounds."},
    {DBIERR_DIFFERENTTABLES, 10020, u"Cannot set cursor of one table to another."},
    {DBIERR_INVALIDBOOKMARK, 10021, u"Bookmarks do not match table."},
    {DBIERR_INVALIDINDEXNAME, 10022, u"Invalid index name."},
    {DBIERR_INVALIDIDXDESC, 10023, u"Invalid index descriptor."},
    {DBIERR_NOSUCHTABLE, 10024, u"Table does not exist."},
    {DBIERR_INDEXEXISTS, 10027, u"Index already exists."},
    {DBIERR_INVALIDBLOBLEN, 10029, u"Invalid BLOB length."},
    {DBIERR_INVALIDBLOBHANDLE, 10030, u"Invalid BLOB handle in record buffer."},
    {DBIERR_TABLEOPEN, 10031, u"Table is open."},
    {DBIERR_INVALIDUSRPASS, 10036, u"Unknown user name or password."},
    {DBIERR_INVALIDFIELDNAME, 10038, u"Invalid field name."},
    {DBIERR_INVALIDTABLENAME, 10039, u"Invalid table name."},
    {DBIERR_INVALIDFILEEXTN, 10042, u"Invalid file extension."},
    {DBIERR_INVALIDLANGDRV, 10043, u"Invalid language Driver."},
    {DBIERR_NOSUCHFILTER, 10050, u"Filter handle is invalid"},
    {DBIERR_INVALIDFILTER, 10051, u"Invalid Filter"},
    {DBIERR_INVALIDALIASNAME, 10067, u"Invalid alias name."},
    {DBIERR_INVALIDNAME, 10068, u"Invalid name."},
    {DBIERR_LOCKED, 10241, u"Record locked by another user."},
    {DBIERR_FILELOCKED, 10245, u"File is locked."},
    {DBIERR_LOCKTIMEOUT, 10249, u"Lock time out."},
    {DBIERR_NEEDEXCLACCESS, 10253, u"Object cannot be opened for exclusive use."},
    {DBIERR_RECGROUPCONFLICT, 10254, u"Conflicting lock in this session."},
    {DBIERR_DEADLOCK, 10255, u"A deadlock was detected. You need to rollback this transaction."},
    {DBIERR_ACTIVETRAN, 10256, u"A user transaction is already in progress."},
    {DBIERR_NOACTIVETRAN, 10257, u"No user transaction is currently in progress."},
    {DBIERR_RECLOCKFAILED, 10258, u"Record lock failed."},
    {DBIERR_OPTRECLOCKFAILED, 10259, u"Couldn't perform the edit because another user changed the record."},
    {DBIERR_OPTRECLOCKRECDEL, 10260,
     u"Couldn't perform the edit because another user deleted or moved the record."},
    {DBIERR_NOTSUFFTABLERIGHTS, 10498, u"Insufficient table rights for operation."},
    {DBIERR_READONLYDB, 10501, u"Database is read only."},
    {DBIERR_READONLYFLD, 10502, u"Trying to modify read-only field."},
    {DBIERR_TBLENCRYPTED, 10503, u"Encrypted tables not supported."},
    {DBIERR_NOTABLOB, 10753, u"Field is not a BLOB."},
    {DBIERR_NA, 10756, u"Operation not applicable."},
    {DBIERR_NOTINDEXED, 10757, u"Table is not indexed."},
    {DBIERR_NOTSAMESESSION, 10760, u"Objects are not owned by the same session."},
    {DBIERR_TABLEREADONLY, 10763, u"Table is read only."},
    {DBIERR_NOASSOCINDEX, 10764, u"No associated index."},
    {DBIERR_OSUNKNOWN, 11047, u"Unknown internal operating system error."},
    {DBIERR_NOSERVERSW, 11114, u"No ServerEngine is connected to the CommandHandler."},
    {DBIERR_SERVERCOMMLOST, 11276, u"Lost communication with network server."},
    {DBIERR_SERVERNOTFOUND, 11278, u"Cannot locate or connect to network server."},
    {DBIERR_BLOBERR, 11896, u"General BLOB error."},
    {DBIERR_SERVERVERSION, 12039, u"Server is incompatible version."},
    {DBIERR_TABLELEVEL, 12040, u"Higher table level required"},
    {DBIERR_NOTSUPPORTED, 12289, u"Capability not supported."},
    {DBIERR_BLOBMODIFIED, 13058, u"BLOB has been modified."},
    {DBIERR_TABLEEXISTS, 13060, u"Table already exists."},
    {DBIERR_UPDATEABORT, 13062, u"Update aborted."},
    {DBIERR_KR_BADSTRUCT, 15360, u"TkrBaseFile contains invalid data"},
    {DBIERR_KR_CLOSEFAILED, 15363, u"File could not be closed"},
    {DBIERR_KR_COPYFILE, 15392, u"Error when copying a file"},
    {DBIERR_KR_DELETEFILE, 15393, u"Error when deleting a file"},
    {DBIERR_KR_RENAMEFILE, 15394, u"Error when renaming a file"},
    {DBIERR_KR_BADBLOCKNR, 15409, u"Block number is either < 0, or >= number of blocks in file"},
    {DBIERR_KR_BADREFNR, 15412, u"Record reference number is invalid"},
    {DBIERR_KR_BADDATABLOCK, 15413, u"Block read from file is not a data block"},
    {DBIERR_KR_REGISTERFHAF, 15414,
     u"A TkrServerEngine without file header access factories has been detected. Please add "
     u"\"krseAllEngines\" to your program's USES clause, and recompile."},
    {DBIERR_KR_TABLEVERSION, 15415,
     u"The table cannot be opened because it was created with a newer version of KorvidDB."},
    {DBIERR_KR_BADHEAPBLOCK, 15416, u"Block read from file is not a heap block"},
    {DBIERR_KR_BADSTREAMBLOCK, 15421, u"Block read from file is not a stream block"},
    {DBIERR_KR_BADINXBLOCK, 15424, u"Block read from file is not an index block"},
    {DBIERR_KR_BADINDEX, 15425, u"Index number passed to routine is out of range"},
    {DBIERR_KR_FILEBLOBOPEN, 15440, u"An error occurred when opening the external file for a file BLOB"},
    {DBIERR_KR_FILEBLOBREAD, 15441, u"An error occurred when reading the external file for a file BLOB"},
    {DBIERR_KR_FILEBLOBCLOSE, 15442, u"An error occurred when closing the external file for a file BLOB"},
    {DBIERR_KR_CORRUPTTRANS, 15443,
     u"The transaction was corrupt due to an earlier failure. No commit took place. You need to rollback "
     u"this transaction."},
    {DBIERR_KR_FILTERTIMEOUT, 15444, u"The filter timed out."},
    {DBIERR_KR_GENERALTIMEOUT, 15461, u"The operation could not be completed in the allotted time."},
    {DBIERR_KR_NOSESSIONSE, 15465, u"The session is not connected to a server engine."},
    {DBIERR_KR_INCOMPATDICT, 15488,
     u"The cursor dictionaries are incompatible. Verify the correct field types, lengths, units, and decimal "
     u"places have been specified."},
    {DBIERR_KR_SAMETABLE, 15489, u"The cursors may not reference the same table for this operation."},
    {DBIERR_KR_BLOBTOOBIG, 15490, u"BLOB size exceeds maximum size."},
    {DBIERR_KR_INCOMPATHEADER, 15491, u"Sub-Engine is incompatible with the selected file header structure."},
    {DBIERR_KR_INVALIDSEGNR, 15492, u"Invalid segment number"},
    {DBIERR_KR_SEGMENTDELETED, 15493, u"Segment has been deleted"},
    {DBIERR_KR_MAXKEYSIZE, 15494, u"Maximum key size has been exceeded"},
    {DBIERR_KR_MAXRECORDSIZE, 15495, u"Maximum record size has been exceeded"},
    {DBIERR_KR_TS_INVALIDBLOCK, 15496, u"Temporary Storage: Invalid block number"},
    {DBIERR_KR_TS_FULL, 15497, u"Temporary Storage: Full"},
    {DBIERR_KR_INCOMPATSTREAM, 15498, u"Incompatible stream"},
    {DBIERR_KR_UNSUPDICTDESCR, 15499, u"Unsupported dictionary descriptor"},
    {DBIERR_KR_DICT_READONLY, 15500, u"The data dictionary is read only"},
    {DBIERR_KR_DICT_DUPAUTOINC, 15501, u"Duplicated autoinc field"},
    {DBIERR_KR_DICT_OBJINUSE, 15502, u"Object is currently in use"},
    {DBIERR_KR_UNSUPSUBENGINE, 15503, u"Specified sub-engine is not supported"},
    {DBIERR_KR_UNSUPHEADER, 15504, u"Specified file header access is not supported"},
    {DBIERR_KR_SERVERNAMENOTSET, 15505, u"Servername of the transport is not set"},
    {DBIERR_KR_DICT_DUPRECREV, 15506, u"Duplicated RecRev field"},
    {DBIERR_KR_SQLSIGNAL, 15507, u"A SIGNAL has been raised"},
    {DBIERR_KR_SAMEFOLDER, 15508, u"The databases may not reference the same folder for this operation."},
    {DBIERR_KR_RECOVERFAILED, 15509, u"Recovery failed."},
    {DBIERR_KR_INDEXNOTEMPTY, 15511, u"Index is not empty."},
    {DBIERR_KR_UNKNOWNEXCP, 15521, u"Unknown (unexpected exception object raised)"},
    {DBIERR_KR_UNKNOWNMSG, 15522, u"Message is unrecognized."},
};

// Covers the direction from the list to the table: a row missing from the table, or a message that
// differs by a single character, fails here. The opposite direction, an entry that the list lacks,
// is left to the UnknownCodes test, so the two belong together.
TEST(ErrorTable, EveryConstantAndMessageIsExact) {
    for (const auto& row : kRows) {
        EXPECT_EQ(row.constant, row.code);
        // The lookup uses the literal code, not the constant, so a wrong constant fails the check
        // above without hiding whether the message is right. The code is printed to identify the
        // row, as the loop gives no other label.
        EXPECT_EQ(krGetErrorString(row.code), row.text) << row.code;
    }
}

// Spells out a few values that the row list cannot cover, such as the number within a category,
// the aliases, and the constants that have no message.
TEST(ErrorTable, ConstantsAndAliases) {
    EXPECT_EQ(DBIERR_EOF, 8706u);
    // The number is the low byte of the code: the NOTFOUND base is 0x22 << 8 = 8704, and 8704 + 2
    // gives the 8706 checked above.
    EXPECT_EQ(ERRCODE_EOF, 2u);
    EXPECT_EQ(DBIERR_RECDELETED, 8708u);
    // An alias shares its code with the original name, so the lookup cannot tell the two apart and
    // answers "Record/Key deleted." for both.
    EXPECT_EQ(DBIERR_KEYORRECDELETED, 8708u);
    EXPECT_EQ(DBIERR_GROUPLOCKCONFLICT, DBIERR_RECGROUPCONFLICT);
    // The base of the SECURITY category is named ERRBASE_SEC, and the table macro pastes that
    // short form. Its value is 0x29 << 8 = 10496, so this code is 10498.
    EXPECT_EQ(DBIERR_NOTSUFFTABLERIGHTS, ERRBASE_SEC + 2);
    EXPECT_EQ(DBIERR_KR_GENERALTIMEOUT, 15461u);
    // Composed by hand in the header and not from a table row: 0x3C << 8 = 15360, plus 0xA0 = 160,
    // gives 15520.
    EXPECT_EQ(DBIERR_KR_UNKNOWN, 15520u);
    // A bare 1 with no category base added, so its category byte is 0.
    EXPECT_EQ(DBIERR_KR_KEYFILTERED, 1u);
    EXPECT_EQ(DBIERR_OSUNKNOWN, 11047u);
}

TEST(ErrorTable, UnknownCodes) {
    // Each value tries a different way to miss. 0 and 1 lie below the first entry, 8707 falls in
    // the gap between 8706 and 8708, and 15520 has a constant but no message. 8706 + 65536 has the
    // low 16 bits of DBIERR_EOF and would match if the lookup cut the code to 16 bits. 0xFFFFFFFF
    // lies beyond the last entry, where the search returns the end of the table, which must not be
    // read. The text is written out here so that a change to krUnknownErrorText is noticed too.
    for (uint32_t code : {0u, 1u, 8707u, 15520u, 8706u + 65536u, 0xFFFFFFFFu})
        EXPECT_EQ(krGetErrorString(code), u"Unknown (server exception object has unknown error code)")
            << code;
    // No code outside the table has a message of its own.
    std::bitset<65536> listed;
    // set() throws std::out_of_range for a position of 65536 or more, so a row must keep its code
    // within 16 bits. The highest one listed is 15522.
    for (const auto& row : kRows) listed.set(row.code);
    // The counter has to be wider than 16 bits: a uint16_t would wrap from 65535 to 0 and the loop
    // would never end.
    for (uint32_t code = 0; code < listed.size(); ++code) {
        if (!listed.test(code)) {
            // ASSERT leaves the test at the first mismatch. With EXPECT, a broken lookup could
            // print tens of thousands of failures.
            ASSERT_EQ(krGetErrorString(code), krUnknownErrorText) << code;
        }
    }
}

// Checks that the category is bits 8 to 15 of the code, so the number in the low byte has no
// effect on it: 15461 is 0x3C65 and gives 0x3C, and 10255 is 0x280F and gives 0x28.
TEST(ErrorTable, Categories) {
    EXPECT_EQ(ErrCat(15461), 0x3C);
    EXPECT_EQ(ErrCat(10255), 0x28);
    // The cast drops the bits above 16, so 74242 becomes 8706, or 0x2202, and its category is
    // 0x22. ErrCat therefore accepts a value that krGetErrorString treats as unknown, and a
    // category alone does not prove that a code is in the table.
    EXPECT_EQ(ErrCat(static_cast<uint16_t>(8706 + 65536)), 0x22);
    // The constant is 32 bits wide and is narrowed for the call without loss, as 8962 fits in 16
    // bits. It is 0x2302, so the result is 0x23.
    EXPECT_EQ(ErrCat(DBIERR_FILECORRUPT), ERRCAT_DATACORRUPT);
}

}  // namespace
}  // namespace kr
