// The page processor: page kinds, the run of one page, and the tag dispatcher.
#include "pages/ScenaryParser.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "pages/PagePaths.h"
#include "pages/RecordPage.h"
#include "pages/SqlTags.h"
#include "pages/TagTable.h"
#include "parser/ParserFuncs.h"

namespace tessera {
namespace {

// "Скрипт не может быть обработан" in code page 1251: a PHP page with no runner.
constexpr std::string_view kNoPhpRunnerText =
    "\xD1\xEA\xF0\xE8\xEF\xF2 \xED\xE5 \xEC\xEE\xE6\xE5\xF2 \xE1\xFB\xF2\xFC "
    "\xEE\xE1\xF0\xE0\xE1\xEE\xF2\xE0\xED";

// The input list of a PHP or record entry page: the request's parameters, then the page's,
// which replace those of the same name.
TParamList PageInput(const TPageContext& Ctx) {
  TParamList in;
  MergeParamLists(Ctx.GlobalParams, in, true);
  MergeParamLists(Ctx.PageParams, in, true);
  return in;
}

// Takes one tag run over `text` from the request's budgets; false when they are spent.
bool ChargeTagRun(TPageRequest& request, const std::string& text) {
  if (request.TagRunsLeft <= 0 || request.TagWorkLeft <= 0) {
    if (request.StoppedBy.empty()) request.StoppedBy = request.TagRunsLeft <= 0 ? "tag runs" : "page work";
    return false;
  }
  --request.TagRunsLeft;
  request.TagWorkLeft -= static_cast<long long>(text.size());
  return true;
}

void RunPhpPage(const std::string& FileName, TPageContext& Ctx, TParserResult& Result) {
  const TPageRequest& request = Ctx.Request;
  if (!request.PhpRunner) {
    Result.Text = kNoPhpRunnerText;
    return;
  }
  const TParamList in = PageInput(Ctx);
  TParamList out;
  try {
    std::string outText;
    request.PhpRunner(FileName, in, out, request.EnvList, request.PhpWorker.InnerPhp,
                      request.PhpWorker.PhpPath, outText);
    MergeParamLists(out, Ctx.GlobalParams, true);
    Result.Text = ExpandPage(FileName, std::move(outText), Ctx);
  } catch (...) {
    // A failing PHP page gives an empty page, never a failed request.
    Result.Text.clear();
  }
}

}  // namespace

void ProcessPage(const std::string& FileName, const std::string& RelPath,
                 const TParamList& PageSeed, const TPhpRunner& PhpRunner,
                 const TParamList* GlobalSeed, const TParamList& EnvList,
                 const TParamPhpWorker& PhpWorker, const TDbLibList* DbLibs,
                 const TTagLibList* TagLibs, TParserResult& Result,
                 const TRecordPageSettings& RecordPage) {
  // Everything the caller hands in came with the request: a seed entry the caller did not mark
  // as the server's counts as the client's.
  TParamList globalParams, pageParams;
  if (GlobalSeed)
    for (std::size_t i = 0; i < GlobalSeed->Count(); ++i)
      globalParams.Append((*GlobalSeed)[i], GlobalSeed->Origin(i) == TOrigin::Page ? TOrigin::Request
                                                                                     : GlobalSeed->Origin(i));
  for (std::size_t i = 0; i < PageSeed.Count(); ++i)
    pageParams.Append(PageSeed[i], PageSeed.Origin(i) == TOrigin::Page ? TOrigin::Request : PageSeed.Origin(i));

  TPageRequest request{EnvList, PhpRunner, PhpWorker, DbLibs, TagLibs,
                       RootFolderOf(FileName, RelPath)};
  request.RecordPage = RecordPage;
  TPageContext ctx{globalParams, pageParams, request};
  RunPage(FileName, RelPath, ctx, Result);
  Result.StoppedBy = request.StoppedBy;
}

void ProcessPage(const std::string& FileName, const std::string& RelPath,
                 const std::string& ParamText, const TPhpRunner& PhpRunner,
                 const TParamList* GlobalSeed, const TParamList& EnvList,
                 const TParamPhpWorker& PhpWorker, const TDbLibList* DbLibs,
                 const TTagLibList* TagLibs, TParserResult& Result,
                 const TRecordPageSettings& RecordPage) {
  TParamList pageParams;
  ParseParamList(ParamText, pageParams, false, ';');
  ProcessPage(FileName, RelPath, pageParams, PhpRunner, GlobalSeed, EnvList, PhpWorker, DbLibs, TagLibs,
              Result, RecordPage);
}

void RunPage(const std::string& FileName, const std::string& RelPath, TPageContext& Ctx,
             TParserResult& Result) {
  Result.Text.clear();
  Result.NotProcessed = false;
  switch (GetPageKind(FileName)) {
    case PageKindPhp:
      RunPhpPage(FileName, Ctx, Result);
      break;
    case PageKindTag:
      Result.Text = ExpandPage(FileName, ReadPageFile(FileName), Ctx);
      break;
    case PageKindRecord:
      Result.Text = BuildRecordPage(FileName, RelPath, PageInput(Ctx), Ctx.Request.DbLibs,
                                    Ctx.Request.RecordPage);
      break;
    case PageKindNone:
      Result.NotProcessed = true;
      break;
  }
}

std::string ExpandPage(const std::string& FileName, std::string Text, TPageContext& Ctx) {
  Text = StripBlocks(std::move(Text), "<!--", "-->");
  Text = SubstitutePage(Ctx, Text);
  ExpandTags(FileName, Text, Ctx);
  // Tokens that tag output brought in are replaced with the lists as the tags left them.
  return SubstitutePage(Ctx, Text);
}

void ExpandTags(const std::string& FileName, std::string& Text, TPageContext& Ctx) {
  const std::string dir = DirectoryOf(FileName);
  std::string name;
  std::size_t i = 0;  // offset of the next byte to examine
  while (i < Text.size()) {
    const std::size_t lt = Text.find('<', i);
    if (lt == std::string::npos) break;
    i = lt;

    // "< SQL2" is read as "<SQL2": blanks after "<" leave the page.
    std::size_t blanks = i + 1;
    while (blanks < Text.size() && (Text[blanks] == ' ' || Text[blanks] == '\t')) ++blanks;
    if (blanks > i + 1) Text.erase(i + 1, blanks - i - 1);

    const std::size_t nameEnd = Text.find_first_of(" \t>", i + 1);
    const std::size_t nameLen = (nameEnd == std::string::npos ? Text.size() : nameEnd) - (i + 1);
    const TTagEntry* tag = nullptr;
    if (nameLen <= 8) {  // no built-in name is longer
      name = UpperCp1251(std::string_view(Text).substr(i + 1, nameLen));
      tag = FindBuiltInTag(name);
    }
    // The handler's output now stands at the tag's place and is scanned in turn.
    if (tag && tag->Handler && ChargeTagRun(Ctx.Request, Text) &&
        tag->Handler(dir, Text, i + 1, Ctx, tag->Name))
      continue;

    // An unrecognised tag, or one whose handler found nothing to expand: pass it over.
    if (nameEnd == std::string::npos) break;
    const std::size_t gt = Text.find('>', nameEnd);
    if (gt == std::string::npos) break;
    i = gt + 1;
  }
}

bool ProcessFirstTag(const std::string& FileName, std::string& Text, std::string_view TagName,
                     TPageContext& Ctx) {
  const TTagEntry* tag = FindBuiltInTag(UpperCp1251(TagName));
  if (!tag || !tag->Handler || !tag->FirstTagCallable) return false;
  const std::size_t at = FindTagStart(TagName, Text);
  if (at == 0 || !ChargeTagRun(Ctx.Request, Text)) return false;
  return tag->Handler(DirectoryOf(FileName), Text, at, Ctx, tag->Name);
}

TPageKind GetPageKind(std::string_view FileName) {
  const std::size_t nameStart = FileName.find_last_of("/\\");
  const std::string_view name =
      nameStart == std::string_view::npos ? FileName : FileName.substr(nameStart + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return PageKindNone;
  const std::string ext = LowerAscii(name.substr(dot + 1));
  for (const TPreprocRec& row : PageKindTable)
    if (ext == row.Ext) return row.Kind;
  return PageKindNone;
}

std::string StripBlocks(std::string Text, std::string_view Open, std::string_view Close) {
  if (Open.empty() || Text.find(Open) == std::string::npos) return Text;
  // One pass that copies what stays, instead of deleting in place, so a page full of comments
  // costs linear time. Removing a block joins the text before and after it; an opening mark that
  // the join spells out is found as the in-place deletion would find it.
  std::string src = std::move(Text);
  std::string out;
  out.reserve(src.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t seam = 0;  // bytes of an opening mark at the end of `out`, rest in src at pos
    for (std::size_t k = std::min(Open.size() - 1, out.size()); k > 0; --k) {
      if (out.compare(out.size() - k, k, Open.substr(0, k)) == 0 &&
          src.compare(pos, Open.size() - k, Open.substr(k)) == 0) {
        seam = k;
        break;
      }
    }
    std::size_t p;
    if (seam) {
      std::string joined = out.substr(out.size() - seam);
      joined.append(src, pos, std::string::npos);
      src.swap(joined);
      out.resize(out.size() - seam);
      pos = 0;
      p = 0;
    } else {
      p = src.find(Open, pos);
      if (p == std::string::npos) {
        out.append(src, pos, std::string::npos);
        break;
      }
      out.append(src, pos, p - pos);
    }
    const std::size_t close = src.find(Close, p + 1);
    if (close == std::string::npos) break;  // the block runs to the end
    pos = close + Close.size();
    while (pos < src.size() && (src[pos] == '\r' || src[pos] == '\n')) ++pos;
  }
  return out;
}

int MergeParamLists(const TParamList& Src, TParamList& Dst, bool AddNew) {
  int count = 0;
  for (std::size_t i = 0; i < Src.Count(); ++i) {
    const std::string& entry = Src[i];
    if (auto found = Dst.Find(TParamList::EntryName(entry))) {
      Dst.Replace(*found, entry, Src.Origin(i));
      ++count;
    } else if (AddNew) {
      Dst.Append(entry, Src.Origin(i));
      ++count;
    }
  }
  return count;
}

std::string ReadPageFile(const std::string& FileName) {
  struct stat st{};
  if (stat(FileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::ifstream in(FileName, std::ios::binary);
  if (!in) return {};
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (const std::size_t nul = raw.find('\0'); nul != std::string::npos) raw.resize(nul);

  std::string text;
  text.reserve(raw.size() + raw.size() / 16);
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c != '\r' && c != '\n') continue;
    text.append(raw, lineStart, i - lineStart).append("\r\n");
    if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    lineStart = i + 1;
  }
  if (lineStart < raw.size()) text.append(raw, lineStart, std::string::npos).append("\r\n");
  return text;
}

std::string RequiredMark(bool Required) {
  return Required ? "<font color=\"red\">*</font>" : "";
}

}  // namespace tessera
