/* The engine module: runs script files in the embedded PHP engine, one request per run, with
 * the page's variables as GET variables and the printed output handed to the caller. */
#include <sys/stat.h>
#include <string.h>

#include <php_embed.h>
#include <SAPI.h>
#include <php_variables.h>
#include <zend_exceptions.h>
#include <zend_smart_str.h>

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
/* Set while a run answers an HTTP request itself. */
static const phpengine_request* run_request;
static phpengine_head_fn run_head;
static size_t run_body_read;
static void (*embed_register_variables)(zval* track_vars_array);

static size_t bridge_ub_write(const char* str, size_t length) {
  if (run_write && length > 0) run_write(run_context, str, length);
  return length;
}

static void bridge_flush(void* server_context) { (void)server_context; }

/* The last message a run logged, for the server's report of a fatal error. */
static char last_error[1024];

/* Output must never go to the worker's standard output, which is not the page. */
static void bridge_log_message(const char* message, int syslog_type) {
  (void)syslog_type;
  fprintf(stderr, "phpengine: %s\n", message);
  snprintf(last_error, sizeof last_error, "%s", message);
}

const char* phpengine_last_error(void) { return last_error; }

/* The GET variables of a run are the page's variables, not a query string, unless the run
 * answers a request itself. */
static void bridge_treat_data(int arg, char* str, zval* dest) {
  if (arg != PARSE_GET || run_request) {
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

static size_t bridge_read_post(char* buffer, size_t count) {
  if (!run_request) return 0;
  size_t left = run_request->body_length - run_body_read;
  if (count > left) count = left;
  memcpy(buffer, run_request->body + run_body_read, count);
  run_body_read += count;
  return count;
}

static char* bridge_read_cookies(void) {
  return run_request && run_request->cookie[0] ? (char*)run_request->cookie : NULL;
}

static void bridge_register_variables(zval* track_vars_array) {
  if (!run_request) {
    if (embed_register_variables) embed_register_variables(track_vars_array);
    return;
  }
  for (size_t i = 0; i < run_request->server_count; ++i) {
    const char* entry = run_request->server_vars[i];
    const char* eq = strchr(entry, '=');
    if (!eq || eq == entry) continue;
    char* name = estrndup(entry, (size_t)(eq - entry));
    php_register_variable_safe(name, eq + 1, strlen(eq + 1), track_vars_array);
    efree(name);
  }
}

/* The head goes to the caller as CGI header lines: a status other than 200 first, so that a
 * "Status" line the script set itself comes later and wins; 200 leaves the server's. */
static int bridge_send_headers(sapi_headers_struct* headers) {
  if (!run_request || !run_head) return SAPI_HEADER_SENT_SUCCESSFULLY;
  smart_str head = {0};
  if (headers->http_response_code && headers->http_response_code != 200) {
    smart_str_appends(&head, "Status: ");
    smart_str_append_long(&head, headers->http_response_code);
    smart_str_appends(&head, "\r\n");
  }
  zend_llist_position pos;
  for (sapi_header_struct* h = zend_llist_get_first_ex(&headers->headers, &pos); h;
       h = zend_llist_get_next_ex(&headers->headers, &pos)) {
    smart_str_appendl(&head, h->header, h->header_len);
    smart_str_appends(&head, "\r\n");
  }
  smart_str_appends(&head, "\r\n");
  smart_str_0(&head);
  run_head(run_context, ZSTR_VAL(head.s), ZSTR_LEN(head.s));
  smart_str_free(&head);
  return SAPI_HEADER_SENT_SUCCESSFULLY;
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
  /* Compiled scripts stay in the opcode cache, whose shared memory is made at the engine's start,
   * so the workers forked from the template share it; an edited page is seen at once. */
  INI_DEFAULT("opcache.enable", "1");
  INI_DEFAULT("opcache.revalidate_freq", "0");
}

int phpengine_start(char* error, size_t errorSize) {
  if (started) return 0;
  php_embed_module.ini_defaults = bridge_ini_defaults;
  /* The opcode cache serves only the web SAPIs it knows; the embedded engine is one, under the
   * name of the one with no behaviour of its own in the engine. */
  php_embed_module.name = (char*)"cli-server";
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
  sapi_module.read_post = bridge_read_post;
  sapi_module.read_cookies = bridge_read_cookies;
  sapi_module.send_headers = bridge_send_headers;
  embed_register_variables = sapi_module.register_server_variables;
  sapi_module.register_server_variables = bridge_register_variables;
  /* The start opened a request; every run opens its own. */
  php_request_shutdown(NULL);
  started = 1;
  return 0;
}

/* Runs the script in the request just started and ends the request; true after a fatal error.
 * The engine marks every fatal error (also a parse error or an uncaught exception) with exit
 * status 255, a plain exit() does not; read after the shutdown, which runs the script's shutdown
 * functions too. */
static int execute_and_shut_down(const char* file) {
  EG(exit_status) = 0;
  last_error[0] = 0;
  zend_file_handle handle;
  zend_stream_init_filename(&handle, file);
  zend_try { php_execute_script(&handle); }
  zend_end_try();
  zend_destroy_file_handle(&handle);
  php_request_shutdown(NULL);
  return EG(exit_status) == 255;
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
  run_write = write;
  run_context = context;
  int fatal = execute_and_shut_down(file);

  run_write = NULL;
  run_context = NULL;
  run_vars = NULL;
  run_count = 0;
  SG(request_info).path_translated = NULL;
  return fatal ? PHPENGINE_FATAL : PHPENGINE_OK;
}

int phpengine_run_http(const char* file, const phpengine_request* request,
                       phpengine_head_fn head, phpengine_write_fn write, void* context) {
  if (!started) return PHPENGINE_NOT_STARTED;
  struct stat st;
  if (stat(file, &st) != 0 || !S_ISREG(st.st_mode)) return PHPENGINE_NO_FILE;

  run_request = request;
  run_head = head;
  run_body_read = 0;
  run_write = write;
  run_context = context;
  SG(request_info).request_method = request->method;
  SG(request_info).query_string = (char*)request->query;
  SG(request_info).request_uri = (char*)request->uri;
  SG(request_info).content_type = request->content_type[0] ? request->content_type : NULL;
  SG(request_info).content_length = (zend_long)request->body_length;
  SG(request_info).path_translated = (char*)file;
  SG(request_info).argc = 0;
  SG(request_info).argv = NULL;
  SG(request_info).no_headers = 0;
  /* The engine leaves the status of the last run in place. */
  SG(sapi_headers).http_response_code = 200;
  /* The engine reads the body and the cookies only for a request that has a server behind it. */
  SG(server_context) = (void*)request;
  int failed = php_request_startup() == FAILURE;
  int fatal = failed ? 0 : execute_and_shut_down(file);
  SG(server_context) = NULL;
  SG(request_info).no_headers = 1;
  SG(request_info).request_method = "GET";
  SG(request_info).query_string = NULL;
  SG(request_info).request_uri = NULL;
  SG(request_info).content_type = NULL;
  SG(request_info).content_length = 0;
  SG(request_info).path_translated = NULL;
  /* The request's cookies are the caller's text, gone after the run; a request without a server
   * behind it (the next page run, the stop) does not read them anew and would take these. */
  SG(request_info).cookie_data = NULL;
  run_request = NULL;
  run_head = NULL;
  run_write = NULL;
  run_context = NULL;
  return failed ? PHPENGINE_FAILED : fatal ? PHPENGINE_FATAL : PHPENGINE_OK;
}

void phpengine_stop(void) {
  if (!started) return;
  started = 0;
  /* The embed library's shutdown closes a request first. */
  if (php_request_startup() == SUCCESS) php_embed_shutdown();
}
