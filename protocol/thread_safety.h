// The lock annotations and annotated mutexes of lock_annotations.h under the
// tarvex namespace, for libgs3, the client and the server.
#pragma once

#include "lock_annotations.h"

namespace tarvex {

using granary::Mutex;
using granary::MutexLock;
using granary::MutexUniqueLock;

}  // namespace tarvex
