#include "CardStatus.h"

CK_RV MapCardStatus(long status) {
  if (status == 0 || status == 0x9000 || status == 0x9001) return CKR_OK;
  if (IsWrongPinStatus(status)) return CKR_PIN_INCORRECT;
  if (status == 0x6982) return CKR_USER_NOT_LOGGED_IN;
  if (status == 0x6983) return CKR_PIN_LOCKED;
  if (status == 0x6A84) return CKR_DEVICE_MEMORY;
  return CKR_DEVICE_ERROR;
}

CK_RV MapPinStatus(long status) {
  if (status == 0 || status == 0x9000 || status == 0x9001) return CKR_OK;
  if ((status & ~0xFFL) == 0x6700) return CKR_PIN_LEN_RANGE;
  if (status == 0x63C0) return CKR_PIN_LOCKED;
  return MapCardStatus(status);
}

CK_FLAGS UserPinFlags(long verifyStatus, int maxTries) {
  if (verifyStatus == 0x6983 || verifyStatus == 0x63C0)
    return CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED;
  if ((verifyStatus & ~0x0FL) != 0x63C0) return 0;
  const int left = static_cast<int>(verifyStatus & 0x0F);
  if (left >= maxTries) return 0;
  return left == 1 ? CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY : CKF_USER_PIN_COUNT_LOW;
}
