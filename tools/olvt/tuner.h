// Tuning: the tuning options shared by tune, monitor, capture, psi and tour, and the tuner
// readings they print.
#ifndef OLVT_TUNER_H
#define OLVT_TUNER_H

#include <string>

#include "OLVantraApi.h"
#include "common.h"

namespace olvt {

struct TuneOptions {
    unsigned tuner = 0;
    std::string frequency = "11778MHz";
    unsigned symbolRate = 27500;
    std::string polarisation = "v";
    std::string modulation = "qpsk";
    std::string fec = "auto";
    std::string tone;   // "on", "off" or empty: leave the tone alone
    double timeout = 5; // seconds to wait for lock
};

// Adds --tuner and, when tuning, the transponder options.
void AddTunerOption(CLI::App* command, TuneOptions& options);
void AddTuneOptions(CLI::App* command, TuneOptions& options);

// The tuning record of the options (sOL_TunerParam as the virtual card lays it out).
sOL_TunerParam MakeTunerParam(const TuneOptions& options);
json TunerParamJson(const sOL_TunerParam& param);

// Powers the tuner, initialises it, sets the 22 kHz tone when asked, tunes and waits for lock
// up to options.timeout; throws kExitTimeout without lock. Returns the status reading.
json Tune(void* handle, const TuneOptions& options);
// Tunes only when the tuner is not locked yet. Returns whether it tuned.
bool EnsureLocked(void* handle, const TuneOptions& options);

// One reading: lock, the status flags and the signal level and quality.
json ReadStatus(void* handle, unsigned tuner);
json ReadSignal(void* handle, unsigned tuner);
std::string DescribeStatus(const json& status);
std::string DescribeSignal(const json& signal);

} // namespace olvt

#endif
