// The module's identification text and portability shims.
#pragma once

#include <p11-kit/pkcs11.h>
#include <PCSC/winscard.h>

extern "C" {

// Identification text kept in the module image.
extern const char BuildID[53];

long SCardIsValidContextEX(SCARDCONTEXT context);
CK_BBOOL GetForceUseSecondDF(void);
void* InterlockedExchangePointer_portable(void** target, void* value);

}  // extern "C"
