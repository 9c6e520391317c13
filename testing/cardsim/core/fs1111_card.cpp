/*
 * Turns a card layout into the JSON text of a simulator profile. fs1111CardProfileJson checks the
 * layout, lets certOf pull the DER, subject and modulus out of the PEM certificates, encodes these
 * as hex and nests the finished files from the innermost DF up to the MF. A failed check ends in a
 * ProfileError thrown through failLayout. fs1111Options is separate state that the builder does
 * not read.
 */
#include "fs1111_card.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "profile.h"

namespace cardsim {
namespace {

using nlohmann::ordered_json;

[[noreturn]] void failLayout(const std::string& what) {
  throw ProfileError("fs1111_card: " + what);
}

struct CertFields {
  Bytes der, subject;
  Bytes n;
};

// Leaves n empty when the key has no RSA modulus; the caller decides whether that matters.
CertFields certOf(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) failLayout("cannot read " + path);
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x) failLayout(path + " holds no PEM certificate");
  CertFields c;
  unsigned char* p = nullptr;
  int len = i2d_X509(x, &p);
  if (len > 0) c.der.assign(p, p + len);
  OPENSSL_free(p);
  // i2d allocates a buffer only when p is null; otherwise it would write through the pointer just
  // freed.
  p = nullptr;
  len = i2d_X509_NAME(X509_get_subject_name(x), &p);
  if (len > 0) c.subject.assign(p, p + len);
  OPENSSL_free(p);
  // A borrowed pointer owned by x, so it is not freed here and x must outlive its use.
  EVP_PKEY* key = X509_get0_pubkey(x);
  BIGNUM* n = nullptr;
  if (key && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1) {
    c.n.resize(static_cast<size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, c.n.data());
  }
  BN_free(n);
  X509_free(x);
  if (c.der.empty() || c.subject.empty()) failLayout("cannot encode " + path);
  return c;
}

Bytes u16(int v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// Text records from identifier first: 2-byte length, then the bytes; what
// does not fit goes on in the next record.
void addText(ordered_json& records, uint8_t first, const Bytes& text) {
  Bytes value = u16(static_cast<int>(text.size()));
  value.insert(value.end(), text.begin(), text.end());
  constexpr size_t kRoom = 253;  // a record of 255 bytes less tag and length
  size_t at = 0;
  uint8_t id = first;
  // A 300-byte text makes a 302-byte value: 253 bytes go into record first and 49 into first + 1.
  // The length prefix keeps value non-empty, so even an empty text gives one record.
  do {
    const size_t n = std::min(kRoom, value.size() - at);
    Bytes r = {id++, static_cast<uint8_t>(n)};
    r.insert(r.end(), value.begin() + static_cast<long>(at),
             value.begin() + static_cast<long>(at + n));
    records.push_back(toHex(r));
    at += n;
  } while (at < value.size());
}

ordered_json recordEf(int fid, ordered_json records) {
  char s[8];
  std::snprintf(s, sizeof s, "%04X", static_cast<unsigned>(fid));
  return {{"fid", s},
          {"type", "linear-variable"},
          {"record_length", 255},
          {"max_records", 8},
          {"records", std::move(records)},
          {"access", "00 FF FF FF FF FF FF FF FF"}};
}

ordered_json transparent(int fid, const Bytes& data) {
  char s[8];
  std::snprintf(s, sizeof s, "%04X", static_cast<unsigned>(fid));
  return {{"fid", s},
          {"type", "transparent"},
          {"size", data.size()},
          {"data", toHex(data)},
          {"access", "00 FF FF FF FF FF FF FF FF"}};
}

// One directory record: identifier, length, V.
std::string directoryRecord(uint8_t id, const Bytes& keyId,
                            const std::vector<std::pair<size_t, int>>& fids, size_t tail) {
  // FID offsets count from the identifier's length, so tail must reach past the last FID: 15 + 2 =
  // 17 for the key pair, 6 + 2 = 8 for the other certificate. With the identifier 45 11, v has 19
  // bytes and 4F0E lands at v[4] and v[5]; bytes no FID covers stay zero.
  const size_t L = keyId.size();
  Bytes v(L + tail, 0x00);
  v[0] = 0x01;
  v[1] = static_cast<uint8_t>(L);
  std::copy(keyId.begin(), keyId.end(), v.begin() + 2);
  for (auto [offset, fid] : fids) {
    v[L + offset] = static_cast<uint8_t>(fid >> 8);
    v[L + offset + 1] = static_cast<uint8_t>(fid);
  }
  Bytes r = {id, static_cast<uint8_t>(v.size())};
  r.insert(r.end(), v.begin(), v.end());
  return toHex(r);
}

}  // namespace

Fs1111CardOptions& fs1111Options() {
  // One instance for the whole process, built on the first call; callers change it through the
  // reference.
  static Fs1111CardOptions options;
  return options;
}

std::string fs1111CardProfileJson(const Fs1111CardLayout& l) {
  if (l.key.empty() || l.cert.empty()) failLayout("key and cert are needed");
  if (l.pin.size() < 4 || l.pin.size() > 8) failLayout("the PIN must have 4 to 8 characters");
  if (l.id.empty() || l.id.size() > 64) failLayout("id must be 1 to 64 bytes");
  const CertFields c = certOf(l.cert);
  if (c.n.size() != 128) failLayout(l.cert + ": the card takes 1024-bit keys");
  // Only der and subject of this one are used, so its key size is not checked.
  const CertFields c2 = certOf(l.cert2.empty() ? l.cert : l.cert2);
  auto serial = fromHex(l.serial);
  if (!serial || serial->size() != 8) failLayout("serial must be 16 hex digits");

  const Bytes modifiable = {0x01};
  const std::string longLabel = l.label.empty() ? "Firma FS1111 " + std::string(287, 'L') : l.label;
  const Bytes label(longLabel.begin(), longLabel.end());

  ordered_json certTexts = ordered_json::array(), cert2Texts = ordered_json::array(),
               pubTexts = ordered_json::array(), privTexts = ordered_json::array();
  for (ordered_json* t : {&certTexts, &cert2Texts, &pubTexts, &privTexts}) {
    addText(*t, 1, modifiable);
    addText(*t, 2, t == &cert2Texts ? Bytes{'C', 'A'} : label);
  }
  addText(certTexts, 5, c.subject);
  addText(cert2Texts, 5, c2.subject);
  addText(pubTexts, 7, c.subject);
  addText(privTexts, 7, c.subject);

  // 0x82 counts the 130 bytes after it and 0x81 the 129 after that: a zero byte and the 128-byte
  // modulus. These fixed lengths hold only because of the size check above.
  Bytes modulusRecord = {0x10, 0x82, 0x81, 0x00};
  modulusRecord.insert(modulusRecord.end(), c.n.begin(), c.n.end());
  ordered_json pubRecords = ordered_json::array({toHex(modulusRecord)});

  const std::string dir1 = directoryRecord(
      1, l.id, {{2, 0x4F0E}, {6, 0x4F01}, {9, 0x4F0F}, {12, 0x4F11}, {15, 0x4F02}}, 17);
  const Bytes id2 = {0xCA};
  const std::string dir2 = directoryRecord(2, id2, {{2, 0x4F03}, {6, 0x4F04}}, 8);

  Bytes pin(l.pin.begin(), l.pin.end());
  // The length check above means this only pads: 12345 becomes 31 32 33 34 35 00 00 00.
  pin.resize(8, 0x00);
  ordered_json df1111 = {
      {"fid", "1111"},
      {"type", "df"},
      {"access", "00 00 00 00 00 00 00 00 00"},
      {"pins", ordered_json::array({{{"ref", 1}, {"value_hex", toHex(pin)}, {"tries", 3}}})},
      {"keys", ordered_json::array({{{"ref", 1}, {"pem", l.key}, {"access", "01 FF"}}})}};
  df1111["children"] = ordered_json::array(
      {recordEf(0x5F02, ordered_json::array({dir1})), recordEf(0x5F05, ordered_json::array({dir2})),
       transparent(0x4F01, c.der), recordEf(0x4F02, certTexts), transparent(0x4F03, c2.der),
       recordEf(0x4F04, cert2Texts), recordEf(0x4F0E, pubRecords), recordEf(0x4F0F, pubTexts),
       recordEf(0x4F11, privTexts)});
  ordered_json df0000 = {{"fid", "0000"}, {"type", "df"}, {"access", "00 00 00 00 00 00 00 00 00"}};
  // The JSON value is copied in, so df1111 must have its children by now; the same goes for df0000
  // below.
  df0000["children"] = ordered_json::array({df1111});

  Bytes iccsn(26, 0x00);
  // The eight serial bytes finish exactly at the end of the file, 18 + 8 = 26, which the size
  // check on serial guarantees.
  std::copy(serial->begin(), serial->end(), iccsn.begin() + 18);
  ordered_json p;
  p["description"] = "FS_1111 card";
  p["atr"] = l.atr;
  ordered_json mf = {{"access", "00 00 00 00 00 00 00 00 00"}};
  mf["children"] = ordered_json::array({transparent(0x2F02, iccsn), df0000});
  p["mf"] = mf;
  return p.dump(2);
}

}  // namespace cardsim
