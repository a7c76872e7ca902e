// The checks a posted value passes against its field's description before any statement of
// DBACTION or of the record entry page runs, and the texts, in the visitor's language, that say
// which field failed and why, or what the statement did.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pages/sdb2thtml.h"
#include "parser/Charset.h"

namespace tessera {

// What a description declares of one field ("fields"/"f"), as the checks read it.
struct TFieldRule {
  std::string Name, Caption, MaxLen;
  TFieldKind Kind = fkNone;
  bool Required = false;  // "isnull" is "NOT NULL"
};

enum class TFieldFault { None, Missing, TooLong, NotNumber, NotDate };

// Called for every posted value that enters a statement, as it was typed: empty for a required
// field; longer than "maxlen" in characters (UTF-8 sequences count one on a UTF-8 site, and a
// CR LF one, as the browser counted it); for a number, no number after CommaToDot; for a date,
// no real day of the day-month-year pattern.
TFieldFault CheckFieldValue(const TFieldRule& rule, std::string_view value, TCharset charset);

// "dd-mm-yyyy" (day and month of one or two digits) naming a day that exists; the date in that
// pattern with two-digit day and month, or empty when it is none.
std::string DayMonthYear(std::string_view value);

// The language of a request's "A_LANG": 1 when it reads "eng" in any letter case, else 0.
int LanguageOf(std::string_view aLang);

// The refusal of a form: each failing field by its caption and what is wrong with it, "; "
// between them, in the language (0 Russian, 1 English) and the site's charset.
std::string RefusalText(const std::vector<std::pair<const TFieldRule*, TFieldFault>>& faults, int language,
                        TCharset charset);

// What a statement did, as the record entry page and DBACTION say it: "Saved.", "No such
// record.", "Not saved.", and the two beginnings "Not saved: " (the database's message follows)
// and "Please correct: " (the refusal follows).
enum class TOutcomeText { Saved, NoSuchRecord, NotSaved, FailedBecause, RefusedBecause };
std::string_view OutcomeText(TOutcomeText what, int language, TCharset charset);

// The record entry page's own texts: its client-side message (required fields left empty), its
// link that closes the dialog, and what it shows when the record cannot be read.
std::string_view FillRequiredText(int language, TCharset charset);
std::string_view CloseWindowText(int language, TCharset charset);
std::string_view SqlErrorText(int language, TCharset charset);

}  // namespace tessera
