// The page processor: page kinds, the run of one page, and the tag dispatcher.
#include "pages/ScenaryParser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "pages/PagePaths.h"
#include "pages/PhpParsing.h"
#include "pages/RecordPage.h"
#include "pages/RequestParams.h"
#include "pages/SimpleTags.h"
#include "pages/SqlTags.h"
#include "pages/TagTable.h"
#include "parser/ByteScan.h"
#include "parser/ParserFuncs.h"
#include "posix/Fd.h"
#include "posix/LineSplitter.h"

namespace tessera {
namespace {

// "Скрипт не может быть обработан" in code page 1251: a PHP page with no runner.
const TOwnText kNoPhpRunnerText(
    "\xD1\xEA\xF0\xE8\xEF\xF2 \xED\xE5 \xEC\xEE\xE6\xE5\xF2 \xE1\xFB\xF2\xFC "
    "\xEE\xE1\xF0\xE0\xE1\xEE\xF2\xE0\xED");

// The input list of a PHP or record entry page: the request's parameters, then the page's,
// which replace those of the same name.
TParamList PageInput(const TPageContext& Ctx) {
  TParamList in;
  MergeParamLists(Ctx.GlobalParams, in, true);
  MergeParamLists(Ctx.PageParams, in, true);
  return in;
}

// Whether the request may still run tags; when not, notes why (once) and false.
bool TagRunsAllowed(TPageRequest& request) {
  if (request.Run.Cancel && request.Run.Cancel->load(std::memory_order_relaxed)) {
    if (request.StoppedBy.empty()) request.StoppedBy = "cancel";
    return false;
  }
  if (request.TagRunsLeft <= 0 || request.TagWorkLeft <= 0) {
    if (request.StoppedBy.empty()) request.StoppedBy = request.TagRunsLeft <= 0 ? "tag runs" : "page work";
    return false;
  }
  return true;
}

// Takes one tag run that works over `work` bytes from the request's budgets; false when they
// are spent or the request is cancelled.
bool ChargeTagRun(TPageRequest& request, std::size_t work) {
  if (!TagRunsAllowed(request)) return false;
  --request.TagRunsLeft;
  request.TagWorkLeft -= static_cast<long long>(work);
  return true;
}

// Whether an opening tag of the upper-case `name` in the form FindTagStart looks for ("<NAME>",
// or "<NAME " unless `bareOnly`) starts at `at`.
bool FormAt(std::string_view text, std::size_t at, std::string_view name, bool bareOnly) {
  const std::size_t after = at + 1 + name.size();
  if (name.empty() || after >= text.size() || text[at] != '<') return false;
  // The byte after the name first: it turns most "<" down without a letter's case.
  if (text[after] != '>' && (bareOnly || text[after] != ' ')) return false;
  for (std::size_t k = 0; k < name.size(); ++k)
    if (UpperCp1251(text[at + 1 + k]) != name[k]) return false;
  return true;
}

// The first "<" in [from, to) of `text` that starts a form of `name`, or npos.
std::size_t FindForm(std::string_view text, std::size_t from, std::size_t to, std::string_view name,
                     bool bareOnly) {
  if (name.empty()) return std::string_view::npos;
  const std::string_view starts = text.substr(0, std::min(to, text.size()));  // a form may run past `to`
  for (std::size_t at = starts.find('<', from); at != std::string_view::npos; at = starts.find('<', at + 1))
    if (FormAt(text, at, name, bareOnly)) return at;
  return std::string_view::npos;
}

// A tag's name ends at a blank or ">": the offset of that byte from `from` on, or the text's end.
std::size_t NameEnd(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '>') ++i;
  return i;
}

constexpr std::size_t kLongestTagName = 8;  // DBACTION

// The tag table's lead tables, looked at for every "<" of a page.
const TTagLeads& kLeads = TagLeads();

bool StartsBuiltInTagName(char c) { return kLeads.First[static_cast<unsigned char>(c)] != 0; }

// Whether the "<" at `lt` may begin a built-in tag (TTagLeads::Pairs). A "<" at the text's end
// goes to the steps that look a tag over too.
bool MayBeginTag(std::string_view text, std::size_t lt) {
  if (lt + 1 >= text.size()) return true;
  const unsigned second = lt + 2 < text.size() ? static_cast<unsigned char>(text[lt + 2]) : 0;
  const unsigned pair = static_cast<unsigned>(static_cast<unsigned char>(text[lt + 1])) << 8 | second;
  return (kLeads.Pairs[pair >> 6] >> (pair & 63) & 1) != 0;
}

// Over the 64 bytes at `p` (the byte after them is read too): the bits of "<", of ">", and of
// the bytes whose next byte may follow the "<" of a built-in tag (TTagLeads::AfterLt).
void WindowBits(const char* p, std::uint64_t& lts, std::uint64_t& gts, std::uint64_t& leads) {
  lts = BlockBits(p, '<');
  gts = BlockBits(p, '>');
  leads = BlockBitsIn(p + 1, kLeads.AfterLt);
}

// `bits` without bit `at` and those below it.
std::uint64_t BitsAbove(std::uint64_t bits, unsigned at) { return bits & (~std::uint64_t{1} << at); }

// From the "<" at `lt`: the first "<" that may begin a built-in tag (MayBeginTag), or npos.
// Every other tag is passed over to the first ">" after its "<" (its name ends at a blank or
// ">", and the ">" after the name is the first one), as the dispatcher passes an unrecognised
// tag, and scanning goes on after that ">".
std::size_t NextTagCandidate(std::string_view text, std::size_t lt) {
  while (!MayBeginTag(text, lt)) {
    std::size_t gt = std::string_view::npos;
    bool gtFound = false;
    if (lt + kScanBlock + 2 <= text.size()) {
      // The 64 bytes after the "<" at once, by the bits of their "<" and ">".
      const std::size_t base = lt + 1;
      std::uint64_t lts, gts, leads;
      WindowBits(text.data() + base, lts, gts, leads);
      if ((lts & leads) == 0) {
        // No "<" of the window may begin a built-in tag: only where the scan stands after it
        // matters. After the window's last ">" it is outside every tag, so the first "<" after
        // that ">" begins one; without a ">" it is still in the tag at `lt`.
        if (gts == 0) {
          gt = text.find('>', base + 64);
        } else {
          const auto lastGt = 63u - static_cast<unsigned>(__builtin_clzll(gts));
          const std::uint64_t after = BitsAbove(lts, lastGt);
          if (after != 0) {
            lt = base + LowestBit(after);
            continue;
          }
          gt = base + lastGt;
        }
      } else {
        // gts: the ">" from the one that ends the tag at `lt` on.
        for (;;) {
          if (gts == 0) {
            gt = text.find('>', base + 64);
            break;
          }
          const auto gtAt = LowestBit(gts);
          lts = BitsAbove(lts, gtAt);
          if (lts == 0) {
            gt = base + gtAt;
            break;
          }
          const auto ltAt = LowestBit(lts);
          lt = base + ltAt;
          if (MayBeginTag(text, lt)) return lt;
          gts = BitsAbove(gts, ltAt);
        }
      }
      gtFound = true;
    }
    if (!gtFound) gt = FindByteNear(text, lt + 1, '>');
    if (gt == std::string_view::npos) return gt;
    lt = FindByteNear(text, gt + 1, '<');
    if (lt == std::string_view::npos) return lt;
  }
  return lt;
}

// The page text while the dispatcher works through it. The scan point is `pos_` in `rest_`; what
// the scan has passed is `done_` followed by rest_[flushFrom_, pos_), so a page whose tags change
// nothing is never copied. An element of the tag that runs in place (IF, InPlaceTag) at the scan
// point is replaced by its body inside `rest_` without moving the text after it, and found
// without a search of the whole page, as long as what the rules look at is known: the handler's
// FindTagElement takes a bare "<IF>" anywhere first, else the first "<IF ". So the scan learns,
// once per pass and then only for what changes, whether the passed text holds any opening form
// and where the first bare form of the rest is; only when the passed text holds none and the rest
// has no bare form is the element at the scan point the one the rules pick. Every other tag runs
// over the whole text as one string.
class TExpansion {
 public:
  explicit TExpansion(std::string text)
      : rest_(std::move(text)), name_(InPlaceTag() ? InPlaceTag()->Name : std::string_view()) {}

  std::string& Rest() { return rest_; }
  std::size_t Pos() const { return pos_; }

  // Moves the scan point forward to `to`.
  void Pass(std::size_t to) {
    pos_ = std::min(to, rest_.size());
    if (bareKnown_ && bareForm_ != std::string_view::npos && bareForm_ < pos_)
      bareForm_ = FindForm(rest_, pos_, rest_.size(), name_, true);
  }

  // Removes `count` bytes right after the "<" at the scan point (the blanks after "<").
  void DropAfterLt(std::size_t count) {
    Flush();
    rest_[pos_ + count] = '<';
    pos_ += count;
    flushFrom_ = checkedTo_ = pos_;
    if (bareKnown_ && FormAt(rest_, pos_, name_, true)) bareForm_ = std::min(bareForm_, pos_);
  }

  // Whether the in-place tag's element at the scan point is the one the rules pick, found
  // without a search of the whole text; `element` is then set with offsets relative to the scan
  // point.
  bool InPlaceElementHere(TTagElement& element) {
    if (!FormAt(rest_, pos_, name_, false)) return false;
    if (!bareKnown_) {
      bareForm_ = FindForm(rest_, pos_, rest_.size(), name_, true);
      bareKnown_ = true;
    }
    CheckPassed();
    if (doneHasForm_ || bareForm_ != std::string_view::npos) return false;
    element = FindTagElementNoBare(name_, std::string_view(rest_).substr(pos_), true);
    return element.Start == 1;
  }

  // Replaces the `count` bytes at the scan point by `with`, no longer than they are; `with` is
  // scanned next.
  void ReplaceHere(std::size_t count, std::string_view with) {
    Flush();
    pos_ += count - with.size();
    rest_.replace(pos_, with.size(), with);
    flushFrom_ = checkedTo_ = pos_;
    // Joined to what follows, the new text may spell a bare form.
    const std::size_t at = FindForm(rest_, pos_, pos_ + with.size(), name_, true);
    if (at != std::string_view::npos) bareForm_ = std::min(bareForm_, at);
  }

  // The whole text, for a handler that works on it (given back with Reset), and the position of
  // the scan point in it. Copied only when a run in place has split it.
  std::string TakeWhole(std::size_t& tagStart) {
    if (done_.empty() && flushFrom_ == 0) {
      tagStart = pos_ + 1;
      return std::move(rest_);
    }
    Flush();
    tagStart = done_.size() + 1;
    std::string text;
    text.reserve(done_.size() + rest_.size() - pos_);
    text.append(done_).append(rest_, pos_, std::string::npos);
    return text;
  }

  // Takes the text back after a handler changed it; the scan goes on at offset `at`.
  void Reset(std::string text, std::size_t at) {
    rest_ = std::move(text);
    pos_ = std::min(at, rest_.size());
    done_.clear();
    flushFrom_ = checkedTo_ = 0;
    doneHasForm_ = bareKnown_ = false;
  }

  std::string Finish() && {
    if (done_.empty() && flushFrom_ == 0) return std::move(rest_);  // nothing moved: one piece
    Flush();
    done_.append(rest_, pos_, std::string::npos);
    return std::move(done_);
  }

 private:
  // Notes whether the passed text not yet looked at holds an IF opening form. The scan point
  // stands on a "<" or past a ">" here, so no form runs across it.
  void CheckPassed() {
    if (!doneHasForm_ && checkedTo_ < pos_)
      doneHasForm_ = FindForm(rest_, std::max(checkedTo_, flushFrom_), pos_, name_, false) != std::string_view::npos;
    checkedTo_ = pos_;
  }
  void Flush() {
    CheckPassed();
    done_.append(rest_, flushFrom_, pos_ - flushFrom_);
    flushFrom_ = pos_;
  }

  std::string rest_, done_;
  std::size_t pos_ = 0, flushFrom_ = 0, checkedTo_ = 0;
  bool doneHasForm_ = false;
  bool bareKnown_ = false;
  std::size_t bareForm_ = std::string_view::npos;  // with bareKnown_: the first bare form at or after pos_
  std::string_view name_;  // the upper-case name of the tag that runs in place; empty: none
};

// The line of the script that PHP's error message names ("in FILE:N", "in FILE on line N"),
// or 0.
int PhpErrorLine(const std::string& message, const std::string& file) {
  std::size_t at = message.find(file + ":");
  if (at != std::string::npos) at += file.size() + 1;
  else if ((at = message.find(" on line ")) != std::string::npos) at += 9;
  else return 0;
  int line = 0;
  while (at < message.size() && message[at] >= '0' && message[at] <= '9' && line < 10000000)
    line = line * 10 + (message[at++] - '0');
  return line;
}

void RunPhpPage(const std::string& FileName, TPageContext& Ctx, TParserResult& Result) {
  const TPageRun& run = Ctx.Request.Run;
  if (!run.PhpRunner || !*run.PhpRunner) {
    Result.Text = kNoPhpRunnerText.In(run.RecordPage.Charset);
    return;
  }
  const TParamList in = PageInput(Ctx);
  TParamList out;
  // Why the run failed, if it did, as the page's failure (the PHP file named in it).
  TakePhpRunFailure();
  const auto told = [&] {
    std::string why = TakePhpRunFailure();
    if (why.empty()) return;
    TPageFailure f{"PHP error", std::move(why)};
    f.Page = FileName;
    f.Line = PhpErrorLine(f.Message, FileName);
    NoteFailure(Ctx.Request, std::move(f));
  };
  try {
    std::string outText;
    const TParamList noEnv;
    (*run.PhpRunner)(FileName, in, out, run.EnvList ? *run.EnvList : noEnv, run.PhpWorker.InnerPhp,
                     run.PhpWorker.PhpPath, outText);
    told();
    MergeParamLists(out, Ctx.GlobalParams, true);
    Result.Text = ExpandPage(FileName, std::move(outText), Ctx);
  } catch (const EOutputLimit&) {
    throw;  // the request's reply is 502
  } catch (...) {
    // A failing PHP page gives an empty page, never a failed request.
    told();
    Result.Text.clear();
  }
}

// Notes a budget that ran out during this tag's run (once a request) as the tag's failure.
void NoteSpentBudget(bool spentBefore, TPageContext& Ctx) {
  const std::string& now = Ctx.Request.StoppedBy;
  if (spentBefore || now.empty() || now == "cancel") return;
  // An INCLUDE notes its own budgets; the tags it runs in see the same one run out.
  for (const TPageFailure& f : Ctx.Request.Failures)
    if (f.Kind == "page budget") return;
  NoteFailure(Ctx.Request, {"page budget", "the request's " + now + " limit was reached"});
}

// The opening tag at the scan point, as it runs (for a failure's place).
std::string TagHeadAt(const std::string& text, std::size_t at) {
  const std::size_t gt = text.find('>', at);
  return text.substr(at, std::min<std::size_t>(gt == std::string::npos ? text.size() - at : gt - at + 1, 400));
}

// Runs the handler of the built-in tag at the scan point, charged to the request's budgets;
// false when the budgets are spent or the handler found nothing to expand (the text is then as
// it was).
bool RunTag(TExpansion& page, const TTagEntry& tag, const std::string& file, const std::string& dir,
            TPageContext& Ctx) {
  const std::size_t failures = Ctx.Request.Failures.size();
  const bool spentBefore = !Ctx.Request.StoppedBy.empty();
  std::string head;
  // Failures noted while the tag ran are the tag's: placed on its line of the page file.
  const auto place = [&] {
    NoteSpentBudget(spentBefore, Ctx);
    if (Ctx.Request.Failures.size() > failures) PlaceFailures(Ctx.Request, failures, file, head, Ctx);
  };
  TTagElement element;
  if (tag.InPlace && Ctx.Request.Run.InPlaceRuns && page.InPlaceElementHere(element)) {
    // The handler's work, done where the element stands. Without a closing tag (the element is
    // its opening tag and line breaks) the search for one covered the rest of the page.
    const std::string& rest = page.Rest();
    const std::size_t at = page.Pos(), gt = rest.find('>', at + 1 + tag.Name.size());
    const std::size_t openEnd = gt == std::string::npos ? rest.size() : gt + 1;
    const bool closed = rest.find_first_not_of("\r\n", openEnd) < at + element.End;
    if (!ChargeTagRun(Ctx.Request, closed ? element.End : rest.size() - at)) {
      head = TagHeadAt(rest, at);
      place();
      return false;
    }
    const std::string_view tagText =
        gt == std::string::npos ? std::string_view() : std::string_view(rest).substr(at, gt - at + 1);
    const bool shown = tag.InPlace(tagText, Ctx);
    page.ReplaceHere(element.End, shown ? std::string_view(element.Body) : std::string_view());
    return true;
  }
  // Every other run works over the whole text.
  std::size_t tagStart;
  std::string whole = page.TakeWhole(tagStart);
  head = TagHeadAt(whole, tagStart - 1);
  Ctx.InertOutput = 0;
  bool ran = false;
  try {
    ran = ChargeTagRun(Ctx.Request, whole.size()) && tag.Handler(dir, whole, tagStart, Ctx, tag.Name);
  } catch (const EOutputLimit&) {
    throw;
  } catch (const std::exception& e) {
    // The page ends here (the request's reply is 500): where it ended is noted first.
    // (An included page's tag that failed has noted it already.)
    const std::string message = e.what();
    if (Ctx.Request.Failures.size() == failures || Ctx.Request.Failures.back().Message != message)
      NoteFailure(Ctx.Request, {message.starts_with("Description file") ? "description error" : "tag failed", message});
    place();
    throw;
  }
  place();
  const std::size_t inert = std::exchange(Ctx.InertOutput, 0);
  page.Reset(std::move(whole), tagStart - 1);
  if (ran && inert > 0) {
    // Output the handler vouches for is passed over as the scan would pass it. The scan would
    // have looked at the budgets at its first "<" (the handler vouches only for output with
    // one), which notes a budget that ran out just as the scan would.
    page.Pass(page.Pos() + inert);
    TagRunsAllowed(Ctx.Request);
  }
  return ran;
}

// Runs the requested page with the request's two lists; ProcessPage's work.
void RunRequest(const std::string& FileName, const std::string& RelPath, const TRequestRecord& Record,
                const TPageRun& Run, TParamList globalParams, TParamList pageParams, TParserResult& Result) {
  TPageRequest request{Record, Run, RootFolderOf(FileName, RelPath)};
  TPageContext ctx{globalParams, pageParams, request};
  const auto told = [&] {
    // A failure of no tag (the requested PHP page's own run) is the page's.
    for (TPageFailure& f : request.Failures)
      if (f.Page.empty()) f.Page = FileName;
    for (const TPageFailure& f : request.Failures) Result.FailureLines.push_back(FailureLogLine(f));
  };
  try {
    RunPage(FileName, RelPath, ctx, Result);
  } catch (const EOutputLimit&) {
    throw;
  } catch (const std::exception& e) {
    told();
    if (!Run.Debug) throw;  // the request's reply is 500 with the failure's message
    // The same reply, with the panel after the message.
    Result.Status = 500;
    Result.Text = HtmlEscape(e.what());
    Result.StoppedBy = request.StoppedBy;
    AddFailurePanels(Result.Text, request.Failures);
    return;
  }
  Result.StoppedBy = request.StoppedBy;
  told();
  if (Run.Debug) AddFailurePanels(Result.Text, request.Failures);
}

// The first `mark` at or after `from`, or npos. Its second byte is looked for: in a page the
// "<" of "<!--" is everywhere, its "!" seldom.
std::size_t FindMark(std::string_view text, std::string_view mark, std::size_t from) {
  if (mark.size() < 2) return text.find(mark, from);
  for (std::size_t at = text.find(mark[1], from + 1); at != std::string_view::npos; at = text.find(mark[1], at + 1))
    if (text[at - 1] == mark[0] && text.substr(at - 1, mark.size()) == mark) return at - 1;
  return std::string_view::npos;
}

}  // namespace

void ProcessPage(const std::string& FileName, const std::string& RelPath,
                 const TRequestRecord& Request, const std::string& LogonUser,
                 const std::string& LogonPassword, const TPageRun& Run, TParserResult& Result) {
  RunRequest(FileName, RelPath, Request, Run, BuildLogonList(Request, LogonUser, LogonPassword),
             PageParamsOf(Request.Params), Result);
}

void ProcessPage(const std::string& FileName, const std::string& RelPath,
                 const TParamList& PageSeed, const TParamList* GlobalSeed, const TPageRun& Run,
                 TParserResult& Result) {
  // Everything the caller hands in came with the request: a seed entry the caller did not mark
  // as the server's counts as the client's.
  TParamList globalParams, pageParams;
  if (GlobalSeed)
    for (std::size_t i = 0; i < GlobalSeed->Count(); ++i)
      globalParams.Append((*GlobalSeed)[i], GlobalSeed->Origin(i) == TOrigin::Page ? TOrigin::Request
                                                                                     : GlobalSeed->Origin(i));
  for (std::size_t i = 0; i < PageSeed.Count(); ++i)
    pageParams.Append(PageSeed[i], PageSeed.Origin(i) == TOrigin::Page ? TOrigin::Request : PageSeed.Origin(i));
  RunRequest(FileName, RelPath, TRequestRecord::None(), Run, std::move(globalParams),
             std::move(pageParams), Result);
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
      Result.Text = BuildRecordPage(FileName, RelPath, PageInput(Ctx), Ctx.Request.Record, Ctx.IncludeDepth == 0,
                                    Ctx.Request.Run.DbLibs, Ctx.Request.Run.RecordPage);
      break;
    case PageKindNone:
      Result.NotProcessed = true;
      break;
  }
}

std::string ExpandPage(const std::string& FileName, std::string Text, TPageContext& Ctx) {
  // A text without "@" has no token to replace: it is not copied.
  auto substitute = [&Ctx](std::string& text, TOutsideValues how) {
    if (text.find('@') != std::string::npos || (how == TOutsideValues::Write && !Ctx.Request.OutsideValues.empty()))
      text = SubstitutePage(Ctx, text, how);
  };
  Text = StripBlocks(std::move(Text), "<!--", "-->");
  substitute(Text, TOutsideValues::Keep);
  ExpandTags(FileName, Text, Ctx);
  // Tokens that tag output brought in are replaced with the lists as the tags left them; the
  // requested page writes the outside values, an included one leaves them to it.
  substitute(Text, Ctx.IncludeDepth == 0 ? TOutsideValues::Write : TOutsideValues::Keep);
  return Text;
}

void ExpandTags(const std::string& FileName, std::string& Text, TPageContext& Ctx) {
  const std::string dir = DirectoryOf(FileName);
  TExpansion page(std::move(Text));
  for (;;) {
    std::string& rest = page.Rest();
    std::size_t lt = FindByteNear(rest, page.Pos(), '<');
    if (lt == std::string::npos) break;
    // Once no tag may run, the rest of the page stays as it is: looking a tag over (its element,
    // the blanks after its "<") costs up to the page's length and is charged to no budget.
    if (!TagRunsAllowed(Ctx.Request)) break;
    // Markup (rows of a table, say): a tag whose name cannot be a built-in tag's is passed over
    // as the steps below pass an unrecognised tag, and the next "<" is looked at at once.
    lt = NextTagCandidate(rest, lt);
    if (lt == std::string::npos) break;
    page.Pass(lt);

    // "< SQL2" is read as "<SQL2": blanks after "<" leave the page.
    std::size_t blanks = lt + 1;
    while (blanks < rest.size() && (rest[blanks] == ' ' || rest[blanks] == '\t')) ++blanks;
    if (blanks > lt + 1) page.DropAfterLt(blanks - lt - 1);
    const std::size_t i = page.Pos();

    const std::size_t nameEnd = NameEnd(rest, i + 1);
    const std::size_t nameLen = nameEnd - (i + 1);
    const TTagEntry* tag = nullptr;
    // Most tags of a page are markup: their first letter is already no built-in tag's.
    if (nameLen > 0 && nameLen <= kLongestTagName && StartsBuiltInTagName(rest[i + 1])) {
      char upper[kLongestTagName];
      for (std::size_t k = 0; k < nameLen; ++k) upper[k] = UpperCp1251(rest[i + 1 + k]);
      tag = FindBuiltInTag(std::string_view(upper, nameLen));
    }
    // The handler's output now stands at the tag's place and is scanned in turn.
    if (tag && tag->Handler && RunTag(page, *tag, FileName, dir, Ctx)) continue;

    // An unrecognised tag, or one whose handler found nothing to expand: pass it over.
    std::string& text = page.Rest();
    const std::size_t end = tag ? NameEnd(text, page.Pos() + 1) : nameEnd;
    if (end == text.size()) break;
    const std::size_t gt = text.find('>', end);
    if (gt == std::string::npos) break;
    page.Pass(gt + 1);
  }
  Text = std::move(page).Finish();
}

bool ProcessFirstTag(const std::string& FileName, std::string& Text, std::string_view TagName,
                     TPageContext& Ctx) {
  const TTagEntry* tag = FindBuiltInTag(UpperCp1251(TagName));
  if (!tag || !tag->Handler || !tag->FirstTagCallable) return false;
  const std::size_t at = FindTagStart(TagName, Text);
  if (at == 0 || !ChargeTagRun(Ctx.Request, Text.size())) return false;
  const bool ran = tag->Handler(DirectoryOf(FileName), Text, at, Ctx, tag->Name);
  Ctx.InertOutput = 0;  // no dispatcher scans this text
  return ran;
}

TPageKind GetPageKind(std::string_view FileName) {
  // A plain loop: find_last_of looks each byte up in the set of separators with a call.
  std::size_t nameStart = FileName.size();
  while (nameStart > 0 && FileName[nameStart - 1] != '/' && FileName[nameStart - 1] != '\\') --nameStart;
  const std::string_view name = FileName.substr(nameStart);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return PageKindNone;
  const std::string_view ext = name.substr(dot + 1);
  for (const TPreprocRec& row : PageKindTable)
    if (SameAscii(ext, row.Ext)) return row.Kind;
  return PageKindNone;
}

std::string StripBlocks(std::string Text, std::string_view Open, std::string_view Close) {
  if (Open.empty() || FindMark(Text, Open, 0) == std::string::npos) return Text;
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
      p = FindMark(src, Open, pos);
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

namespace {

// Pages, row templates and SQL files are read on every request that names them: a file's text
// is kept while the file stays the same one (device, inode, size, modification and change
// times). A file changed in the last two seconds is not kept, since a second change within the
// same tick of the file system's clock would leave all of these as they were.
class TPageFileCache {
 public:
  static constexpr std::size_t kMaxFiles = 256;
  static constexpr off_t kMaxSize = 1 << 20;          // a bigger file is read every time
  static constexpr std::size_t kMaxBytes = 16 << 20;  // all kept texts together

  std::shared_ptr<const std::string> Find(const std::string& path, const struct stat& st) {
    std::lock_guard guard(lock_);
    const auto it = files_.find(path);
    return it != files_.end() && Same(it->second.Stat, st) ? it->second.Text : nullptr;
  }

  void Keep(const std::string& path, const struct stat& st, std::shared_ptr<const std::string> text) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (st.st_size > kMaxSize || st.st_mtim.tv_sec + 2 > now.tv_sec || st.st_ctim.tv_sec + 2 > now.tv_sec) return;
    std::lock_guard guard(lock_);
    if (const auto it = files_.find(path); it != files_.end()) {
      bytes_ -= it->second.Text->size();
      files_.erase(it);
    }
    // A site of many or big files: start again.
    if (files_.size() >= kMaxFiles || bytes_ + text->size() > kMaxBytes) {
      files_.clear();
      bytes_ = 0;
    }
    bytes_ += text->size();
    files_[path] = {st, std::move(text)};
  }

 private:
  static bool Same(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  }

  struct TFile {
    struct stat Stat;
    std::shared_ptr<const std::string> Text;
  };
  std::mutex lock_;
  std::unordered_map<std::string, TFile> files_;
  std::size_t bytes_ = 0;  // the size of the texts in files_
};

TPageFileCache& PageFiles() {
  static TPageFileCache cache;
  return cache;
}

// The text of an open file as ReadPageFile gives it.
std::string ReadOpenPageFile(int fd, std::size_t size) {
  std::string raw(size, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == raw.size()) raw.resize(raw.size() + 4096);  // the file grew since fstat
    const ssize_t n = ::read(fd, raw.data() + got, raw.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  raw.resize(got);
  if (const std::size_t nul = raw.find('\0'); nul != std::string::npos) raw.resize(nul);

  std::string text;
  text.reserve(raw.size() + raw.size() / 16);
  TLineReader reader(raw);
  for (std::string_view line; reader.Next(line);) text.append(line).append("\r\n");
  return text;
}

}  // namespace

std::string ReadPageFile(const std::string& FileName) {
  struct stat st{};
  if (::stat(FileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  if (const auto kept = PageFiles().Find(FileName, st)) return *kept;
  const TFd file(::open(FileName.c_str(), O_RDONLY | O_CLOEXEC));
  // What is kept is known by the file that was read.
  if (!file.Valid() || ::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string text = ReadOpenPageFile(file.Get(), static_cast<std::size_t>(st.st_size));
  PageFiles().Keep(FileName, st, std::make_shared<const std::string>(text));
  return text;
}

std::string RequiredMark(bool Required) {
  return Required ? "<font color=\"red\">*</font>" : "";
}

}  // namespace tessera
