/* Looking a user's GS3 keys up in the access ID file. */
#ifndef GRANARY_ACCESS_ID_H
#define GRANARY_ACCESS_ID_H

#include "tarvex_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* On success *AccessID and *SecretKey are malloc'd strings the caller frees; on
 * failure both are NULL. Neither key ever reaches a message or the trace. */
tarvex_result_t access_id_lookup(const char *AccessIDFile, const char *Username, char **AccessID, char **SecretKey);

#ifdef __cplusplus
}
#endif

#endif /* GRANARY_ACCESS_ID_H */
