// Checks of posted values by their field's description, and the texts of refusals and outcomes.
#include "pages/FormChecks.h"

#include <charconv>

#include "parser/ParserData.h"
#include "parser/ParserFuncs.h"

namespace tessera {
namespace {

// The texts by language: 0 Russian (code page 1251 here, shown in the site's charset), 1 English.
struct TTexts {
  // The initializers in kTexts fill these by position, so a field added or moved here needs the
  // same change in both language rows. LongerThan and Characters are the two halves around a
  // number and carry the spaces next to it themselves.
  TOwnText Missing, LongerThan, Characters, NotNumber, NotDate, Saved, NoSuchRecord, NotSaved, FailedBecause,
      RefusedBecause, FillRequired, CloseWindow, SqlError;
};

const TTexts kTexts[2] = {
    {TOwnText("\xED\xF3\xE6\xED\xEE \xE7\xE0\xEF\xEE\xEB\xED\xE8\xF2\xFC"),  // нужно заполнить
     TOwnText("\xE4\xEB\xE8\xED\xED\xE5\xE5 "),                              // длиннее
     TOwnText(" \xF1\xE8\xEC\xE2\xEE\xEB\xEE\xE2"),                          // символов
     TOwnText("\xED\xE5 \xF7\xE8\xF1\xEB\xEE"),                              // не число
     // не дата вида дд-мм-гггг
     TOwnText("\xED\xE5 \xE4\xE0\xF2\xE0 \xE2\xE8\xE4\xE0 \xE4\xE4-\xEC\xEC-\xE3\xE3\xE3\xE3"),
     TOwnText("\xD1\xEE\xF5\xF0\xE0\xED\xE5\xED\xEE."),                      // Сохранено.
     TOwnText("\xD2\xE0\xEA\xEE\xE9 \xE7\xE0\xEF\xE8\xF1\xE8 \xED\xE5\xF2."),  // Такой записи нет.
     TOwnText("\xCD\xE5 \xF1\xEE\xF5\xF0\xE0\xED\xE5\xED\xEE."),            // Не сохранено.
     TOwnText("\xCD\xE5 \xF1\xEE\xF5\xF0\xE0\xED\xE5\xED\xEE: "),            // Не сохранено:
     TOwnText("\xC8\xF1\xEF\xF0\xE0\xE2\xFC\xF2\xE5: "),                     // Исправьте:
     // Пожалуйста, заполните все обязательные поля.
     TOwnText("\xCF\xEE\xE6\xE0\xEB\xF3\xE9\xF1\xF2\xE0, \xE7\xE0\xEF\xEE\xEB\xED\xE8\xF2\xE5 "
              "\xE2\xF1\xE5 \xEE\xE1\xFF\xE7\xE0\xF2\xE5\xEB\xFC\xED\xFB\xE5 \xEF\xEE\xEB\xFF."),
     TOwnText("\xE7\xE0\xEA\xF0\xFB\xF2\xFC \xEE\xEA\xED\xEE"),                 // закрыть окно
     TOwnText("<b>\xCE\xF8\xE8\xE1\xEA\xE0 \xE2 SQL-\xE7\xE0\xEF\xF0\xEE\xF1\xE5</b>")},  // Ошибка в SQL-запросе
    {TOwnText("a value is required"), TOwnText("longer than "), TOwnText(" characters"),
     TOwnText("not a number"), TOwnText("not a date of the form dd-mm-yyyy"), TOwnText("Saved."),
     TOwnText("No such record."), TOwnText("Not saved."), TOwnText("Not saved: "), TOwnText("Please correct: "),
     TOwnText("Please fill in all required fields."), TOwnText("close window"),
     TOwnText("<b>Error in sql-query</b>")},
};

// An index other than 1 falls back to row 0, so no language number can read past the table.
const TTexts& Texts(int language) { return kTexts[language == 1 ? 1 : 0]; }

// The characters of a value as the browser counted them for "maxlength": on a UTF-8 site a
// sequence is one (its continuation bytes are not counted), and a line break, posted as CR LF,
// is one.
std::size_t CharacterCount(std::string_view value, TCharset charset) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (charset == TCharset::Utf8 && (c & 0xC0) == 0x80) continue;
    // Only the CR of a pair is skipped and its LF is counted, so "a\r\nb" gives 3; a CR without an
    // LF after it counts as a character of its own.
    if (c == '\r' && i + 1 < value.size() && value[i + 1] == '\n') continue;
    ++count;
  }
  return count;
}

// Between minWidth and maxWidth decimal digits, as a number; -1 when the text is anything else.
int Digits(std::string_view text, std::size_t minWidth, std::size_t maxWidth) {
  if (text.size() < minWidth || text.size() > maxWidth) return -1;
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first byte that is no digit, so the end must be compared to refuse
  // "1x". It also accepts a leading minus, which the width check alone would let through.
  return ec == std::errc() && end == text.data() + text.size() && text[0] != '-' && text[0] != '+' ? v : -1;
}

}  // namespace

// Splits at the first two dashes, so a third one lands in the year part and fails its four-digit
// check. "1-2-2024" comes back as "01-02-2024".
std::string DayMonthYear(std::string_view value) {
  const std::size_t first = value.find('-');
  const std::size_t second = first == std::string_view::npos ? first : value.find('-', first + 1);
  if (second == std::string_view::npos) return {};
  const int day = Digits(value.substr(0, first), 1, 2);
  const int month = Digits(value.substr(first + 1, second - first - 1), 1, 2);
  const int year = Digits(value.substr(second + 1), 4, 4);
  // Digits answers -1 for a malformed part, so the tests against 1 refuse those along with zeros.
  // The month must be known to lie in 1 to 12 before it indexes kDays below.
  if (day < 1 || month < 1 || month > 12 || year < 1) return {};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // For 29-02-2024 the limit is 28 + 1 and the day passes; 1900 divides by 100 but not by 400, so
  // 29-02-1900 gives an empty result.
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return {};
  auto two = [](int v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
  // The year is copied as typed, already known to be four digits; going through the number would
  // turn "0099" into "99".
  return two(day) + "-" + two(month) + "-" + std::string(value.substr(second + 1));
}

// Reports one fault, the first found: length comes before the number and date checks. An empty
// value is settled at once, so an optional number or date may be left blank.
TFieldFault CheckFieldValue(const TFieldRule& rule, std::string_view value, TCharset charset) {
  if (value.empty()) return rule.Required ? TFieldFault::Missing : TFieldFault::None;
  int maxLen = 0;
  const std::string_view maxText = rule.MaxLen;
  const auto [end, ec] = std::from_chars(maxText.data(), maxText.data() + maxText.size(), maxLen);
  // The limit applies only when the whole of MaxLen reads as a positive int. Empty text, "0",
  // "20x" or an overflowing number means no limit, and the cast to an unsigned type never sees a
  // negative.
  if (ec == std::errc() && end == maxText.data() + maxText.size() && maxLen > 0 &&
      CharacterCount(value, charset) > static_cast<std::size_t>(maxLen))
    return TFieldFault::TooLong;
  // The comma is turned into a dot for the test only, so "3,5" is judged as "3.5" while the
  // caller's value stays as it was.
  if (rule.Kind == fkNumber && !IsSqlNumber(CommaToDot(value))) return TFieldFault::NotNumber;
  if (rule.Kind == fkDate && DayMonthYear(value).empty()) return TFieldFault::NotDate;
  return TFieldFault::None;
}

int LanguageOf(std::string_view aLang) { return LowerAscii(aLang) == "eng" ? 1 : 0; }

// Reads through the rule pointers without a null check, so the rules must exist until this
// returns. A field without a caption is called by its name, as in "Age: not a number; Title:
// longer than 20 characters".
std::string RefusalText(const std::vector<std::pair<const TFieldRule*, TFieldFault>>& faults, int language,
                        TCharset charset) {
  const TTexts& t = Texts(language);
  std::string out;
  for (const auto& [rule, fault] : faults) {
    if (!out.empty()) out += "; ";
    out += (rule->Caption.empty() ? rule->Name : rule->Caption) + ": ";
    switch (fault) {
      case TFieldFault::Missing: out += t.Missing.In(charset); break;
      case TFieldFault::TooLong:
        // MaxLen goes in as the description spells it; CheckFieldValue reports TooLong only when
        // that text is a whole positive number.
        out.append(t.LongerThan.In(charset)).append(rule->MaxLen).append(t.Characters.In(charset));
        break;
      case TFieldFault::NotNumber: out += t.NotNumber.In(charset); break;
      case TFieldFault::NotDate: out += t.NotDate.In(charset); break;
      case TFieldFault::None: break;
    }
  }
  return out;
}

std::string_view OutcomeText(TOutcomeText what, int language, TCharset charset) {
  const TTexts& t = Texts(language);
  switch (what) {
    case TOutcomeText::Saved: return t.Saved.In(charset);
    case TOutcomeText::NoSuchRecord: return t.NoSuchRecord.In(charset);
    case TOutcomeText::NotSaved: return t.NotSaved.In(charset);
    case TOutcomeText::FailedBecause: return t.FailedBecause.In(charset);
    case TOutcomeText::RefusedBecause: return t.RefusedBecause.In(charset);
  }
  // Reached only by a value outside the listed outcomes; the switch has no default, so compilers
  // that warn about unhandled enumerators can point out a newly added one.
  return {};
}

std::string_view FillRequiredText(int language, TCharset charset) { return Texts(language).FillRequired.In(charset); }
std::string_view CloseWindowText(int language, TCharset charset) { return Texts(language).CloseWindow.In(charset); }
std::string_view SqlErrorText(int language, TCharset charset) { return Texts(language).SqlError.In(charset); }

}  // namespace tessera
