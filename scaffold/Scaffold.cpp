// Writing a table's pages: names made safe for each place they go (SQL, description, markup),
// then one function per file.
#include "scaffold/Scaffold.h"

#include <algorithm>
#include <set>

#include "parser/ParserFuncs.h"
#include "parser/ParserData.h"

namespace tessera::scaffold {
namespace {

// Words that the three dialects reserve, or that dbgate's dialect rewrites outside quoted names:
// a column of such a name is quoted wherever it is written.
const std::set<std::string, std::less<>> kReserved = {
    "ACCESS", "ADD", "ALL", "ALTER", "AND", "ANY", "AS", "ASC", "AUDIT", "BETWEEN", "BY", "CASE", "CHAR",
    "CHECK", "CHR", "COLUMN", "COMMENT", "CONSTRAINT", "CREATE", "CROSS", "CURRENT", "DATE", "DECIMAL",
    "DEFAULT", "DELETE", "DESC", "DISTINCT", "DROP", "DUAL", "ELSE", "END", "EXISTS", "FILE", "FLOAT", "FOR",
    "FOREIGN", "FROM", "FULL", "GRANT", "GROUP", "HAVING", "IN", "INDEX", "INNER", "INSERT", "INTEGER",
    "INTERSECT", "INTO", "IS", "JOIN", "KEY", "LEFT", "LEVEL", "LIKE", "LIMIT", "LONG", "MINUS", "MODE",
    "NATURAL", "NOT", "NULL", "NUMBER", "NVL", "OF", "OFFSET", "ON", "OPTION", "OR", "ORDER", "OUTER",
    "PRIMARY", "RAW", "REFERENCES", "RESOURCE", "RIGHT", "ROW", "ROWID", "ROWNUM", "ROWS", "SELECT",
    "SESSION", "SET", "SIZE", "START", "SYSDATE", "TABLE", "THEN", "TO", "TO_CHAR", "TO_DATE", "UID", "UNION",
    "UNIQUE", "UPDATE", "USER", "USING", "VALUES", "VARCHAR", "VARCHAR2", "VIEW", "WHEN", "WHERE", "WITH"};

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool PlainWord(const std::string& name) {
  return !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0])) &&
         std::all_of(name.begin(), name.end(), IsWordChar) && static_cast<unsigned char>(name[0]) < 0x80;
}

// The name as an SQL identifier: bare when the database reads it back as the same name, else
// in double quotes (quotes in it doubled).
std::string SqlName(const std::string& name, const std::string& backend) {
  bool bare = PlainWord(name) && !kReserved.count(UpperAscii(name));
  // An unquoted name is folded: to lower case by PostgreSQL, to capitals by Oracle.
  if (bare && backend == "postgresql") bare = LowerAscii(name) == name;
  if (bare && backend == "oracle") bare = UpperAscii(name) == name;
  if (bare) return name;
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}


// "category_id" -> "Category id".
std::string CaptionOf(const std::string& name) {
  std::string c = name;
  std::replace(c.begin(), c.end(), '_', ' ');
  if (!c.empty()) c[0] = UpperCp1251(c[0]);
  return c;
}

// A name in capitals made of letters, digits and "_", not yet taken: what the description's
// fields, the statements' aliases and the row templates' "@" tokens use (the data library fills
// "@" + a column's name in capitals only).
std::string FreeWord(const std::string& name, std::set<std::string>& taken) {
  std::string w;
  for (const char c : UpperAscii(name)) w += IsWordChar(c) && static_cast<unsigned char>(c) < 0x80 ? c : '_';
  // Oracle's plain names begin with a letter.
  if (w.empty() || !std::isalpha(static_cast<unsigned char>(w[0]))) w = "F_" + w;
  if (kReserved.count(w)) w += "_";
  std::string free = w;
  for (int n = 2; taken.count(free); ++n) free = w + "_" + std::to_string(n);
  taken.insert(free);
  return free;
}

struct TField {
  const TColumnInfo* Column = nullptr;
  std::string Word;    // field name, alias, "@" token
  std::string Sql;     // the column as SQL writes it
  std::string Caption;  // plain text
  const TForeignInfo* Foreign = nullptr;
  bool Hidden() const { return Column->Generated; }
  bool IsNumber() const { return Column->Kind == "N"; }
  bool IsDate() const { return Column->Kind == "D"; }
};

// Everything the files share.
struct TSite {
  const TTableInfo& Info;
  const TScaffoldOptions& Options;
  std::string Base{};      // file names' stem and the form's id
  std::string Table{};     // the table as SQL writes it
  std::string Title{};     // escaped for markup
  std::vector<TField> Fields{};  // every column but large objects, in column order
  std::vector<const TField*> Keys{};  // in key order
  bool Explicit = false;  // a column whose SQL name differs from its field name

  std::string Head(const std::string& title) const {
    return "<!DOCTYPE html>\n<html>\n<head><meta charset=\"" + Options.Charset + "\"><title>" + title +
           "</title><link rel=\"stylesheet\" href=\"/style.css\"></head>\n<body>\n";
  }
  std::string Connect() const { return HtmlEscape(Options.Connect); }
  // The value a column is read as: dates in the day-month-year pattern the forms post.
  static std::string ReadAs(const TField& f, const std::string& prefix = "") {
    const std::string column = prefix + f.Sql;
    return f.IsDate() ? "to_char(" + column + ", 'dd-mm-yyyy')" : column;
  }
  std::string SelectList(const std::string& prefix = "") const {
    std::string s;
    for (const TField& f : Fields) s += (s.empty() ? "" : ", ") + ReadAs(f, prefix) + " as " + f.Word;
    return s;
  }
  // The key's condition in a statement, each key column compared with `placeholder(field)`.
  template <class F>
  std::string KeyCondition(F placeholder) const {
    std::string s;
    for (const TField* k : Keys) {
      const std::string p = placeholder(*k);
      std::string value = k->IsNumber() ? p : "'" + p + "'";
      if (k->IsDate()) value = "to_date(" + value + ", 'dd-mm-yyyy')";
      s += (s.empty() ? "" : " and ") + k->Sql + " = " + value;
    }
    return s;
  }
  std::vector<const TField*> Edited() const {
    std::vector<const TField*> e;
    for (const TField& f : Fields)
      if (!f.Hidden()) e.push_back(&f);
    return e;
  }
  std::string ColumnList() const {
    std::string s;
    for (const TField* f : Edited()) s += (s.empty() ? "" : ", ") + f->Sql;
    return s;
  }
  std::string Insert() const {
    return "insert into " + Table + " (" + (Explicit ? ColumnList() : "@names") + ") values (@values)";
  }
  std::string Update(const std::string& where) const {
    if (!Explicit) return "update " + Table + " set @names_values where " + where;
    // The values come in the fields' order: one row of them assigned to the columns at once.
    return "update " + Table + " set (" + ColumnList() + ") = (select @values from dual) where " + where;
  }
};

std::string FieldsBlock(const TSite& site, bool lists) {
  std::string s = "{fields\n";
  for (const TField& f : site.Fields) {
    s += "  {f {name " + f.Word + "} {type " + f.Column->Kind + "} {caption " + HtmlEscape(f.Caption) + "}";
    if (f.Column->Kind == "S" && f.Column->Length > 0) s += " {maxlen " + std::to_string(f.Column->Length) + "}";
    if (f.Column->NotNull && !f.Hidden()) s += " {isnull NOT NULL}";
    if (f.Hidden()) {
      s += " {ext H}";
    } else if (lists && f.Foreign) {
      // The drop-down of the referenced rows, by their label.
      const std::string label = SqlName(f.Foreign->Label, site.Info.Backend);
      s += " {ext L&select " + SqlName(f.Foreign->RefColumn, site.Info.Backend) + " as LIST_VALUE, " + label +
           " as LIST_LABEL from " + SqlName(f.Foreign->Table, site.Info.Backend) + " order by " + label +
           "&LIST_VALUE&LIST_LABEL}";
    }
    s += "}\n";
  }
  return s + "}\n";
}

std::string Captions(const TSite& site) {
  return "{form\n  {caption {id 1} {text New row of " + site.Title + "}}\n  {caption {id 2} {text Edit a row of " +
         site.Title + "}}\n  {caption {id 3} {text Delete a row of " + site.Title +
         "}}\n  {btn_ok {add Add} {edit Save} {del Delete}}\n}\n";
}

std::string Description(const TSite& site) {
  const auto old = [](const TField& f) { return ":" + f.Word; };
  return "// The table " + site.Title + " for DBFORM and DBACTION (" + site.Base + "-edit.thtml, " + site.Base +
         "-delete.thtml).\n// Statement 0 reads the rows the form shows (the form adds its condition on the\n"
         "// fields' names); 1 to 3 change a row, :FIELD standing for the field's value before the edit.\n" +
         Captions(site) + "{sql\n  {q {id 0} {text select * from (select " + site.SelectList() + " from " + site.Table +
         ") r}}\n  {q {id 1} {text " + site.Insert() + "}}\n  {q {id 2} {text " + site.Update(site.KeyCondition(old)) +
         "}}\n  {q {id 3} {text delete from " + site.Table + " where " + site.KeyCondition(old) + "}}\n}\n" +
         FieldsBlock(site, true);
}

std::string RecordDescription(const TSite& site) {
  const auto key = [](const TField& f) { return ":" + f.Word; };
  const auto old = [](const TField& f) { return ":old_" + f.Word; };
  return "// The table " + site.Title + " as a record entry dialog (" + site.Base +
         "-record._sdb?A_MODE=ins, or upd/del\n// with KEY_FIELDS): statement 0 reads the row of KEY_FIELDS, 1 to 3 "
         "change it, :old_FIELD\n// standing for the field's value before the edit.\n" +
         Captions(site) + "{sql\n  {q {id 0} {text select " + site.SelectList() + " from " + site.Table + " where " +
         site.KeyCondition(key) + "}}\n  {q {id 1} {text " + site.Insert() + "}}\n  {q {id 2} {text " +
         site.Update(site.KeyCondition(old)) + "}}\n  {q {id 3} {text delete from " + site.Table + " where " +
         site.KeyCondition(old) + "}}\n}\n" + FieldsBlock(site, false);
}

std::string ListPage(const TSite& site) {
  const std::string size = std::to_string(site.Options.PageSize);
  std::string s = site.Head(site.Title) +
                  "<!-- The rows of " + site.Title + ", " + size +
                  " a page: \"page\" is the page (from 0), \"sort\" the field to sort by\n"
                  "     (any value that is no field of the table sorts by the key). -->\n"
                  "<SETVAR params=\"page=0;sort=" + site.Keys.front()->Word + "\">\n<h1>" + site.Title +
                  "</h1>\n<p><a id=\"add\" href=\"" + site.Base + "-edit.thtml?mode=1\">Add a row</a> &middot; "
                  "<a id=\"dialog-add\" href=\"" + site.Base +
                  "-record._sdb?A_MODE=ins&amp;A_LANG=eng\">Add in the record entry dialog</a></p>\n"
                  "<table class=\"list\" id=\"rows\">\n<tr>";
  for (const TField& f : site.Fields)
    s += "<th><a class=\"sort\" href=\"?sort=" + f.Word + "\">" + HtmlEscape(f.Caption) + "</a></th>";
  s += "<th></th></tr>\n<SQL2 connect=\"" + site.Connect() + "\" rowdest=\"" + site.Base + "-row.html\" page=\"@page;" +
       size + "\">\nselect " + site.SelectList("t.") + "\nfrom " + site.Table + " t\norder by ";
  // Only the table's own columns can be chosen: each is one IF, and a value that matches none
  // leaves the key's order alone.
  for (const TField& f : site.Fields)
    s += "<if flag=\"@sort\" value=\"" + f.Word + "\">t." + f.Sql + ", </if>";
  for (const TField* k : site.Keys) s += std::string(k == site.Keys.front() ? "" : ", ") + "t." + k->Sql;
  s += "\n</SQL2>\n</table>\n<p class=\"pages\" id=\"pages\">Page:\n<SQL2 connect=\"" + site.Connect() +
       "\" rowdest=\"" + site.Base + "-pager.html\">\n";
  // One row a page, from the number of rows.
  const std::string pageOfRow = site.Info.Backend == "oracle"
                                    ? "trunc((rownum - 1) / " + size + ")"
                                    : "(row_number() over () - 1) / " + size;
  s += "select PAGE_NO, PAGE_NO + 1 as PAGE_LABEL from (select distinct " + pageOfRow + " as PAGE_NO from " +
       site.Table + ") p order by PAGE_NO\n</SQL2>\n</p>\n</body>\n</html>\n";
  return s;
}

// Each row's actions are small forms of hidden fields: a token in a template ends only at
// characters such as a quote, so the key's fields cannot follow one another in one address.
std::string RowTemplate(const TSite& site) {
  const auto hidden = [](const std::string& name, const std::string& value) {
    return "<input type=\"hidden\" name=\"" + name + "\" value=\"" + value + "\">";
  };
  std::string keys, dialogKeys;
  for (const TField* k : site.Keys) {
    keys += hidden("k_" + k->Word, "@" + k->Word);
    dialogKeys += (dialogKeys.empty() ? "" : ";") + k->Word + "=@" + k->Word;
  }
  std::string s = "<!-- One row of the list of " + site.Title + "; the tokens are the list's columns. -->\n<tr>";
  for (const TField& f : site.Fields)
    s += std::string(f.IsNumber() ? "<td class=\"num\">" : "<td>") + "@" + f.Word + "</td>";
  s += "<td class=\"actions\"><form class=\"edit\" action=\"" + site.Base + "-edit.thtml\">" + hidden("mode", "2") +
       keys + "<button>edit</button></form><form class=\"delete\" action=\"" + site.Base + "-delete.thtml\">" + keys +
       "<button>delete</button></form><form class=\"dialog\" action=\"" + site.Base + "-record._sdb\">" +
       hidden("A_MODE", "upd") + hidden("A_LANG", "eng") + hidden("KEY_FIELDS", dialogKeys) +
       "<button>dialog</button></form></td></tr>\n";
  return s;
}

std::string PagerTemplate(const TSite& site) {
  (void)site;
  return "<!-- One page of the list: the current one in bold, the others as links. -->\n"
         "<if flag=\"@page\" value=\"@PAGE_NO\"><b class=\"page\">@PAGE_LABEL</b></if>"
         "<if flag=\"@page\" value=\"@PAGE_NO\" have=\"0\"><a class=\"page\" href=\"?sort=@sort&amp;page=@PAGE_NO\">"
         "@PAGE_LABEL</a></if>\n";
}

// The outcome of the form's post (DBACTION's page parameters), then the form unless the post
// was done.
std::string FormPage(const TSite& site, bool remove) {
  std::string keys, condition, defaults;
  for (const TField* k : site.Keys) {
    keys += "&amp;k_" + k->Word + "=@k_" + k->Word;
    condition += (condition.empty() ? "" : " and ") + k->Word + "=" +
                 (k->IsNumber() ? "@k_" + k->Word : "'@k_" + k->Word + "'");
    defaults += ";k_" + k->Word + "=0";
  }
  const std::string page = site.Base + (remove ? "-delete.thtml" : "-edit.thtml");
  const std::string mode = remove ? "3" : "@mode";
  std::string s = site.Head(site.Title) + "<!-- " +
                  (remove ? std::string("Deletes the row of the k_ parameters after asking.")
                          : std::string("Adds a row (mode=1) or edits the row of the k_ parameters (mode=2).")) +
                  " The form posts to this page, whose DBACTION runs the statement; its outcome is shown above "
                  "the form. -->\n<SETVAR params=\"mode=1" + defaults + "\">\n<h1>" + site.Title + "</h1>\n"
                  "<DBACTION id=\"" + site.Base + "\" connect=\"" + site.Connect() + "\">\n"
                  "<if flag=\"@dbaction_result\" value=\"done\"><p id=\"outcome\" class=\"done\">" +
                  (remove ? "Deleted." : "Saved.") + "</p></if>\n"
                  "<if flag=\"@dbaction_result\" value=\"refused\"><p id=\"outcome\" class=\"refused\">Not " +
                  (remove ? "deleted" : "saved") + ": @dbaction_message</p></if>\n"
                  "<if flag=\"@dbaction_result\" value=\"failed\"><p id=\"outcome\" class=\"failed\">The database "
                  "refused it: @dbaction_message</p></if>\n"
                  "<if flag=\"@dbaction_result\" value=\"done\" have=\"0\">\n" +
                  (remove ? "<p>Delete this row?</p>\n" : "") + "<DBFORM id=\"" + site.Base + "\" connect=\"" +
                  site.Connect() + "\" mode=\"" + mode + "\" src=\"" + site.Base + "._sdb\" condition=\"" + condition +
                  "\" dest=\"" + page + "?mode=" + mode + keys + "\">\n</if>\n<p><a id=\"to-list\" href=\"" +
                  site.Base + "-list.thtml\">Back to the list</a></p>\n</body>\n</html>\n";
  return s;
}

std::string Readme(const TSite& site, const std::vector<TScaffoldFile>& files) {
  std::string s = "Pages of the table " + site.Info.Table + ", written by tessera scaffold\n\n";
  const char* roles[] = {
      "the description DBFORM and DBACTION use: fields, captions, types, lengths, statements",
      "the description of the record entry dialog (requested directly; statement 0 reads the row of KEY_FIELDS)",
      "the list: rows by pages, sorted by a column header's field",
      "one row of the list (row template)",
      "one page link of the pager (row template)",
      "the add and edit form (mode=1, mode=2 with the k_ parameters of the key); shows the outcome of a post",
      "the delete confirmation (k_ parameters of the key)",
  };
  for (std::size_t i = 0; i < files.size() && i < std::size(roles); ++i)
    s += "  " + files[i].Name + "\n      " + roles[i] + "\n";
  s += "\nOpen " + site.Base + "-list.thtml. The pages connect with \"" + site.Options.Connect +
       "\".\nThe record entry dialog works on the server's RecordPage_Database (set it to the same database)\n"
       "and posts its form to itself.\n";
  return s;
}

}  // namespace

bool BuildSite(const TTableInfo& table, const TScaffoldOptions& options, std::vector<TScaffoldFile>& files,
               std::string& error) {
  files.clear();
  // A description holds no braces, and a connect text no double quote (it stands in an attribute).
  const auto braces = [](const std::string& s) { return s.find_first_of("{}") != std::string::npos; };
  if (options.Connect.find('"') != std::string::npos) {
    error = "the connect text holds a double quote";
    return false;
  }
  std::set<std::string> taken;
  TSite site{table, options};
  // File names: the table's name in lower case, its other characters as "_".
  for (const char c : LowerAscii(table.Table)) site.Base += IsWordChar(c) && static_cast<unsigned char>(c) < 0x80 ? c : '_';
  if (braces(table.Table)) {
    error = "the table's name holds a brace, which a description cannot hold";
    return false;
  }
  site.Table = SqlName(table.Table, table.Backend);
  site.Title = HtmlEscape(table.Table);
  for (const TColumnInfo& c : table.Columns) {
    if (c.Kind == "BLOB") continue;  // no form field can edit a large object
    if (braces(c.Name)) {
      error = "the column " + c.Name + " holds a brace, which a description cannot hold";
      return false;
    }
    TField f{&c, FreeWord(c.Name, taken), SqlName(c.Name, table.Backend), CaptionOf(c.Name)};
    // A foreign key's caption names what it refers to ("category_id" -> "Category").
    const auto captionOfReference = [&] {
      const std::string lower = LowerAscii(c.Name);
      return lower.size() > 3 && lower.ends_with("_id") ? CaptionOf(c.Name.substr(0, c.Name.size() - 3)) : f.Caption;
    };
    for (const TForeignInfo& fk : table.Foreign)
      if (fk.Column == c.Name && !braces(fk.Table) && !braces(fk.RefColumn) && !braces(fk.Label) &&
          fk.Table.find('&') == std::string::npos && fk.Label.find('&') == std::string::npos &&
          fk.RefColumn.find('&') == std::string::npos)
        f.Foreign = &fk;
    if (f.Foreign) f.Caption = captionOfReference();
    if (!f.Hidden() && UpperAscii(f.Sql) != f.Word) site.Explicit = true;
    site.Fields.push_back(std::move(f));
  }
  for (int place = 1; place <= static_cast<int>(site.Fields.size()); ++place)
    for (const TField& f : site.Fields)
      if (f.Column->Key == place) site.Keys.push_back(&f);
  if (site.Keys.empty()) {
    error = "the table " + table.Table + " has no primary key: its rows cannot be told apart";
    return false;
  }
  const std::string& b = site.Base;
  files = {{b + "._sdb", Description(site)},
           {b + "-record._sdb", RecordDescription(site)},
           {b + "-list.thtml", ListPage(site)},
           {b + "-row.html", RowTemplate(site)},
           {b + "-pager.html", PagerTemplate(site)},
           {b + "-edit.thtml", FormPage(site, false)},
           {b + "-delete.thtml", FormPage(site, true)}};
  files.push_back({"README-" + b + ".txt", Readme(site, files)});
  return true;
}

}  // namespace tessera::scaffold
