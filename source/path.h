/* Mapping a server path onto a bucket and an object name. */
#ifndef GRANARY_PATH_H
#define GRANARY_PATH_H

#ifdef __cplusplus
extern "C" {
#endif

/* "/" names neither, "/b" a bucket, "/b/x/y" bucket b and object "x/y"; runs of "/"
 * separate components and empty components are dropped. *Bucket and *Object are
 * NULL or malloc'd strings the caller frees. Path must begin with "/". */
void path_split(const char *Path, char **Bucket, char **Object);

#ifdef __cplusplus
}
#endif

#endif /* GRANARY_PATH_H */
