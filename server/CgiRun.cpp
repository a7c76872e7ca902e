// CGI/1.1 meta-variables and the run of ".cgi" programs.
#include "server/CgiRun.h"

#include <sys/stat.h>

#include "http/RequestParse.h"
#include "http/StreamReply.h"
#include "parser/ParserData.h"
#include "server/RunEnv.h"

namespace tessera {

namespace {

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The length test comes first so that `size() - 4` cannot wrap; a name of four characters or fewer
// is refused.
bool EndsWithCgi(std::string_view name) {
  return name.size() > 4 && LowerAscii(name.substr(name.size() - 4)) == ".cgi";
}

// A header name's letter as it stands in its meta-variable's name: "user-agent" gives
// "HTTP_USER_AGENT".
char MetaChar(char c) { return c == '-' ? '_' : (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// True when two header names give the same meta-variable.
bool SameMeta(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (MetaChar(a[i]) != MetaChar(b[i])) return false;
  return true;
}

// Headers that never reach a program: credentials, and the name that would become the
// program's proxy setting.
bool IsWithheld(std::string_view name) {
  // The last two names are held back because CgiMetaVariables gives them as CONTENT_TYPE and
  // CONTENT_LENGTH, without the HTTP_ prefix.
  return SameTextCp1251(name, "authorization") || SameTextCp1251(name, "proxy-authorization") ||
         SameTextCp1251(name, "proxy") || SameTextCp1251(name, "content-type") ||
         SameTextCp1251(name, "content-length");
}

}  // namespace

std::string CgiProgramOf(const std::string& path, const std::string& webFolder) {
  // CgiFolder brings both its slashes, so `webFolder` must come without a trailing one: "/web"
  // gives "/web/cgi-bin/".
  const std::string gateway = webFolder + std::string(CgiFolder);
  if (path.compare(0, gateway.size(), gateway) != 0) return {};
  // The search starts behind the gateway folder, so it finds the slash that ends the program's
  // name: in "/web/cgi-bin/a.cgi/x/y" it starts at 13 and finds 18. A path with nothing after the
  // name gives empty.
  const std::size_t slash = path.find('/', gateway.size());
  if (slash == std::string::npos) return {};
  std::string program = path.substr(0, slash);
  if (!EndsWithCgi(program) || !IsRegularFile(program)) return {};
  return program;
}

bool IsCgiProgram(std::string_view relativePath) {
  if (relativePath.compare(0, CgiFolder.size(), CgiFolder) != 0) return false;
  // A further slash means a subfolder, whose files are no gateway programs.
  return relativePath.find('/', CgiFolder.size()) == std::string_view::npos && EndsWithCgi(relativePath);
}

bool IsCgiTarget(std::string_view document) {
  if (!document.starts_with(CgiFolder)) return false;
  const std::size_t slash = document.find('/', CgiFolder.size());
  // Without a slash the count is npos and the whole document is tested; "/cgi-bin/a.cgi/x" is cut
  // to "/cgi-bin/a.cgi" first.
  return EndsWithCgi(document.substr(0, slash));
}

// Entries stand in text_ with nothing between them, and ends_ keeps offsets rather than views
// because text_ may move as it grows.
void TCgiMetaBlock::Add(std::string_view name, std::string_view value) {
  text_.append(name).append(1, '=').append(value);
  ends_.push_back(text_.size());
}

std::string_view TCgiMetaBlock::operator[](std::size_t index) const {
  // An entry begins where the one before it ends: "A=1" and "BC=2" are stored as "A=1BC=2" with
  // ends 3 and 7, so entry 1 is the 4 characters from 3. `index` must be below Count().
  const std::size_t from = index == 0 ? 0 : ends_[index - 1];
  return std::string_view(text_).substr(from, ends_[index] - from);
}

std::string_view TCgiMetaBlock::ValueAt(std::size_t entry) const {
  // kNone is larger than any count, so a block without the wanted entry gives an empty value here.
  if (entry >= Count()) return {};
  const std::string_view text = (*this)[entry];
  // Only the first "=" separates, so "HTTP_COOKIE=a=b" gives "a=b".
  return text.substr(text.find('=') + 1);
}

std::vector<std::string_view> TCgiMetaBlock::Views() const {
  std::vector<std::string_view> views;
  views.reserve(Count());
  for (std::size_t i = 0; i < Count(); ++i) views.push_back((*this)[i]);
  return views;
}

TParamList TCgiMetaBlock::List() const {
  TParamList list;
  // Each entry is copied into a string of its own, so the list may outlive the block.
  for (std::size_t i = 0; i < Count(); ++i) list.Append(std::string((*this)[i]));
  return list;
}

TParamList CgiMetaVariables(const THttpRequest& request, const TCgiScript& script,
                            const TCgiServer& server) {
  TCgiMetaBlock block;
  CgiMetaVariables(request, script, server, block);
  return block.List();
}

void CgiMetaVariables(const THttpRequest& request, const TCgiScript& script,
                      const TCgiServer& server, TCgiMetaBlock& block) {
  const std::string& body = request.Body;
  const std::string& query = request.Query;
  std::string pathInfo;
  // Decoding never lengthens a path: one no longer than the program's name has nothing after it.
  if (request.Document.size() > script.ScriptName.size()) {
    std::string document;
    // A document that cannot be decoded is compared as it was sent.
    if (!DecodeDocumentPath(request.Document, document)) document = request.Document;
    // The "/" must follow the name directly: for "/cgi-bin/a.cgi", the document
    // "/cgi-bin/a.cgi/x%20y" gives "/x y", while "/cgi-bin/a.cgix" gives nothing.
    if (document.size() > script.ScriptName.size() && document.starts_with(script.ScriptName) &&
        document[script.ScriptName.size()] == '/')
      pathInfo = document.substr(script.ScriptName.size());
  }
  // The last colon splits off the port unless a "]" follows it, as inside a bare IPv6 address:
  // "[::1]:8080" gives "[::1]" and "8080", while "[::1]" stays whole and keeps the server's port.
  std::string_view serverName = request.Host, port = server.Port;
  if (const std::size_t colon = serverName.rfind(':');
      colon != std::string_view::npos && serverName.find(']', colon) == std::string_view::npos) {
    port = serverName.substr(colon + 1);
    serverName = serverName.substr(0, colon);
  }
  if (serverName.empty()) serverName = "localhost";

  // Room for the fixed variables and the headers as they came, so that the text grows once.
  std::size_t room = 512 + request.Document.size() * 2 + query.size() * 2 + script.ScriptFilename.size() +
                     script.DocumentRoot.size() * 2 + pathInfo.size() * 2;
  // The 6 is "HTTP_" and the "=".
  for (const auto& [name, value] : request.Headers) room += 6 + name.size() + value.size();
  block.text_.reserve(block.text_.size() + room);
  block.ends_.reserve(block.ends_.size() + 32 + request.Headers.size());
  auto add = [&block](std::string_view name, std::string_view value) { block.Add(name, value); };
  add("GATEWAY_INTERFACE", "CGI/1.1");
  add("SERVER_SOFTWARE", ServerSoftware);
  add("SERVER_PROTOCOL", "HTTP/1.1");
  add("SERVER_NAME", serverName);
  add("SERVER_PORT", port);
  add("REQUEST_METHOD", request.Method);
  // Entries made of several pieces are written straight into the block's text. Each must push its
  // end exactly once, or it would run into the next entry.
  std::string& text = block.text_;
  // Taken before the entry's end is pushed, Count() is the index this entry is about to get.
  block.uri_ = block.Count();
  text.append("REQUEST_URI=").append(request.Document);
  if (!query.empty()) text.append(1, '?').append(query);
  block.ends_.push_back(text.size());
  add("QUERY_STRING", query);
  add("SCRIPT_NAME", script.ScriptName);
  add("SCRIPT_FILENAME", script.ScriptFilename);
  add("PATH_INFO", pathInfo);
  // PATH_TRANSLATED exists only with a path after the program: "/web" and "/x y" give "/web/x y".
  if (!pathInfo.empty()) {
    text.append("PATH_TRANSLATED=").append(script.DocumentRoot).append(pathInfo);
    block.ends_.push_back(text.size());
  }
  add("DOCUMENT_ROOT", script.DocumentRoot);
  add("REMOTE_ADDR", request.ClientAddress);
  add("REMOTE_HOST", request.ClientAddress);
  add("REMOTE_PORT", std::to_string(request.ClientPort));
  if (!request.UserName.empty()) {
    add("AUTH_TYPE", "Basic");
    add("REMOTE_USER", request.UserName);
  }
  // An empty body that was announced by a Content-Length header still gets both variables. The
  // length is that of the body held here, not the header's figure.
  if (!body.empty() || !request.Header("Content-Length").empty()) {
    add("CONTENT_LENGTH", std::to_string(body.size()));
    add("CONTENT_TYPE", request.Header("Content-Type"));
  }
  if (server.Https) add("HTTPS", "on");
  add("PATH", "/usr/local/bin:/usr/bin:/bin");
  // Repeated headers become one variable where the first stands: cookies joined as a Cookie
  // header joins them, the rest as a list.
  const auto& headers = request.Headers;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::string_view name = headers[i].first;
    if (IsWithheld(name)) continue;
    bool seen = false;
    // A withheld header does not count as the first of its name, since it wrote no entry for a
    // later one to be joined into.
    for (std::size_t j = 0; j < i && !seen; ++j)
      seen = SameMeta(headers[j].first, name) && !IsWithheld(headers[j].first);
    if (seen) continue;  // joined into the first already
    text.append("HTTP_");
    for (char c : name) text.push_back(MetaChar(c));
    text.append(1, '=').append(headers[i].second);
    const bool cookie = SameTextCp1251(name, "cookie");
    if (cookie) block.cookie_ = block.Count();
    const std::string_view separator = cookie ? "; " : ", ";
    for (std::size_t k = i + 1; k < headers.size(); ++k)
      if (SameMeta(headers[k].first, name) && !IsWithheld(headers[k].first))
        text.append(separator).append(headers[k].second);
    // The end is pushed only after the joining, when the entry has its full length: two Accept
    // headers "a" and "b" make one "HTTP_ACCEPT=a, b".
    block.ends_.push_back(text.size());
  }
}

// ContentLength is not carried over; only the streaming path in Dispatch.cpp uses it, straight
// from the head.
void PutCgiHead(TCgiHead head, TParserResult& result) {
  result.Status = head.Status;
  result.ContentType = std::move(head.ContentType);
  result.Headers = std::move(head.Headers);
}

void RunCgiProgram(const THttpRequest& request, const TCgiScript& script,
                   const TCgiServer& server, const TRunOptions& options, TParserResult& result,
                   const TCgiBodyStream& stream) {
  const TParamList env = CgiMetaVariables(request, script, server);
  // The output is collected until its head is read; with a stream the body then goes on as
  // it comes.
  std::string output;
  TCgiHead head;
  std::size_t bodyStart = 0;
  TCgiHeadRead read = TCgiHeadRead::Incomplete;
  std::shared_ptr<THttpStream> body;
  TProgramIo io;
  io.Input = request.Body;
  io.Output = [&](std::string_view chunk) {
    if (body) return body->Push(chunk);
    output.append(chunk);
    // The head is judged once. After NoHead, or when `stream` returned null, `read` is no longer
    // Incomplete and the output is just collected.
    if (!stream || read != TCgiHeadRead::Incomplete) return true;
    // Read from the start each time, because a chunk may end in the middle of a header line.
    read = ReadCgiHead(output, head, bodyStart);
    if (read != TCgiHeadRead::Complete) return true;
    body = stream(head);
    if (!body) return true;
    // The bytes that came along with the head are the body's first piece; they must be pushed
    // before `output` is emptied, as the view points into it.
    const bool going = body->Push(std::string_view(output).substr(bodyStart));
    output = std::string();
    return going;
  };
  const std::size_t slash = script.ScriptFilename.rfind('/');
  io.Folder = slash == std::string::npos ? std::string() : script.ScriptFilename.substr(0, slash);
  const TRunEnd end = RunProgramIo({script.ScriptFilename}, &env, io, options);
  // Whatever the caller had in `result` is dropped; after a streamed run it stays at its defaults.
  result = TParserResult{};
  if (body) {
    // The head is out: a program stopped half way leaves an incomplete reply, never another.
    if (end == TRunEnd::Ended) body->End();
    else body->Abort();
    return;
  }
  // Tested before the head is read, so output cut at the limit is not sent even when its head is
  // complete.
  if (end == TRunEnd::OutputLimit) {
    result.BadGateway = true;
    return;
  }
  // Without a stream this is the first reading of the head, now over the whole output.
  if (end == TRunEnd::NotStarted || ReadCgiHead(output, head, bodyStart) != TCgiHeadRead::Complete) {
    if (options.Log)
      options.Log("Gateway program " + script.ScriptFilename +
                  (end == TRunEnd::NotStarted ? " could not be started" : " sent no CGI header lines"));
    result.BadGateway = true;
    return;
  }
  PutCgiHead(std::move(head), result);
  // `bodyStart` counts from the start of `output`, so the head is cut off before the text is moved
  // out.
  output.erase(0, bodyStart);
  result.Text = std::move(output);
}

}  // namespace tessera
