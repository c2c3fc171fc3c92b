/* The plug-in module's version record. */
#ifndef GRANARY_VERSION_H
#define GRANARY_VERSION_H

#include "tarvex_common.h"

static const tarvex_version_t version = {
    1,          /* major */
    14,         /* minor */
    1747663850, /* timestamp: when this version was released, seconds since the epoch */
    99999       /* branch_id */
};

#endif /* GRANARY_VERSION_H */
