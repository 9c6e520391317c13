/*
 * Turns card results into PKCS#11 codes. MapCardStatus holds the common table; MapCardFailure and
 * MapPinStatus handle their special cases around it, while UserPinFlags reads the retry counter on
 * its own.
 */
#include "CardStatus.h"

#include "SCard.h"

CK_RV MapCardStatus(long status) {
  if (status == 0 || status == 0x9000 || status == 0x9001) return CKR_OK;
  if (status == static_cast<long>(SCARD_W_REMOVED_CARD) ||
      status == static_cast<long>(SCARD_E_NO_SMARTCARD))
    return CKR_DEVICE_REMOVED;
  if (IsWrongPinStatus(status)) return CKR_PIN_INCORRECT;
  if (status == 0x6982) return CKR_USER_NOT_LOGGED_IN;
  if (status == 0x6983) return CKR_PIN_LOCKED;
  if (status == 0x6A84) return CKR_DEVICE_MEMORY;
  return CKR_DEVICE_ERROR;
}

CK_RV MapCardFailure(CSCard* card, long status) {
  const CK_RV rv = MapCardStatus(status);
  // A card that did not answer in time is there but broken: the service is
  // not asked again while its command is outstanding.
  if (status == static_cast<long>(SCARD_E_TIMEOUT)) return CKR_DEVICE_ERROR;
  // Reached only after a failure, so a successful command costs no extra query.
  if (rv != CKR_OK && card && !card->isValid()) return CKR_DEVICE_REMOVED;
  return rv;
}

CK_RV MapPinStatus(long status) {
  if (status == 0 || status == 0x9000 || status == 0x9001) return CKR_OK;
  // This and 63 C0 must precede the table, which would answer CKR_DEVICE_ERROR and
  // CKR_PIN_INCORRECT.
  if ((status & ~0xFFL) == 0x6700) return CKR_PIN_LEN_RANGE;
  if (status == 0x63C0) return CKR_PIN_LOCKED;
  return MapCardStatus(status);
}

CK_FLAGS UserPinFlags(long verifyStatus, int maxTries) {
  if (verifyStatus == 0x6983 || verifyStatus == 0x63C0)
    return CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED;
  if ((verifyStatus & ~0x0FL) != 0x63C0) return 0;
  const int left = static_cast<int>(verifyStatus & 0x0F);
  // With maxTries 3, 63 C2 gives left = 2 and the low flag; 63 C3 gives none.
  if (left >= maxTries) return 0;
  return left == 1 ? CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY : CKF_USER_PIN_COUNT_LOW;
}
