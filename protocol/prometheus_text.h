// Prometheus's text format, as the server and the appliance both write their
// metrics: lines appended with printf formats, the HELP and TYPE of a family,
// and histograms from fixed buckets.
#ifndef GRANARY_PROTOCOL_PROMETHEUS_TEXT_H
#define GRANARY_PROTOCOL_PROMETHEUS_TEXT_H

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

namespace granary::prometheus {

// One line of at most 511 bytes; a longer one is cut.
inline void append(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
inline void append(std::string &out, const char *format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0) out.append(line, std::min(static_cast<size_t>(n), sizeof line - 1));
}

inline void header(std::string &out, const char *name, const char *type, const char *help) {
    append(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// A histogram's lines from its buckets: `counts` holds one count per bound, each
// of the observations up to it and above the one before (not cumulative), then
// one for those above every bound. `count` is read after the buckets and may be
// ahead of them by a racing observation; +Inf must equal the count, so it takes
// the larger. `labels` ("a=\"b\"", empty for none) go on every line.
inline void histogram(std::string &out, const char *name, const std::string &labels, std::span<const double> bounds,
                      std::span<const uint64_t> counts, uint64_t count, double sum) {
    const std::string with = labels.empty() ? std::string() : labels + ",";
    const std::string alone = labels.empty() ? std::string() : "{" + labels + "}";
    unsigned long long cumulative = 0;
    for (size_t i = 0; i < bounds.size() && i < counts.size(); ++i) {
        cumulative += counts[i];
        append(out, "%s_bucket{%sle=\"%g\"} %llu\n", name, with.c_str(), bounds[i], cumulative);
    }
    if (counts.size() > bounds.size()) cumulative += counts[bounds.size()];
    const unsigned long long total = std::max<unsigned long long>(cumulative, count);
    append(out, "%s_bucket{%sle=\"+Inf\"} %llu\n", name, with.c_str(), total);
    append(out, "%s_sum%s %.6f\n", name, alone.c_str(), sum);
    append(out, "%s_count%s %llu\n", name, alone.c_str(), total);
}

}  // namespace granary::prometheus

#endif
