/* Where a session finds its appliance and its users' keys. */
#ifndef GRANARY_CONFIG_H
#define GRANARY_CONFIG_H

#include "tarvex_gridftp_server.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CONFIG_DEFAULT_PATH "/etc/granary/GridFTPConfig"

typedef struct config_s {
    char *ConfigFilePath; /* never filled */
    char *EndPoint;       /* owned */
    char *AccessIDFile;   /* owned */
} config_t;

/* On success *Config is a new record with both values set. On failure *Config is
 * NULL, or the still empty record when no configuration file could be found;
 * either way the caller hands it to config_destroy. */
tarvex_result_t config_init(tarvex_gfs_operation_t Operation, config_t **Config);
/* Frees the record and its strings; NULL is ignored. */
void config_destroy(config_t *Config);
/* On success *ConfigFilePath is a malloc'd path the caller frees; NULL on failure. */
tarvex_result_t config_find_config_file(char **ConfigFilePath);

tarvex_result_t config_parse_json(const char *Policy, char **EndPoint, char **AccessIDFile);
tarvex_result_t config_parse_file(char **EndPoint, char **AccessIDFile, const char *Path);
/* Finds the next word of `Text`: *WordStart NULL when there is none. */
void config_find_next_word(const char *Text, const char **WordStart, size_t *WordLength);

/* Drops any path after host and port of an http:// or https:// endpoint: returns a
 * new string the caller frees, or NULL when there is nothing to drop (or no memory). */
char *config_normalize_endpoint(const char *EndPoint);

#ifdef __cplusplus
}
#endif

#endif /* GRANARY_CONFIG_H */
