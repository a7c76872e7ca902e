// Requests that the dispatcher answers with nothing but a file sent as it is: the HTTP layer
// has them answered in its event-loop thread, without a hop to the request pool.
#pragma once

#include "http/HttpTypes.h"
#include "server/Dispatch.h"

namespace tessera {

// Runs HTTPServerCommandGet and returns true when it would answer `request` without a session
// step, a command file, the session page or running anything: its document maps onto a file that
// is sent as it is, or onto nothing (the errors page, itself such a file, or the 404 text), or it
// is refused outright (400, 403, too many parameters). With authentication on, only a file sent
// as it is, for a user whose credential passes from the login records' memory. Else returns
// false and touches nothing. Reads file metadata only before it decides.
bool AnswerPlainFile(const TDispatchContext& ctx, THttpRequest& request, THttpReply& reply,
                     THttpExchange& exchange);

}  // namespace tessera
