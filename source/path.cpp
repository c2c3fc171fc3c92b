/*
 * Splits a server path into a bucket, the first non-empty component, and an object, the remaining
 * components rejoined with single "/". On allocation failure both results are dropped together.
 * The NDEBUG guard keeps the leading-slash assertion active in every build.
 */
#include "path.h"

#include <assert.h>

#ifdef NDEBUG
#error "the plug-in's assertions must stay in every build: do not define NDEBUG"
#endif

#include <stdlib.h>
#include <string.h>

#include "tarvex_common.h"

/* Appends "/" and Component to *Object, replacing it. */
static void path_append(char **Object, const char *Component)
{
    char *joined = tarvex_common_create_string("%s/%s", *Object, Component);
    free(*Object);
    *Object = joined;
}

void path_split(const char *Path, char **Bucket, char **Object)
{
    *Bucket = nullptr;
    *Object = nullptr;
    assert(Path[0] == '/');

    char *copy = strdup(Path);
    if (copy == nullptr)
        return;
    char *save = nullptr;
    bool complete = true;
    for (char *component = strtok_r(copy, "/", &save); complete && component != nullptr;
         component = strtok_r(nullptr, "/", &save)) {
        // For "/b//x/y" the tokens are b, x and y: b becomes the bucket, x starts the object, and
        // y is appended to give "x/y".
        char **target = *Bucket == nullptr ? Bucket : Object;
        if (*target == nullptr)
            *target = strdup(component);
        else
            path_append(target, component);
        // A failed strdup or join stops the loop, and the cleanup below then drops both results.
        complete = *target != nullptr;
    }
    free(copy);
    /* A half-split path would name another bucket or object: give neither. */
    if (!complete) {
        free(*Bucket);
        free(*Object);
        *Bucket = nullptr;
        *Object = nullptr;
    }
}
