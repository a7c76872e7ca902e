/* The plain C interface of the engine module lib-php/phpengine.so: the worker process loads the
 * module, starts the engine once, runs one script file at a time and stops the engine at its
 * end. The module holds one engine and is not thread-safe: one caller thread per process. */
#ifndef TESSERA_PHPENGINE_BRIDGE_H
#define TESSERA_PHPENGINE_BRIDGE_H

#include <stddef.h>

#ifndef TESSERA_PHPENGINE_EXPORT
#define TESSERA_PHPENGINE_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results of phpengine_run. */
enum {
  PHPENGINE_OK = 0,          /* the script ran; its output was written */
  PHPENGINE_FATAL = 1,       /* the script ended in a fatal error */
  PHPENGINE_NO_FILE = 2,     /* the file does not exist or is no regular file */
  PHPENGINE_NOT_STARTED = 3, /* phpengine_start has not succeeded */
  PHPENGINE_FAILED = 4       /* the engine could not open a request */
};

/* Receives the script's printed output in pieces, in order. */
typedef void (*phpengine_write_fn)(void* context, const char* bytes, size_t length);

/* Called once when the worker starts: starts the engine. Returns 0, or -1 when it cannot start
 * (the reason is then in `error`, NUL-terminated, when errorSize > 0). */
typedef int (*phpengine_start_fn)(char* error, size_t errorSize);
TESSERA_PHPENGINE_EXPORT int phpengine_start(char* error, size_t errorSize);

/* Called for each page: runs `file` in a fresh request of the engine with the variables
 * `vars[0..count)` ("name=value" texts) as its GET and REQUEST variables; a later entry of the
 * same name gives the variable its value. Every printed byte goes to `write`. Returns one of
 * the PHPENGINE_ results. */
typedef int (*phpengine_run_fn)(const char* file, const char* const* vars, size_t count,
                                phpengine_write_fn write, void* context);
TESSERA_PHPENGINE_EXPORT int phpengine_run(const char* file, const char* const* vars,
                                           size_t count, phpengine_write_fn write, void* context);

/* Optional. Called after a run that returned PHPENGINE_FATAL: the engine's last error message
 * of that run (as PHP logs it: kind, text, file and line), or empty text. Held by the module
 * until the next run. */
typedef const char* (*phpengine_last_error_fn)(void);
TESSERA_PHPENGINE_EXPORT const char* phpengine_last_error(void);

/* A request that a script answers itself, as a web server hands it over. */
typedef struct phpengine_request {
  const char* method;       /* "GET", "POST", ... */
  const char* query;        /* the raw query string, without "?" */
  const char* content_type; /* the body's type; "" without a body */
  const char* body;         /* the raw body (php://input and, for forms, $_POST) */
  size_t body_length;
  const char* cookie;       /* the Cookie header; "" without one */
  const char* uri;          /* the request's path and query */
  const char* const* server_vars; /* "NAME=value" texts: $_SERVER */
  size_t server_count;
} phpengine_request;

/* Receives the script's head once, before its first output: CGI header lines ("Status: 302"
 * unless the status is 200, then every header the script set, "Content-type" among them), each ending in CR LF, then an
 * empty line. */
typedef void (*phpengine_head_fn)(void* context, const char* head, size_t length);

/* Called for a page that is the requested document: runs `file` in a fresh request of the
 * engine with `request` as its HTTP request ($_GET from the query, $_POST, $_COOKIE, $_SERVER,
 * headers not yet sent). The head goes to `head`, every printed byte to `write`. Returns one of
 * the PHPENGINE_ results. */
typedef int (*phpengine_run_http_fn)(const char* file, const phpengine_request* request,
                                     phpengine_head_fn head, phpengine_write_fn write,
                                     void* context);
TESSERA_PHPENGINE_EXPORT int phpengine_run_http(const char* file, const phpengine_request* request,
                                                phpengine_head_fn head, phpengine_write_fn write,
                                                void* context);

/* Called once when the worker ends: shuts the engine down. */
typedef void (*phpengine_stop_fn)(void);
TESSERA_PHPENGINE_EXPORT void phpengine_stop(void);

#ifdef __cplusplus
}
#endif

#endif
