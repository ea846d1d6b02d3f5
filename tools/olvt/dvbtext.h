// DVB text (EN 300 468 annex A) to UTF-8: the character table the first bytes select, converted
// with iconv; bytes a table does not have become U+FFFD.
#ifndef OLVT_DVBTEXT_H
#define OLVT_DVBTEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace olvt {

std::string DvbTextToUtf8(const uint8_t* bytes, size_t length);

} // namespace olvt

#endif
