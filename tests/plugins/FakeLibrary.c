/* A plug-in library for the loader tests; FAKE_NAME, FAKE_DESC and FAKE_ROWS choose which
 * exports it has and what they say. */
#include "plugins/TesseraPlugin.h"

#ifdef FAKE_NAME
const char* getName(void) { return FAKE_NAME; }
#endif
#ifdef FAKE_DESC
const char* getDesc(void) { return FAKE_DESC; }
#endif
#ifdef FAKE_ROWS
const char* getHtmlRows(const char* Database, const char* User, const char* Password, const char* Sql,
                        const char* RowTemplate, uint16_t Page, uint16_t PageSize) {
  (void)Database, (void)User, (void)Password, (void)Sql, (void)RowTemplate, (void)Page, (void)PageSize;
  return FAKE_ROWS;
}
#endif
