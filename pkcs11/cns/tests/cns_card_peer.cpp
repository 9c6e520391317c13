// One program of several sharing the simulated card: a PKCS#11 caller of the
// module (or, with `hold`, a plain PC/SC program that keeps a connection to
// the reader), driven by one command a line on standard input and answering
// one line for each on standard output.
//
//   cns_card_peer MODULE
//   init                  C_Initialize, the first slot with a token, a session
//   login PIN             C_Login as the user
//   sign ID               C_SignInit + C_Sign (SHA1-RSA-PKCS) with the private
//                         key whose CKA_ID is the hex ID (found once a login,
//                         as an application keeps the handle)
//   state                 the session's state (C_GetSessionInfo)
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
  return f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                          &session);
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

CK_RV Sign(const std::string& idHex) {
  CK_OBJECT_HANDLE key = 0;
  CK_RV rv = FindKey(idHex, key);
  if (rv != CKR_OK) return rv;
  CK_MECHANISM mech = {CKM_SHA1_RSA_PKCS, nullptr, 0};
  if ((rv = f->C_SignInit(session, &mech, key)) != CKR_OK) return rv;
  unsigned char data[] = "signed by one of the programs sharing the card";
  unsigned char sig[256];
  CK_ULONG sigLen = sizeof sig;
  return f->C_Sign(session, data, sizeof data - 1, sig, &sigLen);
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
    } else if (cmd == "sign") {
      rv = Sign(arg);
    } else if (cmd == "state") {
      CK_SESSION_INFO info{};
      rv = f->C_GetSessionInfo(session, &info);
      if (rv == CKR_OK) rv = info.state;
    } else if (cmd == "logout") {
      keys.clear();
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
