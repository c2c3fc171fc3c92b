/*
 * An optional interface a storage plug-in offers beside its interface table:
 * what it refuses, and what its failures mean to a client. The server answers
 * with it (REST and FEAT, the reply code of a failure) and so needs to know no
 * plug-in's words or flags. A plug-in registers its policy in
 * tarvex_i_gfs_dsi_policy_registry under its DSI name when it activates and
 * removes it when it deactivates; a plug-in without one gets the server's
 * defaults: everything offered, and failures answered by the operation's kind.
 */
#ifndef TARVEX_DSI_POLICY_H
#define TARVEX_DSI_POLICY_H

#include "tarvex_common.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The policies of storage plug-ins, keyed by DSI name; the data is a
 * tarvex_dsi_policy_t, borrowed for as long as the entry stays. */
extern TARVEX_EXPORT tarvex_extension_registry_t tarvex_i_gfs_dsi_policy_registry;

/* What the plug-in refuses (bits of tarvex_dsi_policy_t.refuses). */
enum {
    /* Reads that start past a file's first byte: restarted and partial downloads. */
    TARVEX_DSI_REFUSES_OFFSETS = 1,
    /* Uploads that continue a file at an offset. */
    TARVEX_DSI_REFUSES_RESTARTS = 2
};

/* What a failure means, and so how a client should take it. */
typedef enum tarvex_dsi_failure_class_e {
    TARVEX_DSI_FAILURE_UNKNOWN = 0,     /* no opinion: the server answers by the operation */
    TARVEX_DSI_FAILURE_PERMANENT = 1,   /* no retry changes it (missing, denied, exists) */
    TARVEX_DSI_FAILURE_NAME = 2,        /* the name itself is refused */
    TARVEX_DSI_FAILURE_TRANSIENT = 3,   /* busy, timed out, unreachable: try again later */
    TARVEX_DSI_FAILURE_UNSUPPORTED = 4, /* a request the storage does not serve */
    TARVEX_DSI_FAILURE_SUPERSEDED = 5   /* an upload that a newer upload of the same name replaced */
} tarvex_dsi_failure_class_t;

/* The class of the failure `error` (borrowed, the outermost error of its
 * chain), a tarvex_dsi_failure_class_t value as an int, so that a value this
 * server does not know (from a newer plug-in) is still a valid one: it is
 * taken as UNKNOWN. It must not keep, change or destroy the error, must not
 * block, and may be called on any thread. */
typedef int (*tarvex_dsi_classify_func_t)(const tarvex_object_t *error);

typedef struct tarvex_dsi_policy_s {
    int refuses;                         /* TARVEX_DSI_REFUSES_* bits */
    tarvex_dsi_classify_func_t classify; /* may be NULL: every failure UNKNOWN */
} tarvex_dsi_policy_t;

#ifdef __cplusplus
}
#endif

#endif /* TARVEX_DSI_POLICY_H */
