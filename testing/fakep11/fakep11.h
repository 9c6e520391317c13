// fakep11: a scriptable PKCS#11 v2.40 module for tests (libfakep11.so).
//
// It shows situations a real token cannot easily show: slots without a token,
// blank slot descriptions, tokens only in a later slot, slot ids above
// 0x7FFFFFFF, forced failures of any function, a locked PIN, keys that may not
// sign... It keeps RSA keys in memory and signs/decrypts with CKM_RSA_PKCS
// through OpenSSL, and it records every call it receives.
//
// Load it with dlopen(fakeP11Path()) and call C_GetFunctionList; every C_*
// function is also exported.
//
// ENVIRONMENT
//   ORVO_FAKEP11_SCRIPT  path of the script, read at every C_Initialize. Unset:
//                        a module without slots. A script that cannot be read
//                        or has an error makes C_Initialize fail with
//                        CKR_GENERAL_ERROR (the reason goes to stderr and to
//                        the log as a line "error <text>").
//   ORVO_FAKEP11_LOG     path of the call log (appended, created 0600). Unset:
//                        no log.
//
// SCRIPT FORMAT
//   One "KEY = VALUE" per line. Blank lines and lines starting with '#' are
//   ignored. Blanks around KEY and VALUE are dropped; a VALUE written in double
//   quotes is taken verbatim between the quotes ("" is the empty text, "   "
//   three blanks). Relative file paths are relative to the script's folder.
//   Numbers are decimal or 0x-hexadecimal; booleans are yes/no (also
//   true/false, 1/0). Unknown keys, bad values and texts longer than their
//   PKCS#11 field are errors.
//
//   info.manufacturer = TEXT         CK_INFO manufacturerID (max 32 bytes)
//   info.description = TEXT          CK_INFO libraryDescription (max 32 bytes)
//
//   Slots are numbered by an index N (any number >= 0); C_GetSlotList returns
//   them in ascending N order.
//   slot.N.id = NUMBER               CK_SLOT_ID (default N); may exceed 0x7FFFFFFF
//   slot.N.description = TEXT        slotDescription (max 64 bytes, blank padded;
//                                    default "Fake Slot N"; "" = all blanks)
//   slot.N.manufacturer = TEXT       slot manufacturerID (max 32)
//   slot.N.token = BOOL              token present (default yes)
//   slot.N.removable = BOOL          CKF_REMOVABLE_DEVICE (default yes)
//   slot.N.token.label = TEXT        token label (max 32; default "Fake Token N")
//   slot.N.token.manufacturer = TEXT (max 32)   slot.N.token.model = TEXT (max 16)
//   slot.N.token.serial = TEXT       serialNumber (max 16; default "FAKEN")
//   slot.N.token.pin = TEXT          user PIN (default 12345678)
//   slot.N.token.so_pin = TEXT       SO PIN (default 87654321)
//   slot.N.token.pin_locked = BOOL   user PIN locked (CKF_USER_PIN_LOCKED; C_Login
//                                    as user returns CKR_PIN_LOCKED)
//   slot.N.token.pin_tries = NUMBER  wrong user PINs in a row before the PIN
//                                    locks (default 0 = never locks). The
//                                    locking attempt returns CKR_PIN_INCORRECT,
//                                    later ones CKR_PIN_LOCKED; COUNT_LOW and
//                                    FINAL_TRY flags are kept.
//   slot.N.token.protected_auth = BOOL  CKF_PROTECTED_AUTHENTICATION_PATH;
//                                    C_Login with a NULL PIN is then accepted
//   slot.N.token.login_required = BOOL  CKF_LOGIN_REQUIRED (default yes)
//   slot.N.token.user_pin_initialized = BOOL  CKF_USER_PIN_INITIALIZED (default yes)
//
//   Objects of a token are numbered by an index M; handles are given at
//   C_Initialize in slot order, then M order, starting at 1.
//   slot.N.object.M.class = cert|privkey|pubkey|secret  (required)
//   slot.N.object.M.file = PATH      cert: X.509 DER or PEM; privkey: PEM private
//                                    key; pubkey: PEM public or private key.
//                                    RSA keys only. (required)
//   slot.N.object.M.id = HEX         CKA_ID (default empty), e.g. 445330 = "DS0"
//   slot.N.object.M.label = TEXT     CKA_LABEL (default empty)
//   slot.N.object.M.private = BOOL   CKA_PRIVATE (default: yes for privkey)
//   slot.N.object.M.sign = BOOL      privkey CKA_SIGN (default yes); when no,
//                                    C_SignInit gives CKR_KEY_FUNCTION_NOT_PERMITTED
//   slot.N.object.M.decrypt = BOOL   privkey CKA_DECRYPT (default yes)
//   slot.N.object.M.always_authenticate = BOOL  CKA_ALWAYS_AUTHENTICATE: C_Sign and
//                                    C_Decrypt need C_Login(CKU_CONTEXT_SPECIFIC)
//                                    after each *Init
//   slot.N.object.M.extractable = BOOL  privkey CKA_EXTRACTABLE (default no): C_WrapKey
//                                    refuses other keys with CKR_KEY_UNEXTRACTABLE
//   slot.N.object.M.key_type = des|des2|des3|rc2|generic   secret: the key type
//   slot.N.object.M.value = HEX      secret: the key value (8, 16, 24 bytes for
//                                    the DES types); allowed every use, not
//                                    extractable, private by default
//   slot.N.object.M.show_public = BOOL  privkey CKA_MODULUS and CKA_PUBLIC_EXPONENT
//                                    readable (default yes); when no, reading
//                                    them gives CKR_ATTRIBUTE_TYPE_INVALID
//
//   Forced return codes (FUNCTION is a C_* name, CKR is a CKR_* name or a number):
//   fail.FUNCTION = CKR              every call returns CKR and does nothing else
//                                    but log its arguments (any C_* but
//                                    C_GetFunctionList)
//   fail.FUNCTION@K = CKR            only the K-th call (1-based) does so
//   Calls are counted from the last successful C_Initialize; C_Initialize
//   calls are counted from the loading of the module. A forced C_Initialize
//   failure leaves the module not initialised. Forced codes apply after the
//   CKR_CRYPTOKI_NOT_INITIALIZED check.
//
//   Example:
//     slot.0.id = 0x80000001
//     slot.0.description = "                "
//     slot.0.token = no
//     slot.1.id = 7
//     slot.1.token.label = Firma
//     slot.1.object.0.class = cert
//     slot.1.object.0.file = /tmp/pki/ds0.der
//     slot.1.object.0.id = 445330
//     slot.1.object.0.label = DS0
//     slot.1.object.1.class = privkey
//     slot.1.object.1.file = /tmp/pki/ds0.key
//     slot.1.object.1.id = 445330
//     fail.C_Login = CKR_PIN_LOCKED
//
// MECHANISMS
//   CKM_RSA_PKCS only: C_Sign (single part; C_SignUpdate/C_SignFinal give
//   CKR_FUNCTION_NOT_SUPPORTED) and C_Decrypt. Output buffers follow the
//   PKCS#11 conventions (NULL buffer = length query, CKR_BUFFER_TOO_SMALL with
//   the needed length, the operation stays active in both cases).
//   C_GenerateRandom uses the OpenSSL generator.
//   Secret keys (OpenSSL, legacy provider in a library context of its own):
//   C_GenerateKey with the password-based mechanisms CKM_PBE_MD5_DES_CBC
//   (PBKDF1-MD5: key bytes 0-7, IV 8-15), CKM_PBE_SHA1_DES3_EDE_CBC,
//   _DES2_EDE_CBC, _RC2_40_CBC, _RC2_128_CBC (PKCS#12 derivation with SHA-1,
//   id 1 key, id 2 IV) and CKM_PBA_SHA1_WITH_SHA1_HMAC (id 3, 20 bytes): the
//   password bytes are taken as given, the IV is written to pInitVector,
//   iteration counts below 1 give CKR_MECHANISM_PARAM_INVALID. The new key is
//   a session object (CKA_TOKEN FALSE) until C_DestroyObject or the session
//   ends; C_FindObjects sees it. Single-part C_Encrypt/C_Decrypt with
//   CKM_DES_CBC(_PAD), CKM_DES3_CBC(_PAD) and CKM_RC2_CBC(_PAD) (the RC2
//   parameter a CK_RC2_CBC_PARAMS of exactly its size); C_Sign/C_Verify with
//   CKM_SHA_1_HMAC. C_WrapKey of RSA private keys (extractable) as PKCS#8
//   PrivateKeyInfo under the padded CBC mechanisms only (CKR_KEY_NOT_WRAPPABLE
//   under plain CBC), and C_UnwrapKey of them. Templates of C_GenerateKey and
//   C_UnwrapKey with a CK_BBOOL other than one byte of 0 or 1:
//   CKR_ATTRIBUTE_VALUE_INVALID. Object creation and digests:
//   CKR_FUNCTION_NOT_SUPPORTED.
//
// CALL LOG
//   One line per call, written when the call returns:
//     FUNCTION [KEY=VALUE ...] rv=CKR_NAME
//   rv is the CKR_* name (0x-hex for unknown codes) and always last. Fields
//   appear only when they apply:
//     slot=0xHEX        slot addressed, also the slot of the session used
//     session=DEC       session handle (C_OpenSession: the new handle)
//     flags=0xHEX       C_OpenSession flags, C_Initialize args flags (when
//                       args are given), C_WaitForSlotEvent flags
//     tokenPresent=0|1  C_GetSlotList
//     count=DEC         C_GetSlotList/C_GetMechanismList/C_FindObjects result count
//     max=DEC           C_FindObjects ulMaxObjectCount
//     user=DEC          C_Login user type (0 SO, 1 USER, 2 CONTEXT_SPECIFIC)
//     pinlen=DEC        C_Login/C_InitPIN PIN length; C_SetPIN: oldlen=, newlen=
//     template=T        C_FindObjectsInit, C_GenerateKey, C_UnwrapKey:
//                       comma-separated NAME:VALUE, with NAME a CKA_* name (or
//                       0xHEX) and VALUE decimal for CK_ULONG and for the byte
//                       of a CK_BBOOL attribute as sent, hex bytes otherwise
//     passlen=, saltlen=, iter=   C_GenerateKey: the CK_PBE_PARAMS lengths and count
//     handle=DEC        C_GenerateKey/C_UnwrapKey: the new key
//     wrapping=, unwrapping=      C_WrapKey/C_UnwrapKey: the secret key used
//     types=T           C_GetAttributeValue: comma-separated CKA_* names
//     object=DEC        C_GetAttributeValue object handle
//     mechanism=0xHEX   the *Init functions, C_GenerateKey, C_WrapKey,
//                       C_UnwrapKey, C_GetMechanismInfo
//     key=DEC           the *Init functions' key handle, C_WrapKey's key
//     object=DEC        also C_DestroyObject
//     datalen=DEC       C_Sign/C_Decrypt input length
//   The PIN itself is never written.
#pragma once

#define ORVO_FAKEP11_SCRIPT_ENV "ORVO_FAKEP11_SCRIPT"
#define ORVO_FAKEP11_LOG_ENV "ORVO_FAKEP11_LOG"
