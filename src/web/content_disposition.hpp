#pragma once
// The Content-Disposition header of a download that carries a file name,
// whatever the name holds (RFC 6266 with the RFC 5987 extended value).
#include <string>
#include <string_view>

namespace qv::web {

// "attachment; filename=\"<name>\"" when the name is plain printable ASCII
// without quote, backslash or percent sign; otherwise a quoted ASCII stand-in
// (other characters as "_") followed by filename*=UTF-8''<percent-encoded
// name>. Control characters (CR, LF, …) are dropped from both; invalid UTF-8
// is replaced; an empty name becomes "download".
std::string attachment_disposition(std::string_view filename);

}  // namespace qv::web
