// The statement family (0x401 to 0x4FF): prepare, execute, set and get parameters, and the members of
// every family. The statement writes its answer, or its error text, into a stream sent as the reply.
#include "engine/foundation/crash_report.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/memory_stream.h"
#include "engine/remoting/family_members.h"

namespace kr {

namespace {

using H = TkrServerCommandHandler;
using Stmt = TkrAbstractStatement;
using StmtLog = TkrObjectLog<krStatementFamily>;

// Sends everything the stream holds, whatever the result code, so an error text written by the
// statement reaches the client together with its code.
void ReplyStream(const TkrDataMessage& aMessage, uint32_t aResult, TkrMemoryStream& aStream) {
    TkrBaseTransport::Reply(aMessage.dmMsg, aResult, aStream.Memory(),
                            static_cast<uint32_t>(aStream.Size32()));
}

// The body is the statement id, an optional statement type and the text. It is decoded in full
// before the statement is looked up, so a malformed one never reaches the statement.
void Prepare(H& aHandler, const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    const auto id = static_cast<uint32_t>(body.Int());
    int32_t type = stQuery;
    // The text is a string, so an integer at this place can only be the type; without one the
    // statement is prepared as stQuery.
    if (body.NextIsInt()) type = body.Int();
    // The range must hold before the cast to TkrStatementType below: 1 passes as
    // stStoredProcedure, 7 is refused.
    if (type < stQuery || type > stStoredProcedure) krBadRequestBody();
    const std::u16string text = body.Str();
    StmtLog log(aHandler, u"StmtPrepare", aMessage, id);
    log.Str(u"QueryText", text);  // password literals masked by the log
    TkrMemoryStream stream;
    const uint32_t result = krCallObject<Stmt>(aMessage, log, id, [&](Stmt& aStatement) {
        return aStatement.Prepare(static_cast<TkrStatementType>(type), text, &stream);
    });
    ReplyStream(aMessage, result, stream);
}

// The body has a fixed layout of five bytes: the id in bytes 0 to 3 and the open mode in byte 4.
void Exec(H& aHandler, const TkrDataMessage& aMessage) {
    const TkrFixedBody body(aMessage, 5);
    const uint32_t id = body.U32(0);
    const uint8_t openMode = body.U8(4);
    // omNone is the highest mode accepted, itself included.
    if (openMode > omNone) krBadRequestBody();
    StmtLog log(aHandler, u"StmtExec", aMessage, id);
    log.Str(u"OpenMode", krOpenModeName(openMode));
    TkrMemoryStream stream;
    const uint32_t result = krCallObject<Stmt>(aMessage, log, id, [&](Stmt& aStatement) {
        // The cursor pointer is not used after the call; what the client learns of the result set
        // is what Exec wrote into the stream.
        TkrAbstractCursor* cursor = nullptr;
        return aStatement.Exec(cursor, static_cast<TkrOpenMode>(openMode), &stream);
    });
    ReplyStream(aMessage, result, stream);
}

int32_t ParamType(TkrTaggedBody& aBody) {
    const int32_t type = aBody.Int();
    if (type < krptUnknown || type > krptResult) krBadRequestBody();
    return type;
}

// Checks only that the value fits a byte, not that it names a known field type.
int32_t DataType(TkrTaggedBody& aBody) {
    const int32_t type = aBody.Int();
    if (type < 0 || type > 255) krBadRequestBody();
    return type;
}

// Decodes all parameters into a local list first, so a body that breaks off halfway leaves the
// statement's own parameters as they were.
void SetParams(H& aHandler, const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    const auto id = static_cast<uint32_t>(body.Int());
    // The count sizes the list on the next line, so an impossible one such as -1 or 100000 in a
    // short body has to be refused here.
    const int32_t count = body.Count(4);  // a name, a type and a length at least
    TkrSqlParamList params(static_cast<size_t>(count));
    int32_t version = 1;
    // A parameter starts with its name, a string, so an integer here is the version. After a count
    // of 2, "A" means version 1, while 2 and then "R" means version 2. With a count of 0 nothing
    // more is read.
    if (count > 0 && body.NextIsInt()) version = body.Int();
    for (TkrSqlParamDesc& param : params) {
        param.piParamName = body.Str();
        // Version 1 carries no parameter type, so each parameter counts as input.
        param.piParamType = static_cast<TkrParamType>(version > 1 ? ParamType(body) : int32_t{krptInput});
        param.piDataType = static_cast<TkrFieldType>(DataType(body));
        const int32_t length = body.Int();
        // A block follows only a length above 0; otherwise the data stays empty.
        if (length > 0) param.piData = body.Block(length);
    }
    StmtLog log(aHandler, u"StmtSetParams", aMessage, id);
    TkrMemoryStream stream;
    const uint32_t result = krCallObject<Stmt>(
        aMessage, log, id, [&](Stmt& aStatement) { return aStatement.SetParams(params, &stream); });
    ReplyStream(aMessage, result, stream);
}

// The client names the parameters it wants with their types, and the statement fills in their data
// in the same list.
void GetParams(H& aHandler, const TkrDataMessage& aMessage) {
    TkrTaggedBody body(aMessage);
    const auto id = static_cast<uint32_t>(body.Int());
    const int32_t count = body.Count(3);
    TkrSqlParamList params(static_cast<size_t>(count));
    for (TkrSqlParamDesc& param : params) {
        param.piParamName = body.Str();
        param.piParamType = static_cast<TkrParamType>(ParamType(body));
        param.piDataType = static_cast<TkrFieldType>(DataType(body));
    }
    StmtLog log(aHandler, u"StmtGetParams", aMessage, id);
    TkrMemoryStream stream;
    const uint32_t result = krCallObject<Stmt>(
        aMessage, log, id, [&](Stmt& aStatement) { return aStatement.GetParams(params, &stream); });
    if (result == 0) {
        // On success the reply is built here alone, so anything the statement wrote is dropped
        // first. On failure the stream is left as it is and carries the error text.
        stream.Clear();
        TkrWriter writer(stream);
        // The reply holds the count, then type, length and data for each parameter. Names are not
        // sent, so the client matches values by the order of its request.
        writer.WriteInteger(static_cast<int32_t>(params.size()));
        for (const TkrSqlParamDesc& param : params) {
            const bool output = param.piParamType == krptOutput || param.piParamType == krptInputOutput ||
                                param.piParamType == krptResult;
            // Other kinds answer length 0 even when the list holds data for them.
            const auto length = output ? static_cast<int32_t>(param.piData.size()) : 0;
            writer.WriteInteger(int32_t{param.piDataType});
            writer.WriteInteger(length);
            if (length > 0) {
                writer.WriteListBegin();
                writer.Write(param.piData.data(), length);
                writer.WriteListEnd();
            }
        }
        // ReplyStream reads the stream's memory directly, so what the writer still buffers must be
        // written out before it.
        writer.FlushBuffer();
    }
    ReplyStream(aMessage, result, stream);
}

}  // namespace

// The family's own messages are added one by one; the common members get their numbers from the
// base 0x400, such as 0x4FF, which frees the statement.
void TkrMessageTable::AddStatementRoutines(TkrMessageTable& aTable) {
    aTable.Add(0x401, &Prepare);
    aTable.Add(0x402, &Exec);
    aTable.Add(0x403, &SetParams);
    aTable.Add(0x404, &GetParams);
    krAddFamilyMembers<Stmt, krStatementFamily>(aTable, 0x400);
}

}  // namespace kr
