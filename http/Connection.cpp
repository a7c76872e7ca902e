// The helpers the connections of every protocol share.
#include "http/Connection.h"

#include <ctime>

#include "http/FileReply.h"
#include "parser/ThreadMemo.h"

namespace tessera::http_detail {

std::string ErrorPage(int status) {
  return "<html><head><title>Error</title></head><body><h1>" + ReasonPhrase(status) +
         "</h1></body></html>";
}

const std::string& NowDate() {
  thread_local TThreadMemo<std::time_t, std::string> memo;
  const std::time_t now = std::time(nullptr);
  return memo.Get(now, [now] { return HttpDate(now); });
}

// The kept files of the loop whose thread this is; none in other threads, which open each time.
constinit thread_local TLoopFiles* LoopFilesHere = nullptr;

}  // namespace tessera::http_detail
