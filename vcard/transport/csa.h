// DVB-CSA for the descramblers and the generator: libdvbcsa where the build has it
// (OLVC_HAVE_DVBCSA). Without it (the Windows build) a key holds nothing, nothing is scrambled
// or descrambled, and kHaveCsa is false: descramblers are still allocated and take keywords,
// but scrambled packets pass unchanged.
#ifndef OLVANTRA_VCARD_TRANSPORT_CSA_H
#define OLVANTRA_VCARD_TRANSPORT_CSA_H

#if defined(OLVC_HAVE_DVBCSA)
#include <dvbcsa/dvbcsa.h>
#endif

namespace vcard {
namespace transport {

#if defined(OLVC_HAVE_DVBCSA)
constexpr bool kHaveCsa = true;
using CsaKey = dvbcsa_key_t;
inline CsaKey* CsaKeyAlloc() {
    return dvbcsa_key_alloc();
}
inline void CsaKeyFree(CsaKey* key) {
    dvbcsa_key_free(key);
}
inline void CsaKeySet(const unsigned char* word, CsaKey* key) {
    dvbcsa_key_set(word, key);
}
inline void CsaEncrypt(const CsaKey* key, unsigned char* data, unsigned size) {
    dvbcsa_encrypt(key, data, size);
}
inline void CsaDecrypt(const CsaKey* key, unsigned char* data, unsigned size) {
    dvbcsa_decrypt(key, data, size);
}
#else
constexpr bool kHaveCsa = false;
struct CsaKey;
inline CsaKey* CsaKeyAlloc() {
    return nullptr;
}
inline void CsaKeyFree(CsaKey*) {}
inline void CsaKeySet(const unsigned char*, CsaKey*) {}
inline void CsaEncrypt(const CsaKey*, unsigned char*, unsigned) {}
inline void CsaDecrypt(const CsaKey*, unsigned char*, unsigned) {}
#endif

} // namespace transport
} // namespace vcard

#endif
