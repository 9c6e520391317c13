/*
 * Turns a card layout into the JSON text of DF 2FFF and its neighbours, and later checks the files
 * of such a folder in a running card. Options are parsed, laid over the layout, and then a Builder
 * collects numbered objects from PEM files and fixed test data. The descriptor is computed after
 * the object list is final, because its allocation maps must match the objects' indexes and key
 * references. The checker walks the same maps in the other direction, from descriptor bits to
 * files and back, so a change to the file layout or a table base has to be made on both sides.
 */
#include "fs2fff_card.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "filesystem.h"
#include "profile.h"

namespace cardsim {
namespace {

using nlohmann::ordered_json;

[[noreturn]] void fail(const std::string& what) { throw ProfileError("fs2fff_card: " + what); }

constexpr uint16_t kFolder = 0x2FFF;
constexpr uint16_t kSignatureDf = 0x2FFD, kSecondDf = 0x2FFE;
// Access byte that asks for the user PIN: the same number as the PIN reference 0x10 given to the
// folder below.
constexpr uint8_t kUserAc = 0x10;
// 48 hex digits make 24 bytes, the length secretKey() writes into byte 20 of the main file.
const char kDes3Key[] = "0123456789ABCDEFFEDCBA98765432100123456789ABCDEF";

std::string fidHex(unsigned fid) {
  char s[8];
  std::snprintf(s, sizeof s, "%04X", fid & 0xFFFF);
  return s;
}

// Material of one PEM key or certificate file.
struct KeyMaterial {
  // Big-endian and without leading zero bytes, as bn() delivers them, so two moduli can be
  // compared byte by byte.
  Bytes n, e;
  int bits = 0;
};
struct CertMaterial {
  Bytes der, subject, issuer, serial;
  KeyMaterial key;
};

// OpenSSL allocates the BIGNUM because v starts as null, so it is freed here after copying.
// BN_num_bytes gives the minimal length: the modulus of a 1024-bit key takes 128 bytes, with no
// sign byte in front.
Bytes bn(EVP_PKEY* pkey, const char* name, const std::string& path) {
  BIGNUM* v = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &v) != 1 || !v) fail(path + " holds no RSA key");
  Bytes out(static_cast<size_t>(BN_num_bytes(v)));
  BN_bn2bin(v, out.data());
  BN_free(v);
  return out;
}

// Reads the public numbers, which a private key and a certificate's public key both have; path
// serves the error text. The caller keeps ownership of pkey.
KeyMaterial keyOf(EVP_PKEY* pkey, const std::string& path) {
  return {bn(pkey, OSSL_PKEY_PARAM_RSA_N, path), bn(pkey, OSSL_PKEY_PARAM_RSA_E, path),
          EVP_PKEY_get_bits(pkey)};
}

KeyMaterial readKey(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) fail("cannot read " + path);
  // The callback supplies an empty password. Without it OpenSSL's default would prompt on the
  // terminal for an encrypted key and stall the simulator.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(
      bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  BIO_free(bio);
  if (!key) fail(path + " holds no PEM private key");
  KeyMaterial k = keyOf(key, path);
  EVP_PKEY_free(key);
  return k;
}

// Works for the i2d_ functions: given a null output pointer they allocate the buffer themselves,
// and it must go back through OPENSSL_free once copied.
template <class T, class F>
Bytes der(T* value, F encode) {
  unsigned char* out = nullptr;
  const int n = encode(value, &out);
  if (n <= 0) fail("cannot encode a certificate field");
  Bytes b(out, out + n);
  OPENSSL_free(out);
  return b;
}

CertMaterial readCert(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) fail("cannot read " + path);
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x) fail(path + " holds no PEM certificate");
  CertMaterial c;
  c.der = der(x, i2d_X509);
  c.subject = der(X509_get_subject_name(x), i2d_X509_NAME);
  c.issuer = der(X509_get_issuer_name(x), i2d_X509_NAME);
  // The serial number as the content octets of its INTEGER.
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  // i2d_ASN1_INTEGER gives tag, length and content. Dropping two bytes leaves the content: 02 01
  // 05 becomes 05. Anything under three bytes has no content and is rejected.
  Bytes s = der(const_cast<ASN1_INTEGER*>(serial), i2d_ASN1_INTEGER);
  if (s.size() < 3) fail(path + ": bad serial number");
  c.serial.assign(s.begin() + 2, s.end());
  // X509_get0_pubkey lends a pointer that belongs to x, so it is not freed and must be used before
  // X509_free.
  c.key = keyOf(X509_get0_pubkey(x), path);
  X509_free(x);
  return c;
}

uint16_t crc(const Bytes& b) { return fs2fffCrc16(b.data(), b.size()); }

// Attribute file, plain form: flags, length, CRC, value.
Bytes attributeFile(const Bytes& value, uint8_t flags = 0) {
  Bytes f = {flags};
  putBe16(f, static_cast<uint16_t>(value.size()));
  putBe16(f, crc(value));
  f.insert(f.end(), value.begin(), value.end());
  return f;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Access bytes of an object's files (main and attribute files).
std::string access(bool isPrivate, bool modifiable, bool mainFile, int appendByte = -1) {
  const uint8_t r = isPrivate ? kUserAc : 0x00;
  const uint8_t u = modifiable ? r : 0xFF;
  const uint8_t o = mainFile ? 0x00 : 0xFF;
  Bytes a = {r, u, o, o, o, r, r, o, o};
  if (appendByte >= 0) a[2] = static_cast<uint8_t>(appendByte);
  return toHex(a);
}

// A size of 0 means as long as the data; a larger size leaves a tail for the fill byte.
ordered_json transparent(unsigned fid, const Bytes& data, const std::string& ac, size_t size = 0) {
  return {{"fid", fidHex(fid)}, {"type", "transparent"}, {"size", size ? size : data.size()},
          {"fill", "00"},       {"data", toHex(data)},   {"access", ac}};
}

struct Object {
  unsigned index = 0, type = 0;
  uint16_t flags = 0;
  // Bytes set by the builder: 0-1 flags, 18-19 key size, 20, 21-22 folder FID, 23-24 FID of the
  // value file. For private and secret keys byte 24 holds the key reference instead, and byte 25
  // tells which key table applies.
  Bytes main = Bytes(32, 0x00);
  // Assigning a number again replaces the file, which the reference-form object relies on. Files
  // are written out in ascending number.
  std::map<unsigned, Bytes> files;  // file number -> whole attribute file
  // Ready-made JSON files that are not attribute files, such as a public key value. Being held by
  // the object, they vanish with it when the list is cut.
  ordered_json extra = ordered_json::array();
  bool isPrivate() const { return flags & 0x02; }
  bool modifiable() const { return flags & 0x01; }
  // Index 3, type 1, file 2 gives 8312. With indexes up to 31 the highest FID is 9FFF, a bound the
  // orphan check relies on.
  unsigned fid(unsigned n = 0) const { return 0x8000u | index << 8 | type << 4 | n; }
};

// Flags are stored low byte first, unlike the FIDs and sizes in the same file: 0x0161 becomes 61
// 01. The copy in o.flags must stay in step because the access bytes are derived from it.
void setFlags(Object& o, uint16_t flags) {
  o.flags = flags;
  o.main[0] = static_cast<uint8_t>(flags & 0xFF);
  o.main[1] = static_cast<uint8_t>(flags >> 8);
}

void putFid(Bytes& main, size_t at, unsigned fid) {
  main[at] = static_cast<uint8_t>(fid >> 8);
  main[at + 1] = static_cast<uint8_t>(fid & 0xFF);
}

// Pads but never shortens: a longer PIN comes back at its own length, so callers check the size
// before or after.
Bytes pinField(const std::string& pin, size_t length) {
  Bytes v(pin.begin(), pin.end());
  while (v.size() < length) v.push_back(0xFF);
  return v;
}

// The high half of the byte is the maximum length; 0 or more than 8 counts as 8. So 0x84 gives 8,
// 0x64 gives 6 and 0x04 gives 8.
size_t maxPinLength(uint8_t limits) {
  const size_t high = limits >> 4;
  return high == 0 || high > 8 ? 8 : high;
}

class Builder {
 public:
  std::vector<Object> objects;

  // The index is the position in the vector, and 32 is the number of bits in descriptor bytes 2 to
  // 5. The returned reference is valid until the next add, which may move the vector's storage.
  Object& add(unsigned type) {
    if (objects.size() >= 32) fail("at most 32 objects");
    Object o;
    o.index = static_cast<unsigned>(objects.size());
    o.type = type;
    objects.push_back(std::move(o));
    return objects.back();
  }

  void certificate(const CertMaterial& c, const Bytes& id, const std::string& label, bool trusted) {
    Object& o = add(2);
    setFlags(o, trusted ? 0x05 : 0x01);
    putFid(o.main, 21, kFolder);
    putFid(o.main, 23, o.fid(8));
    // An empty label leaves file 1 out altogether, rather than writing an attribute of length 0.
    if (!label.empty()) o.files[1] = attributeFile(text(label));
    o.files[2] = attributeFile(id);
    o.files[3] = attributeFile(c.subject);
    o.files[4] = attributeFile(c.issuer);
    o.files[5] = attributeFile(c.serial);
    o.files[8] = attributeFile(c.der);
  }

  void publicKey(const KeyMaterial& k, const Bytes& subject, const Bytes& id,
                 const std::string& label) {
    Object& o = add(0);
    setFlags(o, 0x0161);  // modifiable, encrypt, verify, wrap
    // Big-endian bit count: 2048 is stored as 08 00, 1024 as 04 00.
    o.main[18] = static_cast<uint8_t>(k.bits >> 8);
    o.main[19] = static_cast<uint8_t>(k.bits & 0xFF);
    putFid(o.main, 21, kFolder);
    putFid(o.main, 23, o.fid(8));
    o.files[1] = attributeFile(text(label));
    o.files[2] = attributeFile(id);
    o.files[3] = attributeFile(subject);
    // Byte 2 asks for the user PIN instead of FF, though the object itself is public.
    const std::string ac = access(false, true, false, kUserAc);
    if (k.bits == 2048) {
      // Modulus at 0, exponent right-aligned in the last eight bytes: 01 00 01 lands at 261 to
      // 263. generateKeyPair fills a transparent file in the same way.
      Bytes b(264, 0x00);
      std::copy(k.n.begin(), k.n.end(), b.begin());
      std::copy(k.e.begin(), k.e.end(), b.begin() + static_cast<long>(264 - k.e.size()));
      o.extra.push_back(transparent(o.fid(8), b, ac));
    } else {
      // The two length bytes count the zero byte before the value: a 128-byte modulus gives 10 82
      // 81 00 and then the modulus, 132 bytes in all. They hold one byte each, so this form does
      // not suit a 256-byte modulus.
      auto record = [](uint8_t tag, const Bytes& v) {
        Bytes r = {tag, static_cast<uint8_t>(v.size() + 2), static_cast<uint8_t>(v.size() + 1),
                   0x00};
        r.insert(r.end(), v.begin(), v.end());
        return toHex(r);
      };
      o.extra.push_back({{"fid", fidHex(o.fid(8))},
                         {"type", "linear-variable"},
                         {"record_length", 255},
                         {"max_records", 2},
                         {"records", ordered_json::array({record(0x10, k.n), record(0x11, k.e)})},
                         {"access", ac}});
    }
  }

  // Writes no file 8: the private value is not stored in the folder. Byte 24 names the key object
  // that holds it, so bso must equal the reference in the folder's key list. Files 6 and 7 carry
  // modulus and exponent.
  void privateKey(const KeyMaterial& k, const Bytes& subject, const Bytes& id,
                  const std::string& label, uint8_t bso) {
    Object& o = add(1);
    setFlags(o, 0x00B3);  // modifiable, private, decrypt, sign, unwrap
    o.main[18] = static_cast<uint8_t>(k.bits >> 8);
    o.main[19] = static_cast<uint8_t>(k.bits & 0xFF);
    o.main[20] = 0x03;
    putFid(o.main, 21, kFolder);
    o.main[24] = bso;
    // fs2fffCheck reads this bit to look for the key in the table at descriptor byte 10 instead of
    // the one at byte 6.
    o.main[25] = k.bits == 2048 ? 0x02 : 0x00;
    o.files[1] = attributeFile(text(label));
    o.files[2] = attributeFile(id);
    o.files[3] = attributeFile(subject);
    o.files[6] = attributeFile(k.n);
    o.files[7] = attributeFile(k.e);
  }

  void secretKey(const std::string& label, uint8_t bso) {
    Object& o = add(3);
    setFlags(o, 0x3833);  // modifiable, private, encrypt, decrypt, sensitive, never extractable
    o.main[18] = 0x82;    // DES3, held by a key object
    o.main[19] = 0x00;
    o.main[20] = 24;
    putFid(o.main, 21, kFolder);
    o.main[24] = bso;
    o.files[1] = attributeFile(text(label));
    o.files[2] = attributeFile(text("K3"));
  }

  // Returns the object so that the caller can replace its files or add others before the next add.
  Object& data(const std::string& label, const std::string& value, uint16_t flags) {
    Object& o = add(4);
    setFlags(o, flags);
    o.files[1] = attributeFile(text(label));
    o.files[8] = attributeFile(text(value));
    o.files[9] = attributeFile(text("orvo"));
    return o;
  }
};

// Packs the maps least significant bit first: object 9 sets bit 1 of byte 3. Expects each object's
// index and byte 24 to be final.
Bytes descriptor(const Fs2fffCardLayout& l, const std::vector<Object>& objects) {
  Bytes d(64, 0x00);
  d[0] = 0x01;  // the combined token looks for a non-zero first byte
  for (const Object& o : objects) {
    d[2 + o.index / 8] |= static_cast<uint8_t>(1u << (o.index % 8));
    if (o.type == 1) {
      const uint8_t bso = o.main[24];
      // Keys 41 to 48 share the one-byte table at 10, keys 21 to 30 the two-byte table at 6:
      // reference 0x21 sets bit 0 of byte 6, 0x41 bit 0 of byte 10.
      if (bso >= 0x41 && bso < 0x49) d[10] |= static_cast<uint8_t>(1u << (bso - 0x41));
      if (bso >= 0x21 && bso < 0x31) {
        const unsigned i = bso - 0x21u;
        d[6 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      }
    }
    if (o.type == 3) {
      // Secret keys count from 0x31, so that reference is bit 0 of byte 8.
      const unsigned i = o.main[24] - 0x31u;
      d[8 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
  }
  if (l.label.size() > 40) fail("label longer than 40 bytes");
  std::copy(l.label.begin(), l.label.end(), d.begin() + 14);
  d[54] = l.pinLimits;
  if (l.limits.size() != 3) fail("limits must be 3 bytes");
  std::copy(l.limits.begin(), l.limits.end(), d.begin() + 55);
  // Without a signature DF both FIDs point back to the folder itself.
  putFid(d, 58, l.signatureDf ? kSignatureDf : kFolder);
  putFid(d, 60, l.signatureDf ? kSecondDf : kFolder);
  // An ordinary card has 10 here, a blank one 13, one with a signature DF 1C.
  d[62] = static_cast<uint8_t>(0x10 | (l.blank ? 0x03 : 0x00) | (l.signatureDf ? 0x0C : 0x00));
  return d;
}

}  // namespace

// Each byte enters at the top of the register and is shifted out bit by bit, highest first. The
// casts drop what the shift pushes past 16 bits.
uint16_t fs2fffCrc16(const uint8_t* data, size_t length) {
  uint16_t c = 0xFFFF;
  for (size_t i = 0; i < length; ++i) {
    c ^= static_cast<uint16_t>(data[i] << 8);
    for (int b = 0; b < 8; ++b) c = static_cast<uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
  }
  return c;
}

int parseFs2fffOption(const std::string& a, const char* value, bool& usedValue,
                      Fs2fffCardOptions& o, std::string& error) {
  usedValue = false;
  if (a == "--no-serial") {
    o.noSerial = true;
    return 1;
  }
  // Foreign options are turned away before the value is looked at, so a missing value is an error
  // just for options of this card.
  if (a != "--so-pin" && a != "--label" && a != "--pin-limits" && a != "--limits" &&
      a != "--objects")
    return 0;
  if (!value) {
    error = a + " needs a value";
    return -1;
  }
  // Set before the value is checked, so it is true even when the result is -1 for a bad value.
  usedValue = true;
  const std::string v = value;
  if (a == "--so-pin") {
    // The comma operator stores the message and then yields -1 as the return value.
    if (v.empty() || v.size() > 8) return error = "--so-pin takes 1 to 8 characters", -1;
    o.soPin = v;
  } else if (a == "--label") {
    if (v.size() > 40) return error = "--label takes at most 40 characters", -1;
    o.label = v;
  } else if (a == "--pin-limits" || a == "--limits") {
    auto b = fromHex(v);
    const size_t want = a == "--limits" ? 3 : 1;
    if (!b || b->size() != want)
      return error = a + " takes " + std::to_string(want) + " byte(s) of hex", -1;
    if (a == "--limits")
      o.limits = *b;
    else
      o.pinLimits = (*b)[0];
  } else {
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    // The whole text must be a number, so "5x" fails on *end. A number too large for long is
    // clamped by strtol and then fails the upper bound.
    if (v.empty() || !end || *end || n < 0 || n > 32) return error = "--objects takes 0 to 32", -1;
    o.objects = static_cast<int>(n);
  }
  return 1;
}

// Options that were not given leave the layout as it was. PIN and PIN limits are not compared
// here, as either may come from the layout; fs2fffMfChildrenJson does that.
void applyFs2fffOptions(Fs2fffCardLayout& l, const Fs2fffCardOptions& o,
                        const std::optional<std::string>& pin) {
  if (pin) l.pin = *pin;
  if (o.soPin) l.soPin = *o.soPin;
  if (o.label) l.label = *o.label;
  if (o.pinLimits) l.pinLimits = *o.pinLimits;
  if (o.limits) l.limits = *o.limits;
  if (o.noSerial) l.withSerial = false;
  if (o.objects) l.objectCount = *o.objects;
}

std::string fs2fffMfChildrenJson(const Fs2fffCardLayout& l, bool combined) {
  // Limits and PIN must fit together: limits of 0x64 allow six characters, so the default
  // eight-character PIN is then refused.
  if (l.pin.empty() || l.pin.size() > maxPinLength(l.pinLimits))
    fail("the PIN must have 1 to " + std::to_string(maxPinLength(l.pinLimits)) + " characters");
  Builder b;
  if (l.withObjects && !l.blank) {
    // Objects are numbered in the order they are added here, so reordering changes FIDs and which
    // objects survive a smaller objectCount.
    if (!l.cert1024.empty()) {
      const CertMaterial c = readCert(l.cert1024);
      const KeyMaterial k = readKey(l.key1024);
      if (k.n != c.key.n) fail(l.cert1024 + " is not the certificate of " + l.key1024);
      // The same id in file 2 of certificate, public and private key ties the three together.
      const Bytes id = {0x01, 0x02};
      b.certificate(c, id, "Firma 1024", false);
      b.publicKey(k, c.subject, id, "Firma 1024");
      b.privateKey(k, c.subject, id, "Firma 1024", 0x21);
    }
    if (!l.key2048.empty()) {
      const KeyMaterial k = readKey(l.key2048);
      if (k.bits != 2048) fail(l.key2048 + " is not a 2048-bit key");
      const Bytes id = {0x20, 0x48};
      b.publicKey(k, {}, id, "Chiave 2048");
      b.privateKey(k, {}, id, "Chiave 2048", 0x41);
    }
    b.secretKey("Chiave DES3", 0x31);
    b.data("Dato pubblico", "valore pubblico", 0x0001);
    b.data("Dato privato", "valore privato", 0x0003);
    b.data("Dato fisso", "non modificabile", 0x0000);
    if (!l.trustedCert.empty()) {
      const CertMaterial c = readCert(l.trustedCert);
      b.certificate(c, {0xCA}, "", true);  // the one object without a label
    }
    // The value of this one lives in 2FFF/7A01 (reference form); its
    // application attribute is marked empty although bytes follow.
    Object& r = b.data("Dato altrove", "", 0x0001);
    const Bytes value = text("valore altrove");
    // Flag bit 1 marks the reference form: length 00 0E, CRC of the distant value, path length 04,
    // then the path 2FFF/7A01.
    Bytes ref = {0x02};
    putBe16(ref, static_cast<uint16_t>(value.size()));
    putBe16(ref, crc(value));
    ref.insert(ref.end(), {0x04, 0x2F, 0xFF, 0x7A, 0x01});
    r.files[8] = ref;
    r.files[9] = attributeFile(text("ignored"), 0x01);
    r.extra.push_back(transparent(0x7A01, value, access(false, true, false)));
  }
  // -1 leaves the list alone, and the sign is tested before the cast to an unsigned size. Cutting
  // at the end keeps the remaining indexes gapless, so later additions continue the numbering.
  if (l.objectCount >= 0 && b.objects.size() > static_cast<size_t>(l.objectCount))
    b.objects.resize(static_cast<size_t>(l.objectCount));
  // More than 32 ends in the exception thrown by add().
  for (int i = 0; l.objectCount >= 0 && b.objects.size() < static_cast<size_t>(l.objectCount); ++i)
    b.data("Oggetto " + std::to_string(i + 1), "contenuto " + std::to_string(i + 1), 0x0001);

  ordered_json folder = ordered_json::array();
  // Built after the cutting and filling above, otherwise the maps would mark objects that have no
  // files.
  folder.push_back(transparent(0x0000, descriptor(l, b.objects), toHex(Bytes(9, 0x00))));
  for (const Object& o : b.objects) {
    folder.push_back(transparent(o.fid(0), o.main, access(o.isPrivate(), o.modifiable(), true)));
    for (const auto& [n, bytes] : o.files)
      folder.push_back(transparent(o.fid(n), bytes, access(o.isPrivate(), o.modifiable(), false)));
    for (const auto& e : o.extra) folder.push_back(e);
  }
  // Create and delete files in the folder with the user PIN.
  ordered_json df = {
      {"fid", fidHex(kFolder)},
      {"type", "df"},
      {"access", toHex(Bytes{kUserAc, 0x00, 0x00, 0x00, 0x00, kUserAc, kUserAc, 0x00, 0x00})}};
  // The key list is part of this block: a folder without its own PINs gets no key objects either.
  if (l.withPins) {
    // A given SO PIN is padded to eight bytes; one that was too long keeps its length and fails
    // the next check.
    const Bytes so = l.soPin ? pinField(*l.soPin, 8) : l.blank ? Bytes(8, 0xFF) : text("87654321");
    if (so.size() != 8) fail("the SO PIN must have 1 to 8 characters");
    // A blank card's user PIN is not known to anybody until InitPIN.
    const Bytes user = l.blank ? Bytes(maxPinLength(l.pinLimits), 0x00)
                               : pinField(l.pin, maxPinLength(l.pinLimits));
    df["pins"] = ordered_json::array({{{"ref", 0x10},
                                       {"value_hex", toHex(user)},
                                       {"tries", 3},
                                       {"puk_ref", 0x11},
                                       {"min_length", 1}},
                                      {{"ref", 0x11}, {"value_hex", toHex(so)}, {"tries", 10}}});
    ordered_json keys = ordered_json::array();
    if (l.withObjects && !l.blank) {
      if (!l.key1024.empty())
        keys.push_back({{"ref", 0x21}, {"pem", l.key1024}, {"access", "10 10"}});
      if (!l.key2048.empty())
        keys.push_back({{"ref", 0x41}, {"pem", l.key2048}, {"access", "10 10"}});
      // The references in this list are those passed to privateKey() and secretKey() above; a
      // mismatch would leave an object pointing at no key.
      keys.push_back({{"ref", 0x31}, {"des", kDes3Key}, {"access", "10 10"}});
    }
    df["keys"] = keys;
  }
  df["children"] = folder;

  ordered_json children = ordered_json::array();
  if (!combined)
    children.push_back({{"fid", "EECF"},
                        {"type", "transparent"},
                        {"size", 4},
                        {"data", "00 00 E1 00"},
                        {"access", "00 FF FF FF FF FF FF FF FF"}});
  if (l.withSerial && !combined) {
    auto bcd = fromHex(l.serial);
    if (!bcd || bcd->size() != 8) fail("serial must be 16 hex digits");
    Bytes iccsn(26, 0x00);
    // Offset 18 plus eight bytes fills the file exactly to its end at 26.
    std::copy(bcd->begin(), bcd->end(), iccsn.begin() + 18);
    children.push_back(transparent(0x2F02, iccsn, toHex(Bytes(9, 0x00))));
  }
  children.push_back(df);
  if (l.signatureDf) {
    // Created into with PIN 01 (AC byte 0 of a DF: CREATE).
    const std::string dfAccess = toHex(Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00});
    const ordered_json pin01 = {{"ref", 0x01},
                                {"value_hex", toHex(pinField(l.pin, maxPinLength(l.pinLimits)))},
                                {"tries", 3},
                                {"min_length", 1}};
    ordered_json sigKeys = ordered_json::array(), sigFiles = ordered_json::array();
    // Key and record file share their number: key 21 belongs to EF 0021. The files start empty and
    // have room for two records, the modulus and exponent that generateKeyPair writes there.
    for (unsigned k = 0x21; k <= 0x24; ++k) {
      sigKeys.push_back({{"ref", k}, {"bits", 1024}, {"access", "01 01"}});
      sigFiles.push_back({{"fid", fidHex(k)},
                          {"type", "linear-variable"},
                          {"record_length", 255},
                          {"max_records", 2},
                          {"records", ordered_json::array()},
                          {"access", toHex(Bytes{0x00, 0x01, 0x01, 0, 0, 0x01, 0x01, 0, 0})}});
    }
    children.push_back({{"fid", fidHex(kSignatureDf)},
                        {"type", "df"},
                        {"access", dfAccess},
                        {"pins", ordered_json::array({pin01})},
                        {"keys", sigKeys},
                        {"children", sigFiles}});
    children.push_back({{"fid", fidHex(kSecondDf)},
                        {"type", "df"},
                        {"access", dfAccess},
                        {"pins", ordered_json::array({pin01})},
                        {"children", ordered_json::array()}});
  }
  return children.dump();
}

// The children come back as text and are parsed again, so that they are nested as JSON rather than
// as one quoted string.
std::string fs2fffCardProfileJson(const Fs2fffCardLayout& l) {
  ordered_json p;
  p["description"] = "object file-system card";
  p["atr"] = "3B 88 80 01 4F 52 56 4F 53 49 4D 31 6B";
  p["get_data"] = {{"0180", "4B 2D 65 73 73 61 01 60 01 00"}};
  p["mf"] = {{"access", "00 00 00 00 00 00 00 00 00"},
             {"children", ordered_json::parse(fs2fffMfChildrenJson(l, false))}};
  return p.dump(2);
}

// Stops at once if folder or descriptor is missing, since everything else is read through them.
// After that it gathers problems instead of ending at the first. The card is left unchanged.
std::string fs2fffCheck(const File& mf) {
  std::vector<std::string> problems;
  const File* folder = mf.child(kFolder);
  if (!folder) return "ERR no DF 2FFF";
  const File* desc = folder->child(0x0000);
  if (!desc || desc->data.size() < 64) return "ERR no 64-byte descriptor";
  const Bytes& d = desc->data;
  std::set<uint16_t> owned = {0x0000};
  // Holders of key-table entries: (table byte, index) -> keys.
  std::map<std::pair<size_t, unsigned>, int> holders;
  // Certificates keeping their value in a file of the second DF: FID -> count.
  std::map<uint16_t, int> valueHolders;
  for (unsigned i = 0; i < 32; ++i) {
    const bool used = d[2 + i / 8] & (1u << (i % 8));
    const File* main = nullptr;
    unsigned type = 0;
    // The lowest type with a main file wins. Files of another type at the same index do not enter
    // owned and are reported as orphans at the end.
    for (unsigned t = 0; t < 5 && !main; ++t)
      if ((main = folder->child(static_cast<uint16_t>(0x8000u | i << 8 | t << 4)))) type = t;
    if (!used) continue;
    if (!main) {
      problems.push_back("object " + std::to_string(i) + " marked used without a main file");
      continue;
    }
    const uint16_t base = static_cast<uint16_t>(0x8000u | i << 8 | type << 4);
    if (main->data.size() != 32) problems.push_back(fidHex(base) + ": main file not 32 bytes");
    // The size test keeps bytes 24 and 25 readable even when the main file was just reported as
    // having a wrong length.
    if ((type == 1 || type == 3) && main->data.size() >= 26) {
      const uint8_t bso = main->data[24], where = main->data[25];
      // A signature-DF key (byte 25 bit 0) and a 2048-bit key (bit 1) hold
      // an entry of the one-byte table at 10, other private keys one of the
      // table at 6, secret keys one of the table at 8.
      if (type == 3)
        ++holders[{8, bso - 0x31u}];
      else if (where & 0x01)
        ++holders[{10, bso - 0x21u}];
      else if (where & 0x02)
        ++holders[{10, bso - 0x41u}];
      else
        ++holders[{6, bso - 0x21u}];
    }
    for (unsigned n = 0; n < 16; ++n) {
      const File* f = folder->child(static_cast<uint16_t>(base | n));
      if (!f) continue;
      owned.insert(f->fid);
      // These two have no attribute header: the main file, and the raw value of a public key. They
      // are entered in owned first, so they are not taken for orphans.
      if (n == 0 || (n == 8 && type == 0)) continue;
      const Bytes& a = f->data;
      if (a.size() < 5) {
        problems.push_back(fidHex(f->fid) + ": attribute file shorter than its header");
        continue;
      }
      const size_t len = be16(&a[1]);
      if (a[0] & 0x02) {  // the value lies elsewhere: its path must lead to it
        // Byte 5 is the path length in bytes, followed by FIDs walked from the MF. For 04 2F FF 7A
        // 01 the walk enters 2FFF and then finds 7A01. It ends at a missing child or at the end of
        // the file.
        const size_t p = a.size() > 5 ? a[5] : 0;
        const File* at = &mf;
        for (size_t k = 0; at && p % 2 == 0 && k < p && 6 + k + 1 < a.size(); k += 2)
          at = at->child(be16(&a[6 + k]));
        // A path under two bytes must be refused because the walk would otherwise still stand on
        // the MF. The length has to match the target file; the CRC is not compared for references.
        if (p < 2 || p % 2 != 0 || 6 + p > a.size() || !at || at->data.size() != len) {
          problems.push_back(fidHex(f->fid) + ": reference to no value");
        } else if (type == 2 && p == 4 && be16(&a[6]) == be16(&d[60])) {
          ++valueHolders[be16(&a[8])];
        }
        continue;
      }
      // The file may be longer than its value; bytes after it are ignored.
      if (5 + len > a.size()) {
        problems.push_back(fidHex(f->fid) + ": length beyond the file");
        continue;
      }
      // Flag bit 0 marks the attribute as empty, so a CRC that does not match the bytes is
      // accepted there.
      if (fs2fffCrc16(a.data() + 5, len) != be16(&a[3]) && !(a[0] & 0x01))
        problems.push_back(fidHex(f->fid) + ": bad CRC");
    }
  }
  // Key tables: every set bit held by exactly one key.
  auto table = [&](size_t at, size_t bytes, const char* name) {
    for (size_t i = 0; i < bytes * 8; ++i) {
      if (!(d[at + i / 8] & (1u << (i % 8)))) continue;
      // A key reference below its table's base wraps to a huge index, which no bit reaches. Keys
      // 21 and 41 both map to entry 0 of the table at 10, so having both gives a count of 2.
      const auto it = holders.find({at, static_cast<unsigned>(i)});
      const int n = it == holders.end() ? 0 : it->second;
      if (n != 1)
        problems.push_back(std::string(name) + " entry " + std::to_string(i) + " held by " +
                           std::to_string(n) + " keys");
    }
  };
  table(6, 2, "private-key table");
  table(8, 2, "secret-key table");
  table(10, 1, "2048-bit and signature-DF key table");
  // Second-DF certificate files: each held by one certificate; those at
  // 0023..002A (table 5) with their entry marked, and every marked entry held.
  for (const auto& [fid, n] : valueHolders) {
    if (n != 1)
      problems.push_back("second-DF file " + fidHex(fid) + " held by " + std::to_string(n) +
                         " certificates");
    // Byte 11 has one bit for each of these files: 0025 is bit 2.
    if (fid >= 0x23 && fid < 0x2B && !(d[11] & (1u << (fid - 0x23))))
      problems.push_back("second-DF file " + fidHex(fid) + " held with its entry free");
  }
  for (unsigned i = 0; i < 8; ++i)
    if ((d[11] & (1u << i)) && !valueHolders.count(static_cast<uint16_t>(0x23 + i)))
      problems.push_back("second-DF certificate entry " + std::to_string(i) + " held by none");
  // Files at a free index are what an interrupted creation or destruction
  // leaves; they belong to no object and are replaced when the index is
  // used again. At a used index every file belongs to its object.
  for (const auto& c : folder->children) {
    if (c->isDF() || c->fid < 0x8000 || owned.count(c->fid)) continue;
    // Takes the index back out of the FID: 8312 gives 3. The test against 9FFF is needed because
    // A312 would give 3 as well.
    const unsigned i = (c->fid >> 8) & 0x1F;
    if (c->fid <= 0x9FFF && (d[2 + i / 8] & (1u << (i % 8))))
      problems.push_back(fidHex(c->fid) + ": orphan file");
  }
  if (problems.empty()) return "OK";
  std::string out = "ERR ";
  for (size_t i = 0; i < problems.size(); ++i) out += (i ? "; " : "") + problems[i];
  return out;
}

}  // namespace cardsim
