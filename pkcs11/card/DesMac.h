// DES, 3DES and the retail MAC of the card command layer: thin functions
// over the shared symmetric core (OpenSSL 3). Blocks are 8 bytes, chaining
// values start at zero. Every returned buffer is a new[] array owned by the
// caller (CBCDes3Free for the exported pair).
#pragma once

#include <cstdint>

// A key "schedule": the key and the direction it was prepared for. Wiped by
// the whole-buffer functions when they end.
struct DES_KS {
  unsigned char key[8];
  int direction;  // 0 encrypt, 1 decrypt
};
struct DES3_KS {
  unsigned char key[24];  // K1 K2 K3 (a two-key key is passed as K1 K2 K1)
  int direction;
};

constexpr unsigned long kDesFail = ~0UL;  // "all ones"

extern "C" {

void deskey(DES_KS* ks, const unsigned char key[8], int direction);
void des3key(DES3_KS* ks, const unsigned char key[24], int direction);
// One EDE operation on the block in place (K1 K1 K1 is single DES).
void des3(DES3_KS* ks, unsigned char block[8]);
// CBC over length bytes (a multiple of 8); chain is updated. 0, or -1 on a
// bad argument.
int doCryptEx(DES3_KS* ks, unsigned char chain[8], const unsigned char* in, unsigned char* out,
              unsigned long length, int direction);
// Length-trailer final block. Encrypt: *inOutLength (0..7) bytes of in go
// into a zeroed block whose last byte is that count; 8 bytes are written.
// Decrypt: *inOutLength must be 8; the block's last byte c (0..7) gives the
// c data bytes written. 0, or -1 on a bad block or argument.
int doCryptExFinal(DES3_KS* ks, unsigned char chain[8], const unsigned char* in, unsigned char* out,
                   unsigned long* inOutLength, int direction);
// 3DES-CBC in place with a zero chaining value; 0, or -1 on a bad argument.
int doencrypt(const unsigned char key[24], unsigned char* buffer, unsigned long length,
              int direction);
void memxor(unsigned char* dst, const unsigned char* src, int count);
unsigned char* AnsiPad(const unsigned char* data, unsigned long* inOutLength);
unsigned char* IsoPad(const unsigned char* data, unsigned long* inOutLength);
unsigned long IsoPadded_GetUnpaddedLen(const unsigned char* buffer, unsigned long length);
// ISO/IEC 9797-1 MAC algorithm 3, padding method 1 (zero bytes).
void MAC3_AnsiPadded(const unsigned char key[24], const unsigned char* data, unsigned long length,
                     unsigned char mac[8]);
unsigned char* DES3_IsoPadded(const unsigned char key[24], const unsigned char* data,
                              unsigned long* inOutLength);
unsigned char* UNDES3_IsoPadded(const unsigned char key[24], const unsigned char* data,
                                unsigned long* inOutLength);
unsigned long CBCDes3EncryptData(const unsigned char key[24], const unsigned char* data,
                                 unsigned long length, unsigned char** out);
unsigned long CBCDes3DecryptData(const unsigned char key[24], const unsigned char* data,
                                 unsigned long length, unsigned char** out);
void CBCDes3Free(unsigned char* buffer);

}  // extern "C"
