// The module's configuration file: the module's own file path with ".conf"
// appended, an ini file whose section "Global" holds the settings.
// Keys are matched without regard to case; a key with an empty value counts
// as absent; a boolean is on only when its value is exactly "true".
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>

typedef struct _dictionary_ dictionary;

#ifndef CSCCNSFS_PKCS11_CUSTOM_ATTRIBUTE_CNS
#define CSCCNSFS_PKCS11_CUSTOM_ATTRIBUTE_CNS 0x88000001UL
#endif
#ifndef CSCCNSFS_PKCS11_CUSTOM_ATTRIBUTE_DS
#define CSCCNSFS_PKCS11_CUSTOM_ATTRIBUTE_DS 0x88000002UL
#endif

class CCKProfile {
 public:
  CCKProfile();
  virtual ~CCKProfile();
  CCKProfile(const CCKProfile&) = delete;
  CCKProfile& operator=(const CCKProfile&) = delete;

  // Reads the file beside the loaded module (or the file set by
  // SetPathForTests). Returns the valid flag.
  bool ReadProfile();
  // Tests: ReadProfile reads PATH instead of the file beside the module, so
  // that each test process names a file of its own; null: the file beside
  // the module again.
  static void SetPathForTests(const char* path);
  // Reads the given file (same rules as ReadProfile).
  bool ReadProfileFile(const char* path);
  bool IsValid() const { return m_valid; }
  const std::string& Path() const { return m_path; }

  // New string (release with FreeSetting) or null when the profile is not
  // valid, the key is absent or its value is empty.
  char* GetSetting(const char* key, const char* section = "Global") const;
  static void FreeSetting(const char* value);
  // True when the key's value is exactly "true".
  bool IsSettingTrue(const char* key, const char* section = "Global") const;

 private:
  bool m_valid;
  std::string m_path;
  dictionary* m_dict;
};

class CCNSProfile : public CCKProfile {
 public:
  enum eLabelType { PrivateKey = 1, PublicKey = 2, Certificate = 3 };

  // Every getter returns a new string released with FreeSetting;
  // GetDS_Prefix returns null when unset.
  char* GetDS_Prefix() const;
  char* GetDS_ID(int n) const;
  char* GetDS_Label(int labelType, int n) const;
  char* GetAuth_ID(int n) const;
  char* GetAuth_Label(int labelType, int n) const;
  char* GetPdata_Label() const;

  bool IsPdataObject(const CK_ATTRIBUTE* tmpl, CK_ULONG count) const;
  // -2 when the template holds the set's vendor attribute, the first
  // matching slot number, or -1.
  int GetCNSObjectSlot(const CK_ATTRIBUTE* tmpl, CK_ULONG count, int maxSlots) const;
  int GetDSObjectSlot(const CK_ATTRIBUTE* tmpl, CK_ULONG count, int maxSlots) const;
};

extern "C" {
dictionary* portable_OpenIniFile(const char* path);
void portable_CloseIniFile(dictionary* dict);
char* portable_GetIniValueEx(const char* section, const char* key, const char* defaultValue,
                             dictionary* dict);
char* portable_GetIniValue(const char* section, const char* key, const char* defaultValue,
                           const char* path);
char* portable_AllocIniValue(std::size_t n);
void portable_FreeIniValue(const char* value);
}
