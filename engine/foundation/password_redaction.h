#pragma once
// Keeping passwords out of logs. Every text that leaves the engine for a log or a report (the command
// handler's request log, the statement log, the "Query that failed:" event-log entry, crash reports)
// goes through krRedactPasswords first.
//
// SQL texts carry passwords as string literals in three places, which are masked as '***' and leave the
// rest of the text readable: the list after PASSWORDS (SET PASSWORDS [ADD | REMOVE] 'a', 'b'), the
// literal after SYSTEMPASSWORD TO and the literal after ENCRYPT WITH. Keywords are matched without regard
// to case, outside string literals and quoted names. A text that still mentions a password anywhere else
// ("password", "passwd" or "pwd" in any case, in a name, a literal or a comment) is replaced whole by
// krRedactedText.
#include <string>
#include <string_view>

namespace kr {

// The text that replaces a statement or message that carries a password.
inline constexpr char16_t krRedactedText[] = u"[redacted: the text carries a password]";
// The literal that stands for a masked password.
inline constexpr char16_t krMaskedLiteral[] = u"'***'";

// True when aText holds "password", "passwd" or "pwd" (ASCII letters in any case). Allocates nothing.
bool krMentionsPassword(std::u16string_view aText) noexcept;
// aText with the password literals of SQL masked; krRedactedText when another mention of a password
// remains.
std::u16string krRedactPasswords(std::u16string_view aText);

}  // namespace kr
