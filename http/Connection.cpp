// The helpers the connections of every protocol share.
#include "http/Connection.h"

#include <ctime>

#include "http/FileReply.h"

namespace tessera::http_detail {

std::string ErrorPage(int status) {
  return "<html><head><title>Error</title></head><body><h1>" + ReasonPhrase(status) +
         "</h1></body></html>";
}

const std::string& NowDate() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = HttpDate(now);
  }
  return text;
}

// The kept files of the loop whose thread this is; none in other threads, which open each time.
constinit thread_local TLoopFiles* LoopFilesHere = nullptr;

}  // namespace tessera::http_detail
