// Fuzzes the page processor on arbitrary page text: comments, substitution and the tag dispatcher
// with SETVAR, INCLUDE and IF. Includes resolve inside a scratch folder holding a few pages. The
// same text also goes through the guard of data library replies, whose promises are checked. The
// request's values are never shown unescaped.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pages/LibraryReply.h"
#include "pages/ScenaryParser.h"
#include "parser/ParserFuncs.h"

using namespace tessera;

namespace {

constexpr std::string_view kMarker = "<zq9 onload=\"x\">'&";

const std::string& Root() {
  static const std::string root = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessera-fuzz-XXXXXX").string();
    std::string dir = mkdtemp(tmpl.data());
    std::ofstream(dir + "/a.thtml") << "<if flag=\"@x\" value=\"1\">[@y]</if><SETVAR globalparams=\"g=2\">";
    std::ofstream(dir + "/self.thtml") << "s<INCLUDE src=\"self.thtml\" params=\"x=@x\">";
    std::ofstream(dir + "/b.html") << "<b>plain</b>";
    return dir;
  }();
  return root;
}

// The text the tag dispatcher makes of `text`, run with lists of its own.
std::string Expanded(std::string text) {
  TParamList global, pageParams;
  const TPageRun run;
  TPageRequest request{TRequestRecord::None(), run, Root()};
  TPageContext ctx{global, pageParams, request};
  ExpandTags(Root() + "/page.thtml", text, ctx);
  return text;
}

// A request's run of `page` with `params`, with or without the dispatcher's in-place runs: its
// text, and whether it ran to the end (no budget cut it short, no length failure).
struct TFullRun {
  std::string Text;
  bool Complete = false;
};
// The parameters are the request's, and so is "fz", whose value spells an element.
TFullRun ExpandWithBudgets(const std::string& page, const std::string& params, bool inPlaceRuns) {
  TParamList parsed, global, pageParams;
  ParseParamList(params, parsed, false, ';');
  parsed.Append("fz=" + std::string(kMarker), TOrigin::Request);
  for (const std::string& entry : parsed) {
    pageParams.Append(entry, TOrigin::Request);
    global.Append(entry, TOrigin::Request);
  }
  TPageRun run;
  run.InPlaceRuns = inPlaceRuns;
  TPageRequest request{TRequestRecord::None(), run, Root()};
  // Small budgets keep each run short, so the fuzzer tries many pages rather than a few long
  // ones; they still let a page nest includes and run a few hundred tags.
  request.TagRunsLeft = 300;
  request.IncludesLeft = 8;
  request.TagWorkLeft = 256 << 10;
  TPageContext ctx{global, pageParams, request};
  TFullRun out;
  try {
    out.Text = ExpandPage(Root() + "/page.thtml", page, ctx);
    out.Complete = request.StoppedBy.empty();
  } catch (const std::length_error&) {
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string page(reinterpret_cast<const char*>(data), size);
  {
    // Disarmed text spells no tag; a template that the library returns unfilled comes back as it was.
    const std::vector<std::string> names = GuardedTagNames(nullptr);
    const std::string disarmed = DisarmTags(page, names);
    if (DisarmTags(disarmed, names) != disarmed) std::abort();
    const TReplyGuard guard(nullptr);
    if (guard.Restore(guard.MarkTemplate(page)) != page) std::abort();
    // Text without the mark's first byte is data alone: disarmed as DisarmTags does it.
    if (page.find('\x02') == std::string::npos && guard.Restore(page) != disarmed) std::abort();
    // A reply the guard calls inert is passed over unchanged by the dispatcher, whatever follows
    // (tokens aside, which SETVAR substitutes in the whole page).
    bool inert = false;
    const std::string restored = guard.Restore(page, &inert);
    if (inert && restored.find('@') == std::string::npos) {
      const std::string after = "<SETVAR params=\"q=1\"><if flag=\"@q\" value=\"\">x</if>< i><IF>y</IF>";
      if (Expanded(restored + after) != restored + Expanded(after)) std::abort();
    }
  }
  // The first line is the request's parameter text.
  std::string params;
  if (std::size_t nl = page.find('\n'); nl != std::string::npos && nl < 200) {
    params = page.substr(0, nl);
    page.erase(0, nl + 1);
  }
  // The in-place run of IF gives what its handler gives over the whole page, unless a budget
  // (which the two charge differently) cut either run short.
  const TFullRun inPlace = ExpandWithBudgets(page, params, true);
  const TFullRun byHandler = ExpandWithBudgets(page, params, false);
  if (inPlace.Complete && byHandler.Complete && inPlace.Text != byHandler.Text) std::abort();
  // A request value never shows as an element, wherever the page puts it.
  if (page.find("zq9") == std::string::npos && params.find("zq9") == std::string::npos &&
      inPlace.Text.find("<zq9") != std::string::npos)
    std::abort();
  return 0;
}
