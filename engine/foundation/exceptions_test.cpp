/*
 * Checks engine exceptions from the outside: the message built from code and text, the custom
 * details taken out of that text, and the errors raised for failed operating-system calls. Two
 * kinds of state reach the constructors without being passed in, the thread's last converted slot
 * and the thread's peer version, so the tests that set these run in a thread of their own. The
 * operating-system tests set errno directly before the call under test, because that is where the
 * error number is read from.
 */
#include "engine/foundation/exceptions.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "engine/foundation/errors.h"
#include "engine/foundation/exception_data.h"
#include "engine/foundation/interlocked.h"
#include "platform/format.h"

namespace kr {
namespace {

// Adds a name and nothing else, so it can show that a derived type survives both krCreateOSError
// and a throw caught by base reference.
KR_DECLARE_EXCEPTION(EkrTestException, EkrBaseException);

std::u16string MessageOf(const EkrBaseException& e) { return e.Message(); }

TEST(EngineException, CheckRaisesOnlyForNonZero) {
    krCheck(0);
    // FAIL() leaves the test function, so a krCheck that returned for 8706 would be reported
    // instead of passing unnoticed.
    try {
        krCheck(8706);
        FAIL();
    } catch (const EkrBaseException& e) {
        EXPECT_EQ(e.GetErrorCode(), 8706u);
        EXPECT_EQ(e.Message(), u"KorvidDB: At end of table. [$2202/8706]");
        EXPECT_STREQ(e.what(), "KorvidDB: At end of table. [$2202/8706]");
        EXPECT_FALSE(e.GetExtendedMsg());
        // With the code alone the raiser's text stays empty; the table's message appears in
        // Message() but is not copied into GetErrorString().
        EXPECT_EQ(e.GetErrorString(), u"");
    }
}

// The label is printed when a row fails, since the texts alone would not say which rule broke. The
// message is a view, so it must refer to a literal or other text that outlives the table.
struct MessageCase {
    const char* label;
    EkrBaseException exception;
    std::u16string_view message;
};

TEST(EngineException, MessageFormats) {
    // The rows cover the two ways the code's message gets in: as the whole text when the raiser's
    // text is empty, and in place of the marker. For 12040 the prefix "Opening T1: " and the
    // suffix " Try again." stay around "Higher table level required.". Blanks around a single line
    // are trimmed, while in the row of two lines a bare LF becomes CR LF and the trailing line
    // ends are kept.
    const MessageCase cases[] = {
        {"code only", EkrBaseException(9729), u"KorvidDB: Key violation. [$2601/9729]"},
        {"code and text", EkrBaseException(9729, u"Duplicate in T1"),
         u"KorvidDB: Duplicate in T1 [$2601/9729]"},
        {"blanks trimmed", EkrBaseException(9729, u"  padded\t "), u"KorvidDB: padded [$2601/9729]"},
        {"no code", EkrBaseException(u"Something failed"), u"KorvidDB: Something failed [no error code]"},
        {"formatted", EkrBaseException(10024, u"Table %s not found (%d)", {u"T1", 5}),
         u"KorvidDB: Table T1 not found (5) [$2728/10024]"},
        {"formatted, no code", EkrBaseException(u"%d of %d", {1, 2}), u"KorvidDB: 1 of 2 [no error code]"},
        {"code 0", EkrBaseException(0u),
         u"KorvidDB: Unknown (server exception object has unknown error code) [$0/0]"},
        {"only the marker", EkrBaseException(12040, u"<[!Org!]>"),
         u"KorvidDB: Higher table level required. [$2F08/12040]"},
        {"marker after a full stop", EkrBaseException(8706, u"<[!Org!]>"),
         u"KorvidDB: At end of table. [$2202/8706]"},
        {"prefix, marker, suffix", EkrBaseException(12040, u"Opening T1: <[!Org!]> Try again."),
         u"KorvidDB: Opening T1: Higher table level required. Try again. [$2F08/12040]"},
        {"two lines", EkrBaseException(9729, u"line one\r\nline two\n\n"),
         u"KorvidDB: line one\r\nline two\r\n\r\n [$2601/9729]"},
        {"empty text is the code's message", EkrBaseException(15461, u""),
         u"KorvidDB: The operation could not be completed in the allotted time. [$3C65/15461]"},
    };
    for (const auto& c : cases) EXPECT_EQ(MessageOf(c.exception), c.message) << c.label;
}

TEST(EngineException, CustomDetailsAreTakenOutOfTheText) {
    // Three blocks leave the text but only the first adds a detail: "NoEquals" has no "=" and
    // "Empty=" has no value. What is left joins up without a gap, "abc" and "def" giving "abcdef".
    EkrBaseException e(9729, u"abc<[--!Key=Val!--]>def<[--!NoEquals!--]><[--!Empty=!--]>");
    EXPECT_EQ(e.GetErrorString(), u"abcdef");
    ASSERT_EQ(e.CustomInfos().Count(), 1);
    // The detail was set as "Key"; asking for "key" relies on names comparing without regard to
    // case.
    EXPECT_EQ(e.CustomInfos().Values(u"key"), u"Val");
    EXPECT_EQ(e.Message(), u"KorvidDB: abcdef [$2601/9729]");

    // Older blocks, later blocks replacing earlier ones, an unclosed block running to the end.
    EkrBaseException old(u"x<[--!\u00FEA=1\u00FE!--]>y<[--!A=2!--]>z<[--!B=3");
    EXPECT_EQ(old.GetErrorString(), u"xyz");
    EXPECT_EQ(old.CustomInfos().Values(u"A"), u"2");
    EXPECT_EQ(old.CustomInfos().Values(u"B"), u"3");

    // A detail named OSError also sets the exception's OS error number, and it stays in the list.
    // A value that is not a number, such as "five", leaves the error at 0.
    EkrBaseException os(11047, u"failed<[--!OSError=5!--]>");
    EXPECT_EQ(os.GetOSError(), 5u);
    EXPECT_EQ(os.CustomInfos().Values(u"OSError"), u"5");
    EXPECT_EQ(EkrBaseException(11047, u"<[--!OSError=five!--]>").GetOSError(), 0u);

    // Exception data that cannot be read is dropped with its detail; the error stays as it was.
    EkrBaseException data(9729, u"text<[--!$ExceptionData$=not base64 at all!--]>");
    EXPECT_EQ(data.CustomInfos().IndexOfName(u"$ExceptionData$"), -1);
    EXPECT_EQ(data.ExceptionDataIfAny(), nullptr);
    EXPECT_EQ(data.GetErrorCode(), 9729u);
}

TEST(EngineException, SetMessageIsConsumedByTheNextExceptionOfThatCode) {
    // The slot belongs to the thread, so a new thread starts without leftovers of other tests and
    // leaves none behind. The join must come before the end of the statement, because destroying a
    // thread that is still joinable ends the process.
    std::thread([] {
        EXPECT_EQ(EkrBaseException::krSetMessage(10024, u"Table %s is missing", {u"T9"}), 10024u);
        EkrBaseException e(10024);
        EXPECT_EQ(e.Message(), u"KorvidDB: Table T9 is missing [$2728/10024]");
        EXPECT_TRUE(e.GetExtendedMsg());
        uint32_t code;
        std::u16string text;
        EkrBaseException::GetLastConvertedException(code, text);
        EXPECT_EQ(code, 10024u);
        EXPECT_EQ(text, u"");
        // The first exception used up the text, so the same code now falls back to the table's
        // message.
        EXPECT_EQ(EkrBaseException(10024).Message(), u"KorvidDB: Table does not exist. [$2728/10024]");

        EkrBaseException::krSetMessage(10024, u"stored");
        EXPECT_EQ(EkrBaseException(9729).Message(), u"KorvidDB: Key violation. [$2601/9729]");
        EkrBaseException::GetLastConvertedException(code, text);
        EXPECT_EQ(text, u"");  // cleared by the other code too
    }).join();
}

TEST(EngineException, MarkersFollowThePeersVersion) {
    std::thread([] {
        EXPECT_EQ(kreCustomInfo(u"A", u"1"), u"<[--!A=1!--]>");
        EXPECT_EQ(krcOrgMessageMarker(), u"<[!Org!]>");
        krSetCurrentThreadKrVersion(41199);
        EXPECT_EQ(kreCustomInfo(u"A", u"1"), u"<[--!\u00FEA=1\u00FE!--]>");
        EXPECT_EQ(krcOrgMessageMarker(), u"<[!\u00FEOrg\u00FE!>");
        EkrBaseException e(12040,
                           u"Old peer: " + std::u16string(krcOrgMessageMarker()) + kreCustomInfo(u"K", u"V"));
        EXPECT_EQ(e.GetProcessedErrorString(), u"Old peer: Higher table level required.");
        EXPECT_EQ(e.CustomInfos().Values(u"K"), u"V");
    }).join();
}

TEST(EngineException, OperatingSystemErrors) {
    errno = ENOENT;
    // The File block is taken out of the context before the error text is built, so neither the
    // message nor "Action" contains it. Code 0 selects 11047, which is $2B27, and ENOENT is 2,
    // hence "($2/2)" inside the text.
    EkrBaseException e = krCreateOSError(0, u"opening T1<[--!File=T1.kr1!--]>");
    EXPECT_EQ(e.GetErrorCode(), 11047u);
    EXPECT_EQ(e.GetOSError(), static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(e.Message(), u"KorvidDB: Operating system error in opening T1: " + os::SysErrorMessage(ENOENT) +
                               u" ($2/2) [$2B27/11047]");
    EXPECT_EQ(e.CustomInfos().Values(u"OSError"), u"2");
    EXPECT_EQ(e.CustomInfos().Values(u"Action"), u"opening T1");
    EXPECT_EQ(e.CustomInfos().Values(u"File"), u"T1.kr1");
    EXPECT_EQ(e.CustomInfos().Text(), u"OSError=2\r\nAction=opening T1\r\nFile=T1.kr1\r\n");  // travel order

    errno = EACCES;
    // This form formats the context first and must carry errno across that step; EACCES, 13 or $D,
    // has to arrive unchanged.
    EkrTestException typed = krCreateOSError<EkrTestException>(9221, u"locking %s", {u"T2"});
    EXPECT_STREQ(typed.ClassName(), "EkrTestException");
    EXPECT_EQ(typed.GetErrorCode(), 9221u);
    EXPECT_EQ(typed.GetOSError(), static_cast<uint32_t>(EACCES));
    EXPECT_EQ(typed.GetErrorString(),
              u"Operating system error in locking T2: " + os::SysErrorMessage(EACCES) + u" ($D/13)");

    errno = 0;
    EXPECT_EQ(krCreateOSError(0, u"ctx").GetErrorString(), u"A call to an OS function failed in ctx");
    EXPECT_EQ(krCreateOSError(0, u"").GetErrorString(), u"A call to an OS function failed.");
    // Set again because the calls above may have changed errno, and the silent form returns only
    // while it is 0.
    errno = 0;
    krRaiseLastOSError(true, 0);  // silent and no OS error: returns
    EXPECT_TRUE(krCheckOSResult(true, u"ctx"));
    // The result passed in decides here, not errno: false raises even when no OS error is
    // recorded.
    EXPECT_THROW(krCheckOSResult(false, u"ctx"), EkrBaseException);
    errno = EIO;
    EXPECT_THROW(krRaiseLastOSError(true, 0), os::EAbort);
    errno = EIO;
    EXPECT_THROW(krRaiseLastOSError(u"literal context", 0), EkrBaseException);  // not the silent form
    errno = EIO;
    try {
        krRaiseLastOSError();
        FAIL();
    } catch (const EkrBaseException& raised) {
        EXPECT_EQ(raised.CustomInfos().Values(u"Action"), u"[unknown]");
    }
}

TEST(EngineException, CopiesKeepEverything) {
    EkrTestException original(9729, u"abc<[--!K=V!--]>");
    original.GetExceptionData()->AddValue(u"Table", u"T1");
    try {
        // The variable is declared outside the try block, so throw copies it instead of moving
        // from it, and the checks below can still compare with the original. The copy has the
        // static type EkrTestException, which is why the class name survives the catch by base
        // reference.
        throw original;
    } catch (const EkrBaseException& e) {
        EXPECT_STREQ(e.ClassName(), "EkrTestException");
        EXPECT_EQ(e.Message(), original.Message());
        EXPECT_EQ(e.CustomInfos().Values(u"K"), u"V");
        ASSERT_NE(e.ExceptionDataIfAny(), nullptr);
        EXPECT_EQ(e.ExceptionDataIfAny()->ToString(), u"ExceptionData:\r\n  Table: T1\r\n");
    }
}

}  // namespace
}  // namespace kr
