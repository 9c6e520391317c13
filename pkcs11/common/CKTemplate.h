// Attribute templates: deep copies, merges and look-ups over CK_ATTRIBUTE
// arrays, for every layer of the module.
#pragma once

#include <p11-kit/pkcs11.h>

extern "C" {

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

}  // extern "C"
