#include "engine/foundation/errors.h"

#include <gtest/gtest.h>

namespace kr {
namespace {

struct CodeText {
    uint32_t code;
    std::u16string_view text;
};

// Rows from every category, with and without closing full stops, and the longest texts.
constexpr CodeText kRows[] = {
    {8455, u"System has been illegally re-entered."},
    {8706, u"At end of table."},
    {8708, u"Record/Key deleted."},
    {8965, u"Corrupt index."},
    {9221, u"Cannot access file. File may be in use by another process."},
    {9473, u"Insufficient memory for this operation."},
    {9729, u"Key violation."},
    {9733, u"Master record missing."},
    {10038, u"Invalid field name."},
    {10050, u"Filter handle is invalid"},
    {10051, u"Invalid Filter"},
    {10254, u"Conflicting lock in this session."},
    {10255, u"A deadlock was detected. You need to rollback this transaction."},
    {10498, u"Insufficient table rights for operation."},
    {10764, u"No associated index."},
    {11047, u"Unknown internal operating system error."},
    {11278, u"Cannot locate or connect to network server."},
    {11896, u"General BLOB error."},
    {12040, u"Higher table level required"},
    {12289, u"Capability not supported."},
    {13062, u"Update aborted."},
    {15360, u"TkrBaseFile contains invalid data"},
    {15414,
     u"A TkrServerEngine without file header access factories has been detected. Please add "
     u"\"krseAllEngines\" to your program's USES clause, and recompile."},
    {15443,
     u"The transaction was corrupt due to an earlier failure. No commit took place. You need to "
     u"rollback this transaction."},
    {15461, u"The operation could not be completed in the allotted time."},
    {15498, u"Incompatible stream"},
    {15521, u"Unknown (unexpected exception object raised)"},
    {15522, u"Message is unrecognized."},
};

TEST(ErrorTable, MessagesAreExact) {
    for (const auto& row : kRows) EXPECT_EQ(krGetErrorString(row.code), row.text) << row.code;
}

TEST(ErrorTable, ConstantsAndAliases) {
    EXPECT_EQ(DBIERR_EOF, 8706u);
    EXPECT_EQ(ERRCODE_EOF, 2u);
    EXPECT_EQ(DBIERR_RECDELETED, 8708u);
    EXPECT_EQ(DBIERR_KEYORRECDELETED, 8708u);
    EXPECT_EQ(DBIERR_GROUPLOCKCONFLICT, DBIERR_RECGROUPCONFLICT);
    EXPECT_EQ(DBIERR_NOTSUFFTABLERIGHTS, ERRBASE_SEC + 2);
    EXPECT_EQ(DBIERR_KR_GENERALTIMEOUT, 15461u);
    EXPECT_EQ(DBIERR_KR_UNKNOWN, 15520u);
    EXPECT_EQ(DBIERR_KR_KEYFILTERED, 1u);
    EXPECT_EQ(DBIERR_OSUNKNOWN, 11047u);
}

TEST(ErrorTable, UnknownCodes) {
    for (uint32_t code : {0u, 1u, 8707u, 15520u, 8706u + 65536u, 0xFFFFFFFFu})
        EXPECT_EQ(krGetErrorString(code), u"Unknown (server exception object has unknown error code)")
            << code;
}

TEST(ErrorTable, Categories) {
    EXPECT_EQ(ErrCat(15461), 0x3C);
    EXPECT_EQ(ErrCat(10255), 0x28);
    EXPECT_EQ(ErrCat(static_cast<uint16_t>(8706 + 65536)), 0x22);
    EXPECT_EQ(ErrCat(DBIERR_FILECORRUPT), ERRCAT_DATACORRUPT);
}

}  // namespace
}  // namespace kr
