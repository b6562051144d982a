#pragma once
// Where a session comes from: this host or another one. The origin is the text a session was opened
// with (its ConnectedFrom): empty for a session of this process, "direct" for the client components'
// sessions on an engine in the same process, the peer's address for TCP ("a.b.c.d:port", "[v6]:port"),
// and the computer's own name for the local transports (named pipes and shared memory report the client
// computer's name, which for them is always this computer).
//
// An origin counts as local only when it is one of those local forms, or parses as an address of this
// host: IPv4 127.0.0.0/8 (dotted decimal, four parts), IPv6 ::1, or ::ffff:127.x.y.z, each with or
// without a port. Anything else, and any text that does not parse (a host name such as "127.evil.net",
// "localhost", "127.1"), counts as remote. Rights that only local programs may have (file BLOBs of
// other hosts, built-in accounts with their default passwords) ask krIsLocalSession.
#include <string_view>

namespace kr {

class TkrAbstractSession;

// Whether aConnectedFrom, a session's origin text, names this host (see above).
bool krIsLocalOrigin(std::u16string_view aConnectedFrom);
// Whether the session came from this host; the engine's own work without a session (nullptr) is local.
bool krIsLocalSession(const TkrAbstractSession* aSession);

}  // namespace kr
