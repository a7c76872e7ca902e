/* The engine module: runs script files in the embedded PHP engine, one request per run, with
 * the page's variables as GET variables and the printed output handed to the caller. */
#include <sys/stat.h>
#include <string.h>

#include <php_embed.h>
#include <SAPI.h>
#include <php_variables.h>
#include <zend_exceptions.h>

#include "PhpBridge.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSERA_HAS_ASAN 1
#endif
#endif
#ifndef TESSERA_HAS_ASAN
#define TESSERA_HAS_ASAN 0
#endif

static int started;

/* The run in progress: where output goes and which variables it has. */
static phpengine_write_fn run_write;
static void* run_context;
static const char* const* run_vars;
static size_t run_count;

static size_t bridge_ub_write(const char* str, size_t length) {
  if (run_write && length > 0) run_write(run_context, str, length);
  return length;
}

static void bridge_flush(void* server_context) { (void)server_context; }

/* Output must never go to the worker's standard output, which is not the page. */
static void bridge_log_message(const char* message, int syslog_type) {
  (void)syslog_type;
  fprintf(stderr, "phpengine: %s\n", message);
}

/* The GET variables of a run are the page's variables, not a query string. */
static void bridge_treat_data(int arg, char* str, zval* dest) {
  if (arg != PARSE_GET) {
    php_default_treat_data(arg, str, dest);
    return;
  }
  zval array;
  array_init(&array);
  zval_ptr_dtor_nogc(&PG(http_globals)[TRACK_VARS_GET]);
  ZVAL_COPY_VALUE(&PG(http_globals)[TRACK_VARS_GET], &array);
  for (size_t i = 0; i < run_count; ++i) {
    const char* entry = run_vars[i];
    const char* eq = strchr(entry, '=');
    if (!eq || eq == entry) continue; /* no name */
    char* name = estrndup(entry, (size_t)(eq - entry));
    php_register_variable_safe(name, eq + 1, strlen(eq + 1), &PG(http_globals)[TRACK_VARS_GET]);
    efree(name);
  }
}

#define INI_DEFAULT(name, value)                                     \
  do {                                                               \
    zval v;                                                          \
    ZVAL_NEW_STR(&v, zend_string_init(value, sizeof(value) - 1, 1)); \
    zend_hash_str_update(hash, name, sizeof(name) - 1, &v);          \
  } while (0)

/* Error texts belong in the log, not in the page. */
static void bridge_ini_defaults(HashTable* hash) {
  INI_DEFAULT("display_errors", "0");
  INI_DEFAULT("log_errors", "1");
}

int phpengine_start(char* error, size_t errorSize) {
  if (started) return 0;
  php_embed_module.ini_defaults = bridge_ini_defaults;
  php_embed_module.log_message = bridge_log_message;
#if defined(__SANITIZE_ADDRESS__) || TESSERA_HAS_ASAN
  /* The engine loads its extension libraries with RTLD_DEEPBIND, which the address sanitizer
   * refuses: a sanitized build runs the engine without its ini files and extensions. */
  php_embed_module.php_ini_ignore = 1;
#endif
  if (php_embed_init(0, NULL) == FAILURE) {
    if (errorSize > 0) snprintf(error, errorSize, "the PHP engine did not start");
    return -1;
  }
  sapi_module.ub_write = bridge_ub_write;
  sapi_module.flush = bridge_flush;
  sapi_module.treat_data = bridge_treat_data;
  /* The start opened a request; every run opens its own. */
  php_request_shutdown(NULL);
  started = 1;
  return 0;
}

int phpengine_run(const char* file, const char* const* vars, size_t count,
                  phpengine_write_fn write, void* context) {
  if (!started) return PHPENGINE_NOT_STARTED;
  struct stat st;
  if (stat(file, &st) != 0 || !S_ISREG(st.st_mode)) return PHPENGINE_NO_FILE;

  run_vars = vars;
  run_count = count;
  SG(request_info).request_method = "GET";
  SG(request_info).query_string = NULL;
  SG(request_info).path_translated = (char*)file;
  SG(request_info).argc = 0;
  SG(request_info).argv = NULL;
  if (php_request_startup() == FAILURE) {
    run_vars = NULL;
    run_count = 0;
    return PHPENGINE_FAILED;
  }
  SG(headers_sent) = 1;
  SG(request_info).no_headers = 1;
  EG(exit_status) = 0;
  run_write = write;
  run_context = context;

  zend_file_handle handle;
  zend_stream_init_filename(&handle, file);
  zend_try { php_execute_script(&handle); }
  zend_end_try();
  zend_destroy_file_handle(&handle);
  php_request_shutdown(NULL);
  /* The engine marks every fatal error (also a parse error or an uncaught exception) with this
   * status, a plain exit() does not; read after the shutdown, which runs the script's shutdown
   * functions too. */
  int fatal = EG(exit_status) == 255;

  run_write = NULL;
  run_context = NULL;
  run_vars = NULL;
  run_count = 0;
  SG(request_info).path_translated = NULL;
  return fatal ? PHPENGINE_FATAL : PHPENGINE_OK;
}

void phpengine_stop(void) {
  if (!started) return;
  started = 0;
  /* The embed library's shutdown closes a request first. */
  if (php_request_startup() == SUCCESS) php_embed_shutdown();
}
