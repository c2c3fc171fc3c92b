// SIGINT and SIGTERM during a copy: the partial download beside DEST is
// removed and standard error says what was interrupted; the client then dies
// of the signal, as the shell expects.
#pragma once
#include <string>

// Installs the handlers; once, before any thread starts.
void interrupt_install();

// While alive, an interruption names WHAT ("download of /b/f to f") and
// removes PARTIAL (empty: nothing to remove).
class InterruptScope {
public:
    InterruptScope(const std::string &what, const std::string &partial);
    ~InterruptScope();
    InterruptScope(const InterruptScope &) = delete;
    InterruptScope &operator=(const InterruptScope &) = delete;
};
