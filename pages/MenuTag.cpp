// MENU: cuts the tag, loads its description (so a broken one still ends the page) and inserts
// the snippet.
#include "pages/MenuTag.h"

#include <algorithm>

#include "pages/sdb_job.h"
#include "parser/ParserFuncs.h"

namespace tessera {

const std::string_view MenuSnippet =
    "<div id=\"mainmenu\" style=\"position:absolute;width:20;height:10;left:1;top:1;\">menu <br> "
    "string <br> string2 </div><a href=\"\" onMouseOver=\"window.status='TTTTTTTTTT';return true;\" "
    "onMouseLeave=\"function(){document.all.mainmenu.clientWidth=20;return true;};\" >menu</a>";

bool MenuTag(const std::string& Dir, std::string& Text, std::size_t TagStart, TPageContext&,
             std::string_view TagName) {
  const std::size_t start = std::min(TagStart, Text.size() + 1);
  // The tag runs to the first ">" from the character after its name, or to the end of the page.
  const std::size_t gt = FindCharFrom('>', start + 1 + TagName.size(), Text);
  const std::size_t end = gt == 0 ? Text.size() : gt;  // 1-based position of its last byte
  const std::string tag = Text.substr(start - 1, end - (start - 1));
  Text.erase(start - 1, end - (start - 1));

  TSDB_Parser sdb(ResolveDescriptionPath(Dir, GetAttr("src", tag)));
  if (sdb.Opened) sdb.Load();
  Text.insert(start - 1, MenuSnippet);
  return true;
}

}  // namespace tessera
