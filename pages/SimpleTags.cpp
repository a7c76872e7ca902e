// SETVAR, INCLUDE and IF.
#include "pages/SimpleTags.h"

#include <unistd.h>

#include <algorithm>

#include "pages/PagePaths.h"
#include "pages/ScenaryParser.h"
#include "pages/SqlTags.h"
#include "parser/ParserFuncs.h"

namespace tessera {
namespace {

void InsertAt(std::string& text, std::size_t tagStart, std::string_view what) {
  // The tag may have been removed from before TagStart; never insert past the end.
  text.insert(std::min(tagStart - 1, text.size()), what);
}

}  // namespace

bool SetVarTag(const std::string&, std::string& Text, std::size_t TagStart, TPageContext& Ctx,
               std::string_view) {
  const std::string tag = CutOpenTag("SETVAR", Text, TagStart);
  // The tag still holds the tokens of request values: entries that take one are the client's.
  ParseTrackedParams(Ctx, GetAttr("params", tag), Ctx.PageParams, false);
  ParseTrackedParams(Ctx, GetAttr("globalparams", tag), Ctx.GlobalParams, false);
  // New values reach every token still in the page, before and after the tag.
  Text = SubstitutePage(Ctx, Text, TOutsideValues::Keep);
  return true;
}

bool IncludeTag(const std::string& Dir, std::string& Text, std::size_t TagStart,
                TPageContext& Ctx, std::string_view) {
  // The tag still holds the tokens of request values: the parameter lists take them with their
  // origin, the other attributes as plain text.
  const std::string rawTag = CutOpenTag("INCLUDE", Text, TagStart);
  const std::string tag = SubstituteParams(Ctx.GlobalParams, Ctx.PageParams, rawTag);

  TParamList child;
  ParseTrackedParams(Ctx, GetAttr("params", rawTag), child, true);
  // Written before the included page runs (its request tokens are all the page pass left).
  ParseTrackedParams(Ctx, GetAttr("globalparams", rawTag), Ctx.GlobalParams, false);
  if (GetAttr("parentparams", tag) == "1") child.AppendAll(Ctx.PageParams);

  TPageRequest& request = Ctx.Request;
  if (Ctx.IncludeDepth >= MaxIncludeDepth || request.IncludesLeft <= 0) {
    if (request.StoppedBy.empty()) {
      request.StoppedBy = request.IncludesLeft <= 0 ? "includes" : "include depth";
      NoteFailure(request, {"page budget", "the request's " + request.StoppedBy + " limit was reached"});
    }
    return true;
  }
  --request.IncludesLeft;

  const std::string src = GetAttr("src", tag);
  const std::string path = ResolvePageFile(Dir, src, request);
  if (path.empty() || ::access(path.c_str(), R_OK) != 0) {
    NoteFailure(request, {"missing include", "no page file " + src});
    return true;
  }

  TPageContext childCtx{Ctx.GlobalParams, child, request, Ctx.IncludeDepth + 1};
  TParserResult result;
  RunPage(path, src, childCtx, result);
  // A file of no page kind, or a missing page, inserts nothing.
  InsertAt(Text, TagStart, result.Text);
  return true;
}

bool IfShowsBody(std::string_view Tag, const TPageContext& Ctx) {
  std::string flag =
      ResolveOutsideMarks(Ctx, SubstituteParams(Ctx.GlobalParams, Ctx.PageParams, GetAttr("flag", Tag)));
  // Outside values the page pass put into the tag stand as marks: compared as the lists hold them.
  const std::string value = ResolveOutsideMarks(Ctx, GetAttr("value", Tag));
  const std::string have = ResolveOutsideMarks(Ctx, GetAttr("have", Tag));
  if (!flag.empty() && flag[0] == '@') flag.clear();  // a token no list resolved
  if (have == "1") return !flag.empty() || flag == value;
  if (have == "0") return flag.empty() || flag != value;
  if (have.empty()) return flag == value;
  return false;
}

bool IfTag(const std::string&, std::string& Text, std::size_t TagStart, TPageContext& Ctx,
           std::string_view) {
  if (TagStart + 3 > Text.size()) return false;  // nothing follows "<IF"
  const std::size_t end = FindCharFrom('>', TagStart + 3, Text);
  const std::string tag = end ? Text.substr(TagStart - 1, end - TagStart + 1) : std::string();

  const TTagElement element = FindTagElement("if", Text);
  if (element.Start == 0) return false;  // no IF element anywhere: nothing to remove
  const bool shown = IfShowsBody(tag, Ctx);

  const std::size_t from = element.Start - 1, count = element.End - from;
  if (shown && element.Start == TagStart) {
    Text.replace(from, count, element.Body);  // the usual case, in one move of the page's tail
  } else {
    Text.erase(from, count);
    if (shown) InsertAt(Text, TagStart, element.Body);
  }
  return true;
}

}  // namespace tessera
