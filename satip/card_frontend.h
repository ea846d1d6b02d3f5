// The receiver card as the server's front end, over the public API: one session on one
// receiver interface, its tuners tuned from a SAT>IP query (DiSEqC committed switch for src,
// 22 kHz tone for the band, LNB voltage from the polarisation) and its PID filters with pipe
// extensions as the streams.
#ifndef SATIP_CARD_FRONTEND_H
#define SATIP_CARD_FRONTEND_H

#include <memory>
#include <string>
#include <vector>

#include "satip/frontend.h"

namespace satip {

class CardFrontend : public Frontend {
  public:
    // Opens receiver interface index; null with the reason in *why.
    static std::unique_ptr<CardFrontend> Open(unsigned interfaceIndex, std::string* why);
    ~CardFrontend() override;
    CardFrontend(const CardFrontend&) = delete;
    CardFrontend& operator=(const CardFrontend&) = delete;

    unsigned TunerCount() override { return static_cast<unsigned>(powered_.size()); }
    bool Tune(unsigned tuner, const Tuning& tuning, std::string* why) override;
    SignalReport Signal(unsigned tuner) override;
    std::unique_ptr<PidStream> OpenStream(unsigned tuner, const PidSet& pids) override;
    void Release(unsigned tuner) override;

  private:
    explicit CardFrontend(void* session, unsigned tuners);
    void* session_;
    std::vector<bool> powered_;
};

// The DiSEqC 1.0 committed-switch data byte for port src (1 to 4): F0, the port in bits 3-2,
// bit 1 horizontal (18 V), bit 0 high band (tone on).
unsigned char CommittedSwitchData(unsigned src, bool horizontal, bool highBand);

} // namespace satip

#endif
