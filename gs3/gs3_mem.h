// libgs3's hook for "mem://NAME" endpoints: services living in this process.
//
// libgs3 itself knows no in-process service. A program that has some (tests,
// benchmarks: the appliance model) installs a resolver that turns NAME into a
// granary::Service; requests of clients whose endpoint is "mem://NAME" then call
// that service directly on the requesting thread, without HTTP.
//
//   gs3::set_mem_resolver([](const std::string &name) { return find_service(name); });
//
// Without a resolver, or when it returns null, a mem:// request fails with
// GS3_ERROR_REQUEST_FAILED.
#ifndef GS3_MEM_H
#define GS3_MEM_H

#include <functional>
#include <memory>
#include <string>

#include "gs3.h"
#include "protocol.h"

namespace gs3 {

using MemResolver = std::function<std::shared_ptr<granary::Service>(const std::string &name)>;

// Replaces the process's resolver; an empty one removes it. Safe to call while
// requests run: each request uses the resolver installed when it started. The
// resolver is called from any requesting thread, so it must be thread-safe.
GS3_EXPORT void set_mem_resolver(MemResolver resolver);

}  // namespace gs3

#endif
