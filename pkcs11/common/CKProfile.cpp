/*
 * Loads an ini file that sits beside the module and answers which IDs and labels belong to each
 * numbered object slot. CCKProfile::ReadProfile picks the path and loads the dictionary; until
 * that succeeds no setting is found, and the CCNSProfile getters that have a built-in default
 * return it. The slot searches build the expected ID and labels for one slot after another and
 * compare them with a caller's template. Strings handed out are new arrays that the caller
 * releases with FreeSetting, or that Own releases inside this code.
 */
#include "CKProfile.h"

#include "CKTemplate.h"
#include "ModulePath.h"

#include <iniparser.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

char* NewString(const std::string& s) {
  char* p = portable_AllocIniValue(s.size() + 1);
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

using SettingPtr = std::unique_ptr<char, void (*)(const char*)>;
// Ties a string to portable_FreeIniValue, the match for the new[] in portable_AllocIniValue; a
// null pointer is fine and tests as false.
SettingPtr Own(char* p) { return SettingPtr(p, &portable_FreeIniValue); }

// Formats a configured pattern with a slot number. Only one integer
// conversion (%d, %i, %u, %x, %X or %o with optional flags '0' '-' and a
// width) and "%%" are honoured; any other use of '%' leaves the text as it
// stands, so a configured value can never reach printf as a format.
std::string FormatSlotPattern(const std::string& pattern, int n) {
  std::string out;
  bool converted = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::string spec = "%";
    while (j < pattern.size() && (pattern[j] == '0' || pattern[j] == '-')) spec += pattern[j++];
    std::size_t digits = 0;
    while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j])) &&
           digits < 3) {
      spec += pattern[j++];
      ++digits;
    }
    // A second conversion, a lone '%' at the end or an unknown letter gives back the whole pattern
    // untouched, even where "%%" was already reduced in out. For n = 3, "DS%02d" gives DS03 while
    // "%d-%d" stays as it is.
    if (converted || j >= pattern.size() || !std::strchr("diuxXo", pattern[j])) return pattern;
    spec += pattern[j];
    char buf[64];
    // A width such as 999 is cut to 63 characters by the buffer size.
    std::snprintf(buf, sizeof buf, spec.c_str(), n);
    out += buf;
    converted = true;
    i = j;
  }
  return out;
}

bool HasPercent(const char* s) { return s && std::strchr(s, '%'); }

// These are the literal keys looked up in the file, so a changed spelling would leave existing
// settings unread. An unknown type gives an empty key, which the label getters test for.
const char* DsLabelKey(int type) {
  switch (type) {
    case CCNSProfile::PrivateKey: return "DSPirivateKeyLabelPattern";
    case CCNSProfile::PublicKey: return "DSPublicKeyLabelPattern";
    case CCNSProfile::Certificate: return "DSCertificateLabelPattern";
    default: return "";
  }
}

const char* AuthLabelKey(int type) {
  switch (type) {
    case CCNSProfile::PrivateKey: return "AuthPirivateKeyLabelPattern";
    case CCNSProfile::PublicKey: return "AuthPublicKeyLabelPattern";
    case CCNSProfile::Certificate: return "AuthCertificateLabelPattern";
    default: return "";
  }
}

// Compares without the string's terminator, so an attribute that includes a trailing zero byte
// does not match. A zero-length attribute matches an empty string even with a null pValue.
bool SameBytes(const CK_ATTRIBUTE& a, const char* s) {
  if (!s) return false;
  std::size_t n = std::strlen(s);
  return a.ulValueLen == n && (n == 0 || (a.pValue && std::memcmp(a.pValue, s, n) == 0));
}

}  // namespace

// ---- ini wrappers --------------------------------------------------------------

extern "C" {

dictionary* portable_OpenIniFile(const char* path) {
  if (!path || !*path) return nullptr;
  return iniparser_load(path);
}

void portable_CloseIniFile(dictionary* dict) {
  if (dict) iniparser_freedict(dict);
}

char* portable_GetIniValueEx(const char* section, const char* key, const char* defaultValue,
                             dictionary* dict) {
  if (!section || !*section || !key || !*key || !dict) return nullptr;
  std::string full = std::string(section) + ":" + key;
  // iniparser keeps section and key names in lower case, so the lookup name has to be lowered as
  // well.
  for (auto& ch : full) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const char* v = iniparser_getstring(dict, full.c_str(), nullptr);
  // An empty value counts as missing and falls through to the default; an empty default in turn
  // gives null.
  if (v && *v) return NewString(v);
  if (defaultValue && *defaultValue) return NewString(defaultValue);
  return nullptr;
}

char* portable_GetIniValue(const char* section, const char* key, const char* defaultValue,
                           const char* path) {
  dictionary* d = portable_OpenIniFile(path);
  if (!d) return nullptr;
  char* v = portable_GetIniValueEx(section, key, defaultValue, d);
  portable_CloseIniFile(d);
  return v;
}

char* portable_AllocIniValue(std::size_t n) { return new char[n ? n : 1](); }

void portable_FreeIniValue(const char* value) { delete[] value; }

}  // extern "C"

// ---- CCKProfile -------------------------------------------------------------------

CCKProfile::CCKProfile() : m_valid(false), m_dict(nullptr) {}

CCKProfile::~CCKProfile() { portable_CloseIniFile(m_dict); }

namespace {
std::mutex& PathOverrideMutex() {
  static std::mutex m;
  return m;
}
std::string& PathOverride() {
  static std::string path;
  return path;
}
}  // namespace

void CCKProfile::SetPathForTests(const char* path) {
  std::lock_guard<std::mutex> lock(PathOverrideMutex());
  PathOverride() = path ? path : "";
}

bool CCKProfile::ReadProfile() {
  std::string chosen;
  {
    std::lock_guard<std::mutex> lock(PathOverrideMutex());
    chosen = PathOverride();
  }
  if (!chosen.empty()) return ReadProfileFile(chosen.c_str());
  std::string module = oqp11::CurrentModulePath();
  if (module.empty()) {
    m_valid = false;
    return false;
  }
  // The suffix is appended to the full name, so module.so is paired with module.so.conf.
  return ReadProfileFile((module + ".conf").c_str());
}

bool CCKProfile::ReadProfileFile(const char* path) {
  m_valid = false;
  if (!path) return false;
  m_path = path;
  FILE* f = std::fopen(path, "re");
  if (!f) return false;
  // Acceptable when the file holds at least one line (any content).
  int c = std::fgetc(f);
  std::fclose(f);
  if (c == EOF) return false;
  // The previous dictionary is dropped only once the new file proves readable. After an earlier
  // return it stays allocated, but m_valid hides it from GetSetting.
  portable_CloseIniFile(m_dict);
  m_dict = portable_OpenIniFile(path);
  m_valid = m_dict != nullptr;
  return m_valid;
}

char* CCKProfile::GetSetting(const char* key, const char* section) const {
  if (!m_valid) return nullptr;
  // The empty default makes an absent setting come back as null, which the getters need to choose
  // their own fallback.
  return portable_GetIniValueEx(section, key, "", m_dict);
}

void CCKProfile::FreeSetting(const char* value) { portable_FreeIniValue(value); }

bool CCKProfile::IsSettingTrue(const char* key, const char* section) const {
  SettingPtr v = Own(GetSetting(key, section));
  return v && std::strcmp(v.get(), "true") == 0;
}

// ---- CCNSProfile --------------------------------------------------------------------

char* CCNSProfile::GetDS_Prefix() const { return GetSetting("DSObjectID_prefix"); }

char* CCNSProfile::GetDS_ID(int n) const {
  // For slot 2 the order is DSObjectID_2, then DSObjectID as a pattern, then DS2. A pattern
  // without '%' gives the same ID for every slot.
  std::string key = "DSObjectID_" + std::to_string(n);
  if (char* v = GetSetting(key.c_str())) return v;
  SettingPtr pattern = Own(GetSetting("DSObjectID"));
  if (pattern)
    return NewString(HasPercent(pattern.get()) ? FormatSlotPattern(pattern.get(), n)
                                               : pattern.get());
  return NewString(FormatSlotPattern("DS%d", n));
}

char* CCNSProfile::GetAuth_ID(int n) const {
  std::string key = "AuthObjectID_" + std::to_string(n);
  if (char* v = GetSetting(key.c_str())) return v;
  SettingPtr pattern = Own(GetSetting("AuthObjectID"));
  if (pattern)
    return NewString(HasPercent(pattern.get()) ? FormatSlotPattern(pattern.get(), n)
                                               : pattern.get());
  return NewString(FormatSlotPattern("CNS%d", n));
}

char* CCNSProfile::GetDS_Label(int labelType, int n) const {
  const char* key = DsLabelKey(labelType);
  // An unknown type has an empty key and default, so it gives an empty string rather than null.
  const char* deflt = *key ? "DS%d" : "";
  SettingPtr v = Own(*key ? GetSetting(key) : nullptr);
  std::string value = v ? v.get() : deflt;
  return NewString(value.find('%') != std::string::npos ? FormatSlotPattern(value, n) : value);
}

char* CCNSProfile::GetAuth_Label(int labelType, int n) const {
  const char* key = AuthLabelKey(labelType);
  if (!*key) return NewString("");
  SettingPtr v = Own(GetSetting(key));
  if (!v) return NewString("CNS0");
  return NewString(HasPercent(v.get()) ? FormatSlotPattern(v.get(), n) : v.get());
}

char* CCNSProfile::GetPdata_Label() const {
  if (char* v = GetSetting("PDATALabel")) return v;
  return NewString("PDATA");
}

bool CCNSProfile::IsPdataObject(const CK_ATTRIBUTE* tmpl, CK_ULONG count) const {
  CK_ULONG classLen = 0, labelLen = 0;
  void* cls = GetAttribute(CKA_CLASS, tmpl, count, &classLen, nullptr);
  void* label = GetAttribute(CKA_LABEL, tmpl, count, &labelLen, nullptr);
  if (!cls || classLen != sizeof(CK_OBJECT_CLASS) || !label) return false;
  CK_OBJECT_CLASS c;
  // Copied out because pValue need not be aligned for CK_OBJECT_CLASS.
  std::memcpy(&c, cls, sizeof c);
  if (c != CKO_DATA) return false;
  SettingPtr pdata = Own(GetPdata_Label());
  std::size_t n = std::strlen(pdata.get());
  const auto* l = static_cast<const unsigned char*>(label);
  if (labelLen == n) return std::memcmp(l, pdata.get(), n) == 0;
  // Also accepts a label stored with its terminator: PDATA matches as 5 bytes, or as 6 with a
  // final zero.
  if (labelLen == n + 1) return std::memcmp(l, pdata.get(), n) == 0 && l[n] == 0;
  return false;
}

int CCNSProfile::GetCNSObjectSlot(const CK_ATTRIBUTE* tmpl, CK_ULONG count, int maxSlots) const {
  // The custom attribute's presence alone decides, whatever its value: -2 is returned before any
  // slot is tried, while -1 means no slot matched.
  if (GetAttributePos(CSCCNSFS_PKCS11_CUSTOM_ATTRIBUTE_CNS, tmpl, count) >= 0) return -2;
  long idPos = GetAttributePos(CKA_ID, tmpl, count);
  long labelPos = GetAttributePos(CKA_LABEL, tmpl, count);
  // Slots are tried in order, ID before labels within each one, so a label match in slot 0 wins
  // over an ID match in slot 1.
  for (int n = 0; n < maxSlots; ++n) {
    if (idPos >= 0) {
      SettingPtr id = Own(GetAuth_ID(n));
      if (SameBytes(tmpl[idPos], id.get())) return n;
    }
    if (labelPos >= 0) {
      for (int type = PrivateKey; type <= Certificate; ++type) {
        SettingPtr label = Own(GetAuth_Label(type, n));
        if (SameBytes(tmpl[labelPos], label.get())) return n;
      }
    }
  }
  return -1;
}

int CCNSProfile::GetDSObjectSlot(const CK_ATTRIBUTE* tmpl, CK_ULONG count, int maxSlots) const {
  if (GetAttributePos(CSCCNSFS_PKCS11_CUSTOM_ATTRIBUTE_DS, tmpl, count) >= 0) return -2;
  long idPos = GetAttributePos(CKA_ID, tmpl, count);
  long labelPos = GetAttributePos(CKA_LABEL, tmpl, count);
  SettingPtr prefix = Own(GetDS_Prefix());
  for (int n = 0; n < maxSlots; ++n) {
    if (idPos >= 0) {
      SettingPtr id = Own(GetDS_ID(n));
      if (SameBytes(tmpl[idPos], id.get())) return n;
      // The bare prefix also names slot 0, but is tried only after that slot's own ID.
      if (n == 0 && prefix && SameBytes(tmpl[idPos], prefix.get())) return 0;
    }
    if (labelPos >= 0) {
      for (int type = PrivateKey; type <= Certificate; ++type) {
        SettingPtr label = Own(GetDS_Label(type, n));
        if (SameBytes(tmpl[labelPos], label.get())) return n;
      }
    }
  }
  return -1;
}
