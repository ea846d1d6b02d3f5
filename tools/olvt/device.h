// The card's summary and its non-volatile memory, shared by info, nvram and tour.
#ifndef OLVT_DEVICE_H
#define OLVT_DEVICE_H

#include "common.h"

namespace olvt {

// API version, tuner count and each tuner's DiSEqC type, filters and the intelligent
// properties, descramblers, smart-card readers, firmware protocol version. A query that fails
// is null, and its failure is added to *failures.
json ReadInfo(void* handle, std::vector<std::string>* failures);
void PrintInfo(const json& info);

// NVRAM transfers of any length, in pieces of at most 255 bytes; the address is the two
// location bytes (high, low).
Bytes ReadNvram(void* handle, uint32_t address, size_t length);
void WriteNvram(void* handle, uint32_t address, const Bytes& data);

} // namespace olvt

#endif
