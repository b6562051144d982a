// The statement family with a stand-in statement (the SQL engine is not part of these tests).
#include <gtest/gtest.h>

#include "engine/remoting/remoting_test_support.h"
#include "engine/remoting/statement_test_support.h"

namespace kr::test_remoting {
namespace {

class StatementMessages : public DatabaseFixture {
  protected:
    StatementMessages() {
        TkrAbstractDatabase* database = nullptr;
        EXPECT_EQ(TkrAbstractServerObject::LookupByID(Session, Db, database), 0u);
        // The lookup answers a general database, while the statement needs the SQL kind, hence the
        // cast.
        Stmt = krNewServerObject<StandInStatement>(dynamic_cast<TkrSqlAbstractDatabase*>(database), 1000u);
        ID = Stmt->RemoteID();
    }
    // Points at the live server object and is not freed by this class; it must not be used once a
    // test has sent 0x4FF.
    StandInStatement* Stmt = nullptr;
    uint32_t ID = 0;
};

// The failed allocation still answers four bytes of data, all zero, next to its code.
TEST_F(StatementMessages, AllocWithoutAnSqlEngineAnswersItsCode) {
    const Answer answer = Send(0x241, Body().U32(Db).U32(1000));
    EXPECT_EQ(answer.Error, DBIERR_NOTSUPPORTED);
    EXPECT_EQ(answer.Data, std::string(4, '\0'));
}

TEST_F(StatementMessages, ExecDirectAnswersThePhaseReachedEvenWhenItFails) {
    const auto db = static_cast<int32_t>(Db);
    // Builds a request with no parameter or one. The version is written only when there is a
    // parameter, and the parameter type only for versions above 1, so body(0, 1) goes from the
    // count straight to the open mode.
    const auto body = [&](int32_t aCount, int32_t aVersion) {
        return Tagged([&](TkrWriter& w) {
            w.WriteInteger(db);
            w.WriteInteger(1000);
            w.WriteString(u"SELECT 1");
            w.WriteInteger(aCount);
            if (aCount > 0) {
                w.WriteInteger(aVersion);
                w.WriteString(u"P");
                if (aVersion > 1) w.WriteInteger(int32_t{krptInput});
                w.WriteInteger(int32_t{krtInt32});
                w.WriteInteger(4);
                w.WriteListBegin();
                w.Write("\1\0\0\0", 4);
                w.WriteListEnd();
            }
            w.WriteInteger(int32_t{omReadOnly});
        });
    };
    // Without an SQL engine the allocation fails: the phase byte alone.
    Answer answer = Send(0x242, body(0, 1));
    EXPECT_EQ(answer.Error, DBIERR_NOTSUPPORTED);
    EXPECT_EQ(answer.Data, std::string(1, '\0'));
    // Version 3 adds the parameter type. Getting DBIERR_NOTSUPPORTED and not DBIERR_INVALIDPARAM
    // shows that the body was read to its end and only the allocation failed.
    answer = Send(0x242, body(1, 3));
    EXPECT_EQ(answer.Error, DBIERR_NOTSUPPORTED);
    // Only the first 20 bytes are sent, so the values run out in the middle and the request is
    // refused as malformed.
    EXPECT_EQ(Transport->Send(Session, 0x242, body(1, 2).substr(0, 20)).Error, DBIERR_INVALIDPARAM);
    answer = Send(0x242, Tagged([&](TkrWriter& w) {
                      // An id 50 above the open database's, taken to belong to no object. The rest
                      // of the body is well formed, so the handle alone decides the answer.
                      w.WriteInteger(db + 50);
                      w.WriteInteger(1000);
                      w.WriteString(u"SELECT 1");
                      w.WriteInteger(0);
                      w.WriteInteger(0);
                  }));
    EXPECT_EQ(answer.Error, DBIERR_INVALIDHNDL);
    EXPECT_TRUE(answer.Data.empty()) << "an unknown database: no phase byte";
}

TEST_F(StatementMessages, PrepareWithAndWithoutTypeAndItsErrorText) {
    ASSERT_EQ(Send(0x401, Tagged([&](TkrWriter& w) {
                       w.WriteInteger(static_cast<int32_t>(ID));
                       w.WriteString(u"SELECT 1");
                   }))
                  .Error,
              0u);
    // No type was sent, so the handler's default must have arrived.
    EXPECT_EQ(Stmt->Type, stQuery);
    EXPECT_EQ(Stmt->Text, u"SELECT 1");
    ASSERT_EQ(Send(0x401, Tagged([&](TkrWriter& w) {
                       w.WriteInteger(static_cast<int32_t>(ID));
                       w.WriteInteger(1);
                       w.WriteString(u"Proc");
                   }))
                  .Error,
              0u);
    EXPECT_EQ(Stmt->Type, stStoredProcedure);
    const Answer answer = Send(0x401, Tagged([&](TkrWriter& w) {
                                   w.WriteInteger(static_cast<int32_t>(ID));
                                   w.WriteString(u"bad");
                               }));
    EXPECT_EQ(answer.Error, DBIERR_INVALIDPARAM);
    // The message starts after the first four bytes of the data, which are skipped here unchecked.
    EXPECT_EQ(answer.Data.substr(4), "Syntax error");
    EXPECT_EQ(Send(0x402, Body().U32(ID).U8(omReadOnly)).Data, std::string(4, '\0'))
        << "no result set: cursor id 0";
}

// Sets parameters in version 1, then in version 2, and reads values back. Each request replaces
// the list of the one before: two entries after the first, then "R" at index 0.
TEST_F(StatementMessages, ParametersInBothVersionsAndOutputValues) {
    const auto id = static_cast<int32_t>(ID);
    ASSERT_EQ(Send(0x403, Tagged([&](TkrWriter& w) {
                       w.WriteInteger(id);
                       w.WriteInteger(2);
                       // A name directly after the count selects version 1, so neither parameter
                       // carries a parameter type and both must arrive as krptInput.
                       w.WriteString(u"A");
                       w.WriteInteger(int32_t{krtInt32});
                       w.WriteInteger(4);
                       w.WriteListBegin();
                       w.Write("\1\0\0\0", 4);
                       w.WriteListEnd();
                       w.WriteString(u"B");
                       w.WriteInteger(int32_t{krtInt32});
                       // Length 0 ends this parameter: no list with data may follow it.
                       w.WriteInteger(0);
                   }))
                  .Error,
              0u);
    ASSERT_EQ(Stmt->Params.size(), 2u);
    EXPECT_EQ(Stmt->Params[0].piParamType, krptInput);
    EXPECT_EQ(Stmt->Params[0].piData, (std::vector<uint8_t>{1, 0, 0, 0}));
    EXPECT_TRUE(Stmt->Params[1].piData.empty());
    ASSERT_EQ(Send(0x403, Tagged([&](TkrWriter& w) {
                       w.WriteInteger(id);
                       w.WriteInteger(1);
                       // The 2 is the version, the 1 before it the count; the parameter type after
                       // the name is allowed only because of it.
                       w.WriteInteger(2);
                       w.WriteString(u"R");
                       w.WriteInteger(int32_t{krptOutput});
                       w.WriteInteger(int32_t{krtInt32});
                       w.WriteInteger(0);
                   }))
                  .Error,
              0u);
    EXPECT_EQ(Stmt->Params.at(0).piParamType, krptOutput);
    // Asks for one input and one output parameter, to see that only the second gets data. There is
    // no version in this request, and the parameter type is always sent.
    const Answer answer = Send(0x404, Tagged([&](TkrWriter& w) {
                                   w.WriteInteger(id);
                                   w.WriteInteger(2);
                                   w.WriteString(u"A");
                                   w.WriteInteger(int32_t{krptInput});
                                   w.WriteInteger(int32_t{krtInt32});
                                   w.WriteString(u"R");
                                   w.WriteInteger(int32_t{krptOutput});
                                   w.WriteInteger(int32_t{krtInt32});
                               }));
    ASSERT_EQ(answer.Error, 0u);
    ReplyReader reader(answer.Data);
    // The values must be read in the order the handler writes them: the count, then type and
    // length for each parameter, and a list with the bytes only where the length is above 0.
    EXPECT_EQ(reader->ReadInteger(), 2);
    EXPECT_EQ(reader->ReadInteger(), int32_t{krtInt32});
    EXPECT_EQ(reader->ReadInteger(), 0) << "an input parameter sends no data";
    EXPECT_EQ(reader->ReadInteger(), int32_t{krtInt32});
    EXPECT_EQ(reader->ReadInteger(), 4);
    reader->ReadListBegin();
    uint8_t value[4] = {};
    reader->Read(value, 4);
    reader->ReadListEnd();
    EXPECT_EQ(value[0], 0x2A);
}

// Each body breaks one rule of its message and must be refused with the same code, without
// changing the statement. The requests run one after another on one session, so each also shows
// that the one before left the session usable.
TEST_F(StatementMessages, HostileBodiesAnswerInvalidParameter) {
    const auto id = static_cast<int32_t>(ID);
    const struct Case {
        TkrMsgID Msg;
        std::string Body;
    } cases[] = {
        {0x401, Tagged([&](TkrWriter& w) {
             w.WriteInteger(id);
             // Does not fit the 32 bits the handler keeps the type in.
             w.WriteInteger(int64_t{1} << 40);
             w.WriteString(u"x");
         })},
        {0x401, Tagged([&](TkrWriter& w) {
             w.WriteInteger(id);
             // Fits, but lies above stStoredProcedure.
             w.WriteInteger(7);
             w.WriteString(u"x");
         })},
        {0x402, Body().U32(ID)},
        {0x403, Tagged([&](TkrWriter& w) {
             w.WriteInteger(id);
             // Claims 100000 parameters and sends none; the count must be refused before a list of
             // that size is made.
             w.WriteInteger(100000);
         })},
        {0x403, Tagged([&](TkrWriter& w) {
             w.WriteInteger(id);
             // Cast to size_t, a negative count would ask for a huge list.
             w.WriteInteger(-1);
         })},
        {0x403, Tagged([&](TkrWriter& w) {
             w.WriteInteger(id);
             w.WriteInteger(1);
             w.WriteString(u"A");
             w.WriteInteger(int32_t{krtInt32});
             // Announces 8 bytes while the list holds 4.
             w.WriteInteger(8);
             w.WriteListBegin();
             w.Write("\1\0\0\0", 4);
             w.WriteListEnd();
         })},
        {0x404, Tagged([&](TkrWriter& w) {
             w.WriteInteger(id);
             w.WriteInteger(1);
             w.WriteString(u"A");
             // A parameter type above krptResult; the data type 1 after it is in range, so only
             // the 9 can be refused.
             w.WriteInteger(9);
             w.WriteInteger(1);
         })},
        {0x4F0, Body().U32(ID)},
    };
    for (const Case& c : cases) {
        const Answer answer = Send(c.Msg, c.Body);
        EXPECT_EQ(answer.Error, DBIERR_INVALIDPARAM) << std::hex << c.Msg;
    }
    // The third 0x403 case fails only at its data, after name and type were read, and still
    // nothing may have reached the statement.
    EXPECT_TRUE(Stmt->Params.empty()) << "no parameters were set";
    // Frees the statement. The next request is well formed, with an open mode in range, so its
    // answer shows that the id is no longer found.
    EXPECT_EQ(Send(0x4FF, Body().U32(ID)).Error, 0u);
    EXPECT_EQ(Send(0x402, Body().U32(ID).U8(0)).Error, DBIERR_INVALIDHNDL);
}

}  // namespace
}  // namespace kr::test_remoting
