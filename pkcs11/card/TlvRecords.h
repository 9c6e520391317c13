// Records that describe what the card command sets create on the card
// (files, key objects, PIN objects) and serialise themselves into the TLV
// data fields of CREATE FILE, PUT DATA and the key-object commands.
//
// Serialiser contract: (buffer, in/out length); a null buffer or a length
// below the need sets the length to the need and gives kTlvTooSmall;
// otherwise the bytes are written, the length set to the count written and
// the result is kTlvOk. A value that a one-byte TLV length cannot carry
// (more than 255 bytes where no extended form exists) gives kTlvRefused
// and writes nothing.
#pragma once

#include <cstdint>

constexpr int kTlvOk = 0;
constexpr int kTlvTooSmall = 1;
constexpr int kTlvRefused = 2;

class _M4_TlvStructure {
 public:
  virtual ~_M4_TlvStructure() = default;
  virtual long ParseTLV(const unsigned char* data, unsigned long length) = 0;
  virtual int GetTLV(unsigned char* buffer, unsigned long* length) = 0;
  virtual int GetTLV_Admin(unsigned char* buffer, unsigned long* length, unsigned char withSM) = 0;
  virtual unsigned long GetInternalStructSize() = 0;
};

// A key or PIN object (BSO).
class _M4_BSO_info : public _M4_TlvStructure {
 public:
  static constexpr unsigned kMaxValue = 1024;

  _M4_BSO_info();
  ~_M4_BSO_info() override;
  _M4_BSO_info(const _M4_BSO_info& other);
  _M4_BSO_info& operator=(const _M4_BSO_info& other);

  long ParseTLV(const unsigned char* data, unsigned long length) override;  // not supported: -1
  // 83 02 class id | 85 08 control | 86 08 AC | 8B 10 SM | 8F L value.
  int GetTLV(unsigned char* buffer, unsigned long* length) override;
  // 83 02 class id | 86 08 AC | with withSM: 8B 10 SM. Needs 32 bytes.
  int GetTLV_Admin(unsigned char* buffer, unsigned long* length, unsigned char withSM) override;
  unsigned long GetInternalStructSize() override { return 1072; }
  // As GetTLV with the value object 8F 82 hi lo value.
  virtual int GetTLV_2048(unsigned char* buffer, unsigned int* length);

  void Reset();
  // Each returns 1 on success, 0 on a bad argument (the record is reset).
  int SetAsPrivKeyRSA(unsigned char id, const unsigned char* key, unsigned long keyLength,
                      unsigned char algorithm, unsigned char usage, unsigned char switchA,
                      unsigned char switchB, unsigned char limit, unsigned char acByte,
                      unsigned char smByte);
  int SetAsKeyDES(unsigned char id, const unsigned char* key, unsigned long keyLength,
                  unsigned char usage, unsigned char switchA, unsigned char switchB,
                  unsigned char limit, unsigned char acByte, unsigned char smByte);
  int SetAsPin(unsigned char id, const unsigned char* pin, unsigned char pinLength,
               unsigned char retries, unsigned char limit, unsigned char minLength,
               unsigned char acByte, unsigned char smByte, unsigned char control6);

  bool IsPinObject() const { return (classByte & 0x38) == 0; }

  unsigned char classByte;  // bits 5-3 object class (0 PIN, 4 key), bits 2-0 algorithm
  unsigned char objectId;
  unsigned char control[8];  // tag 85
  unsigned char ac[8];       // tag 86
  unsigned char sm[16];      // tag 8B
  unsigned char value[kMaxValue];
  std::uint16_t valueLength;

 protected:
  void Begin(unsigned char acByte, unsigned char smByte);
  bool SetValue(const unsigned char* v, unsigned long n);
};

// The maker card OS's form: two more access bytes, a life-cycle object on
// PIN objects.
class _HL34_BSO_info : public _M4_BSO_info {
 public:
  _HL34_BSO_info();
  explicit _HL34_BSO_info(const _M4_BSO_info& base);
  ~_HL34_BSO_info() override = default;
  void CloneFromBase(const _M4_BSO_info& base);

  // 83 02 | 85 08 | 86 0A | 8B 10 | 8F L value | PIN objects: 8A 01 05.
  int GetTLV(unsigned char* buffer, unsigned long* length) override;
  // 83 02 | 86 0A | with withSM: 8B 10. Needs 34 bytes.
  int GetTLV_Admin(unsigned char* buffer, unsigned long* length, unsigned char withSM) override;

  unsigned char extraAc[2];
};

// A file's control information.
class _M4_FileInfo_common : public _M4_TlvStructure {
 public:
  _M4_FileInfo_common();
  explicit _M4_FileInfo_common(unsigned char acByte);
  _M4_FileInfo_common(const _M4_FileInfo_common& other) = default;
  _M4_FileInfo_common& operator=(const _M4_FileInfo_common& other) = default;
  ~_M4_FileInfo_common() override = default;

  long ParseTLV(const unsigned char* data, unsigned long length) override;  // not supported: -1
  // 81 02 size | 82 03 descriptor 00 record | 83 02 fid | 85 03 prop word |
  // then GetTLV_Admin without SM.
  int GetTLV(unsigned char* buffer, unsigned long* length) override;
  // 86 (9 + padding) AC x9, FF x padding.
  int GetTLV_Admin(unsigned char* buffer, unsigned long* length, unsigned char withSM) override;
  unsigned long GetInternalStructSize() override { return 56; }
  virtual _M4_FileInfo_common* Clone();  // new copy, the caller deletes it
  virtual void SetDefaultAC(unsigned char acByte);
  virtual void Reset();
  virtual bool isDF();
  virtual void SetAdditionalACPaddingFF(unsigned char count);
  unsigned char GetAdditionalACPaddingFF() const { return extraAcPadding; }

  unsigned char extraAcPadding;
  std::uint16_t fileSize;
  std::uint32_t fileDescriptor;  // 01 transparent EF, 38 DF, ...
  unsigned char recordByte;
  std::uint16_t fileId;
  unsigned char propByte;
  std::uint16_t propWord;
  unsigned char ac[9];
  std::uint16_t dfValue;  // bytes 3-4 of a DF's tag 82, as read by GetFileInfo
};

class _M4_FileInfo_SM : public _M4_FileInfo_common {
 public:
  _M4_FileInfo_SM();
  explicit _M4_FileInfo_SM(unsigned char acByte);
  ~_M4_FileInfo_SM() override = default;

  int GetTLV(unsigned char* buffer, unsigned long* length) override;  // + 8B 18 SM
  int GetTLV_Admin(unsigned char* buffer, unsigned long* length, unsigned char withSM) override;
  unsigned long GetInternalStructSize() override { return 80; }
  _M4_FileInfo_common* Clone() override;
  void Reset() override;
  virtual void SetDefaultSM(unsigned char smByte);

  unsigned char sm[24];
};
