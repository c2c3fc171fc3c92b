/* Where a session finds its appliance and its users' keys. */
#ifndef GRANARY_CONFIG_H
#define GRANARY_CONFIG_H

#include "tarvex_gridftp_server.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CONFIG_DEFAULT_PATH "/etc/granary/GridFTPConfig"
/* Seconds; see StallTimeout and RequestTimeout below. */
#define CONFIG_DEFAULT_STALL_TIMEOUT 60
#define CONFIG_DEFAULT_REQUEST_TIMEOUT 120
/* The largest time-out a file or policy may set, in seconds (a week). */
#define CONFIG_MAX_TIMEOUT 604800

typedef struct config_s {
    char *EndPoint;     /* owned */
    char *AccessIDFile; /* owned */
    /* A GS3 request fails when nothing moved for this many seconds; 0: never. */
    unsigned StallTimeout;
    /* A GS3 request without object data fails after this many seconds; 0: never. */
    unsigned RequestTimeout;
} config_t;

/* On success *Config is a new record with both values set. On failure *Config is
 * NULL, or the still empty record when no configuration file could be found;
 * either way the caller hands it to config_destroy. */
tarvex_result_t config_init(tarvex_gfs_operation_t Operation, config_t **Config);
/* Frees the record and its strings; NULL is ignored. */
void config_destroy(config_t *Config);
/* On success *ConfigFilePath is a malloc'd path the caller frees; NULL on failure. */
tarvex_result_t config_find_config_file(char **ConfigFilePath);

/* Both fill the record's fields from what they find; fields not named keep their values. */
tarvex_result_t config_parse_json(const char *Policy, config_t *Config);
tarvex_result_t config_parse_file(config_t *Config, const char *Path);
/* Finds the next word of `Text`: *WordStart NULL when there is none. */
void config_find_next_word(const char *Text, const char **WordStart, size_t *WordLength);

/* Drops any path after host and port of an http:// or https:// endpoint: returns a
 * new string the caller frees, or NULL when there is nothing to drop (or no memory). */
char *config_normalize_endpoint(const char *EndPoint);

#ifdef __cplusplus
}
#endif

#endif /* GRANARY_CONFIG_H */
