// A listing page read straight from its text into the response records. The
// pass reads the plain XML the appliance writes (a declaration, elements with
// attributes, text with the five named entities) and gives up on anything else,
// and on any page that answers_read would refuse: answers_read reads those.
// What the pass accepts it reads as answers_read does: the first of each field
// counts, a field that is absent reads as empty, text that is only blanks reads
// as empty, and elements it does not know are skipped with all they hold.
#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstring>
#include <string_view>

#include "answers.h"
#include "internal.h"

namespace gs3 {

namespace {

constexpr size_t kMaxSkippedDepth = 32;     // elements open at once inside one that is skipped
constexpr size_t kTypicalEntryBytes = 256;  // of a <Contents> as the appliance writes it, a little less

using Page = Owned<gs3_list_bucket_result_response, gs3_list_bucket_result_response_free>;

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Names as pugixml reads them, a little stricter: what it might read otherwise
// is left to it. 1: may start a name, 2: may follow in one.
constexpr auto kNameChars = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
        const bool inner = start || (c >= '0' && c <= '9') || c == '-' || c == '.';
        table[static_cast<size_t>(c)] = static_cast<unsigned char>((start ? 1 : 0) | (inner ? 2 : 0));
    }
    return table;
}();

bool is_name_start(char c) {
    return kNameChars[static_cast<unsigned char>(c)] & 1;
}

bool is_name_char(char c) {
    return kNameChars[static_cast<unsigned char>(c)] & 2;
}

bool blank_only(std::string_view text) {
    for (char c : text)
        if (!is_blank(c)) return false;
    return true;
}

// A pointer array that grows as a page is read. The page owns the array and
// counts the records placed in it, so that a page given up half read frees what
// it holds; room is made before a record is made, so that none is left unowned.
template <class T>
class Growing {
public:
    Growing(T **&array, size_t &count, size_t first_capacity)
        : array_(array), count_(count), first_capacity_(first_capacity) {}
    void make_room() {
        if (count_ < capacity_) return;
        const size_t capacity = capacity_ ? capacity_ * 2 : first_capacity_;
        void *grown = std::realloc(array_, capacity * sizeof(T *));
        if (!grown) throw std::bad_alloc();
        array_ = static_cast<T **>(grown);
        capacity_ = capacity;
    }
    // After make_room.
    void add(T *item) {
        array_[count_++] = item;
    }

private:
    T **&array_;
    size_t &count_;
    const size_t first_capacity_;
    size_t capacity_ = 0;
};

class ListingScan {
public:
    explicit ListingScan(const std::string &body) : at_(body.data()), end_(body.data() + body.size()) {}

    gs3_list_bucket_result_response *read() {
        if (!declaration()) return nullptr;
        skip_blanks();
        Tag root;
        if (!open_tag(root) || root.name != "ListBucketResult" || root.empty) return nullptr;
        Page page(alloc_record<gs3_list_bucket_result_response>());
        if (!read_root(*page)) return nullptr;
        skip_blanks();
        if (at_ != end_) return nullptr;
        return page.release();
    }

private:
    struct Tag {
        std::string_view name;
        bool empty = false;  // <Name/>
    };

    // "<?xml ...?>" in UTF-8, or none.
    bool declaration() {
        const std::string_view rest(at_, left());
        if (rest.substr(0, 2) != "<?") return true;
        if (rest.size() < 6 || rest.substr(0, 5) != "<?xml" || !is_blank(rest[5])) return false;
        const size_t close = rest.find("?>");
        if (close == std::string_view::npos) return false;
        const std::string_view inside = rest.substr(5, close - 5);
        at_ += close + 2;
        const size_t encoding = inside.find("encoding");
        if (encoding == std::string_view::npos) return true;
        size_t i = encoding + 8;
        while (i < inside.size() && is_blank(inside[i])) ++i;
        if (i >= inside.size() || inside[i++] != '=') return false;
        while (i < inside.size() && is_blank(inside[i])) ++i;
        if (i >= inside.size() || (inside[i] != '"' && inside[i] != '\'')) return false;
        const size_t value_end = inside.find(inside[i], i + 1);
        if (value_end == std::string_view::npos) return false;
        const std::string_view value = inside.substr(i + 1, value_end - i - 1);
        return value.size() == 5 && (value[0] == 'U' || value[0] == 'u') && (value[1] == 'T' || value[1] == 't') &&
               (value[2] == 'F' || value[2] == 'f') && value.substr(3) == "-8";
    }

    size_t left() const {
        return static_cast<size_t>(end_ - at_);
    }

    void skip_blanks() {
        while (at_ != end_ && is_blank(*at_)) ++at_;
    }

    bool name(std::string_view &out) {
        const char *start = at_;
        if (at_ == end_ || !is_name_start(*at_)) return false;
        while (at_ != end_ && is_name_char(*at_)) ++at_;
        out = std::string_view(start, static_cast<size_t>(at_ - start));
        return true;
    }

    // A start tag at `at_`, its attributes passed over unread.
    bool open_tag(Tag &tag) {
        if (end_ - at_ < 2 || *at_ != '<') return false;
        ++at_;
        if (!name(tag.name)) return false;
        for (;;) {
            const char *before = at_;
            skip_blanks();
            if (at_ == end_) return false;
            if (*at_ == '>') {
                ++at_;
                tag.empty = false;
                return true;
            }
            if (*at_ == '/') {
                if (end_ - at_ < 2 || at_[1] != '>') return false;
                at_ += 2;
                tag.empty = true;
                return true;
            }
            if (at_ == before || !attribute()) return false;
        }
    }

    bool attribute() {
        std::string_view ignored;
        if (!name(ignored)) return false;
        skip_blanks();
        if (at_ == end_ || *at_++ != '=') return false;
        skip_blanks();
        if (at_ == end_ || (*at_ != '"' && *at_ != '\'')) return false;
        const char quote = *at_++;
        const char *close = static_cast<const char *>(std::memchr(at_, quote, left()));
        if (!close || std::memchr(at_, '<', static_cast<size_t>(close - at_))) return false;
        at_ = close + 1;
        return true;
    }

    // "</name>", blanks allowed before the ">".
    bool close_tag(std::string_view expected) {
        const size_t size = expected.size();
        if (left() < size + 3 || at_[0] != '<' || at_[1] != '/' || std::memcmp(at_ + 2, expected.data(), size) != 0)
            return false;
        at_ += size + 2;
        if (is_name_char(*at_)) return false;
        skip_blanks();
        if (at_ == end_ || *at_ != '>') return false;
        ++at_;
        return true;
    }

    // Passes over the text before the next tag. True at a tag ("<" and a name or "</"),
    // false at the end or at a comment, CDATA, a processing instruction or a declaration.
    bool to_tag() {
        const char *next = static_cast<const char *>(std::memchr(at_, '<', left()));
        if (!next || end_ - next < 2) return false;
        at_ = next;
        return at_[1] != '!' && at_[1] != '?';
    }

    // Reads the next child of an element: false at the element's end tag (`ended`
    // set) or at anything the pass gives up on (`ended` left false).
    bool next_child(std::string_view parent, Tag &child, bool &ended) {
        ended = false;
        if (!to_tag()) return false;
        if (at_[1] == '/') {
            ended = close_tag(parent);
            return false;
        }
        return open_tag(child);
    }

    // Passes over an element whose start tag was read, with all it holds.
    bool skip(const Tag &tag) {
        if (tag.empty) return true;
        std::string_view open[kMaxSkippedDepth];
        size_t depth = 0;
        open[depth++] = tag.name;
        while (depth > 0) {
            if (!to_tag()) return false;
            if (at_[1] == '/') {
                if (!close_tag(open[--depth])) return false;
                continue;
            }
            Tag inner;
            if (!open_tag(inner)) return false;
            if (inner.empty) continue;
            if (depth == kMaxSkippedDepth) return false;
            open[depth++] = inner.name;
        }
        return true;
    }

    // The text of an element that holds text only, its named entities replaced.
    bool text(const Tag &tag, std::string_view &out) {
        out = {};
        if (tag.empty) return true;
        const char *start = at_;
        const char *next = static_cast<const char *>(std::memchr(at_, '<', left()));
        if (!next) return false;
        at_ = next;
        if (!close_tag(tag.name)) return false;
        const std::string_view raw(start, static_cast<size_t>(next - start));
        if (blank_only(raw)) return true;
        // pugixml turns line ends into "\n"; such texts are left to it.
        if (raw.find('\r') != std::string_view::npos) return false;
        if (raw.find('&') == std::string_view::npos) {
            out = raw;
        } else if (!unescape(raw, out)) {
            return false;
        }
        return out.size() <= kMaxTextBytes;
    }

    bool unescape(std::string_view raw, std::string_view &out) {
        static constexpr std::pair<std::string_view, char> kEntities[] = {
            {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
        unescaped_.clear();
        size_t i = 0;
        while (i < raw.size()) {
            const size_t amp = raw.find('&', i);
            unescaped_.append(raw.substr(i, amp == std::string_view::npos ? std::string_view::npos : amp - i));
            if (amp == std::string_view::npos) break;
            const std::string_view rest = raw.substr(amp);
            bool known = false;
            for (const auto &[entity, character] : kEntities) {
                if (rest.substr(0, entity.size()) != entity) continue;
                unescaped_ += character;
                i = amp + entity.size();
                known = true;
                break;
            }
            if (!known) return false;
        }
        out = unescaped_;
        return true;
    }

    // The text of the first of a field; the later ones are passed over. An
    // entity tag loses the quotes around it.
    bool field(const Tag &tag, gs3_str *&slot, bool quoted = false) {
        if (slot) return skip(tag);
        std::string_view value;
        if (!text(tag, value)) return false;
        if (quoted && value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        slot = new_text(value.data(), value.size());
        return true;
    }

    bool number(const Tag &tag, bool &seen, uint64_t &value) {
        if (seen) return skip(tag);
        std::string_view digits;
        if (!text(tag, digits)) return false;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        seen = true;
        return ec == std::errc() && ptr == digits.data() + digits.size() && !digits.empty();
    }

    bool read_owner(const Tag &tag, gs3_user_response &owner) {
        if (tag.empty) return true;
        Tag child;
        bool ended = false;
        while (next_child(tag.name, child, ended)) {
            const bool ok = child.name == "ID"            ? field(child, owner.id)
                            : child.name == "DisplayName" ? field(child, owner.display_name)
                                                          : skip(child);
            if (!ok) return false;
        }
        return ended;
    }

    bool read_contents(const Tag &tag, gs3_contents_response &entry) {
        entry.is_latest = GS3_TRUE;
        bool sized = false;
        bool ended = tag.empty;
        Tag child;
        while (!tag.empty && next_child(tag.name, child, ended)) {
            bool ok = true;
            if (child.name == "Key") {
                ok = field(child, entry.key);
            } else if (child.name == "Size") {
                ok = number(child, sized, entry.size);
            } else if (child.name == "ETag") {
                ok = field(child, entry.e_tag, true);
            } else if (child.name == "LastModified") {
                ok = field(child, entry.last_modified);
            } else if (child.name == "StorageClass") {
                ok = field(child, entry.storage_class);
            } else if (child.name == "Owner" && !entry.owner) {
                entry.owner = alloc_record<gs3_user_response>();
                ok = read_owner(child, *entry.owner);
            } else {
                ok = skip(child);
            }
            if (!ok) return false;
        }
        if (!ended || !sized) return false;
        if (!entry.owner) entry.owner = alloc_record<gs3_user_response>();
        fill(entry.owner->id);
        fill(entry.owner->display_name);
        fill(entry.key);
        fill(entry.last_modified);
        fill(entry.storage_class);
        fill(entry.e_tag);
        return true;
    }

    // An absent field reads as empty.
    static void fill(gs3_str *&slot) {
        if (!slot) slot = new_text("", 0);
    }

    bool read_common_prefix(const Tag &tag, gs3_str *&prefix) {
        bool ended = tag.empty;
        Tag child;
        while (!tag.empty && next_child(tag.name, child, ended)) {
            const bool ok = child.name == "Prefix" ? field(child, prefix) : skip(child);
            if (!ok) return false;
        }
        if (!ended) return false;
        fill(prefix);
        return true;
    }

    bool read_root(gs3_list_bucket_result_response &page) {
        // Room for the entries of a page the appliance writes, so that the list of a
        // full page is not moved again and again as it grows.
        Growing<gs3_contents_response> objects(page.objects, page.num_objects,
                                               std::min(left() / kTypicalEntryBytes + 1, kMaxEntries));
        Growing<gs3_str> prefixes(page.common_prefixes, page.num_common_prefixes, 16);
        bool has_max_keys = false;
        bool has_truncated = false;
        uint64_t max_keys = 0;
        Tag child;
        bool ended = false;
        while (next_child("ListBucketResult", child, ended)) {
            bool ok = true;
            if (child.name == "Contents") {
                if (page.num_objects + page.num_common_prefixes >= kMaxEntries) return false;
                objects.make_room();
                objects.add(alloc_record<gs3_contents_response>());
                ok = read_contents(child, *page.objects[page.num_objects - 1]);
            } else if (child.name == "CommonPrefixes") {
                if (page.num_objects + page.num_common_prefixes >= kMaxEntries) return false;
                prefixes.make_room();
                gs3_str *prefix = nullptr;
                ok = read_common_prefix(child, prefix);
                if (prefix) prefixes.add(prefix);
            } else if (child.name == "Name") {
                ok = field(child, page.name);
            } else if (child.name == "CreationDate") {
                ok = field(child, page.creation_date);
            } else if (child.name == "Prefix") {
                ok = field(child, page.prefix);
            } else if (child.name == "Delimiter") {
                ok = field(child, page.delimiter);
            } else if (child.name == "Marker") {
                ok = field(child, page.marker);
            } else if (child.name == "NextMarker") {
                ok = field(child, page.next_marker);
            } else if (child.name == "MaxKeys") {
                ok = number(child, has_max_keys, max_keys);
            } else if (child.name == "IsTruncated" && !has_truncated) {
                std::string_view flag;
                ok = text(child, flag);
                page.truncated = flag == "true" ? GS3_TRUE : GS3_FALSE;
                has_truncated = true;
            } else {
                ok = skip(child);
            }
            if (!ok) return false;
        }
        if (!ended || !has_max_keys) return false;
        page.max_keys = static_cast<int>(std::min<uint64_t>(max_keys, INT_MAX));
        fill(page.name);
        fill(page.creation_date);
        return true;
    }

    const char *at_;
    const char *end_;
    std::string unescaped_;  // the last text that held entities
};

}  // namespace

gs3_list_bucket_result_response *answers_scan_listing(const std::string &body) {
    // pugixml reads a NUL as the end of the document.
    if (std::memchr(body.data(), '\0', body.size())) return nullptr;
    return ListingScan(body).read();
}

}  // namespace gs3
