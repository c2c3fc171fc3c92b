// Dropping a plug-in result: its error object, if any, is destroyed.
#ifndef GRANARY_FUZZ_RESULT_H
#define GRANARY_FUZZ_RESULT_H

#include "tarvex_common.h"

namespace fuzz {

inline void drop(tarvex_result_t result) {
    if (result != TARVEX_SUCCESS) {
        tarvex_error_destroy(tarvex_error_get(result));
    }
}

}  // namespace fuzz

#endif
