#pragma once
// The reply of an SQL statement's execution, as the server writes it and the client reads it. All integers
// are signed 32-bit little-endian; texts are a 32-bit byte length and the text in the process's ANSI code
// page, without terminator.
//
// With a result cursor:    cursor id, the cursor's dictionary (in the form for the client's version), live
//                          flag (1 byte: 1 live, 0 read-only), index number (only for clients of version
//                          20000 and later; -1 when the cursor cannot tell), records read, log lines.
// Without a result cursor: 0, rows affected, records read, log lines.
// Log lines:               a count, then one text per line.
// The failure form:        one text (the error message), written in place of the reply.
//
// After writing a reply the stream stands just after the dictionary (cursor form) or just after the zero
// cursor id (no-cursor form); the whole stream, whatever its position, is the reply. The readers start at
// the stream's beginning and refuse a reply that ends early or announces more bytes than it holds.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

namespace os {
class Stream;
}
class TkrDataDictionary;

// What a reply says besides the dictionary. Clients of version krClientVersion20000 and later receive the
// index number of a result cursor.
struct TkrSqlExecuteReply {
    int32_t CursorID = 0;      // 0: no result cursor
    bool Live = false;         // cursor form only
    int32_t IndexID = -1;      // cursor form, clients of version 20000 and later
    int32_t RowsAffected = 0;  // no-cursor form only
    int32_t RecordsRead = 0;
    std::vector<std::u16string> LogLines;
};

// Writes the cursor form (aReply.CursorID must not be 0) with aDictionary in the form for aClientVersion.
void krWriteSqlExecuteReply(os::Stream& aStream, const TkrSqlExecuteReply& aReply,
                            const TkrDataDictionary& aDictionary, int32_t aClientVersion);
// The same with the dictionary given as the bytes aDictionary.WriteToStream wrote for aClientVersion.
void krWriteSqlExecuteReply(os::Stream& aStream, const TkrSqlExecuteReply& aReply,
                            std::span<const uint8_t> aDictionaryBytes, int32_t aClientVersion);
// Writes the no-cursor form (aReply.CursorID is not looked at).
void krWriteSqlExecuteReply(os::Stream& aStream, const TkrSqlExecuteReply& aReply);
// The same from the counts and the log lines (nullptr: none), without a reply to fill first.
void krWriteSqlExecuteReply(os::Stream& aStream, int32_t aRowsAffected, int32_t aRecordsRead,
                            const std::vector<std::u16string>* aLogLines);
// Empties the stream and writes the failure form.
void krWriteSqlFailureReply(os::Stream& aStream, std::u16string_view aText);
// Writes the failure form at the stream's position (a failed preparation).
void krAppendSqlFailureText(os::Stream& aStream, std::u16string_view aText);

// Reads a reply from the stream's beginning. A non-zero cursor id is followed by a dictionary, read into
// aDictionary (named aBaseName) for aClientVersion; without a result cursor aDictionary is untouched.
TkrSqlExecuteReply krReadSqlExecuteReply(os::Stream& aStream, TkrDataDictionary& aDictionary,
                                         std::u16string_view aBaseName, int32_t aClientVersion);
// Reads the failure form from the stream's beginning.
std::u16string krReadSqlFailureReply(os::Stream& aStream);

}  // namespace kr
