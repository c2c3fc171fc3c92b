/*
 * Builds the settings record. config_init starts with the default time-outs and reads the server's
 * policy JSON when one is given; otherwise it reads the file named by GRANARY_DSI_CONFIG_FILE or
 * CONFIG_DEFAULT_PATH. In the file, each line holds one key and one value, keys are
 * case-insensitive and '#' starts a comment. The JSON must carry s3_endpoint and gr_access_id_file
 * and may carry the two time-outs. Last, the endpoint is cut back to what precedes its first slash
 * after index 8.
 */
#include "config.h"

#include <ctype.h>
#include <errno.h>
#include <jansson.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <memory>

#include "results.h"

enum { CONFIG_LINE_MAX = 1024 };

#define config_generic_error(Func, Message) results_generic_error("config", (Func), __LINE__, (Message))

/* ---- the configuration file ----------------------------------------------- */

tarvex_result_t config_find_config_file(char **ConfigFilePath)
{
    *ConfigFilePath = nullptr;

    // When set, the environment variable wins, and an unreadable file there is an error; the
    // default path is not tried.
    const char *from_env = getenv("GRANARY_DSI_CONFIG_FILE");
    if (from_env != nullptr) {
        char *path = strdup(from_env);
        if (path == nullptr)
            return results_system_error(errno, "malloc");
        if (access(path, R_OK) != 0) {
            free(path);
            return config_generic_error("config_find_config_file", "Could not open config file defined in environment");
        }
        *ConfigFilePath = path;
        return TARVEX_SUCCESS;
    }

    if (access(CONFIG_DEFAULT_PATH, R_OK) != 0)
        return results_system_error(errno, "Can not access config file");
    *ConfigFilePath = strdup(CONFIG_DEFAULT_PATH);
    if (*ConfigFilePath == nullptr)
        return results_system_error(errno, "malloc");
    return TARVEX_SUCCESS;
}

// A word is a run of non-space characters; a '#' at the start of a word ends the line, but a '#'
// inside a word is kept. For "  EndPoint x" the word starts at 'E' with length 8. A blank or
// comment-only rest gives NULL and 0.
void config_find_next_word(const char *Text, const char **WordStart, size_t *WordLength)
{
    *WordStart = nullptr;
    *WordLength = 0;
    while (*Text != '\0' && isspace((unsigned char)*Text))
        Text++;
    if (*Text == '\0' || *Text == '#')
        return;
    const char *end = Text;
    while (*end != '\0' && !isspace((unsigned char)*end))
        end++;
    *WordStart = Text;
    *WordLength = (size_t)(end - Text);
}

// The length must match exactly, so "EndPoints" is not "EndPoint".
static bool config_key_is(const char *Key, size_t KeyLength, const char *Name)
{
    return KeyLength == strlen(Name) && strncasecmp(Key, Name, KeyLength) == 0;
}

// The message is the raw line, newline included.
static tarvex_result_t config_parsing_error(const char *Line)
{
    return results_wrapped_error("config", "config_parse_file", __LINE__,
                                 results_generic_error("config", "config_parse_file", __LINE__, Line),
                                 "Parsing config options");
}

/* Replaces *Field with a copy of the Length bytes at Value. */
static tarvex_result_t config_set_value(char **Field, const char *Value, size_t Length)
{
    // The copy is made before the old value is freed, so a failed allocation leaves the old value
    // in place; a key given twice keeps the later value.
    char *copy = strndup(Value, Length);
    if (copy == nullptr)
        return results_system_error(errno, "malloc");
    free(*Field);
    *Field = copy;
    return TARVEX_SUCCESS;
}

/* A whole number of seconds, at most CONFIG_MAX_TIMEOUT. */
static bool config_read_seconds(const char *Value, size_t Length, unsigned *Seconds)
{
    // More than 7 digits is refused before any multiplying, so the sum cannot overflow; signs and
    // spaces are refused as non-digits.
    if (Length == 0 || Length > 7)
        return false;
    unsigned long seconds = 0;
    for (size_t i = 0; i < Length; i++) {
        if (!isdigit((unsigned char)Value[i]))
            return false;
        seconds = seconds * 10 + (unsigned long)(Value[i] - '0');
    }
    if (seconds > CONFIG_MAX_TIMEOUT)
        return false;
    *Seconds = (unsigned)seconds;
    return true;
}

/* One piece of the file: a line, or up to CONFIG_LINE_MAX - 1 characters of a longer one. */
static tarvex_result_t config_parse_line(const char *Line, config_t *Config)
{
    const char *key;
    size_t key_length;
    config_find_next_word(Line, &key, &key_length);
    // Blank and comment lines are accepted.
    if (key == nullptr)
        return TARVEX_SUCCESS;

    const char *value;
    size_t value_length;
    config_find_next_word(key + key_length, &value, &value_length);
    // A key without a value, or with a third word, is an error.
    if (value == nullptr)
        return config_parsing_error(Line);

    const char *extra;
    size_t extra_length;
    config_find_next_word(value + value_length, &extra, &extra_length);
    if (extra != nullptr)
        return config_parsing_error(Line);

    if (config_key_is(key, key_length, "EndPoint"))
        return config_set_value(&Config->EndPoint, value, value_length);
    if (config_key_is(key, key_length, "AccessIDFile"))
        return config_set_value(&Config->AccessIDFile, value, value_length);
    // A bad time-out value falls through to the final error, like an unknown key.
    if (config_key_is(key, key_length, "StallTimeout") &&
        config_read_seconds(value, value_length, &Config->StallTimeout))
        return TARVEX_SUCCESS;
    if (config_key_is(key, key_length, "RequestTimeout") &&
        config_read_seconds(value, value_length, &Config->RequestTimeout))
        return TARVEX_SUCCESS;
    return config_parsing_error(Line);
}

tarvex_result_t config_parse_file(config_t *Config, const char *Path)
{
    FILE *file = fopen(Path, "r");
    if (file == nullptr) {
        return results_wrapped_error("config", "config_parse_file", __LINE__, results_system_error(errno, "fopen()"),
                                     "Attempting to open config file");
    }

    tarvex_result_t result = TARVEX_SUCCESS;
    char line[CONFIG_LINE_MAX];
    // Reading stops at the first failing line, and the values set before it stay in Config.
    while (result == TARVEX_SUCCESS && fgets(line, sizeof(line), file) != nullptr)
        result = config_parse_line(line, Config);
    fclose(file);
    return result;
}

/* ---- the collection storage policy ------------------------------------------ */

struct JsonDeleter {
    // Lets unique_ptr drop the reference on every return; strings unpacked with "s" point into the
    // JSON and are valid only while it lives, which is why config_set_value copies them.
    void operator()(json_t *json) const
    {
        json_decref(json);
    }
};

static tarvex_result_t config_unpacking_error(const json_error_t *JsonError)
{
    // The error becomes a 500 INTERNAL_ERROR response; if the message cannot be built, a fixed
    // text is used.
    char *message = tarvex_common_create_string("Error unpacking collection storage policy: %s\n", JsonError->text);
    tarvex_object_t *error = tarvex_gfs_ftp_response_error_construct(
        nullptr, nullptr, 500, "INTERNAL_ERROR", "%s%s",
        "GridFTP-Error: ", message ? message : "Error unpacking collection storage policy");
    free(message);
    return tarvex_error_put(error);
}

/* The optional time-out members: whole seconds from 0 to CONFIG_MAX_TIMEOUT. */
static tarvex_result_t config_unpack_timeouts(json_t *Json, config_t *Config)
{
    json_error_t json_error;
    // The current values are preloaded, so an absent optional member keeps its default.
    json_int_t stall = Config->StallTimeout;
    json_int_t request = Config->RequestTimeout;
    if (json_unpack_ex(Json, &json_error, 0, "{s?I, s?I}", "stall_timeout", &stall, "request_timeout", &request) != 0)
        return config_unpacking_error(&json_error);
    // The range is checked on json_int_t before narrowing to unsigned, so a negative time-out is
    // refused and not wrapped; the check writes its message into json_error's text buffer.
    for (json_int_t seconds : {stall, request}) {
        if (seconds < 0 || seconds > CONFIG_MAX_TIMEOUT) {
            snprintf(json_error.text, sizeof(json_error.text), "a time-out must be from 0 to %d seconds",
                     CONFIG_MAX_TIMEOUT);
            return config_unpacking_error(&json_error);
        }
    }
    Config->StallTimeout = (unsigned)stall;
    Config->RequestTimeout = (unsigned)request;
    return TARVEX_SUCCESS;
}

tarvex_result_t config_parse_json(const char *Policy, config_t *Config)
{
    json_error_t json_error;
    std::unique_ptr<json_t, JsonDeleter> json(json_loads(Policy, 0, &json_error));
    if (!json) {
        char *message = tarvex_common_create_string("Error loading collection storage policy: %s\n", json_error.text);
        tarvex_result_t result =
            config_generic_error("config_parse_json", message ? message : "Error loading collection storage policy");
        free(message);
        return result;
    }

    const char *endpoint = nullptr;
    const char *access_id_file = nullptr;
    // Both members are required strings; flags 0 leaves other members allowed.
    if (json_unpack_ex(json.get(), &json_error, 0, "{s:s, s:s}", "s3_endpoint", &endpoint, "gr_access_id_file",
                       &access_id_file) != 0)
        return config_unpacking_error(&json_error);

    // Time-outs are checked first, so a bad one leaves the endpoint and file unset.
    tarvex_result_t result = config_unpack_timeouts(json.get(), Config);
    if (result == TARVEX_SUCCESS)
        result = config_set_value(&Config->EndPoint, endpoint, strlen(endpoint));
    if (result == TARVEX_SUCCESS)
        result = config_set_value(&Config->AccessIDFile, access_id_file, strlen(access_id_file));
    return result;
}

/* ---- the record ----------------------------------------------------------- */

static bool config_begins_with(const char *Text, const char *Prefix)
{
    return strncmp(Text, Prefix, strlen(Prefix)) == 0;
}

// Returns a copy of everything before the first slash found from index 8 on; a 20-character
// endpoint whose slash sits at index 12 yields its first 12 characters. NULL means the caller
// keeps the endpoint as it is.
char *config_normalize_endpoint(const char *EndPoint)
{
    /* Index 8 is just past "https://"; a shorter endpoint has no path to drop. */
    if (!config_begins_with(EndPoint, "http://") && !config_begins_with(EndPoint, "https://"))
        return nullptr;
    if (strlen(EndPoint) <= 8)
        return nullptr;
    const char *slash = strchr(EndPoint + 8, '/');
    if (slash == nullptr)
        return nullptr;
    return strndup(EndPoint, (size_t)(slash - EndPoint));
}

void config_destroy(config_t *Config)
{
    // A NULL record is accepted.
    if (Config == nullptr)
        return;
    free(Config->EndPoint);
    free(Config->AccessIDFile);
    free(Config);
}

static tarvex_result_t config_read_file(config_t *Config, const char *Path)
{
    tarvex_result_t result = config_parse_file(Config, Path);
    if (result != TARVEX_SUCCESS)
        return result;
    /* Both values are needed further on; a file without them is refused here. */
    if (Config->EndPoint == nullptr)
        return config_generic_error("config_init", "Missing EndPoint in config file");
    if (Config->AccessIDFile == nullptr)
        return config_generic_error("config_init", "Missing AccessIDFile in config file");
    return TARVEX_SUCCESS;
}

tarvex_result_t config_init(tarvex_gfs_operation_t Operation, config_t **Config)
{
    *Config = static_cast<config_t *>(calloc(1, sizeof(config_t)));
    // calloc leaves both strings NULL, so config_destroy and config_set_value can free them
    // unconditionally.
    if (*Config == nullptr)
        return results_system_error(errno, "malloc");
    (*Config)->StallTimeout = CONFIG_DEFAULT_STALL_TIMEOUT;
    (*Config)->RequestTimeout = CONFIG_DEFAULT_REQUEST_TIMEOUT;

    char *policy = nullptr;
    // The call's result is not checked; a NULL policy selects the file path.
    tarvex_gridftp_server_get_config_data(Operation, "config", &policy);

    tarvex_result_t result;
    if (policy != nullptr) {
        result = config_parse_json(policy, *Config);
    } else {
        char *path = nullptr;
        result = config_find_config_file(&path);
        if (result != TARVEX_SUCCESS)
            return result; /* the empty record stays in *Config */
        result = config_read_file(*Config, path);
        free(path);
    }

    // On failure the partly filled record is destroyed, and *Config is cleared so the caller
    // cannot use it.
    if (result != TARVEX_SUCCESS) {
        config_destroy(*Config);
        *Config = nullptr;
        free(policy);
        return result;
    }

    // A NULL from normalisation, whether there was no path or the copy failed, keeps the original
    // endpoint.
    char *normalized = config_normalize_endpoint((*Config)->EndPoint);
    if (normalized != nullptr) {
        free((*Config)->EndPoint);
        (*Config)->EndPoint = normalized;
    }
    free(policy);
    return TARVEX_SUCCESS;
}
