// One program of several sharing the simulated card: a PKCS#11 caller of the
// module (or, with `hold`, a plain PC/SC program that keeps a connection to
// the reader), driven by one command a line on standard input and answering
// one line for each on standard output.
//
//   cns_card_peer MODULE
//   init                  C_Initialize, the first slot with a token, a session
//   login PIN             C_Login as the user
//   loginso PIN           C_Login as the security officer
//   initpin PIN           C_InitPIN (the security officer sets the user PIN)
//   genkey ID             C_GenerateKeyPair: a 1024-bit RSA pair with CKA_ID
//                         the hex ID, in the FS_2FFF store's signature folder
//   sign ID               C_SignInit + C_Sign (SHA1-RSA-PKCS) with the private
//                         key whose CKA_ID is the hex ID (found once a login,
//                         as an application keeps the handle, through a
//                         logout too)
//   decrypt ID            C_DecryptInit + C_Decrypt (RSA PKCS) with that key
//   signinit ID           C_SignInit alone (SHA1-RSA-PKCS)
//   ctxlogin PIN          C_Login as CKU_CONTEXT_SPECIFIC
//   signnow               C_Sign of the operation initialised
//   state                 the session's state (C_GetSessionInfo)
//   flags                 the token's flags (C_GetTokenInfo)
//   use N                 the commands after it go to session N (1, the
//                         first; 2, a second one opened on first use)
//   logout / finalize     C_Logout / C_Finalize
//   exit                  leaves the process at once (no logout, no C_Finalize)
//   hold                  connects to the reader with plain PC/SC and keeps it
// Each answer is "rv HEX" (a CK_RV, a state or a PC/SC result).
#include <PCSC/winscard.h>
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

CK_FUNCTION_LIST_PTR f = nullptr;
CK_SESSION_HANDLE session = 0;
CK_SESSION_HANDLE sessions[2] = {0, 0};
CK_SLOT_ID slot = 0;
std::map<std::string, CK_OBJECT_HANDLE> keys;  // by CKA_ID, for this login

std::vector<unsigned char> FromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

CK_RV Init() {
  CK_RV rv = f->C_Initialize(nullptr);
  if (rv != CKR_OK) return rv;
  CK_ULONG n = 0;
  if ((rv = f->C_GetSlotList(CK_TRUE, nullptr, &n)) != CKR_OK) return rv;
  if (n == 0) return CKR_TOKEN_NOT_PRESENT;
  std::vector<CK_SLOT_ID> slots(n);
  if ((rv = f->C_GetSlotList(CK_TRUE, slots.data(), &n)) != CKR_OK) return rv;
  slot = slots[0];
  rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session);
  sessions[0] = session;
  return rv;
}

CK_RV FindKey(const std::string& idHex, CK_OBJECT_HANDLE& key) {
  if (auto it = keys.find(idHex); it != keys.end()) {
    key = it->second;
    return CKR_OK;
  }
  std::vector<unsigned char> id = FromHex(idHex);
  CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE tmpl[2] = {{CKA_CLASS, &cls, sizeof cls},
                          {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())}};
  CK_RV rv = f->C_FindObjectsInit(session, tmpl, 2);
  if (rv != CKR_OK) return rv;
  CK_ULONG found = 0;
  rv = f->C_FindObjects(session, &key, 1, &found);
  f->C_FindObjectsFinal(session);
  if (rv != CKR_OK) return rv;
  if (found != 1) return CKR_KEY_HANDLE_INVALID;
  keys[idHex] = key;
  return CKR_OK;
}

CK_MECHANISM sha1Rsa = {CKM_SHA1_RSA_PKCS, nullptr, 0};

CK_RV SignInit(const std::string& idHex) {
  CK_OBJECT_HANDLE key = 0;
  const CK_RV rv = FindKey(idHex, key);
  return rv != CKR_OK ? rv : f->C_SignInit(session, &sha1Rsa, key);
}

CK_RV SignNow() {
  unsigned char in[128] = "signed by one of the programs sharing the card";
  unsigned char out[256];
  CK_ULONG outLen = sizeof out;
  return f->C_Sign(session, in, sizeof in, out, &outLen);
}

// A signature (SHA1-RSA-PKCS) or a decipherment (RSA PKCS) with the key.
CK_RV UseKey(const std::string& idHex, bool sign) {
  CK_OBJECT_HANDLE key = 0;
  CK_RV rv = FindKey(idHex, key);
  if (rv != CKR_OK) return rv;
  CK_MECHANISM mech = {sign ? CKM_SHA1_RSA_PKCS : CKM_RSA_PKCS, nullptr, 0};
  rv = sign ? f->C_SignInit(session, &mech, key) : f->C_DecryptInit(session, &mech, key);
  if (rv != CKR_OK) return rv;
  unsigned char in[128] = "signed by one of the programs sharing the card";
  unsigned char out[256];
  CK_ULONG outLen = sizeof out;
  return sign ? f->C_Sign(session, in, sizeof in, out, &outLen)
              : f->C_Decrypt(session, in, sizeof in, out, &outLen);
}

// The FS_2FFF store's vendor attribute that puts a key pair in the
// signature folder.
constexpr CK_ATTRIBUTE_TYPE kSecondFolder = 0x88000001;

CK_RV GenerateKey(const std::string& idHex) {
  std::vector<unsigned char> id = FromHex(idHex);
  CK_ULONG bits = 1024;
  CK_BBOOL yes = CK_TRUE;
  unsigned char second = 1;
  CK_ATTRIBUTE pub[] = {{CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())},
                        {CKA_MODULUS_BITS, &bits, sizeof bits},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {kSecondFolder, &second, 1}};
  CK_ATTRIBUTE priv[] = {{CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())},
                         {CKA_TOKEN, &yes, sizeof yes},
                         {kSecondFolder, &second, 1}};
  CK_MECHANISM mech = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE hPub = 0, hPriv = 0;
  return f->C_GenerateKeyPair(session, &mech, pub, 4, priv, 3, &hPub, &hPriv);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: cns_card_peer MODULE\n";
    return 2;
  }
  SCARDCONTEXT context = 0;
  SCARDHANDLE held = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd >> arg;
    unsigned long rv = 0;
    if (cmd == "hold") {
      DWORD proto = 0;
      rv = static_cast<unsigned long>(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr,
                                                            &context));
      if (rv == SCARD_S_SUCCESS)
        rv = static_cast<unsigned long>(SCardConnect(context, "Virtual PCD 00 00",
                                                     SCARD_SHARE_SHARED,
                                                     SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                                                     &held, &proto));
    } else if (cmd == "exit") {
      std::cout << "rv 0" << std::endl;
      std::exit(0);
    } else if (!f && cmd != "init") {
      rv = CKR_CRYPTOKI_NOT_INITIALIZED;
    } else if (cmd == "init") {
      void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
      auto get = lib ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"))
                     : nullptr;
      rv = get && get(&f) == CKR_OK ? Init() : CKR_GENERAL_ERROR;
    } else if (cmd == "login") {
      keys.clear();
      rv = f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(arg.data()),
                      static_cast<CK_ULONG>(arg.size()));
    } else if (cmd == "loginso") {
      keys.clear();
      rv = f->C_Login(session, CKU_SO, reinterpret_cast<CK_UTF8CHAR*>(arg.data()),
                      static_cast<CK_ULONG>(arg.size()));
    } else if (cmd == "initpin") {
      rv = f->C_InitPIN(session, reinterpret_cast<CK_UTF8CHAR*>(arg.data()),
                        static_cast<CK_ULONG>(arg.size()));
    } else if (cmd == "genkey") {
      rv = GenerateKey(arg);
    } else if (cmd == "sign") {
      rv = UseKey(arg, true);
    } else if (cmd == "decrypt") {
      rv = UseKey(arg, false);
    } else if (cmd == "ctxlogin") {
      rv = f->C_Login(session, CKU_CONTEXT_SPECIFIC, reinterpret_cast<CK_UTF8CHAR*>(arg.data()),
                      static_cast<CK_ULONG>(arg.size()));
    } else if (cmd == "signinit") {
      rv = SignInit(arg);
    } else if (cmd == "signnow") {
      rv = SignNow();
    } else if (cmd == "state") {
      CK_SESSION_INFO info{};
      rv = f->C_GetSessionInfo(session, &info);
      if (rv == CKR_OK) rv = info.state;
    } else if (cmd == "use") {
      const int n = arg == "2" ? 1 : 0;
      if (!sessions[n])
        rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                              &sessions[n]);
      session = sessions[n];
    } else if (cmd == "flags") {
      CK_TOKEN_INFO info{};
      rv = f->C_GetTokenInfo(slot, &info);
      if (rv == CKR_OK) rv = info.flags;
    } else if (cmd == "logout") {
      rv = f->C_Logout(session);
    } else if (cmd == "finalize") {
      rv = f->C_Finalize(nullptr);
      f = nullptr;
    } else {
      rv = CKR_FUNCTION_NOT_SUPPORTED;
    }
    std::cout << "rv " << std::hex << rv << std::dec << std::endl;
  }
  if (held) SCardDisconnect(held, SCARD_LEAVE_CARD);
  if (context) SCardReleaseContext(context);
  return 0;
}
