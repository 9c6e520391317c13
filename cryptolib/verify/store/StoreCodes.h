// Message codes of the store, the CRL cache, the OCSP client and the path
// check: 5120 + the index of their text in the message table; log-only
// codes below it.
#pragma once

#include <cstdint>

namespace storecode {
constexpr uint32_t kInternal = 5120;
constexpr uint32_t kSignerNotVerified = 5126;
constexpr uint32_t kSignerExpired = 5127;
constexpr uint32_t kSignerRevoked = 5128;
constexpr uint32_t kKeyNotForSigning = 5129;
constexpr uint32_t kCaNotFound = 5130;
constexpr uint32_t kCaNotValid = 5131;
constexpr uint32_t kCaNotVerified = 5132;
constexpr uint32_t kCaExpired = 5133;
constexpr uint32_t kCaRevoked = 5134;
constexpr uint32_t kCaKeyNotForSigning = 5135;
constexpr uint32_t kCaKeyNotForCrl = 5136;
constexpr uint32_t kCrlNotObtained = 5137;
constexpr uint32_t kCrlNotVerified = 5138;
// No CRL answered because one could not be fetched (its point's name not
// resolved, its server refusing or silent, an HTTP error, no temporary
// file for it): the state is unknown, not bad. Shown with 5137's text; its
// own code outside the message table so that the verdict can tell it.
constexpr uint32_t kCrlUnreachable = 5120 + 216;
constexpr uint32_t kCrlCacheUnreadable = 5149;
constexpr uint32_t kCaListUnreadable = 5150;
constexpr uint32_t kCrlCacheNotUpdated = 5151;
constexpr uint32_t kCaListNotSaved = 5153;
constexpr uint32_t kCrlCacheNotSaved = 5155;
constexpr uint32_t kSignerNotYetValid = 5158;
constexpr uint32_t kSignerSuspended = 5161;
constexpr uint32_t kNotX509 = 5185;
constexpr uint32_t kNotTimeStampKey = 5187;
constexpr uint32_t kCaListNotInitialised = 5192;
constexpr uint32_t kCaNotAdded = 5195;
constexpr uint32_t kBadDistributionPoint = 5199;
constexpr uint32_t kOcspUnavailable = 5214;
constexpr uint32_t kOcspHttpError = 5215;
constexpr uint32_t kOcspBadFormat = 5216;
constexpr uint32_t kOcspError = 5217;
constexpr uint32_t kOcspUnknown = 5218;
constexpr uint32_t kOcspStale = 5219;
constexpr uint32_t kOcspNotVerified = 5221;
constexpr uint32_t kNonBerEncoding = 5222;
// A CRL refused for its content (a time, an entry or an extension not in
// the form RFC 5280 writes, a thisUpdate to come): the revocation is not
// checked. Its own text (verify::resultMessage), outside the message table.
constexpr uint32_t kCrlNotConforming = 5120 + 220;

// Log-only codes of the CA list.
constexpr uint32_t kSubjectLine = 4675;
constexpr uint32_t kCaCount = 4677;
}  // namespace storecode
