/*
 * Tarvex common runtime: results and error objects, lists, strings, hashing,
 * threads, range lists, debug handles, modules and the extension registry.
 *
 * One copy of this runtime lives in each process (libtarvex_common.so), so the
 * plug-in, the server and the tests share one registry, one result table and
 * one set of module reference counts.
 *
 * Ownership rules, unless a function says otherwise:
 *  - strings returned as `char *` belong to the caller, who frees them with free();
 *  - an error object passed to tarvex_error_put() belongs to the result table
 *    until tarvex_error_get() hands it back;
 *  - tarvex_error_peek() only lends the object.
 */
#ifndef TARVEX_COMMON_H
#define TARVEX_COMMON_H

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TARVEX_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
#define TARVEX_EXPORT __attribute__((visibility("default")))
#else
#define TARVEX_PRINTF(fmt_index, first_arg)
#define TARVEX_EXPORT
#endif

/* ---- basic types ------------------------------------------------------- */

/* 0 is success; any other value is a handle to an error object in the result table. */
typedef uintptr_t tarvex_result_t;
#define TARVEX_SUCCESS ((tarvex_result_t)0)

typedef int tarvex_bool_t;
#define TARVEX_TRUE 1
#define TARVEX_FALSE 0

typedef int64_t tarvex_off_t;
typedef size_t tarvex_size_t;
typedef unsigned char tarvex_byte_t;

/* ---- modules ------------------------------------------------------------ */

typedef struct tarvex_version_s {
    int major;
    int minor;
    unsigned long timestamp;
    int branch_id;
} tarvex_version_t;

typedef struct tarvex_object_s tarvex_object_t; /* an error object */
typedef struct tarvex_module_descriptor_s tarvex_module_descriptor_t;

typedef int (*tarvex_module_activation_func_t)(void);
typedef int (*tarvex_module_deactivation_func_t)(void);
typedef void (*tarvex_module_atexit_func_t)(void);
typedef void *(*tarvex_module_get_pointer_func_t)(void);
/* Returns a malloc'd text describing `error`, or NULL to use the default text. */
typedef char *(*tarvex_module_friendly_error_func_t)(tarvex_object_t *error);

struct tarvex_module_descriptor_s {
    const char *module_name;
    tarvex_module_activation_func_t activation_func;
    tarvex_module_deactivation_func_t deactivation_func;
    tarvex_module_atexit_func_t atexit_func;
    tarvex_module_get_pointer_func_t get_pointer_func;
    const tarvex_version_t *version;
    tarvex_module_friendly_error_func_t friendly_error_func;
};
/* The runtime calls activation_func, deactivation_func and friendly_error_func;
 * atexit_func and get_pointer_func are carried for the modules' own use. */

/* The runtime's own module; every user activates it first. */
extern TARVEX_EXPORT tarvex_module_descriptor_t tarvex_i_common_module;

/* Reference counted: the activation function runs on the first activation only,
 * the deactivation function when the last activation is undone. Returns 0 or the
 * activation function's non-zero code (the count is then left unchanged); -1 for
 * a null module. Both functions run under the runtime's module lock, so they may
 * activate and deactivate other modules but must not wait for other threads that do. */
TARVEX_EXPORT int tarvex_module_activate(tarvex_module_descriptor_t *module);
/* Returns 0, or -1 when the module is not active. */
TARVEX_EXPORT int tarvex_module_deactivate(tarvex_module_descriptor_t *module);
/* Number of outstanding activations of `module` (0 when inactive). */
TARVEX_EXPORT int tarvex_module_activation_count(const tarvex_module_descriptor_t *module);

/* ---- extension registry ------------------------------------------------- */

typedef struct tarvex_extension_registry_s tarvex_extension_registry_t;

/* The registry of storage interfaces (DSIs), keyed by DSI name. */
extern TARVEX_EXPORT tarvex_extension_registry_t tarvex_i_gfs_dsi_registry;

/* Adds or replaces the entry `name` (copied). `data` is borrowed: it must live until
 * removed. Returns 0, or -1 for a null registry or name. */
TARVEX_EXPORT int tarvex_extension_registry_add(tarvex_extension_registry_t *registry, const char *name,
                                                tarvex_module_descriptor_t *module, void *data);
/* Removes the entry; returns its data, or NULL when there was none. */
TARVEX_EXPORT void *tarvex_extension_registry_remove(tarvex_extension_registry_t *registry, const char *name);
/* Returns the entry's data (borrowed), or NULL; `module_out` (may be NULL) gets its module. */
TARVEX_EXPORT void *tarvex_extension_lookup(tarvex_extension_registry_t *registry, const char *name,
                                            tarvex_module_descriptor_t **module_out);

/* ---- errors and results ------------------------------------------------- */

enum {
    TARVEX_GFS_ERROR_MEMORY = 1,
    TARVEX_GFS_ERROR_PARAMETER = 2,
    TARVEX_GFS_ERROR_SYSTEM_ERROR = 3,
    TARVEX_GFS_ERROR_WRAPPED = 4,
    TARVEX_GFS_ERROR_DATA = 5,
    TARVEX_GFS_ERROR_GENERIC = 6,
    TARVEX_GFS_ERROR_FTP_RESPONSE = 7
};

/* A new error object, owned by the caller (put it, or destroy it). `cause` (may be
 * NULL) is taken over. `source_file` is the source file's stem ("stor"). The
 * message is `format` applied to the arguments. */
TARVEX_EXPORT tarvex_object_t *tarvex_error_construct_error(tarvex_module_descriptor_t *module, tarvex_object_t *cause,
                                                            int type, const char *source_file, const char *source_func,
                                                            int source_line, const char *format, ...)
    TARVEX_PRINTF(7, 8);

/* A system error: type TARVEX_GFS_ERROR_SYSTEM_ERROR, message `format` applied to
 * the arguments followed by ": " and strerror(system_errno), for example
 * "System error in malloc: Cannot allocate memory". Owned by the caller. */
TARVEX_EXPORT tarvex_object_t *tarvex_i_gfs_error_system(tarvex_module_descriptor_t *module, int system_errno,
                                                         const char *format, ...) TARVEX_PRINTF(3, 4);

/* An FTP response error carrying a reply code (500) and an error code text
 * ("INTERNAL_ERROR"); `cause` (may be NULL) is taken over. Owned by the caller. */
TARVEX_EXPORT tarvex_object_t *tarvex_gfs_ftp_response_error_construct(tarvex_module_descriptor_t *module,
                                                                       tarvex_object_t *cause, int response_code,
                                                                       const char *response_error_code,
                                                                       const char *format, ...) TARVEX_PRINTF(5, 6);

/* Frees an error object and its cause chain; NULL is ignored. */
TARVEX_EXPORT void tarvex_error_destroy(tarvex_object_t *error);

/* Puts `error` into the result table and returns its handle (never 0 for a
 * non-NULL object). A NULL object gives TARVEX_SUCCESS. */
TARVEX_EXPORT tarvex_result_t tarvex_error_put(tarvex_object_t *error);
/* Takes the object back out of the table; the handle is dead afterwards and the
 * caller owns the object. Success or an unknown handle gives NULL. */
TARVEX_EXPORT tarvex_object_t *tarvex_error_get(tarvex_result_t result);
/* Lends the object behind a handle (NULL for success or an unknown handle). */
TARVEX_EXPORT tarvex_object_t *tarvex_error_peek(tarvex_result_t result);
/* Number of results put and not yet taken back: lets tests see leaked results. */
TARVEX_EXPORT size_t tarvex_error_outstanding_results(void);

/* Accessors; the strings are borrowed from the object. */
TARVEX_EXPORT int tarvex_error_get_type(const tarvex_object_t *error);
TARVEX_EXPORT const char *tarvex_error_get_message(const tarvex_object_t *error);
TARVEX_EXPORT const char *tarvex_error_get_source_file(const tarvex_object_t *error);
TARVEX_EXPORT const char *tarvex_error_get_source_func(const tarvex_object_t *error);
TARVEX_EXPORT int tarvex_error_get_source_line(const tarvex_object_t *error);
TARVEX_EXPORT tarvex_module_descriptor_t *tarvex_error_get_module(const tarvex_object_t *error);
TARVEX_EXPORT tarvex_object_t *tarvex_error_get_cause(const tarvex_object_t *error);
/* The errno of a system error, else 0. */
TARVEX_EXPORT int tarvex_error_get_system_errno(const tarvex_object_t *error);
/* The reply code of an FTP response error, else 0; its error code text or NULL. */
TARVEX_EXPORT int tarvex_error_get_ftp_response_code(const tarvex_object_t *error);
TARVEX_EXPORT const char *tarvex_error_get_ftp_error_code(const tarvex_object_t *error);

/* A malloc'd, human-readable text of the whole cause chain, the outermost error
 * first, one error per line joined by "\n"; the caller frees it. A NULL object
 * gives "No error". Each line is the text of the error's module
 * friendly_error_func when it gives one, else "<code> <error code>: <message>"
 * for an FTP response error, else the message. Where an error was made is left
 * out (a client's user cannot act on it) and stays readable through the
 * accessors. NULL only when memory runs out. */
TARVEX_EXPORT char *tarvex_error_print_friendly(tarvex_object_t *error);

/* ---- lists ---------------------------------------------------------------- */

/* A singly linked list of cells; a NULL list is empty. Cells are owned by the
 * list, data by the caller. */
typedef struct tarvex_list_s tarvex_list_t;
typedef int (*tarvex_list_pred_t)(void *datum, void *arg);
typedef void (*tarvex_list_datum_free_t)(void *datum);

/* Inserts at the head. Returns 0, or -1 when no cell could be allocated. */
TARVEX_EXPORT int tarvex_list_insert(tarvex_list_t **headp, void *datum);
/* Unlinks and frees the cell `entry`; returns its datum (NULL when not found). */
TARVEX_EXPORT void *tarvex_list_remove(tarvex_list_t **headp, tarvex_list_t *entry);
TARVEX_EXPORT void *tarvex_list_first(tarvex_list_t *head);
TARVEX_EXPORT tarvex_list_t *tarvex_list_rest(tarvex_list_t *head);
/* The first cell whose datum satisfies `pred`, or NULL. */
TARVEX_EXPORT tarvex_list_t *tarvex_list_search_pred(tarvex_list_t *head, tarvex_list_pred_t pred, void *arg);
/* The first cell holding `datum`, or NULL. */
TARVEX_EXPORT tarvex_list_t *tarvex_list_search(tarvex_list_t *head, void *datum);
TARVEX_EXPORT int tarvex_list_size(tarvex_list_t *head);
TARVEX_EXPORT int tarvex_list_empty(tarvex_list_t *head);
/* Frees the cells, not the data. */
TARVEX_EXPORT void tarvex_list_free(tarvex_list_t *head);
/* Frees the data with `datum_free`, then the cells. */
TARVEX_EXPORT void tarvex_list_destroy_all(tarvex_list_t *head, tarvex_list_datum_free_t datum_free);

/* ---- strings, hashing, threads ----------------------------------------- */

/* A malloc'd string made from a printf format; NULL when memory runs out. */
TARVEX_EXPORT char *tarvex_common_create_string(const char *format, ...) TARVEX_PRINTF(1, 2);
TARVEX_EXPORT char *tarvex_common_v_create_string(const char *format, va_list ap);
/* strdup that accepts NULL (giving NULL). */
TARVEX_EXPORT char *tarvex_libc_strdup(const char *string);
/* A stable hash of a NUL-terminated string, in [0, limit). `limit` must be > 0. */
TARVEX_EXPORT int tarvex_hashtable_string_hash(const void *string, int limit);

typedef pthread_t tarvex_thread_t;
TARVEX_EXPORT tarvex_thread_t tarvex_thread_self(void);

/* ---- range lists ------------------------------------------------------- */

/* An ordered list of (offset, length) ranges; length -1 runs to the end. */
typedef struct tarvex_range_list_s tarvex_range_list_t;

TARVEX_EXPORT tarvex_result_t tarvex_range_list_init(tarvex_range_list_t **list_out);
/* Appends a range. */
TARVEX_EXPORT tarvex_result_t tarvex_range_list_insert(tarvex_range_list_t *list, tarvex_off_t offset,
                                                       tarvex_off_t length);
TARVEX_EXPORT int tarvex_range_list_size(const tarvex_range_list_t *list);
/* The range at `index`; an error result when out of range. */
TARVEX_EXPORT tarvex_result_t tarvex_range_list_at(const tarvex_range_list_t *list, int index, tarvex_off_t *offset,
                                                   tarvex_off_t *length);
TARVEX_EXPORT void tarvex_range_list_destroy(tarvex_range_list_t *list);

/* ---- debug ------------------------------------------------------------------ */

typedef struct tarvex_debug_handle_s {
    unsigned int levels;           /* levels switched on */
    unsigned int timestamp_levels; /* levels whose lines carry a timestamp */
    FILE *file;                    /* where lines go; NULL: no output */
    int thread_ids;                /* prefix lines with the thread id */
    int using_file;                /* `file` was opened here (not stderr) */
} tarvex_debug_handle_t;

/* Reads the environment variable `env_name` and fills `handle`.
 *
 *   VALUE   := LEVELS [ "," FILE [ "," FLAGS [ "," TSLEVELS ] ] ]
 *   LEVELS  := a number (decimal, or 0x hex), or names and numbers joined by "|";
 *              names come from `level_names` (blank separated, bit 1 first,
 *              matched without regard to case), "ALL" means every level
 *   FILE    := path opened for appending; empty means standard error
 *   FLAGS   := "threads" (or "1") prefixes thread ids; "0" or empty does not
 *   TSLEVELS:= the levels whose lines carry a timestamp, written like LEVELS
 *
 * An unset variable, or levels that come to 0, leave the handle zeroed (no
 * output). A file that cannot be opened falls back to standard error with a
 * warning there. Returns 0, or -1 when the value could not be parsed (the handle
 * is then zeroed too). Call once per handle, before any thread writes through it. */
TARVEX_EXPORT int tarvex_debug_init(const char *env_name, const char *level_names, tarvex_debug_handle_t *handle);
/* Closes an opened file and zeroes the handle. */
TARVEX_EXPORT void tarvex_debug_destroy(tarvex_debug_handle_t *handle);

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_COMMON_H */
