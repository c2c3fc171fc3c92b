#include "error.h"

#include <stdlib.h>
#include <string.h>

static const char *error_code_name(int Code)
{
    switch (Code) {
    case GS3_ERROR_INVALID_XML: return "GS3_ERROR_INVALID_XML";
    case GS3_ERROR_CURL_HANDLE: return "GS3_ERROR_CURL_HANDLE";
    case GS3_ERROR_REQUEST_FAILED: return "GS3_ERROR_REQUEST_FAILED";
    case GS3_ERROR_MISSING_ARGS: return "GS3_ERROR_MISSING_ARGS";
    case GS3_ERROR_BAD_STATUS_CODE: return "GS3_ERROR_BAD_STATUS_CODE";
    case GS3_ERROR_TOO_MANY_REDIRECTS: return "GS3_ERROR_TOO_MANY_REDIRECTS";
    default: return "UNKNOWN";
    }
}

static const char *error_text(const gs3_str *String)
{
    return (String != nullptr && String->value != nullptr) ? String->value : "Empty";
}

tarvex_result_t error_translate(const gs3_error *Error)
{
    if (Error == nullptr)
        return TARVEX_SUCCESS;

    /* The code may hold any int, also one the enumeration does not name: read the
     * stored bits as an int rather than as the enumeration. */
    int code;
    memcpy(&code, &Error->code, sizeof(code));
    const gs3_error_response *response = Error->error;
    char *message = tarvex_common_create_string(
        "A GS3 error has occurred. Code: %s (%d) Message: %s Response->Error Code: %s "
        "Response->HTTP Code: %d Response->Message: %s Response->Resource: %s Response->ResourceID: %lu ",
        error_code_name(code), code, error_text(Error->message), error_text(response ? response->code : nullptr),
        response ? response->http_error_code : 0, error_text(response ? response->message : nullptr),
        error_text(response ? response->resource : nullptr), (unsigned long)(response ? response->resource_id : 0));

    tarvex_object_t *object =
        tarvex_error_construct_error(nullptr, nullptr, TARVEX_GFS_ERROR_GENERIC, "error", "error_translate", __LINE__,
                                     "%s", message ? message : "A GS3 error has occurred.");
    free(message);
    return tarvex_error_put(object);
}
