// The session: one accepted connection served in a coroutine of its own, its
// requests read, answered and written, kept alive between them, and closed
// when a deadline passes, memory runs short or descriptors are needed. What
// a session needs of the server is in ServerShared.
#pragma once

#include "server_asio.h"
#include "server_shared.h"

// What became of an accepted connection.
enum class SessionStart { kStarted, kOutOfMemory, kFailed };

// Serves the accepted descriptor `fd` in a session of its own, or closes it:
// while memory is short, when there is no memory for the session, and when
// the event loop refuses it (*ec, as Asio's accept would have reported).
SessionStart startSession(int fd, const tcp& protocol, const asio::any_io_executor& executor,
                          ServerShared& shared, error_code* ec);
