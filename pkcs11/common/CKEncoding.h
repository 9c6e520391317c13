// Encodings of card data: TLV walking of card replies, CRC-16, BCD text,
// byte order and ASN.1 integers.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <string_view>

extern "C" {

// ---- TLV, encodings -----------------------------------------------------------
CK_BBOOL TLV_Validate(const unsigned char* buffer, CK_ULONG length);
CK_BBOOL TLV_Get(unsigned short tag, const unsigned char* buffer, CK_ULONG length,
                 const unsigned char** value, CK_ULONG* valueLength);
unsigned short Crc16(const unsigned char* data, CK_ULONG length);
void BCD2ASC(char* out, const unsigned char* bytes, unsigned int count);
void MemInvert(unsigned char* buffer, unsigned int length);
// New array (release with delete[]) with the minimal big-endian form.
unsigned char* NormalizeASN1Integer(const unsigned char* value, CK_ULONG* inOutLen);

}  // extern "C"

// A PKCS#11 text field of size bytes: text, cut at size, then blanks.
void BlankPad(CK_UTF8CHAR* out, std::size_t size, std::string_view text);
