// Lists, strings, hashing, threads and range lists of the common runtime.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "tarvex_common.h"

// One cell of a singly linked list. The datum is only referenced, never freed by the list itself.
struct tarvex_list_s {
    void *datum;
    tarvex_list_t *next;
};

// Ranges are kept in insertion order, with no merging or sorting.
struct tarvex_range_list_s {
    std::vector<std::pair<tarvex_off_t, tarvex_off_t>> ranges;
};

namespace {

// Builds a parameter error, puts it in the result table and returns its handle.
tarvex_result_t parameter_error(const char *function, const char *message) {
    return tarvex_error_put(tarvex_error_construct_error(&tarvex_i_common_module, nullptr, TARVEX_GFS_ERROR_PARAMETER,
                                                         "common", function, __LINE__, "%s", message));
}

tarvex_result_t memory_error(const char *function) {
    return tarvex_error_put(tarvex_i_gfs_error_system(&tarvex_i_common_module, ENOMEM, "System error in %s", function));
}

}  // namespace

extern "C" {

/* ---- lists ---------------------------------------------------------------- */

int tarvex_list_insert(tarvex_list_t **headp, void *datum) {
    // Adds the new cell at the head, so the newest datum comes first. headp must be non-null. On
    // malloc failure the list is unchanged and -1 is returned.
    auto *cell = static_cast<tarvex_list_t *>(malloc(sizeof(tarvex_list_t)));
    if (!cell) {
        return -1;
    }
    cell->datum = datum;
    cell->next = *headp;
    *headp = cell;
    return 0;
}

void *tarvex_list_remove(tarvex_list_t **headp, tarvex_list_t *entry) {
    // Walking links rather than cells unlinks the head and inner cells the same way. An entry not
    // in the list gives null, as does a found cell whose datum is null.
    for (tarvex_list_t **link = headp; *link; link = &(*link)->next) {
        if (*link == entry) {
            *link = entry->next;
            void *datum = entry->datum;
            free(entry);
            return datum;
        }
    }
    return nullptr;
}

void *tarvex_list_first(tarvex_list_t *head) {
    return head ? head->datum : nullptr;
}

tarvex_list_t *tarvex_list_rest(tarvex_list_t *head) {
    return head ? head->next : nullptr;
}

tarvex_list_t *tarvex_list_search_pred(tarvex_list_t *head, tarvex_list_pred_t pred, void *arg) {
    for (; head; head = head->next) {
        // Returns the first cell for which pred gives nonzero.
        if (pred(head->datum, arg)) {
            return head;
        }
    }
    return nullptr;
}

tarvex_list_t *tarvex_list_search(tarvex_list_t *head, void *datum) {
    for (; head; head = head->next) {
        // Compares pointers, not the data they point to.
        if (head->datum == datum) {
            return head;
        }
    }
    return nullptr;
}

int tarvex_list_size(tarvex_list_t *head) {
    int size = 0;
    // Counts by walking every cell.
    for (; head; head = head->next) {
        ++size;
    }
    return size;
}

int tarvex_list_empty(tarvex_list_t *head) {
    return head == nullptr;
}

// Frees the cells only. The datums are left to the caller.
void tarvex_list_free(tarvex_list_t *head) {
    while (head) {
        tarvex_list_t *next = head->next;
        free(head);
        head = next;
    }
}

// datum_free is called for every datum before the cells are freed, and it must be non-null because
// it is called without a check.
void tarvex_list_destroy_all(tarvex_list_t *head, tarvex_list_datum_free_t datum_free) {
    for (tarvex_list_t *cell = head; cell; cell = cell->next) {
        datum_free(cell->datum);
    }
    tarvex_list_free(head);
}

/* ---- strings, hashing, threads ----------------------------------------- */

char *tarvex_common_create_string(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    char *text = tarvex_common_v_create_string(format, ap);
    va_end(ap);
    return text;
}

// Returns null when formatting or allocation fails. The caller frees the text.
char *tarvex_common_v_create_string(const char *format, va_list ap) {
    char *text = nullptr;
    if (vasprintf(&text, format, ap) < 0) {
        return nullptr;
    }
    return text;
}

char *tarvex_libc_strdup(const char *string) {
    return string ? strdup(string) : nullptr;
}

// 32-bit FNV-1a over the bytes, reduced modulo `limit`: the same text gives the
// same number in every process and on every run, which job names rely on.
int tarvex_hashtable_string_hash(const void *string, int limit) {
    // A null string or a limit of 0 or less gives 0, which also avoids dividing by zero.
    if (!string || limit <= 0) {
        return 0;
    }
    uint32_t hash = 2166136261u;
    for (const auto *byte = static_cast<const unsigned char *>(string); *byte; ++byte) {
        hash ^= *byte;
        hash *= 16777619u;
    }
    // The result lies in [0, limit). For example, the empty string keeps the start value
    // 2166136261, and with a limit of 10 that gives 1.
    return static_cast<int>(hash % static_cast<uint32_t>(limit));
}

tarvex_thread_t tarvex_thread_self(void) {
    return pthread_self();
}

/* ---- range lists ------------------------------------------------------- */

tarvex_result_t tarvex_range_list_init(tarvex_range_list_t **list_out) {
    // Nothrow new, so running out of memory gives a system error result instead of an exception.
    if (!list_out) {
        return parameter_error("tarvex_range_list_init", "No range list out-parameter");
    }
    *list_out = new (std::nothrow) tarvex_range_list_t;
    return *list_out ? TARVEX_SUCCESS : memory_error("tarvex_range_list_init");
}

// Appends the range as given, with no check for negative, overlapping or duplicate ranges.
tarvex_result_t tarvex_range_list_insert(tarvex_range_list_t *list, tarvex_off_t offset, tarvex_off_t length) {
    if (!list) {
        return parameter_error("tarvex_range_list_insert", "No range list");
    }
    try {
        list->ranges.emplace_back(offset, length);
    } catch (const std::bad_alloc &) {
        return memory_error("tarvex_range_list_insert");
    }
    return TARVEX_SUCCESS;
}

int tarvex_range_list_size(const tarvex_range_list_t *list) {
    return list ? static_cast<int>(list->ranges.size()) : 0;
}

tarvex_result_t tarvex_range_list_at(const tarvex_range_list_t *list, int index, tarvex_off_t *offset,
                                     tarvex_off_t *length) {
    // The outputs are zeroed first, so every failure leaves 0 in each output that was passed.
    if (offset) {
        *offset = 0;
    }
    if (length) {
        *length = 0;
    }
    if (!offset || !length) {
        return parameter_error("tarvex_range_list_at", "No range out-parameter");
    }
    // A null list has size 0, so any index is out of bounds. A list of 2 ranges rejects index 2.
    if (index < 0 || index >= tarvex_range_list_size(list)) {
        return tarvex_error_put(tarvex_error_construct_error(
            &tarvex_i_common_module, nullptr, TARVEX_GFS_ERROR_PARAMETER, "common", "tarvex_range_list_at", __LINE__,
            "Range index %d out of bounds (list of %d)", index, tarvex_range_list_size(list)));
    }
    *offset = list->ranges[static_cast<size_t>(index)].first;
    *length = list->ranges[static_cast<size_t>(index)].second;
    return TARVEX_SUCCESS;
}

void tarvex_range_list_destroy(tarvex_range_list_t *list) {
    // Deleting null does nothing.
    delete list;
}

}  // extern "C"
