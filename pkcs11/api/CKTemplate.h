// Template, attribute and encoding utilities shared by every layer of the
// module: attribute templates, PKCS#1 v1.5 padding, TLV walking of card
// replies, CRC-16, byte and hex helpers, certificate attribute extraction.
#pragma once

#include <p11-kit/pkcs11.h>
#include <PCSC/winscard.h>

#include <cstddef>

extern "C" {

// Identification text kept in the module image.
extern const char BuildID[53];

// ---- Templates ------------------------------------------------------------
// Templates built here are released only with CK_TemplateFree.
CK_BBOOL CK_TemplateCopy(const CK_ATTRIBUTE* src, CK_ULONG count, CK_ATTRIBUTE** out);
CK_BBOOL CK_TemplateMerge(const CK_ATTRIBUTE* a, CK_ULONG countA, const CK_ATTRIBUTE* b,
                          CK_ULONG countB, CK_ATTRIBUTE** out, CK_ULONG* outCount);
long GetAttributePos(CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE* tmpl, CK_ULONG count);
CK_BBOOL CK_TemplateFree(CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_BBOOL keepArray);
CK_BBOOL CK_TemplateAlloc(CK_ATTRIBUTE* tmpl, CK_ULONG count);
void* GetAttribute(CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                   CK_ULONG* outLen, CK_ULONG* outIndex);
CK_BBOOL GetAttribute2(CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                       void* buffer, CK_ULONG* inOutLen, CK_ULONG* outIndex);
CK_BBOOL GetAttribute3(CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                       void** outValue, CK_ULONG* outLen, CK_ULONG* outIndex);
CK_ULONG GetAttributeLen(CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE* tmpl, CK_ULONG count);

// ---- PKCS#1 v1.5 ------------------------------------------------------------
// Padding into a block of blockSize bytes. dataLen == blockSize copies the
// data unchanged. Type 1: dataLen <= blockSize - 3. Type 2: at least 8
// random non-zero bytes, dataLen <= blockSize - 11.
// CKR_OK, CKR_DATA_LEN_RANGE, CKR_ARGUMENTS_BAD, CKR_FUNCTION_FAILED (random source).
CK_RV SignaturePKCS1Padding(const unsigned char* data, int dataLen, unsigned char* block,
                            CK_ULONG blockSize);
CK_RV EncryptionPKCS1Padding(const unsigned char* data, int dataLen, unsigned char* block,
                             CK_ULONG blockSize);
// Extracts the data of a block of type 1 or type 2 (type 2 checked in
// constant time). out null: *inOutLen = data length, CKR_OK. Out too small:
// *inOutLen = data length, CKR_BUFFER_TOO_SMALL. Malformed block:
// CKR_ENCRYPTED_DATA_INVALID. Null block or length pointer: CKR_ARGUMENTS_BAD.
CK_RV PKCS1UnPad(const unsigned char* block, int blockLen, unsigned char* out, int* inOutLen);
// The same without checking the two leading bytes (data after the first
// zero byte from offset 2).
CK_RV PKCS1UnPad2K48(const unsigned char* block, int blockLen, unsigned char* out, int* inOutLen);
CK_ULONG GetLengthUnpadded(const unsigned char* buffer, CK_ULONG length, unsigned char padByte);

// ---- TLV, encodings, certificate -------------------------------------------
CK_BBOOL TLV_Validate(const unsigned char* buffer, CK_ULONG length);
CK_BBOOL TLV_Get(unsigned short tag, const unsigned char* buffer, CK_ULONG length,
                 const unsigned char** value, CK_ULONG* valueLength);
unsigned short Crc16(const unsigned char* data, CK_ULONG length);
void BCD2ASC(char* out, const unsigned char* bytes, unsigned int count);
void MemInvert(unsigned char* buffer, unsigned int length);
// New array (release with delete[]) with the minimal big-endian form.
unsigned char* NormalizeASN1Integer(const unsigned char* value, CK_ULONG* inOutLen);
CK_BBOOL GetX509Attr(CK_ATTRIBUTE_TYPE type, const unsigned char* cert, CK_ULONG certLen,
                     unsigned char* out, CK_ULONG* inOutLen);
long SCardIsValidContextEX(SCARDCONTEXT context);
CK_BBOOL GetForceUseSecondDF(void);
void* InterlockedExchangePointer_portable(void** target, void* value);

}  // extern "C"
