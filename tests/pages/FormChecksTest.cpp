// The checks of posted values against their field's description, and the refusal texts.
#include "pages/FormChecks.h"

#include <gtest/gtest.h>

namespace tessera {
namespace {

// Each row passes one value and charset to CheckFieldValue under one of the four rules and expects
// a single fault back, or None.
TEST(FormChecks, ValuesAgainstTheirFieldsDescription) {
  // The third member is the length limit, kept as text, and the last one makes the field required.
  // With an empty limit, as in the other three rules, no length is set.
  const TFieldRule name{"NAME", "Name", "5", fkString, true};
  const TFieldRule note{"NOTE", "Note", "", fkText, false};
  const TFieldRule price{"PRICE", "Price", "", fkNumber, false};
  const TFieldRule added{"ADDED", "Added", "", fkDate, false};
  struct Case {
    // A reference, so the rules above must outlive the table.
    const TFieldRule& rule;
    std::string value;
    TCharset charset;
    TFieldFault want;
  };
  // The limit of 5 counts characters, not bytes, on a UTF-8 site: two three-byte letters plus
  // "xyz!" make 6 and are too long. CR LF counts as one, so "ab\r\ncd" makes 5, while two LFs
  // count as two and make 6. Dates are day-month-year with a four-digit year and nothing after it;
  // 1900 is no leap year, 2000 is.
  const Case cases[] = {
      {name, "", TCharset::Utf8, TFieldFault::Missing},
      {note, "", TCharset::Utf8, TFieldFault::None},  // stored as NULL
      {name, "abcde", TCharset::Cp1251, TFieldFault::None},
      {name, "abcdef", TCharset::Cp1251, TFieldFault::TooLong},
      // Five letters of two bytes each are five characters on a UTF-8 site, ten bytes elsewhere.
      {name, "\xC5\x81\xC3\xB3\xC5\xBA\xC5\x81\xC3\xB3", TCharset::Utf8, TFieldFault::None},
      {name, "\xC5\x81\xC3\xB3\xC5\xBA\xC5\x81\xC3\xB3", TCharset::Cp1251, TFieldFault::TooLong},
      {name, "\xE6\x8A\xB9\xE8\x8C\xB6xyz!", TCharset::Utf8, TFieldFault::TooLong},
      // A line break the browser counted once, sent as CR LF.
      {name, "ab\r\ncd", TCharset::Utf8, TFieldFault::None},
      {name, "ab\n\ncd", TCharset::Utf8, TFieldFault::TooLong},
      {price, "1,5", TCharset::Utf8, TFieldFault::None},
      {price, "-2.25", TCharset::Utf8, TFieldFault::None},
      {price, "abc", TCharset::Utf8, TFieldFault::NotNumber},
      {price, "1 or 1", TCharset::Utf8, TFieldFault::NotNumber},
      {price, "1.", TCharset::Utf8, TFieldFault::NotNumber},
      {price, "1e3", TCharset::Utf8, TFieldFault::NotNumber},
      {added, "01-02-2027", TCharset::Utf8, TFieldFault::None},
      {added, "1-2-2027", TCharset::Utf8, TFieldFault::None},
      {added, "29-02-2028", TCharset::Utf8, TFieldFault::None},
      {added, "29-02-2027", TCharset::Utf8, TFieldFault::NotDate},
      {added, "31-02-2027", TCharset::Utf8, TFieldFault::NotDate},
      {added, "31-04-2027", TCharset::Utf8, TFieldFault::NotDate},
      {added, "29-02-1900", TCharset::Utf8, TFieldFault::NotDate},
      {added, "29-02-2000", TCharset::Utf8, TFieldFault::None},
      {added, "2027-02-01", TCharset::Utf8, TFieldFault::NotDate},
      {added, "01-13-2027", TCharset::Utf8, TFieldFault::NotDate},
      {added, "00-01-2027", TCharset::Utf8, TFieldFault::NotDate},
      {added, "01-01-27", TCharset::Utf8, TFieldFault::NotDate},
      {added, "+1-01-2027", TCharset::Utf8, TFieldFault::NotDate},
      {added, "01-01-2027')", TCharset::Utf8, TFieldFault::NotDate},
  };
  // The message leaves out the charset, so rows that differ only in it are told apart by the
  // expected fault.
  for (const Case& c : cases)
    EXPECT_EQ(CheckFieldValue(c.rule, c.value, c.charset), c.want) << c.rule.Name << " " << c.value;
  // Day and month are padded to two digits, giving the dd-mm-yyyy form that SqlLiteral names in
  // its to_date call.
  EXPECT_EQ(DayMonthYear("1-2-2027"), "01-02-2027");
  EXPECT_EQ(DayMonthYear("31-12-1999"), "31-12-1999");
}

TEST(FormChecks, RefusalNamesEachFieldByItsCaptionInTheLanguage) {
  const TFieldRule name{"NAME", "Name", "40", fkString, true};
  // With an empty caption the refusal falls back to the field's name, PRICE.
  const TFieldRule price{"PRICE", "", "", fkNumber, false};
  // The list holds pointers, so the rules must outlive it; the text keeps its order.
  const std::vector<std::pair<const TFieldRule*, TFieldFault>> faults{{&name, TFieldFault::TooLong},
                                                                       {&price, TFieldFault::NotNumber}};
  // Language 1 is English and 0 Russian. The 40 comes from the rule's own limit.
  EXPECT_EQ(RefusalText(faults, 1, TCharset::Cp1251), "Name: longer than 40 characters; PRICE: not a number");
  // "Name: длиннее 40 символов; PRICE: не число" in code page 1251 and in UTF-8.
  EXPECT_EQ(RefusalText(faults, 0, TCharset::Cp1251),
            "Name: \xE4\xEB\xE8\xED\xED\xE5\xE5 40 \xF1\xE8\xEC\xE2\xEE\xEB\xEE\xE2; PRICE: \xED\xE5 \xF7\xE8\xF1\xEB\xEE");
  // A single fault gets no separator.
  EXPECT_EQ(RefusalText({{&price, TFieldFault::NotNumber}}, 0, TCharset::Utf8),
            "PRICE: \xD0\xBD\xD0\xB5 \xD1\x87\xD0\xB8\xD1\x81\xD0\xBB\xD0\xBE");
  // "en" is not taken as English and gives 0, the Russian texts.
  EXPECT_EQ(LanguageOf("ENG"), 1);
  EXPECT_EQ(LanguageOf("en"), 0);
  EXPECT_EQ(OutcomeText(TOutcomeText::NoSuchRecord, 1, TCharset::Utf8), "No such record.");
  EXPECT_EQ(FillRequiredText(1, TCharset::Utf8), "Please fill in all required fields.");
}

}  // namespace
}  // namespace tessera
