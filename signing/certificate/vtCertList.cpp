// Certificate listing of the open session, the short summary of a printed
// certificate, the module/slot/token information text, and the UTF-8
// routines used by the certificate getters.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "vtCrypto.h"
#include "vtErrors.h"
#include "vtLayer.h"
#include "vtOpenSsl.h"

using vt::diag;

namespace {

// Limits against a module that answers without end or with absurd sizes.
constexpr CK_ULONG kMaxTextAttribute = 64 * 1024;       // CKA_LABEL, CKA_ID
// The limit vtListCertificates passes for CKA_VALUE. A read that fails, for whatever reason, does
// not stop the listing: the record stays, with an empty value and its code in valueRead.
constexpr CK_ULONG kMaxCertificateValue = 1024 * 1024;  // CKA_VALUE
// Tested before a further record is added, so a list of exactly 4096 certificates passes and the
// 4097th object found ends the listing with kBufferOverflow.
constexpr size_t kMaxCertificates = 4096;
// Bounds two different sums: the raw attribute bytes in vtListCertificates and the printed text in
// vtFindCertsInfo. Both are compared after an addition, so the sum can pass the limit by one
// record before the work stops.
constexpr size_t kMaxListingText = 16 * 1024 * 1024;

// The attribute lets the compiler check the arguments against fmt. It counts from 1: out is 1, fmt
// is 2 and the variable arguments start at 3.
void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string& out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  // The first vsnprintf uses up ap, so the copy for a possible second pass has to be taken before
  // it. Every way out must end ap2 too.
  va_list ap2;
  va_copy(ap2, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(ap2);
    return;
  }
  // vsnprintf returns the length without the NUL. A text of 511 characters fits in small; one of
  // 512 needs 513 bytes and is formatted again in the other branch.
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
  } else {
    // One byte more than the text, because vsnprintf also writes the NUL; the append below takes n
    // characters and leaves it out.
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, ap2);
    out.append(big.data(), static_cast<size_t>(n));
  }
  va_end(ap2);
}

// A blank-padded PKCS#11 text field as a C text (up to a NUL, never beyond
// the field).
std::string fieldText(const CK_UTF8CHAR* p, size_t n) {
  // The field need not hold a NUL, so the search is bounded by n. Padding blanks are kept: "ABC"
  // in a 32-byte blank-padded label comes back as 32 characters.
  const void* nul = std::memchr(p, 0, n);
  size_t len = nul ? static_cast<size_t>(static_cast<const CK_UTF8CHAR*>(nul) - p) : n;
  return std::string(reinterpret_cast<const char*>(p), len);
}

// Appends the lines of one certificate to the listing. false: the
// certificate cannot be printed (last error set).
bool appendCertificate(std::string& acc, const std::string& label, const std::string& id,
                       const std::string& value) {
  // Label and id are shown as texts (up to a NUL byte).
  std::string labelText(label.c_str());
  // An id is a byte string and may hold a NUL: the bytes 41 42 00 43 are shown as "AB", and an id
  // that starts with 00 as an empty text.
  std::string idText(id.c_str());
  // These lines reach acc before the certificate is parsed, so after a false return acc holds an
  // unfinished entry. vtFindCertsInfo then drops acc as a whole.
  appendf(acc, "Label : %s\n", labelText.c_str());
  diag("Label : %s", labelText.c_str());
  appendf(acc, "CKA_ID : %s\n", idText.c_str());
  diag("CKA_ID : %s", idText.c_str());

  // d2i_X509 moves the pointer it is given, hence a separate variable. An empty value, as left by
  // a failed read, does not parse and ends in the false return below.
  const auto* der = reinterpret_cast<const unsigned char*>(value.data());
  vt::X509Ptr x(d2i_X509(nullptr, &der, static_cast<long>(value.size())));
  if (!x) {
    ERR_clear_error();
    vtSetLastError(vt::err::kCertificateRead);
    diag("vtFindCertsInfo: x509==NULL");
    return false;
  }
  vt::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) {
    vtSetLastError(vt::err::kNoMemoryStream);
    diag("vtFindCertsInfo: BIO_new_mem_buf");
    return false;
  }
  // The two calls report differently: X509_print gives 0 on failure, BIO_puts the number of bytes
  // written, which is 1 for the newline.
  if (!X509_print(bio.get(), x.get()) || BIO_puts(bio.get(), "\n") != 1) {
    ERR_clear_error();
    vtSetLastError(vt::err::kCertificateRead);
    diag("vtFindCertsInfo: X509_print");
    return false;
  }
  char* data = nullptr;
  // data points into memory owned by bio, which is freed on return, so the text is copied out
  // before it is shortened.
  long n = BIO_get_mem_data(bio.get(), &data);
  std::string text = n > 0 && data ? std::string(data, static_cast<size_t>(n)) : std::string();
  vtCertificateSummary(text);
  acc += text;
  acc += '\n';
  return true;
}

// End of the section that starts at from: the next "X509v3" label, else the
// signature after the extensions, else the end of the text.
size_t sectionEnd(const std::string& t, size_t from) {
  // from must lie behind the section's own label. Starting on the label itself would find its
  // "X509v3" at once and give an empty section.
  size_t e = t.find("X509v3", from);
  if (e != std::string::npos) return e;
  e = t.find("Signature Algorithm", from);
  return e != std::string::npos ? e : t.size();
}

// From pos to the end of its line, without the line end (nor a CR before it).
std::string lineAt(const std::string& t, size_t pos) {
  size_t e = t.find('\n', pos);
  // For "Issuer: CN=A\r\nValidity" and pos 0 this yields "Issuer: CN=A". Since pos is the place of
  // a label, the indentation before it is not copied.
  std::string line = t.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Repeats whole passes because a replacement can form a new match: four blanks become two, then
// one. It ends only if find is not empty and repl brings the text nearer to having no match, as a
// repl shorter than find does.
void replaceUntilGone(std::string& s, const std::string& find, const std::string& repl) {
  while (s.find(find) != std::string::npos) s = ReplaceAll(std::move(s), find, repl);
}

}  // namespace

// One pass over non-overlapping matches; inserted text is not searched again. Three blanks with
// two replaced by one therefore give two blanks, which is why replaceUntilGone exists.
std::string ReplaceAll(std::string s, const std::string& find, const std::string& repl) {
  // An empty find would match at from without ever moving it on, and the loop below would not end.
  if (find.empty()) return s;
  // Built anew, left to right: linear in the text however many occurrences
  // there are (a replacement in place would move the rest of it each time).
  std::string out;
  size_t from = 0;
  for (size_t pos; (pos = s.find(find, from)) != std::string::npos; from = pos + find.size()) {
    out.append(s, from, pos - from);
    out += repl;
  }
  // find is not empty here, so from is past 0 as soon as one match was handled, even a match at
  // the very start.
  if (from == 0) return s;  // nothing found
  out.append(s, from, std::string::npos);
  return out;
}

// Picks parts of the X509_print text by their English labels and replaces text with them. The
// order of the result is the order of the steps here, not that of the input, and a label that is
// absent adds nothing.
void vtCertificateSummary(std::string& text) {
  // t is another name for text, so text must stay untouched until the final assignment; the result
  // grows in s.
  const std::string& t = text;
  const auto npos = std::string::npos;
  std::string s;

  size_t p = t.find("Issuer:");
  if (p != npos) s += lineAt(t, p) + "\n";

  // The dates are looked for from "Validity" on, and the second from the first on, so earlier text
  // cannot match. The label is put before both, as in "Validity Not Before: ...".
  size_t v = t.find("Validity");
  if (v != npos) {
    size_t nb = t.find("Not Before:", v);
    if (nb != npos) s += "Validity " + lineAt(t, nb) + "\n";
    size_t na = t.find("Not After", nb != npos ? nb : v);
    if (na != npos) s += "Validity " + lineAt(t, na) + "\n";
  }

  // The colon matters: "Subject Public Key Info:" and "X509v3 Subject Key Identifier:" do not
  // contain "Subject:".
  p = t.find("Subject:");
  if (p != npos) s += lineAt(t, p) + "\n";

  const std::string akid = "X509v3 Authority Key Identifier:";
  p = t.find(akid);
  if (p != npos) {
    size_t start = p + akid.size();
    size_t end = sectionEnd(t, start);
    // The find runs to the end of the text, so the hit counts only if it lies before end;
    // otherwise it belongs to a later section. Without "keyid:" the value starts at the first
    // character that is no blank or line end.
    size_t keyid = t.find("keyid:", start);
    if (keyid != npos && keyid < end) {
      start = keyid;
    } else {
      while (start < end && (t[start] == ' ' || t[start] == '\n' || t[start] == '\r')) ++start;
    }
    s += "Authority Key Identifier: " + ReplaceAll(t.substr(start, end - start), "keyid:", "");
  }

  // These sections are copied with their label and all their lines. The CRL label has no colon
  // here, so whatever follows the words on that line is kept by the copy.
  for (const char* label : {"X509v3 Key Usage:", "X509v3 CRL Distribution Points",
                            "X509v3 Extended Key Usage:", "X509v3 Subject Key Identifier:"}) {
    p = t.find(label);
    if (p == npos) continue;
    size_t end = sectionEnd(t, p + std::strlen(label));
    s += t.substr(p, end - p) + "\n";
  }

  // Takes the prefix off the copied labels, so "X509v3 Key Usage:" becomes "Key Usage:".
  s = ReplaceAll(std::move(s), "X509v3 ", "");
  // The order matters. With runs of blanks cut to one, the next patterns need to handle a single
  // blank only: "a\n    \n   b" becomes "a\n \n b", then "a\n b", then "a\nb". The last call
  // removes the empty lines that remain.
  replaceUntilGone(s, "  ", " ");
  replaceUntilGone(s, "\n \n", "\n");
  replaceUntilGone(s, "\n ", "\n");
  replaceUntilGone(s, "\n\n", "\n");
  text = std::move(s);
}

// On true, records holds what the token lists, possibly nothing. On false it is empty and
// lastError tells why. An attribute that cannot be read is no failure of the listing, so callers
// must look at valueRead.
bool vtListCertificates(std::vector<vtCertRecord>& records) {
  auto& st = vt::state();
  st.lastError = 0;
  records.clear();
  if (!st.module || !st.fn || !st.initialised) {
    st.lastError = vt::err::kNotInitialised;
    diag("vtFindCertsInfo: hModule == 0");
    return false;
  }
  CK_FUNCTION_LIST* fn = st.fn;
  CK_SESSION_HANDLE session = st.session;

  CK_SLOT_INFO slotInfo;
  std::memset(&slotInfo, 0, sizeof slotInfo);
  CK_RV rv = fn->C_GetSlotInfo(st.slot, &slotInfo);
  if (rv != CKR_OK || !(slotInfo.flags & CKF_TOKEN_PRESENT)) {
    // The token is gone, so the whole module state is closed down. The error is set after
    // vtFinalize, so that kTokenAbsent is what the caller finds whatever that call does to
    // lastError.
    vtFinalize();
    vt::state().lastError = vt::err::kTokenAbsent;
    diag("vtFindCertsInfo: !IsTokenPresent");
    return false;
  }

  // The search template holds a pointer to cls, so cls has to stay alive while C_FindObjectsInit
  // reads it.
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_ATTRIBUTE search{CKA_CLASS, &cls, sizeof cls};
  rv = fn->C_FindObjectsInit(session, &search, 1);
  if (rv != CKR_OK) {
    st.lastError = static_cast<int64_t>(rv);
    diag("vtFindCertsInfo: C_FindObjectsInit, retcode:%lu", rv);
    return false;
  }

  size_t total = 0;
  bool ok = true;
  // From here on failures leave by break, not return: a session allows one search at a time, and
  // C_FindObjectsFinal below must run or the next C_FindObjectsInit would be refused.
  for (;;) {
    CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
    CK_ULONG found = 0;
    rv = fn->C_FindObjects(session, &handle, 1, &found);
    if (rv != CKR_OK) {
      st.lastError = static_cast<int64_t>(rv);
      diag("vtFindCertsInfo: C_FindObjects, retcode:%lu", rv);
      ok = false;
      break;
    }
    // No handle means the end of the search. This is tested before the limits, so a list that just
    // fills them still succeeds.
    if (found == 0) break;
    if (records.size() >= kMaxCertificates || total > kMaxListingText) {
      st.lastError = vt::err::kBufferOverflow;
      diag("vtFindCertsInfo: troppi certificati sul dispositivo");
      ok = false;
      break;
    }
    vtCertRecord r;
    // A value that cannot be read leaves its field empty.
    if (vt::getAttribute(handle, CKA_ID, r.id, kMaxTextAttribute) != CKR_OK) r.id.clear();
    if (vt::getAttribute(handle, CKA_LABEL, r.label, kMaxTextAttribute) != CKR_OK) r.label.clear();
    // The code is kept in the record, which lets a reader tell a failed read from a value that is
    // really empty.
    r.valueRead = vt::getAttribute(handle, CKA_VALUE, r.value, kMaxCertificateValue);
    if (r.valueRead != CKR_OK) r.value.clear();
    total += r.id.size() + r.label.size() + r.value.size();
    records.push_back(std::move(r));
  }
  rv = fn->C_FindObjectsFinal(session);
  if (rv != CKR_OK) {
    diag("vtFindCertsInfo: C_FindObjectsFinal, retcode:%lu", rv);
    // A failure inside the loop came first and keeps its code; the error of the closing call is
    // stored only if all went well before it.
    if (ok) st.lastError = static_cast<int64_t>(rv);
    ok = false;
  }
  if (!ok) records.clear();
  return ok;
}

// All or nothing: one certificate that cannot be printed leaves out empty for the whole list. A
// token without certificates also gives an empty out, but with lastError 0.
void vtFindCertsInfo(std::string& out) {
  out.clear();
  std::vector<vtCertRecord> records;
  if (!vtListCertificates(records)) return;
  std::string acc;
  for (const auto& r : records) {
    if (!appendCertificate(acc, r.label, r.id, r.value)) return;
    if (acc.size() > kMaxListingText) {
      vt::state().lastError = vt::err::kBufferOverflow;
      return;
    }
  }
  out = std::move(acc);
}

// Returns 0 with the text, or -1 with lastError set. The three sections are gathered in a local
// text, so a token query that fails after two good sections still leaves out empty.
int vtCardInfoText(std::string& out) {
  auto& st = vt::state();
  st.lastError = 0;
  out.clear();
  if (!st.initialised || !st.fn) {
    st.lastError = vt::err::kNotInitialised;
    return -1;
  }
  CK_FUNCTION_LIST* fn = st.fn;

  CK_INFO info;
  std::memset(&info, 0, sizeof info);
  CK_RV rv = fn->C_GetInfo(&info);
  if (rv != CKR_OK) {
    st.lastError = static_cast<int64_t>(rv);
    return -1;
  }
  std::string text;
  // The strings made by fieldText are temporaries that live until the end of this whole call, so
  // their c_str() pointers hold while the text is formatted.
  appendf(text,
          "Library Information:\n"
          "            > Cryptoki Version:    %d.%d\n"
          "            > Manufacturer Id:     %s\n"
          "            > Flags:               %04lX\n"
          "            > Library Description: %s\n"
          "            > Library Version:     %d.%d\n",
          info.cryptokiVersion.major, info.cryptokiVersion.minor,
          fieldText(info.manufacturerID, sizeof info.manufacturerID).c_str(), info.flags,
          fieldText(info.libraryDescription, sizeof info.libraryDescription).c_str(),
          info.libraryVersion.major, info.libraryVersion.minor);

  CK_SLOT_INFO slot;
  std::memset(&slot, 0, sizeof slot);
  rv = fn->C_GetSlotInfo(st.slot, &slot);
  if (rv != CKR_OK) {
    st.lastError = static_cast<int64_t>(rv);
    return -1;
  }
  appendf(text,
          "Slot Information for slot %lu:\n"
          "            > Slot Description:    %s\n"
          "            > Manufacturer Id:     %s\n"
          "            > Flags:               %s %s %s\n"
          "            > Hardware Version:    %d.%d\n"
          "            > Firmware Version:    %d.%d\n",
          st.slot, fieldText(slot.slotDescription, sizeof slot.slotDescription).c_str(),
          fieldText(slot.manufacturerID, sizeof slot.manufacturerID).c_str(),
          (slot.flags & CKF_TOKEN_PRESENT) ? "CKF_TOKEN_PRESENT" : "",
          (slot.flags & CKF_REMOVABLE_DEVICE) ? "CKF_REMOVABLE_DEVICE" : "",
          (slot.flags & CKF_HW_SLOT) ? "CKF_HW_SLOT" : "", slot.hardwareVersion.major,
          slot.hardwareVersion.minor, slot.firmwareVersion.major, slot.firmwareVersion.minor);

  CK_TOKEN_INFO tok;
  std::memset(&tok, 0, sizeof tok);
  rv = fn->C_GetTokenInfo(st.slot, &tok);
  if (rv != CKR_OK) {
    st.lastError = static_cast<int64_t>(rv);
    return -1;
  }
  // The words appear in the order of this table, and each ends in a blank because they are simply
  // joined: CKF_RNG with CKF_LOGIN_REQUIRED gives "CKF_RNG CKF_LOGIN_REQUIRED ". A set bit without
  // an entry is not shown.
  static const struct {
    CK_FLAGS bit;
    const char* word;
  } kTokenFlags[] = {
      {CKF_RNG, "CKF_RNG "},
      {CKF_WRITE_PROTECTED, "CKF_WRITE_PROTECTED "},
      {CKF_LOGIN_REQUIRED, "CKF_LOGIN_REQUIRED "},
      {CKF_USER_PIN_INITIALIZED, "CKF_USER_PIN_INITIALIZED "},
      {0x10, "CKF_EXCLUSIVE_EXISTS "},
      {CKF_RESTORE_KEY_NOT_NEEDED, "CKF_RESTORE_KEY_NOT_NEEDED "},
      {CKF_CLOCK_ON_TOKEN, "CKF_CLOCK_ON_TOKEN "},
      {0x80, "CKF_SUPPORTS_PARALLEL "},
      {CKF_PROTECTED_AUTHENTICATION_PATH, "CKF_PROTECTED_AUTHENTICATION_PATH "},
      {CKF_DUAL_CRYPTO_OPERATIONS, "CKF_DUAL_CRYPTO_OPERATIONS "},
  };
  std::string flags;
  for (const auto& f : kTokenFlags)
    if (tok.flags & f.bit) flags += f.word;
  // Counts are printed as the module gives them. CK_UNAVAILABLE_INFORMATION, which a module may
  // report for some of them, appears as the largest unsigned long.
  appendf(text,
          "Token Information for slot %lu:\n"
          "            > Label:                %s\n"
          "            > Manufacturer Id:      %s\n"
          "            > Model:                %s\n"
          "            > Serial Number:        %s\n"
          "            > Flags:                %s\n"
          "            > Max sessions:         %lu\n"
          "            > Current sessions:     %lu\n"
          "            > Max R/W sessions      %lu\n"
          "            > Current R/W sessions: %lu\n"
          "            > Max Pin Len:          %lu\n"
          "            > Min Pin Len:          %lu\n"
          "            > Total public memory:  %lu\n"
          "            > Free public memory:   %lu\n"
          "            > Total private memory: %lu\n"
          "            > Free private memory:  %lu\n"
          "            > Hardware Version:     %d.%d\n"
          "            > Firmware Version:     %d.%d\n",
          st.slot, fieldText(tok.label, sizeof tok.label).c_str(),
          fieldText(tok.manufacturerID, sizeof tok.manufacturerID).c_str(),
          fieldText(tok.model, sizeof tok.model).c_str(),
          fieldText(tok.serialNumber, sizeof tok.serialNumber).c_str(), flags.c_str(),
          tok.ulMaxSessionCount, tok.ulSessionCount, tok.ulMaxRwSessionCount, tok.ulRwSessionCount,
          tok.ulMaxPinLen, tok.ulMinPinLen, tok.ulTotalPublicMemory, tok.ulFreePublicMemory,
          tok.ulTotalPrivateMemory, tok.ulFreePrivateMemory, tok.hardwareVersion.major,
          tok.hardwareVersion.minor, tok.firmwareVersion.major, tok.firmwareVersion.minor);
  out = std::move(text);
  return 0;
}

// ---- UTF-8 -----------------------------------------------------------------

int vtUtf8Decode(const unsigned char* bytes, size_t available, int32_t* codePoint, size_t* length) {
  // Null outputs are pointed at dummies, so the code below can store without testing. Both outputs
  // are set on failure too, and length is at least 1, so a caller that steps by it always moves
  // on.
  int32_t cpDummy = 0;
  size_t lenDummy = 0;
  if (!codePoint) codePoint = &cpDummy;
  if (!length) length = &lenDummy;
  if (!bytes || available == 0) {  // end of input
    *codePoint = -1;
    *length = 1;
    return -1;
  }
  const unsigned char b0 = bytes[0];
  size_t need;
  uint32_t value;
  if (b0 < 0x80) {
    *codePoint = b0;
    *length = 1;
    return 0;
  } else if ((b0 & 0xE0) == 0xC0) {
    // The mask keeps the payload bits of the lead byte. For C3 A8, value starts as 3 and the loop
    // makes it (3 << 6) | 0x28 = 0xE8.
    need = 2;
    value = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    need = 3;
    value = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    need = 4;
    value = b0 & 0x07;
  } else if ((b0 & 0xFC) == 0xF8) {
    // Five- and six-byte forms are read as one unit so that length covers them, but no range below
    // accepts them and the result is -1.
    need = 5;
    value = b0 & 0x03;
  } else if ((b0 & 0xFE) == 0xFC) {
    need = 6;
    value = b0 & 0x01;
  } else {  // a continuation byte or 0xFE/0xFF as lead byte
    *codePoint = b0;
    *length = 1;
    return -1;
  }
  size_t got = 1;
  // Stops in front of a byte that is no continuation, leaving it for the next call: E2 82 41 fails
  // with length 2, and decoding can resume at 41.
  while (got < need && got < available && (bytes[got] & 0xC0) == 0x80) {
    value = (value << 6) | (bytes[got] & 0x3F);
    ++got;
  }
  *codePoint = static_cast<int32_t>(value);
  *length = got;
  if (got < need) return -1;  // truncated, or a byte that is not a continuation

  // Well-formed sequences only (overlong forms fall outside these ranges).
  const unsigned char b1 = bytes[1];
  // The value picks the range, then the byte count and lead byte must be those of the shortest
  // form. C1 81 gives 0x41, which no range takes; E0 82 A8 gives 0xA8, whose range demands two
  // bytes.
  bool ok;
  if (value >= 0x80 && value <= 0x7FF)
    ok = need == 2 && b0 >= 0xC2 && b0 <= 0xDF;
  else if (value >= 0x800 && value <= 0xFFF)
    ok = need == 3 && b0 == 0xE0 && b1 >= 0xA0 && b1 <= 0xBF;
  else if (value >= 0x1000 && value <= 0xFFFF)
    ok = need == 3 && b0 >= 0xE1 && b0 <= 0xEF;
  else if (value >= 0x10000 && value <= 0x3FFFF)
    ok = need == 4 && b0 == 0xF0 && b1 >= 0x90 && b1 <= 0xBF;
  else if (value >= 0x40000 && value <= 0xFFFFF)
    ok = need == 4 && b0 >= 0xF1 && b0 <= 0xF3;
  else if (value >= 0x100000 && value <= 0x10FFFF)
    ok = need == 4 && b0 == 0xF4 && b1 >= 0x80 && b1 <= 0x8F;
  else
    ok = false;  // overlong ASCII, or above U+10FFFF
  if (value == 0xFFFE || value == 0xFFFF) ok = false;
  return ok ? 0 : -1;
}

// 0 means valid UTF-8 was written. With -1, length tells more: 0 for a value above 0x7FFFFFFF,
// else the bytes needed. A null out is thus a way to ask for the size, though it returns -1.
int vtUtf8Encode(uint32_t codePoint, unsigned char* out, size_t outCap, size_t* length) {
  size_t lenDummy = 0;
  if (!length) length = &lenDummy;
  size_t n;
  if (codePoint < 0x80)
    n = 1;
  else if (codePoint < 0x800)
    n = 2;
  else if (codePoint < 0x10000)
    n = 3;
  else if (codePoint < 0x200000)
    n = 4;
  else if (codePoint < 0x4000000)
    n = 5;
  else if (codePoint <= 0x7FFFFFFF)
    n = 6;
  else {
    *length = 0;
    return -1;
  }
  *length = n;
  if (!out || outCap < n) return -1;  // nothing written; length tells the room needed
  if (n == 1) {
    out[0] = static_cast<unsigned char>(codePoint);
  } else {
    // Indexed by the byte count n; the entries for 0 and 1 are fillers.
    static const unsigned char kLead[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    uint32_t rest = codePoint;
    // Fills from the last byte backwards, six bits at a time. U+20AC has n = 3: out[2] = AC leaves
    // 0x82, out[1] = 82 leaves 2, and the lead byte becomes E0 | 2 = E2.
    for (size_t i = n - 1; i > 0; --i) {
      out[i] = static_cast<unsigned char>(0x80 | (rest & 0x3F));
      rest >>= 6;
    }
    out[0] = static_cast<unsigned char>(kLead[n] | rest);
  }
  // Written, but not valid UTF-8: noncharacters U+FFFE/U+FFFF, values above
  // U+10FFFF (four bytes up to 0x1FFFFF, five and six bytes beyond).
  if (codePoint == 0xFFFE || codePoint == 0xFFFF || codePoint > 0x10FFFF) return -1;
  return 0;
}
