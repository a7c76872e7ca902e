// Lookup, set and delete rules of the parameter list.
#include "parser/ParamList.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <vector>

#include "parser/ParserData.h"

namespace tessera {
namespace {

TEST(ParamList, LookupFindsFirstEntryWithEqualsIgnoringCase) {
  TParamList list{"flag", "=empty", "Name=1", "NAME=2", "x= y "};
  EXPECT_EQ(list.Value("name"), "1");
  EXPECT_EQ(*list.Find("NAME"), 2u);
  EXPECT_FALSE(list.Find("flag"));  // no "=": never found
  EXPECT_EQ(list.Value(""), "empty");  // an entry beginning with "=" has the empty name
  EXPECT_EQ(list.Value("x"), " y ");   // nothing trimmed
  EXPECT_EQ(list.Value("missing"), "");
  EXPECT_EQ(TParamList({"a=b=c"}).Value("a"), "b=c");
}

TEST(ParamList, LookupIsCaseBlindForCyrillic) {
  TParamList list{"\xE8\xEC\xFF=1"};  // имя
  EXPECT_EQ(list.Value("\xC8\xCC\xDF"), "1");
}

TEST(ParamList, SetReplacesAppendsAndDeletes) {
  TParamList list{"a=1", "b=2"};
  list.Set("A", "3");  // replaced, spelled as the setter gives it, in place
  list.Set("c", "4");  // appended
  EXPECT_EQ(list, (TParamList{"A=3", "b=2", "c=4"}));
  list.Set("B", "");   // deleted
  list.Set("zz", "");  // nothing to delete
  EXPECT_EQ(list, (TParamList{"A=3", "c=4"}));
}

TEST(ParamList, AppendKeepsDuplicatesAndOrder) {
  TParamList list{"a=1"};
  list.AppendAll(TParamList{"a=2", "b"});
  list.AppendAll(list);
  EXPECT_EQ(list.Count(), 6u);
  EXPECT_EQ(list.Value("a"), "1");
  EXPECT_EQ(list[3], "a=1");
}

// A list long enough to keep a name index follows the same rules as a scan: checked against a
// plain model through a run of sets, deletions, replacements and appends.
TEST(ParamList, LargeListsKeepTheRulesWithTheirIndex) {
  struct TModel {
    std::vector<std::string> entries;
    std::optional<std::size_t> Find(std::string_view name) const {
      for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].find('=') != std::string::npos && SameTextCp1251(TParamList::EntryName(entries[i]), name))
          return i;
      return std::nullopt;
    }
  } model;
  TParamList list;
  const std::string names[] = {"a", "A", "b", "\xE8\xEC\xFF", "\xC8\xCC\xDF", "", "c d", "x=y"};
  unsigned seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 1000u; };
  for (int step = 0; step < 4000; ++step) {
    const std::string& name = names[next() % std::size(names)];
    const std::string value = next() % 5 == 0 ? std::string() : std::to_string(step);
    const unsigned kind = next() % 8;  // deletions rarer than additions, so the list grows
    switch (kind < 3 ? 0 : kind < 6 ? 1 : kind - 4) {
      case 0:
        list.Set(name, value, TOrigin::Request);
        if (auto i = model.Find(name)) {
          if (value.empty()) model.entries.erase(model.entries.begin() + static_cast<std::ptrdiff_t>(*i));
          else model.entries[*i] = name + "=" + value;
        } else if (!value.empty()) {
          model.entries.push_back(name + "=" + value);
        }
        break;
      case 1:
        list.Append(next() % 7 == 0 ? name : name + "=" + value);
        model.entries.push_back(list[list.Count() - 1]);
        break;
      case 2:
        if (!model.entries.empty()) {
          const std::size_t i = next() % model.entries.size();
          list.Delete(i);
          model.entries.erase(model.entries.begin() + static_cast<std::ptrdiff_t>(i));
        }
        break;
      default:
        if (!model.entries.empty()) {
          const std::size_t i = next() % model.entries.size();
          list.Replace(i, name + "=r" + value, TOrigin::Server);
          model.entries[i] = name + "=r" + value;
          EXPECT_EQ(list.Origin(i), TOrigin::Server);
        }
    }
    ASSERT_EQ(list.Entries(), model.entries) << step;
    for (const std::string& n : names) ASSERT_EQ(list.Find(n), model.Find(n)) << step << " " << n;
  }
  EXPECT_GT(list.Count(), 200u);  // the run went well past the size where the index starts
}

TEST(ParamList, OriginsTravelWithTheirEntries) {
  TParamList list;
  list.Append("a=1", TOrigin::Request);
  list.Set("b", "2");
  list.Set("A", "3", TOrigin::Server);  // replaces: the setter's origin
  TParamList copy;
  copy.AppendAll(list);
  EXPECT_EQ(copy, (TParamList{"A=3", "b=2"}));
  EXPECT_EQ(copy.Origin(0), TOrigin::Server);
  EXPECT_EQ(copy.Origin(1), TOrigin::Page);
  copy.Delete(0);
  EXPECT_EQ(copy.Origin(0), TOrigin::Page);
}

}  // namespace
}  // namespace tessera
