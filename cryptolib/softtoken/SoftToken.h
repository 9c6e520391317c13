// The built-in software token provider: a PKCS#11 provider in process, with
// a token in memory on slot 0 (see SoftTokenModule.h).
//
// A program that wants PKCS11Module() bound to it calls installSoftToken()
// once; programs that only link this library are not changed.
#pragma once

#include <p11-kit/pkcs11.h>

// Connects the provider to getSoftTokenFunctionList of the crypto library,
// so that PKCS11Module() binds it. Calling it again changes nothing.
void installSoftToken();

// The provider's C_GetFunctionList: stores the address of its process-wide
// function list (version 2.0, every one of the 68 entries set) through
// `list`; CKR_ARGUMENTS_BAD when `list` is null. Not named C_GetFunctionList,
// so that no module the program loads binds to it.
CK_RV softTokenGetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

namespace softtoken {
// Objects in the provider's object table and sessions open, over all slots.
CK_ULONG objectsInUse();
CK_ULONG sessionsOpen();
}  // namespace softtoken
