// Requests that the dispatcher answers with nothing but a file sent as it is, a redirect or a
// refusal: the HTTP layer has them answered in its event-loop thread, without a hop to the
// request pool.
#pragma once

#include "http/HttpTypes.h"
#include "server/Dispatch.h"

namespace tessera {

// Decides the request's route (DecideRoute, kept on the record for whoever answers it) and runs
// HTTPServerCommandGet when the route needs no session step, command file, session page or run
// of anything: a file sent as it is, a folder redirect, a refusal (400, 403, too many
// parameters, a method the route does not take), or nothing (answered by the errors page, itself
// such a file, or the 404 text). With authentication on, only a file sent as it is, for a user
// whose credential passes from the login records' memory. Else returns false and sets nothing
// but the record's route. Reads file metadata only before it decides.
bool AnswerPlainFile(const TDispatchContext& ctx, THttpRequest& request, THttpReply& reply,
                     THttpExchange& exchange);

}  // namespace tessera
