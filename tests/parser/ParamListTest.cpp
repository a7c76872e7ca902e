// Lookup, set and delete rules of the parameter list.
#include "parser/ParamList.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tessera
