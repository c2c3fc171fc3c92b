// Header values as the appliance reads and writes them. The HTTP library drops
// a header whose value is empty and percent-decodes the others, which loses
// empty metadata and breaks the signature of any value holding "%XX"; the
// front hands over the header block as it arrived, read here instead. Metadata
// values are coded as metadata_words.h says.
#ifndef GRANARY_SERVER_HEADER_VALUES_H
#define GRANARY_SERVER_HEADER_VALUES_H

#include <httplib.h>

#include <string>
#include <string_view>

#include "metadata_words.h"

namespace granary::server {

// The headers of a request's header block (request line first, up to the blank
// line), each value as sent without the spaces and tabs around it: empty values
// kept, nothing decoded. Lines without a colon, whose name is empty or holds
// white space, or that hold a bare CR or a NUL, are left out.
httplib::Headers raw_headers(std::string_view block);

// Puts the values of `raw` in place of what the library made of the same
// headers; the headers the library adds itself (the peer's address) stay.
void restore_raw_headers(httplib::Request &req, const httplib::Headers &raw);

// Whether `value` may stand in a header as it is: no control character (tab
// included) and no DEL; bytes above 127 are allowed.
bool header_value_safe(std::string_view value);

}  // namespace granary::server

#endif
