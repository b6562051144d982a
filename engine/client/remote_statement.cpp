/*
 * Carries SQL statement calls to the server as numbered requests and turns the replies into
 * results for the caller. Prepare, SetParams and Exec copy the raw reply to the caller's stream
 * first, while GetParams checks it before handing it over. Exec and StatementExecDirect share
 * ResultCursor, which makes the client cursor for a cursor the server holds open.
 * StatementExecDirect covers prepare, parameters, execution and read-back in one request and needs
 * no statement object.
 */
#include "engine/client/remote_statement.h"

#include "engine/client/remote_cursor.h"
#include "engine/client/remote_database.h"
#include "engine/dictionary/data_dictionary.h"
#include "engine/foundation/errors.h"
#include "engine/foundation/exceptions.h"
#include "engine/server/sql_reply_stream.h"

namespace kr {

namespace {

constexpr TkrMsgID kStatementHigh = 0x400;

// The reply, whatever the result, goes to the caller's stream (an error text travels in it).
void HandOver(const TkrReplyBytes& aReply, os::Stream* aStream) {
    if (aStream == nullptr) return;
    aStream->SetPosition(0);
    // Emptied first, since a shorter reply written over longer old content would leave the old
    // tail behind it.
    aStream->SetSize(0);
    if (!aReply.empty()) aStream->WriteBuffer(aReply.data(), static_cast<int64_t>(aReply.size()));
    aStream->SetPosition(0);
}

// The result cursor an execute reply names (none for id 0); the server's cursor is closed again when no
// client cursor can be made for it. aStand: where the reply's stream stands once read as far as the cursor
// needs, as the server's statement leaves it: behind the zero id, or behind the result's dictionary.
uint32_t ResultCursor(TkrRemoteDatabase* aDatabase, const uint8_t* aReply, size_t aLength, uint32_t aTimeout,
                      TkrAbstractCursor*& aCursor, int64_t& aStand) {
    auto dictionary = std::make_unique<TkrDataDictionary>();
    TkrSqlExecuteReply answer;
    try {
        TkrStaticMemoryStream stream(const_cast<uint8_t*>(aReply), static_cast<int32_t>(aLength));
        answer = krReadSqlExecuteReply(stream, *dictionary, u"", aDatabase->Link().ServerVersion);
        // The cursor id takes the first four bytes; with id 0 the caller reads on from there.
        aStand = 4;
        if (answer.CursorID != 0) {
            stream.SetPosition(4);
            // Reads the same dictionary a second time, from byte 4, into an object that is thrown
            // away: this serves only to find the position behind it.
            TkrDataDictionary passed;
            passed.ReadFromStream(stream, u"");
            aStand = stream.Position();
        }
    } catch (const std::bad_alloc&) {
        // Has to be caught before std::exception, its base class, or running out of memory would
        // be reported as an unreadable reply.
        throw;
    } catch (const std::exception&) {
        return DBIERR_KR_INCOMPATSTREAM;
    }
    if (answer.CursorID == 0) return 0;
    const auto cursorID = static_cast<uint32_t>(answer.CursorID);
    try {
        aCursor = krNewServerObject<TkrRemoteCursor>(aDatabase, aTimeout, cursorID, answer.IndexID,
                                                     dictionary, u"");
        return 0;
    } catch (...) {
        // The server already holds this cursor open, and no client cursor exists that could close
        // it later. A short-lived link with the server's id sends the close request; the exception
        // that stopped the construction is then turned into the result code.
        TkrRemoteLink(aDatabase->RemoteSession(), cursorID).Close(aDatabase, aDatabase->Timeout(), 0x3FF);
        return aDatabase->asoConvertException(std::current_exception());
    }
}

// Servers before version 45000 know no omNone: they get omReadOnly.
TkrOpenMode SentOpenMode(TkrOpenMode aOpenMode, int32_t aServerVersion) {
    return aOpenMode == omNone && aServerVersion < 45000 ? omReadOnly : aOpenMode;
}

}  // namespace

// An empty list is a lone 0 without the form version, so the count has to be looked at before more
// is expected. Two parameters in form 2 begin with 2, 2, then the name, type, data type and length
// of the first. List marks surround the bytes only when the length is above 0.
void krWriteRemoteParams(TkrWriter& aWriter, const TkrSqlParamList& aParams, int32_t aFormVersion) {
    aWriter.WriteInteger(static_cast<int32_t>(aParams.size()));
    if (aParams.empty()) return;
    aWriter.WriteInteger(aFormVersion);
    for (const TkrSqlParamDesc& param : aParams) {
        aWriter.WriteString(param.piParamName);
        aWriter.WriteInteger(static_cast<int32_t>(param.piParamType));
        aWriter.WriteInteger(static_cast<int32_t>(param.piDataType));
        // Output and result parameters carry no value to the server.
        if (param.piParamType == krptOutput || param.piParamType == krptResult) {
            aWriter.WriteInteger(int32_t{0});
            continue;
        }
        aWriter.WriteInteger(static_cast<int32_t>(param.piData.size()));
        if (!param.piData.empty()) {
            aWriter.WriteListBegin();
            aWriter.Write(param.piData.data(), static_cast<int32_t>(param.piData.size()));
            aWriter.WriteListEnd();
        }
    }
}

// aDatabase must not be null, as its session and link are read here. The priority is taken over
// once; a later change in the database's link does not reach this statement.
TkrRemoteStatement::TkrRemoteStatement(TkrRemoteDatabase* aDatabase, uint32_t aTimeout, uint32_t aID)
    : TkrAbstractStatement(aDatabase, aTimeout), rsLink(aDatabase->RemoteSession(), aID) {
    rsLink.Priority = aDatabase->Link().Priority;
}

TkrRemoteStatement::~TkrRemoteStatement() {
    // The server is told to close the statement unless the database or session is itself being
    // torn down. As a member, rsLink is still usable in this body.
    if (!Database()->Destroying() && !Session()->Destroying())
        rsLink.Close(this, Timeout(), kStatementHigh | 0xFF);
}

os::HRESULT TkrRemoteStatement::CreateInstanceFor(std::u16string_view, const os::Guid&, IInterface*,
                                                  const os::Guid&, Ref<IInterface>& aInterface) {
    aInterface = nullptr;
    return os::E_NOTIMPL;
}

void TkrRemoteStatement::atoSetTimeout(uint32_t aValue) {
    if (aValue == Timeout()) return;
    TkrAbstractStatement::atoSetTimeout(aValue);
    rsLink.SetTimeout(this, kStatementHigh | 0xF0, aValue);
}

uint32_t TkrRemoteStatement::Prepare(TkrStatementType aStatementType, std::u16string_view aQueryText,
                                     os::Stream* aStream) {
    TkrReplyBytes reply;
    const uint32_t result = rsLink.TypedRaw(
        this, Timeout(), 0x401,
        [&](TkrWriter& w) {
            w.WriteInteger(static_cast<int32_t>(aStatementType));
            w.WriteString(aQueryText);
        },
        &reply);
    HandOver(reply, aStream);
    return result;
}

// Leaves aCursor null unless the statement gave a result cursor and the client side of it could be
// made. On a server error aStream stands at 0, ready for the error text; on success it stands
// behind the part already decoded, such as at 4 when there is no result cursor.
uint32_t TkrRemoteStatement::Exec(TkrAbstractCursor*& aCursor, TkrOpenMode aOpenMode, os::Stream* aStream) {
    aCursor = nullptr;
    TkrReplyBytes reply;
    const TkrOpenMode openMode = SentOpenMode(aOpenMode, rsLink.ServerVersion);
    uint32_t result = rsLink.Bytes(this, Timeout(), 0x402,
                                   TkrByteRecord().U32(rsLink.ID).U8(static_cast<uint8_t>(openMode)), &reply);
    HandOver(reply, aStream);
    if (result != 0) return result;
    int64_t stand = 0;
    result = ResultCursor(static_cast<TkrRemoteDatabase*>(Database()), reply.data(), reply.size(), Timeout(),
                          aCursor, stand);
    if (result == 0 && aStream != nullptr) aStream->SetPosition(stand);
    return result;
}

uint32_t TkrRemoteStatement::SetParams(const TkrSqlParamList& aParams, os::Stream* aStream) {
    TkrReplyBytes reply;
    const uint32_t result = rsLink.TypedRaw(
        this, Timeout(), 0x403, [&](TkrWriter& w) { krWriteRemoteParams(w, aParams, 2); }, &reply);
    HandOver(reply, aStream);
    return result;
}

// Sends names and types without values and collects the returned values in a side list. aStream
// gets the reply on success or a server error, is emptied for a mismatch, and is left untouched
// when the reply cannot be read.
uint32_t TkrRemoteStatement::GetParams(TkrSqlParamList& aParams, os::Stream* aStream) {
    // Nothing to read back: no request.
    if (aParams.empty()) return 0;
    TkrReplyBytes reply;
    const uint32_t result = rsLink.TypedRaw(
        this, Timeout(), 0x404,
        [&](TkrWriter& w) {
            w.WriteInteger(static_cast<int32_t>(aParams.size()));
            for (const TkrSqlParamDesc& param : aParams) {
                w.WriteString(param.piParamName);
                w.WriteInteger(static_cast<int32_t>(param.piParamType));
                w.WriteInteger(static_cast<int32_t>(param.piDataType));
            }
        },
        &reply);
    if (result != 0) {
        HandOver(reply, aStream);
        return result;
    }
    // A reply for other parameters (another count, data type, or a value of a parameter that gives none
    // back) answers 9986; one that does not read as a reply answers 15498. Either keeps the list as it was.
    bool otherParams = false;
    // The flag outlives the throw: krReadTypedReply gives back only a code, and the flag then
    // marks the failure as a mismatch and not as a broken reply.
    auto other = [&] {
        otherParams = true;
        throw EkrBaseException(DBIERR_INVALIDPARAM);
    };
    std::vector<std::vector<uint8_t>> values(aParams.size());
    const uint32_t read = krReadTypedReply(reply, [&](TkrReader& r) {
        if (r.ReadInteger() != static_cast<int32_t>(aParams.size())) other();
        for (size_t i = 0; i < aParams.size(); ++i) {
            const TkrSqlParamDesc& param = aParams[i];
            if (r.ReadInteger() != static_cast<int32_t>(param.piDataType)) other();
            const int32_t length = r.ReadInteger();
            const bool output = param.piParamType == krptOutput || param.piParamType == krptInputOutput ||
                                param.piParamType == krptResult;
            // Length 4 is accepted for an output parameter and refused for an input one, for which
            // only 0 fits. A negative length has to be stopped here, before the conversion to
            // size_t makes it huge.
            if (length < 0 || (!output && length != 0)) other();
            if (length > 0) {
                r.ReadListBegin();
                // Read in a checked step: a length beyond the reply fails in Read before anything is kept.
                if (static_cast<size_t>(length) > reply.size())
                    throw EkrBaseException(DBIERR_KR_INCOMPATSTREAM);
                values[i].resize(static_cast<size_t>(length));
                r.Read(values[i].data(), length);
                r.ReadListEnd();
            }
        }
    });
    if (read != 0) {
        if (otherParams) {
            if (aStream != nullptr) {
                aStream->SetPosition(0);
                aStream->SetSize(0);
            }
            return DBIERR_INVALIDPARAM;
        }
        return read;
    }
    // An input parameter keeps its data. An output one whose length was 0 ends up with empty data,
    // so no earlier value survives.
    for (size_t i = 0; i < aParams.size(); ++i) {
        const TkrParamType type = aParams[i].piParamType;
        if (type == krptOutput || type == krptInputOutput || type == krptResult)
            aParams[i].piData = std::move(values[i]);
    }
    HandOver(reply, aStream);
    return 0;
}

}  // namespace kr

namespace kr {

// Two timeouts are at work: the request is sent with the database's Timeout(), while aTimeout
// travels in the body and is given to the result cursor. The reply is checked to its last byte
// before a stream is changed, so a malformed one leaves aPhase at sedAlloc.
uint32_t TkrRemoteDatabase::StatementExecDirect(uint32_t aTimeout, TkrStatementType aStatementType,
                                                std::u16string_view aQueryText, os::Stream* aPrepareStream,
                                                const TkrSqlParamList& aParams, os::Stream* aSetParamsStream,
                                                TkrAbstractCursor*& aCursor, TkrOpenMode aOpenMode,
                                                os::Stream* aExecStream, os::Stream* aGetParamsStream,
                                                TkrStatementExecDirectPhase& aPhase) {
    aCursor = nullptr;
    aPhase = sedAlloc;
    TkrMemoryStream request;
    {
        TkrWriter w(request);
        w.WriteInteger(static_cast<int32_t>(rdLink.ID));
        w.WriteInteger(static_cast<int32_t>(aTimeout));
        w.WriteInteger(static_cast<int32_t>(aStatementType));
        w.WriteString(aQueryText);
        // Form 3: the reply carries the parameters read back.
        krWriteRemoteParams(w, aParams, 3);
        w.WriteInteger(static_cast<int32_t>(SentOpenMode(aOpenMode, rdLink.ServerVersion)));
        w.FlushBuffer();
    }
    TkrReplyBytes reply;
    const uint32_t result =
        rdLink.Session->rsRequest(this, rdLink.Priority, 0x242, Timeout(), request.Memory(),
                                  static_cast<uint32_t>(request.Size()), &reply);
    if (reply.empty()) return result;
    // The phase reached, then the output of each phase reached: a 32-bit length and its bytes.
    const uint8_t phase = reply[0];
    if (phase > sedFree) return DBIERR_KR_INCOMPATSTREAM;
    os::Stream* outputs[] = {aPrepareStream, aSetParamsStream, aExecStream, aGetParamsStream};
    // Runs parallel to outputs. The loop stops at the first phase not reached, so it relies on the
    // enumerators rising in this order.
    const TkrStatementExecDirectPhase reached[] = {sedPrepare, sedSetParams, sedExec, sedGetParams};
    std::vector<std::pair<size_t, size_t>> parts;
    size_t at = 1;
    // Collects offset and length of each output. With sedExec reached and outputs of 2, 0 and 6
    // bytes, the parts are (5, 2), (11, 0) and (15, 6), and at ends at 21, which must be the size
    // of the reply. Without parameters there is no fourth part, however far the phase got.
    for (size_t i = 0; i < 4; ++i) {
        if (phase < reached[i] || (i == 3 && aParams.empty())) break;
        // at never passes reply.size(), so the subtraction cannot wrap; adding length to at
        // instead could overflow where size_t has 32 bits.
        if (reply.size() - at < 4) return DBIERR_KR_INCOMPATSTREAM;
        const uint32_t length = krGetLE32(reply.data() + at);
        at += 4;
        if (reply.size() - at < length) return DBIERR_KR_INCOMPATSTREAM;
        parts.emplace_back(at, length);
        at += length;
    }
    if (at != reply.size()) return DBIERR_KR_INCOMPATSTREAM;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (outputs[i] == nullptr) continue;
        outputs[i]->SetPosition(0);
        outputs[i]->SetSize(0);
        if (parts[i].second > 0)
            outputs[i]->WriteBuffer(reply.data() + parts[i].first, static_cast<int64_t>(parts[i].second));
        outputs[i]->SetPosition(0);
    }
    aPhase = static_cast<TkrStatementExecDirectPhase>(phase);
    // parts[2] is the execution's output and exists only when at least three parts came; without
    // it there is no cursor id to read.
    if (result != 0 || parts.size() < 3) return result;
    // The execution's reply names the result cursor the server keeps open for us.
    int64_t stand = 0;
    const uint32_t made =
        ResultCursor(this, reply.data() + parts[2].first, parts[2].second, aTimeout, aCursor, stand);
    if (made == 0 && aExecStream != nullptr) aExecStream->SetPosition(stand);
    return made;
}

}  // namespace kr
