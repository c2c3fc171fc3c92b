// The lock annotations and annotated mutexes the server and the appliance share
// (protocol/lock_annotations.h), under the server's namespace.
#pragma once

#include "../protocol/lock_annotations.h"

namespace tarvex {

using granary::Mutex;
using granary::MutexLock;
using granary::MutexUniqueLock;

}  // namespace tarvex
