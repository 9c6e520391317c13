// Card-layer results (SCard.h: 0, SW1SW2, PC/SC code, kCardNotAlive,
// kBadLength) as PKCS#11 results. One table for every token; the first
// matching row wins:
//   0, 90 00, 90 01   CKR_OK
//   PC/SC "removed card", "no smart card"   CKR_DEVICE_REMOVED
//   63 xx             CKR_PIN_INCORRECT (a wrong PIN, xx the tries left)
//   69 82             CKR_USER_NOT_LOGGED_IN (security status not satisfied)
//   69 83             CKR_PIN_LOCKED
//   6A 84             CKR_DEVICE_MEMORY
//   anything else     CKR_DEVICE_ERROR (a card that answers wrongly, a
//                     refused secure-messaging answer, no answer in time)
#pragma once

#include <p11-kit/pkcs11.h>

class CSCard;

CK_RV MapCardStatus(long status);

// A failed card command, named: CKR_DEVICE_ERROR for a card that did not
// answer in time (SCARD_E_TIMEOUT), CKR_DEVICE_REMOVED when the card has
// left its reader (whatever the last answer was), else the table above.
// `card` may be null (then the table alone).
CK_RV MapCardFailure(CSCard* card, long status);

// The answer of a PIN command (VERIFY, CHANGE REFERENCE DATA, RESET RETRY
// COUNTER): before the table, 67 xx (wrong length) is CKR_PIN_LEN_RANGE and
// 63 C0 (a wrong PIN that left no try) CKR_PIN_LOCKED.
CK_RV MapPinStatus(long status);

// 63 xx: a wrong PIN.
inline bool IsWrongPinStatus(long status) { return (status & ~0xFFL) == 0x6300; }

// The token flags of a user PIN from the card's answer to a VERIFY without
// data (its state, no try used), for a PIN of `maxTries` tries:
//   63 Cx, 0 < x < maxTries   CKF_USER_PIN_COUNT_LOW (a wrong PIN since the
//                             last right one)
//   63 C1                     adds CKF_USER_PIN_FINAL_TRY
//   63 C0, 69 83              CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED
//   anything else (verified, all tries left, no answer)   none
CK_FLAGS UserPinFlags(long verifyStatus, int maxTries);
