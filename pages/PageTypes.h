// Values that travel with every page run: the result record, the PHP settings and runner, what
// the caller hands in for a run, and the context that the page processor hands to every tag
// handler.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "pages/PageFailures.h"
#include "parser/Charset.h"
#include "parser/ParamList.h"
#include "parser/RequestRecord.h"

namespace tessera {

class TDbLibList;   // data libraries (plugins/)
class TTagLibList;  // tag libraries (plugins/)

// The outcome of processing one document. The caller owns it.
struct TParserResult {
  std::string Text;           // the reply text; empty when the file was not processed
  bool NotProcessed = false;  // the file is of no page kind: serve it as a file
  // The request budget that stopped the expansion early ("tag runs", "page work", "includes",
  // "include depth"), or "cancel" when the request was cancelled; empty when the page was
  // expanded whole.
  std::string StoppedBy;
  // A program the request ran was stopped for writing too much (EOutputLimit): the reply is
  // 502 and Text is empty.
  bool BadGateway = false;
  // What the program behind the page (a CGI program, or a PHP page that is the requested
  // document) sent ahead of it, for the reply: its status (0: the server's), its content type
  // (empty: the server's) and further header lines in order.
  int Status = 0;
  std::string ContentType;
  std::vector<std::pair<std::string, std::string>> Headers;
  // The event log lines of the page's failures (a database error, a missing include, ...), each
  // naming the page file and line of the failing tag.
  std::vector<std::string> FailureLines;
};

// Thrown by a PHP runner whose program wrote more than the server's output limit; the run has
// been stopped and logged. Unlike other failures of a PHP page it ends the whole request.
class EOutputLimit : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// PHP settings handed from the server through the page processor to the PHP runner.
struct TParamPhpWorker {
  bool InnerPhp = false;  // run PHP pages in the embedded engine
  std::string PhpPath;    // the external interpreter
};

// Runs one PHP page: reads InParams, fills OutParams (empty on entry) with the parameters the
// page passes back and OutText with its printed output. May throw; the processor discards it,
// except EOutputLimit, which it lets through to the server.
using TPhpRunner = std::function<void(const std::string& FileName, const TParamList& InParams,
                                      TParamList& OutParams, const TParamList& EnvList,
                                      bool UseInnerEngine, const std::string& InterpreterPath,
                                      std::string& OutText)>;

// The connection of the record entry pages: settings of the server, handed in per request.
struct TRecordPageSettings {
  std::string Database = "xe";
  std::string User = "lcuu06";
  std::string Password;  // kept in the protected store of the settings
  // The site's charset, in which the server's own texts are written into pages.
  TCharset Charset = TCharset::Cp1251;
};

// What the caller of ProcessPage hands in for one run besides the request and its parameter
// lists: the services pages may use, the request's share of the server's settings, and the
// environment lines that the PHP runner passes on.
struct TPageRun {
  const TPhpRunner* PhpRunner = nullptr;  // may be null or empty: PHP pages are not run
  TParamPhpWorker PhpWorker{};
  const TDbLibList* DbLibs = nullptr;    // may be null
  const TTagLibList* TagLibs = nullptr;  // may be null; no built-in tag consults it
  const TParamList* EnvList = nullptr;   // may be null: an empty list
  // The database the record entry pages ("_sdb" files requested directly) work on.
  TRecordPageSettings RecordPage{};
  // Raised by whoever runs the request when it is to end at once (the server stops): no further
  // tag runs, the rest of the page stays as it is. Null: never raised.
  const std::atomic<bool>* Cancel = nullptr;
  // Development mode for this request (Site_Debug, and a client Site_DebugClients allows): a
  // failing page shows a panel of where and why after its own output.
  bool Debug = false;
  // False: every tag runs by its handler over the whole page, also the one the dispatcher would
  // run in place (TagTable's InPlace); the reference that the in-place run is tested against.
  bool InPlaceRuns = true;
};

// What every page of one request shares, passed on unchanged from ProcessPage down to the tag
// handlers: the request itself, what the caller handed in, and the request's budgets.
struct TPageRequest {
  const TRequestRecord& Record;
  const TPageRun& Run;
  // Pages may read and include files only below this folder (the folder the request was mapped
  // into), so that a request value written into a path cannot reach other files. Empty: no limit.
  std::string RootDir;
  // INCLUDEs this request may still run, so that pages including each other several times
  // cannot multiply into millions of runs.
  int IncludesLeft = 4096;
  // Tag handler runs this request may still make, and the page bytes those runs may still
  // work over (each run is charged the length of the page it works on). A page can rebuild a tag
  // from parameter values (a value "<SETVAR>@x" re-creates itself, and grows the page, on every
  // substitution), which would expand forever; past either budget the remaining tags stay in
  // the page as they are.
  long TagRunsLeft = 200000;
  long long TagWorkLeft = 4LL << 30;
  // The first budget that ran out, reported with the result.
  std::string StoppedBy{};
  // What failed while the request's pages ran, in order.
  std::vector<TPageFailure> Failures{};
  // Outside values (the request's, the server's about the client) as page passes met them,
  // each with whether it is a request's value (quoted as the parameter lists hold it): the
  // page text holds marks of them until the requested page's last pass writes each for the
  // place where it stands (pages/SqlTags.h).
  std::vector<std::pair<std::string, bool>> OutsideValues{};
};

// The context of the page being expanded: its two parameter scopes and the request.
struct TPageContext {
  TParamList& GlobalParams;  // request-wide; an included page shares its includer's list
  TParamList& PageParams;    // the current page's own list
  TPageRequest& Request;
  int IncludeDepth = 0;  // how many INCLUDEs deep this page runs (0 for the requested page)
  // Set by a tag handler for the dispatcher that runs it (which clears it around every run): how
  // many bytes of its output, from the tag's place on, the handler has proved hold nothing the
  // dispatcher would act on or change, so that scanning goes on after them. 0: all of it is scanned.
  std::size_t InertOutput = 0;
};

}  // namespace tessera
