#include "access_id.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "results.h"

enum { ACCESS_ID_LINE_MAX = 1024 };

#define access_id_error(Message) results_generic_error("access_id", "access_id_lookup", __LINE__, (Message))

static tarvex_result_t access_id_open_error(void)
{
    return results_wrapped_error("access_id", "access_id_lookup", __LINE__, results_system_error(errno, "fopen()"),
                                 "Attempting to open AccessIDFile file");
}

/* Fields of a line: the user name and the access ID end at a blank only (a tab
 * or the line feed belongs to the field); the secret key ends at a blank or a
 * line feed, so a carriage return before it stays in the key. */
static tarvex_result_t access_id_take_keys(char *Rest, char **AccessID, char **SecretKey)
{
    char *save = Rest;
    const char *access_id = strtok_r(nullptr, " ", &save);
    if (access_id == nullptr)
        return access_id_error("Could not get access ID for user");
    const char *secret_key = strtok_r(nullptr, " \n", &save);
    if (secret_key == nullptr)
        return access_id_error("Could not get secret key for user");
    *AccessID = tarvex_libc_strdup(access_id);
    *SecretKey = tarvex_libc_strdup(secret_key);
    if (*AccessID == nullptr || *SecretKey == nullptr)
        return results_system_error(errno, "malloc");
    return TARVEX_SUCCESS;
}

static tarvex_result_t access_id_scan(FILE *File, const char *Username, char **AccessID, char **SecretKey)
{
    char line[ACCESS_ID_LINE_MAX];
    while (fgets(line, sizeof(line), File) != nullptr) {
        char *save = nullptr;
        const char *user = strtok_r(line, " ", &save);
        if (user == nullptr || user[0] == '#' || strcmp(user, Username) != 0)
            continue;
        return access_id_take_keys(save, AccessID, SecretKey);
    }
    return access_id_error("AccessID not found");
}

tarvex_result_t access_id_lookup(const char *AccessIDFile, const char *Username, char **AccessID, char **SecretKey)
{
    *AccessID = nullptr;
    *SecretKey = nullptr;

    FILE *file = fopen(AccessIDFile, "r");
    if (file == nullptr)
        return access_id_open_error();
    tarvex_result_t result = access_id_scan(file, Username, AccessID, SecretKey);
    fclose(file);

    if (result != TARVEX_SUCCESS) {
        free(*AccessID);
        free(*SecretKey);
        *AccessID = nullptr;
        *SecretKey = nullptr;
    }
    return result;
}
