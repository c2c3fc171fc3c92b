#include "interrupt.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>

namespace {

constexpr size_t interrupt_text_max = 4096;

// What the handler reads. The main thread fills the slot not in use and then
// publishes its index, so that a handler never reads a slot being written.
struct Slot {
    char what[interrupt_text_max];
    char partial[interrupt_text_max];
};

Slot slots[2];
std::atomic<int> current{-1};  // the published slot; -1: nothing running
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads it");

void interrupt_write(const char *text) {
    (void)!::write(STDERR_FILENO, text, std::strlen(text));
}

// Only async-signal-safe calls here.
void interrupt_handle(int signal_number) {
    int index = current.load();
    if (index >= 0) {
        const Slot &slot = slots[index];
        interrupt_write("\ntarvex-gridftp-copy: interrupted: ");
        interrupt_write(slot.what);
        if (slot.partial[0] != '\0' && ::unlink(slot.partial) == 0) {
            interrupt_write("; removed the partial file ");
            interrupt_write(slot.partial);
        }
        interrupt_write("\n");
    }
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// FROM into TO, cut to fit; CUT_EMPTIES: rather nothing than a part (a
// path cut short could name another file).
void interrupt_copy(char *to, const std::string &from, bool cut_empties) {
    size_t count = std::min(from.size(), interrupt_text_max - 1);
    if (cut_empties && count < from.size()) count = 0;
    std::memcpy(to, from.data(), count);
    to[count] = '\0';
}

}  // namespace

void interrupt_install() {
    struct sigaction action {};
    action.sa_handler = interrupt_handle;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

InterruptScope::InterruptScope(const std::string &what, const std::string &partial) {
    int index = current.load() == 0 ? 1 : 0;
    interrupt_copy(slots[index].what, what, false);
    interrupt_copy(slots[index].partial, partial, true);
    current.store(index);
}

InterruptScope::~InterruptScope() {
    current.store(-1);
}
