// Which requests the dispatcher answers with nothing but a file sent as it is: the HTTP layer
// answers those in its event-loop thread, without a hop to the request pool.
#pragma once

#include "http/HttpTypes.h"
#include "server/Dispatch.h"

namespace tessera {

// True when HTTPServerCommandGet would answer `request` without an authentication or session
// step, a command file, the session page or running anything: its document maps onto a file
// that is sent as it is, or onto nothing (the errors page, itself such a file, or the 404
// text), or it is refused outright (400, 403, too many parameters). Reads file metadata only;
// cheap enough to ask on the event loop.
bool AnswersWithPlainFile(const TDispatchContext& ctx, const THttpRequest& request);

}  // namespace tessera
