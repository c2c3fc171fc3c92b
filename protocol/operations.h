// Every operation of a Granary appliance, once: its name (the request counters'
// and the admin interface's), its HTTP method, and the fields a request cannot
// do without. libgs3 and the appliance both derive from this table.
#ifndef GRANARY_PROTOCOL_OPERATIONS_H
#define GRANARY_PROTOCOL_OPERATIONS_H

#include <cstddef>
#include <iterator>

namespace granary {

// The fields of a request, as bits of OperationInfo::required.
enum RequestField : unsigned {
    kNeedsBucket = 1u << 0,
    kNeedsKey = 1u << 1,
    kNeedsJobId = 1u << 2,
    kNeedsObjectList = 1u << 3,
};

// The one list: the enum and the table below are both made from it, so that
// neither can lack an operation the other has. X(name, method, required fields).
#define GRANARY_OPERATIONS(X)                               \
    X(GetService, "GET", 0)                                 \
    X(GetBucket, "GET", kNeedsBucket)                       \
    X(PutBucket, "PUT", kNeedsBucket)                       \
    X(DeleteBucket, "DELETE", kNeedsBucket)                 \
    X(HeadObject, "HEAD", kNeedsBucket | kNeedsKey)         \
    X(GetObject, "GET", kNeedsBucket | kNeedsKey)           \
    X(PutObject, "PUT", kNeedsBucket | kNeedsKey)           \
    X(DeleteObject, "DELETE", kNeedsBucket | kNeedsKey)     \
    X(DeleteFolder, "DELETE", kNeedsBucket | kNeedsKey)     \
    X(StartBulkPut, "PUT", kNeedsBucket | kNeedsObjectList) \
    X(StartBulkGet, "PUT", kNeedsBucket | kNeedsObjectList) \
    X(ReadyChunks, "GET", kNeedsJobId)                      \
    X(ActiveJobs, "GET", 0)                                 \
    X(DescribeJob, "GET", kNeedsJobId)                      \
    X(CancelJob, "DELETE", kNeedsJobId)

enum class Operation {
#define GRANARY_OPERATION_ENUM(name, method, required) name,
    GRANARY_OPERATIONS(GRANARY_OPERATION_ENUM)
#undef GRANARY_OPERATION_ENUM
};

struct OperationInfo {
    Operation operation;
    const char *name;
    const char *method;
    unsigned required;  // RequestField bits
};

inline constexpr OperationInfo kOperations[] = {
#define GRANARY_OPERATION_ENTRY(name, method, required) {Operation::name, #name, method, required},
    GRANARY_OPERATIONS(GRANARY_OPERATION_ENTRY)
#undef GRANARY_OPERATION_ENTRY
};

inline constexpr std::size_t kOperationCount = std::size(kOperations);

// Each entry sits at its operation's place.
constexpr bool operations_in_order() {
    for (std::size_t i = 0; i < kOperationCount; ++i)
        if (static_cast<std::size_t>(kOperations[i].operation) != i) return false;
    return true;
}
static_assert(operations_in_order(), "kOperations lists every Operation once, in the enum's order");

constexpr const OperationInfo &operation_info(Operation operation) {
    return kOperations[static_cast<std::size_t>(operation)];
}

}  // namespace granary

#endif
