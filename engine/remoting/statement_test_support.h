#pragma once
// A stand-in statement for the statement messages: it keeps what it was given and writes the stream
// forms the SQL statements write (an error as int32 length and ANSI text; the execute stream starting
// with the cursor id; output parameters filled with their value bytes).
#include <cstring>
#include <string>

#include "engine/foundation/errors.h"
#include "engine/server/server_database.h"
#include "engine/server/server_statement.h"

namespace kr::test_remoting {

class StandInStatement : public TkrServerStatement {
    KR_OS_CLASS(StandInStatement, TkrServerStatement)
  public:
    using TkrServerStatement::TkrServerStatement;

    uint32_t ssPrepare(TkrStatementType aStatementType, std::u16string_view aQueryText,
                       os::Stream* aStream) override {
        Type = aStatementType;
        Text = aQueryText;
        if (aQueryText != u"bad") return 0;
        const std::string error = "Syntax error";
        const auto length = static_cast<int32_t>(error.size());
        aStream->Write(&length, 4);
        aStream->Write(error.data(), length);
        return DBIERR_INVALIDPARAM;
    }
    uint32_t ssExec(TkrAbstractCursor*& aCursor, TkrOpenMode, os::Stream* aStream) override {
        aCursor = nullptr;
        const int32_t none = 0;
        aStream->Write(&none, 4);  // no result set
        return 0;
    }
    uint32_t ssSetParams(const TkrSqlParamList& aParams, os::Stream*) override {
        Params = aParams;
        return 0;
    }
    uint32_t ssGetParams(TkrSqlParamList& aParams, os::Stream*) override {
        for (TkrSqlParamDesc& param : aParams)
            if (param.piParamType == krptOutput) param.piData = {0x2A, 0, 0, 0};
        return 0;
    }

    TkrStatementType Type = stQuery;
    std::u16string Text;
    TkrSqlParamList Params;
};

}  // namespace kr::test_remoting
