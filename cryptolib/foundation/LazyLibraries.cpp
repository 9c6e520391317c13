// libxml2, libxslt and zlib loaded on first use.
//
// The programs that link the foundation do not name libxml2, libxslt or
// zlib among the libraries they need: a verification of a CMS envelope or
// a time-stamp never maps them, nor ICU and LZMA, which come with libxml2;
// a PDF maps zlib only. Each function of theirs the project calls is
// defined here as a jump through a slot of its own; the slot first points at a
// resolver that opens the library (dlopen by its soname), fills the slots
// of every function of that library with dlsym, and goes on to the real
// function with the caller's registers as they were. Later calls cost one
// indirect jump.
//
// The definitions are hidden: a shared object that links the foundation
// never exports them, and a program that also links one of the libraries
// itself reaches the same one (dlopen gives the copy already loaded). A
// library that cannot be opened ends the process with its name and the
// loader's reason (an installation without libxml2 cannot read XML at all).
//
// A function not in the list below does not link: add it there.
#if defined(ORVO_LAZY_LIBRARIES) && defined(__x86_64__) && defined(__ELF__)
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#ifndef ORVO_LIBXML2_SONAME
#define ORVO_LIBXML2_SONAME "libxml2.so.2"
#endif
#ifndef ORVO_LIBXSLT_SONAME
#define ORVO_LIBXSLT_SONAME "libxslt.so.1"
#endif
#ifndef ORVO_ZLIB_SONAME
#define ORVO_ZLIB_SONAME "libz.so.1"
#endif

// X(name, library): 0 libxml2, 1 libxslt, 2 zlib.
#define ORVO_LAZY_XML_FUNCTIONS(X)                                                                   \
  X(xmlAddChild, 0) X(xmlAddPrevSibling, 0) X(xmlAllocOutputBuffer, 0) X(xmlBufferContent, 0)      \
  X(xmlBufferCreate, 0) X(xmlBufferFree, 0) X(xmlBufferLength, 0) X(xmlC14NDocDumpMemory, 0)       \
  X(xmlC14NExecute, 0) X(xmlCheckUTF8, 0) X(xmlCreatePushParserCtxt, 0) X(xmlCtxtGetLastError, 0)  \
  X(xmlCtxtResetPush, 0) X(xmlCtxtUseOptions, 0) X(xmlDocCopyNode, 0) X(xmlDocGetRootElement, 0)  \
  X(xmlDocSetRootElement, 0) X(xmlFreeDoc, 0) X(xmlFreeNode, 0) X(xmlFreeParserCtxt, 0)           \
  X(xmlFreeURI, 0) X(xmlGetID, 0) X(xmlGetNoNsProp, 0) X(xmlGetNsList, 0) X(xmlGetProp, 0)         \
  X(xmlGetUTF8Char, 0) X(xmlHasProp, 0) X(xmlHashLookup2, 0) X(xmlInitParser, 0) X(xmlNewDoc, 0)   \
  X(xmlNewDocComment, 0) X(xmlNewDocNode, 0) X(xmlNewDocTextLen, 0) X(xmlNewNs, 0)                 \
  X(xmlNodeDump, 0) X(xmlNodeGetContent, 0) X(xmlNodeListGetString, 0) X(xmlOutputBufferClose, 0) \
  X(xmlOutputBufferGetContent, 0) X(xmlOutputBufferGetSize, 0) X(xmlParseChunk, 0)                 \
  X(xmlParseURI, 0) X(xmlReadMemory, 0) X(xmlRelaxNGFreeParserCtxt, 0) X(xmlRelaxNGFreeValidCtxt, 0)  \
  X(xmlRelaxNGNewParserCtxt, 0) X(xmlRelaxNGNewValidCtxt, 0) X(xmlRelaxNGParse, 0)                  \
  X(xmlRelaxNGSetValidStructuredErrors, 0) X(xmlRelaxNGValidateDoc, 0) X(xmlSAX2StartElementNs, 0) X(xmlSaveClose, 0)             \
  X(xmlSaveDoc, 0) X(xmlSaveToBuffer, 0) X(xmlSaveTree, 0) X(xmlSchemaFreeValue, 0)                \
  X(xmlSchemaGetBuiltInType, 0) X(xmlSchemaInitTypes, 0) X(xmlSchemaValidatePredefinedType, 0)    \
  X(xmlSearchNs, 0) X(xmlSetProp, 0) X(xmlStopParser, 0) X(xmlStrEqual, 0) X(xmlStrdup, 0)        \
  X(xmlUnlinkNode, 0) X(xmlValidateNCName, 0) X(xmlValidateName, 0) X(xmlXPathCompiledEval, 0)    \
  X(xmlXPathCtxtCompile, 0) X(xmlXPathErr, 0) X(xmlXPathEvalExpression, 0)                         \
  X(xmlXPathEvalPredicate, 0) X(xmlXPathFreeCompExpr, 0) X(xmlXPathFreeContext, 0)                 \
  X(xmlXPathFreeObject, 0) X(xmlXPathNewContext, 0) X(xmlXPathNsLookup, 0)                         \
  X(xmlXPathRegisterFuncLookup, 0) X(xmlXPathRegisterNs, 0) X(xsltApplyStylesheetUser, 1)         \
  X(xsltFreeStylesheet, 1) X(xsltFreeTransformContext, 1) X(xsltGetDefaultSecurityPrefs, 1)       \
  X(xsltNewSecurityPrefs, 1) X(xsltNewStylesheet, 1) X(xsltNewTransformContext, 1)                \
  X(xsltParseStylesheetUser, 1) X(xsltSaveResultToString, 1) X(xsltSecurityForbid, 1)             \
  X(xsltSetCtxtSecurityPrefs, 1) X(xsltSetDebuggerCallbacks, 1) X(xsltSetDefaultSecurityPrefs, 1) \
  X(xsltSetGenericDebugFunc, 1) X(xsltSetGenericErrorFunc, 1) X(xsltSetLoaderFunc, 1)             \
  X(xsltSetSecurityPrefs, 1) X(inflate, 2) X(inflateEnd, 2) X(inflateInit_, 2) X(inflateInit2_, 2)          \
  X(inflateReset, 2) X(compress2, 2) X(compressBound, 2)

#define ORVO_HIDDEN __attribute__((visibility("hidden")))

// The jumps, the first-call entries and the register-saving trampoline.
// At a first-call entry the stack is as at the function's entry; the
// trampoline keeps it aligned for the call of the resolver and saves every
// register that may carry an argument (rdi, rsi, rdx, rcx, r8, r9, rax for
// the vector count of a variadic call, xmm0-xmm7).
#define ORVO_LAZY_ASM(name, lib)                                   \
  ".globl " #name "\n.hidden " #name "\n.type " #name ",@function\n" #name ":\n" \
  "  jmp *orvo_lazy_slot_" #name "(%rip)\n.size " #name ", .-" #name "\n"         \
  ".globl orvo_lazy_first_" #name "\n.hidden orvo_lazy_first_" #name "\n"         \
  "orvo_lazy_first_" #name ":\n"                                                  \
  "  lea orvo_lazy_slot_" #name "(%rip), %r11\n  jmp orvo_lazy_trampoline\n"

asm(".pushsection .text\n" ORVO_LAZY_XML_FUNCTIONS(ORVO_LAZY_ASM)
    "orvo_lazy_trampoline:\n"
    "  push %rbp\n  mov %rsp, %rbp\n  sub $192, %rsp\n"
    "  mov %rdi, 0(%rsp)\n  mov %rsi, 8(%rsp)\n  mov %rdx, 16(%rsp)\n  mov %rcx, 24(%rsp)\n"
    "  mov %r8, 32(%rsp)\n  mov %r9, 40(%rsp)\n  mov %rax, 48(%rsp)\n"
    "  movdqu %xmm0, 64(%rsp)\n  movdqu %xmm1, 80(%rsp)\n  movdqu %xmm2, 96(%rsp)\n"
    "  movdqu %xmm3, 112(%rsp)\n  movdqu %xmm4, 128(%rsp)\n  movdqu %xmm5, 144(%rsp)\n"
    "  movdqu %xmm6, 160(%rsp)\n  movdqu %xmm7, 176(%rsp)\n"
    "  mov %r11, %rdi\n  call orvo_lazy_resolve\n  mov %rax, %r11\n"
    "  mov 0(%rsp), %rdi\n  mov 8(%rsp), %rsi\n  mov 16(%rsp), %rdx\n  mov 24(%rsp), %rcx\n"
    "  mov 32(%rsp), %r8\n  mov 40(%rsp), %r9\n  mov 48(%rsp), %rax\n"
    "  movdqu 64(%rsp), %xmm0\n  movdqu 80(%rsp), %xmm1\n  movdqu 96(%rsp), %xmm2\n"
    "  movdqu 112(%rsp), %xmm3\n  movdqu 128(%rsp), %xmm4\n  movdqu 144(%rsp), %xmm5\n"
    "  movdqu 160(%rsp), %xmm6\n  movdqu 176(%rsp), %xmm7\n"
    "  leave\n  jmp *%r11\n.popsection\n");

extern "C" {
#define ORVO_LAZY_DECLARE(name, lib)              \
  ORVO_HIDDEN void orvo_lazy_first_##name();      \
  ORVO_HIDDEN void* orvo_lazy_slot_##name = reinterpret_cast<void*>(&orvo_lazy_first_##name);
ORVO_LAZY_XML_FUNCTIONS(ORVO_LAZY_DECLARE)
ORVO_HIDDEN void* orvo_lazy_resolve(void** slot);
}

namespace {

struct Entry {
  void** slot;
  const char* name;
  int library;
};

#define ORVO_LAZY_ENTRY(name, lib) {&orvo_lazy_slot_##name, #name, lib},
const Entry kEntries[] = {ORVO_LAZY_XML_FUNCTIONS(ORVO_LAZY_ENTRY)};

constexpr const char* kLibraries[] = {ORVO_LIBXML2_SONAME, ORVO_LIBXSLT_SONAME, ORVO_ZLIB_SONAME};
std::mutex loadMutex;
std::atomic<void*> handles[3];

[[noreturn]] void cannotLoad(const char* library, const char* what) {
  std::fprintf(stderr, "orvo: %s cannot be loaded: %s\n", library, what ? what : "unknown reason");
  std::abort();
}

// Opens the library and fills the slots of its functions.
void* load(int library) {
  std::lock_guard<std::mutex> lock(loadMutex);
  if (void* h = handles[library].load(std::memory_order_acquire)) return h;
  void* h = ::dlopen(kLibraries[library], RTLD_NOW | RTLD_LOCAL);
  if (!h) cannotLoad(kLibraries[library], ::dlerror());
  for (const Entry& e : kEntries) {
    if (e.library != library) continue;
    void* f = ::dlsym(h, e.name);
    if (!f) cannotLoad(kLibraries[library], ::dlerror());
    __atomic_store_n(e.slot, f, __ATOMIC_RELEASE);
  }
  handles[library].store(h, std::memory_order_release);
  return h;
}

// libxml2's deallocator, read from the library: what it allocated goes
// back through it.
void freeThroughLibxml(void* p) {
  static void (**realFree)(void*) =
      reinterpret_cast<void (**)(void*)>(::dlsym(load(0), "xmlFree"));
  if (!realFree) cannotLoad(kLibraries[0], "no xmlFree");
  (*realFree)(p);
}

}  // namespace

extern "C" {
ORVO_HIDDEN void* orvo_lazy_resolve(void** slot) {
  for (const Entry& e : kEntries) {
    if (e.slot != slot) continue;
    load(e.library);
    return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  }
  cannotLoad("a library", "unknown function");
}

// libxml2's xmlFree is a variable holding the deallocator.
ORVO_HIDDEN void (*xmlFree)(void*) = &freeThroughLibxml;
}
#endif  // ORVO_LAZY_LIBRARIES
