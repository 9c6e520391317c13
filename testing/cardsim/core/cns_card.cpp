/*
 * Builds the JSON profile of a CNS/DS card from a layout, and can first put a set of key, PIN and
 * ATR options over that layout. applyCnsOptions changes the layout in place; cnsCardProfileJson
 * then checks its values, loads the PEM files it names and assembles the file tree from the inside
 * out: elementary files and key objects first, then the DFs around them, the MF last. Small
 * helpers turn key pairs into file contents and file contents into JSON nodes. RSA private keys
 * appear in the profile only as the path of their PEM file. Refusals leave through fail as a
 * ProfileError.
 */
#include "cns_card.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "card.h"
#include "profile.h"

namespace cardsim {
namespace {

using nlohmann::ordered_json;

// Callers rely on this not returning: the null checks that call it have no else branch.
[[noreturn]] void fail(const std::string& what) { throw ProfileError("cns_card: " + what); }

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Hands back an owned key that is sure to be RSA, so callers can ask for n and e without testing
// the type again.
Pkey readKey(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) fail("cannot read " + path);
  // No pass phrase: an encrypted key is refused instead of asking the terminal.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(
      bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  BIO_free(bio);
  if (!key) fail(path + " holds no PEM private key (or an encrypted one)");
  // The smart pointer takes the key before the type check, so the exception thrown by fail still
  // frees it.
  Pkey k(key);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) fail(path + " holds no RSA key");
  return k;
}

Cert readCert(const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) fail("cannot read " + path);
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x) fail(path + " holds no PEM certificate");
  return Cert(x);
}

// The temporary key lives until the end of the full expression, so the raw pointer is valid during
// the call.
int keyBits(const std::string& path) { return EVP_PKEY_get_bits(readKey(path).get()); }

// Reads one RSA number as big-endian bytes. OpenSSL allocates the BIGNUM because bn starts as
// null, so it is freed here. BN_num_bytes counts no leading zeros: the exponent 65537 comes out as
// the three bytes 01 00 01.
Bytes bnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1 || !bn) fail("cannot take the RSA key apart");
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

struct KeyParts {
  Bytes n, e, certDer;
};

// The public key and the certificate's DER of a key pair, checked against
// each other and against the size the slot takes.
KeyParts readPair(const CnsCardLayout::KeyFiles& files, int bits, const std::string& what) {
  if (files.key.empty() || files.cert.empty()) fail(what + " needs both a key and a certificate");
  Pkey key = readKey(files.key);
  if (EVP_PKEY_get_bits(key.get()) != bits)
    fail(what + " takes a " + std::to_string(bits) + "-bit RSA key; " + files.key + " holds " +
         std::to_string(EVP_PKEY_get_bits(key.get())) + " bits");
  Cert cert = readCert(files.cert);
  // Without this check a card could sign with a key that its own certificate does not verify.
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    fail(what + ": the certificate " + files.cert + " is not the one of the key " + files.key);
  KeyParts p;
  p.n = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_N);
  p.e = bnParam(key.get(), OSSL_PKEY_PARAM_RSA_E);
  // Both public-key file forms depend on these sizes: the modulus must fill exactly 128 or 256
  // bytes, and the exponent must fit the 8-byte field at the end of the transparent form.
  if (p.n.size() != static_cast<size_t>(bits / 8) || p.e.empty() || p.e.size() > 8)
    fail(files.key + ": modulus or public exponent of unexpected size");
  // With a null der, i2d_X509 allocates the buffer itself and returns its length, so the buffer is
  // released with OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert.get(), &der);
  if (len <= 0) fail("cannot encode the certificate of " + files.cert);
  p.certDer.assign(der, der + len);
  OPENSSL_free(der);
  return p;
}

int slotBits(int slot) { return slot >= 3 ? 2048 : 1024; }

// DS slots of a main-file version: 4 for x1 (x >= 1), 3 for other xy with
// y != 0, 6 for x0 (x >= 1), else 3.
int dsSlotCount(uint8_t v) {
  // The low digit decides first. Version 0x20 has low 0 and is above 15, giving 6 slots; 0x11
  // gives 4; 0x01 is not above 15, misses the first test and falls through to 3.
  const unsigned low = v & 0x0F;
  if (low == 1 && v > 15) return 4;
  if (low != 0) return 3;
  return v > 15 ? 6 : 3;
}

// The limit of 8 lets pinValue pad without ever meeting a longer value, and an empty PIN would
// turn into eight FF bytes.
void checkSecret(const std::string& value, const char* what) {
  if (value.empty() || value.size() > 8) fail(std::string(what) + " must have 1 to 8 characters");
}

// The stored PIN: the characters, padded with FF to 8 bytes.
Bytes pinValue(const std::string& pin) {
  // The characters are stored by their codes: 12345 becomes 31 32 33 34 35 FF FF FF.
  Bytes v(pin.begin(), pin.end());
  while (v.size() < 8) v.push_back(0xFF);
  return v;
}

// Records 10 (n+2) (n+1) 00 n and 11 (e+2) (e+1) 00 e.
ordered_json keyRecords(const KeyParts& k) {
  // Both lengths are single bytes, so this form suits 1024-bit keys: a 128-byte modulus starts 10
  // 82 81 00, while 256 bytes would not fit the cast. The exponent 01 00 01 gives 11 05 04 00 01
  // 00 01.
  auto record = [](uint8_t tag, const Bytes& v) {
    Bytes r = {tag, static_cast<uint8_t>(v.size() + 2), static_cast<uint8_t>(v.size() + 1), 0x00};
    r.insert(r.end(), v.begin(), v.end());
    return toHex(r);
  };
  return ordered_json::array({record(0x10, k.n), record(0x11, k.e)});
}

// Modulus at 0, exponent right-aligned in the 8 bytes from 256.
Bytes keyTransparent(const KeyParts& k) {
  // 264 is 256 bytes for the largest modulus plus 8 for the exponent. A 128-byte modulus leaves
  // bytes 128 to 255 zero, and a three-byte exponent lands at 261 to 263.
  Bytes b(264, 0x00);
  std::copy(k.n.begin(), k.n.end(), b.begin());
  std::copy(k.e.begin(), k.e.end(), b.begin() + static_cast<long>(264 - k.e.size()));
  return b;
}

const char kOpen[] = "00 00 00 00 00 00 00 00 00";
// The files of the applications: read by anyone, written, deleted and
// administered only after the CNS PIN (10), never deactivated.
const char kGuarded[] = "00 10 10 FF FF 10 10 FF FF";
// The card's identity: read by anyone, never written.
const char kReadOnly[] = "00 FF FF FF FF FF FF FF FF";
const char kSmKey[] = "5E31C07A92D4B86F03E7A15C28F94D60B7E2385A1FC69D04";

// The size is that of the file and may exceed the data. Without data the entry is left out, and
// size and fill alone describe the contents.
ordered_json ef(const std::string& fid, const Bytes& data, size_t size,
                const char* access = kGuarded) {
  ordered_json f = {{"fid", fid}, {"type", "transparent"}, {"size", size}, {"fill", "00"}};
  if (!data.empty()) f["data"] = toHex(data);
  f["access"] = access;
  return f;
}

// An empty records array is accepted and describes a file still to be filled, as for a free DS
// slot.
ordered_json recordEf(const std::string& fid, ordered_json records) {
  return {{"fid", fid},       {"type", "linear-variable"},     {"record_length", 255},
          {"max_records", 4}, {"records", std::move(records)}, {"access", kGuarded}};
}

ordered_json df(const std::string& fid) {
  return {{"fid", fid}, {"type", "df"}, {"access", kOpen}};
}

// A pukRef of 0 leaves the entry out, which is how the PUKs themselves are described.
ordered_json pin(int ref, const std::string& value, int tries, int pukRef) {
  ordered_json p = {{"ref", ref}, {"value_hex", toHex(pinValue(value))}, {"tries", tries}};
  if (pukRef) p["puk_ref"] = pukRef;
  return p;
}

// Gives four upper-case digits, so 0x9010 + 3 becomes 9013; the mask keeps the text within the
// buffer.
std::string fidHex(int fid) {
  char s[8];
  std::snprintf(s, sizeof s, "%04X", static_cast<unsigned>(fid & 0xFFFF));
  return s;
}

}  // namespace

// Options that were not given leave their part of the layout alone. Each one is applied as soon as
// it passes its checks, so the layout may already be partly changed when a later option throws.
void applyCnsOptions(CnsCardLayout& layout, const CnsCardOptions& o) {
  if (!o.ds.empty()) {
    // The new slots are collected apart and moved in after the loop. The free and taken tests
    // therefore see only the slots of these options, not those the profile had.
    std::map<int, CnsCardLayout::KeyFiles> slots;
    for (const auto& d : o.ds) {
      if (d.key.empty() || d.cert.empty()) fail("--ds-key and --ds-cert go together");
      int slot = d.slot;
      const int bits = keyBits(d.key);
      if (slot < 0) {
        if (bits != 1024 && bits != 2048)
          fail(d.key + ": the DS slots take 1024-bit (0-2) or 2048-bit (3-5) keys, not " +
               std::to_string(bits));
        // Takes the lowest slot not yet used by an earlier option: two 1024-bit keys without a
        // slot get 0 and 1. A fourth one would reach 3, past the range of its size, and is refused
        // below.
        for (slot = bits == 2048 ? 3 : 0; slots.count(slot); ++slot) {
        }
        if (slot > (bits == 2048 ? 5 : 2)) fail("no free DS slot for " + d.key);
      }
      if (slot > 5) fail("DS slots are 0 to 5");
      // An explicit slot can also clash with one picked automatically for an earlier key, so the
      // order of the options matters.
      if (slots.count(slot)) fail("DS slot " + std::to_string(slot) + " given twice");
      if (bits != slotBits(slot))
        fail("DS slot " + std::to_string(slot) + " takes a " + std::to_string(slotBits(slot)) +
             "-bit key; " + d.key + " holds " + std::to_string(bits) + " bits" +
             (bits == 2048 ? " (slots 3-5 take 2048 bits)" : ""));
      slots[slot] = {d.key, d.cert};
      if (!d.certFile.empty()) {
        std::FILE* f = std::fopen(d.certFile.c_str(), "rb");
        if (!f) fail("cannot read " + d.certFile);
        Bytes content;
        unsigned char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) {
          content.insert(content.end(), buf, buf + n);
          // Stops soon after the limit is passed, so a huge file is not read whole; the size test
          // after the loop then refuses it.
          if (content.size() > Card::kMaxFileSize) break;
        }
        std::fclose(f);
        if (content.empty() || content.size() > Card::kMaxFileSize)
          fail(d.certFile + ": a card file holds 1 to " + std::to_string(Card::kMaxFileSize) +
               " bytes");
        // The file size follows the contents, since the default of 2048 bytes might be too small
        // or leave filler behind them.
        layout.dsCertFileSizes[slot] = content.size();
        layout.dsCertContents[slot] = std::move(content);
      }
    }
    layout.dsSlots = std::move(slots);
  }
  if (!o.cnsKey.empty() || !o.cnsCert.empty()) {
    if (o.cnsKey.empty() || o.cnsCert.empty()) fail("--cns-key and --cns-cert go together");
    layout.cns = {o.cnsKey, o.cnsCert};
  }
  if (o.pin) {
    checkSecret(*o.pin, "the PIN");
    layout.pin = *o.pin;
    // An empty DS PIN makes cnsCardProfileJson fall back to the CNS PIN; a value kept from the
    // profile would hide the new one.
    layout.dsPin.clear();  // the DS PIN follows
  }
  if (o.puk) {
    checkSecret(*o.puk, "the PUK");
    layout.puk = *o.puk;
    layout.dsPuk.clear();
  }
  if (o.atr) {
    const auto atr = fromHex(*o.atr);
    if (!atr || atr->size() < 2 || atr->size() > 33) fail("--atr takes 2 to 33 bytes in hex");
    // Encoding the parsed bytes again gives the profile one uniform spelling, whatever form of hex
    // was typed.
    layout.atr = toHex(*atr);
  }
}

// Checks the plain values first, then builds the DS part, then the MF around it. The DS part is
// kept in separate arrays because dsUnderMf decides only near the end where it is attached.
std::string cnsCardProfileJson(const CnsCardLayout& s) {
  checkSecret(s.pin, "pin");
  checkSecret(s.puk, "puk");
  const std::string dsPin = s.dsPin.empty() ? s.pin : s.dsPin;
  const std::string dsPuk = s.dsPuk.empty() ? s.puk : s.dsPuk;
  checkSecret(dsPin, "ds_pin");
  checkSecret(dsPuk, "ds_puk");
  if (s.pinTries < 1 || s.pinTries > 15 || s.pukTries < 1 || s.pukTries > 15)
    fail("tries must be 1 to 15");
  // The exact length and digit set matter later: the serial is decoded without a further test and
  // must fill 8 bytes of 2F02.
  if (s.serial.size() != 16 ||
      s.serial.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos)
    fail("serial must be 16 hex digits");
  if (s.pdata.size() > 400) fail("pdata is longer than its 400-byte file");

  // DS main file.
  Bytes main(41, 0x00);
  // Byte 0 is the version, bytes 1 and 2 the status word, and slot n has three bytes from 3 + 3n:
  // slot 2 uses 9 to 11. Twelve slots end at byte 38, so the last two bytes stay zero.
  main[0] = s.version;
  main[1] =
      s.smRequired && s.smBitInMainFile ? 0x01 : 0x00;  // status word, least significant byte first
  // Slots the version serves read 00 00 00 while free, 01 01 01 when used;
  // the others 02 02 02.
  const int slotCount = dsSlotCount(s.version);
  for (int n = 0; n < 12; ++n) {
    // Use is tested first, so an occupied slot reads 01 even when the version serves fewer slots.
    const uint8_t v = s.dsSlots.count(n) ? 0x01 : n < slotCount ? 0x00 : 0x02;
    main[3 + 3 * n] = main[4 + 3 * n] = main[5 + 3 * n] = v;
  }

  ordered_json dsRootFiles = ordered_json::array(), dsDfFiles = ordered_json::array(),
               dsKeys = ordered_json::array();
  dsRootFiles.push_back(ef("8100", main, 41));
  dsRootFiles.push_back(ef("80FF", Bytes{0x00}, 1));
  for (const auto& [n, files] : s.dsSlots) {
    if (n < 0 || n > 5) fail("DS slots are 0 to 5");
    const KeyParts k = readPair(files, slotBits(n), "DS slot " + std::to_string(n));
    auto over = s.dsCertContents.find(n);
    auto size = s.dsCertFileSizes.find(n);
    dsRootFiles.push_back(
        ef(fidHex(0x9010 + n), over != s.dsCertContents.end() ? over->second : k.certDer,
           size != s.dsCertFileSizes.end() ? size->second : 2048));
    // Only a 1024-bit key can take the record form, whose length bytes cannot hold a 256-byte
    // modulus.
    if (n >= 3 || s.transparentKeyFiles) {
      dsDfFiles.push_back(ef(fidHex(0x8010 + n), keyTransparent(k), 264));
    } else {
      dsDfFiles.push_back(recordEf(fidHex(0x8010 + n), keyRecords(k)));
    }
    ordered_json key = {{"ref", 0x10 + n}, {"pem", files.key}, {"access", "1A"}, {"usage", "sign"}};
    if (s.smRequired) key["sm"] = "01";  // used only under secure messaging
    dsKeys.push_back(key);
  }
  // A free slot: an empty key object and an empty public-key file, for the
  // key generation to fill.
  for (int n = 0; n < std::min(slotCount, 6); ++n) {
    // Occupied slots got their files and keys in the loop above; a second entry would repeat their
    // identifiers.
    if (s.dsSlots.count(n)) continue;
    if (n >= 3 || s.transparentKeyFiles)
      dsDfFiles.push_back(ef(fidHex(0x8010 + n), {}, 264));
    else
      dsDfFiles.push_back(recordEf(fidHex(0x8010 + n), ordered_json::array()));
    ordered_json key = {
        {"ref", 0x10 + n}, {"bits", slotBits(n)}, {"access", "1A"}, {"usage", "sign"}};
    if (s.smRequired) key["sm"] = "01";
    dsKeys.push_back(key);
  }
  const std::string smEnc = s.smEncKey.empty() ? kSmKey : s.smEncKey;
  const std::string smMac = s.smMacKey.empty() ? kSmKey : s.smMacKey;
  // Checked after the defaults are filled in, so whichever value ends up in the profile has the 24
  // bytes of a three-part DES key.
  for (const std::string* k : {&smEnc, &smMac}) {
    auto v = fromHex(*k);
    if (!v || v->size() != 24) fail("secure-messaging keys are 24 bytes (48 hex digits)");
  }
  const ordered_json smKey = {{"ref", 0x1C}, {"des", smEnc}};
  ordered_json dsPins =
      ordered_json::array({pin(0x1A, dsPin, s.pinTries, 0x1B), pin(0x1B, dsPuk, s.pukTries, 0)});
  if (s.smRequired)
    for (auto& p : dsPins)
      p["sm"] = "01 01 01";  // verified and changed only under secure messaging
  ordered_json dsDf = df("8110");
  dsDf["keys"] = dsKeys;
  dsDf["children"] = dsDfFiles;

  ordered_json mfChildren = ordered_json::array();
  mfChildren.push_back({{"fid", "EECF"},
                        {"type", "transparent"},
                        {"size", 4},
                        {"data", "00 00 E0 00"},
                        {"access", "00 FF FF FF FF FF FF FF FF"}});
  {
    Bytes iccsn(26, 0x00);
    const Bytes bcd = *fromHex(s.serial);
    // The 16 digits pack into 8 bytes, which fill positions 18 to 25, the end of the 26-byte file.
    std::copy(bcd.begin(), bcd.end(), iccsn.begin() + 18);
    mfChildren.push_back(ef("2F02", iccsn, 26, kReadOnly));
  }
  if (s.withSerialFile) {
    ordered_json d = df("1000");
    // Unlike 2F02, this file holds the serial as 16 character codes, one byte for each digit.
    d["children"] =
        ordered_json::array({ef("1003", Bytes(s.serial.begin(), s.serial.end()), 16, kReadOnly)});
    mfChildren.push_back(d);
  }
  ordered_json mfKeys = ordered_json::array();
  // Stays empty for a 2048-bit slot or when no CNS key is given; file 1101 is then described by
  // its size and fill alone.
  Bytes cnsCert;
  if (s.cnsBlank && s.cns2048) fail("cns_blank and cns_2048 exclude each other");
  if (s.cns2048) {
    mfChildren.push_back(ef("811F", Bytes{0x00}, 1));
    mfChildren.push_back(ef("3F01", {}, 264));
    mfKeys.push_back({{"ref", 0x01}, {"bits", 2048}, {"access", "10"}});
  } else if (s.cnsBlank) {
    Bytes erased = {0x10, 0x82, 0xFF, 0xFF, 0xFF};
    // 132 bytes are what keyRecords makes for a 128-byte modulus: tag, two lengths, one lead byte
    // and the modulus. The erased record thus has the length of a real one.
    erased.resize(132, 0x00);
    mfChildren.push_back(
        recordEf("3F01", ordered_json::array({toHex(erased), "11 05 04 00 01 00 01"})));
    mfKeys.push_back({{"ref", 0x01}, {"bits", 1024}, {"access", "10"}});
    cnsCert = Bytes(8, 0xFF);
  } else if (!s.cns.key.empty() || !s.cns.cert.empty()) {
    const KeyParts k = readPair(s.cns, 1024, "the CNS key");
    cnsCert = k.certDer;
    if (s.transparentKeyFiles) mfChildren.push_back(ef("811F", Bytes{0x00}, 1));
    ordered_json records = ordered_json::array();
    // Given records replace only the contents of 3F01; the key pair is still read and checked, and
    // its certificate still goes into 1101.
    if (s.authRecords.empty()) {
      records = keyRecords(k);
    } else {
      for (const Bytes& r : s.authRecords) records.push_back(toHex(r));
    }
    mfChildren.push_back(recordEf("3F01", records));
    mfKeys.push_back({{"ref", 0x01}, {"pem", s.cns.key}, {"access", "10"}});
  }
  {
    ordered_json d = df("1100");
    d["children"] = ordered_json::array(
        {ef("1101", cnsCert, 2048), ef("1102", Bytes(s.pdata.begin(), s.pdata.end()), 400)});
    mfChildren.push_back(d);
  }
  ordered_json mfPins =
      ordered_json::array({pin(0x10, s.pin, s.pinTries, 0x11), pin(0x11, s.puk, s.pukTries, 0)});
  // Under the MF the DS files, PINs and secure-messaging key join the lists of the MF. Otherwise
  // DF 1400 gets its own PINs and keys, and the MF sees just that one child.
  if (s.dsUnderMf) {
    for (auto& f : dsRootFiles) mfChildren.push_back(f);
    mfChildren.push_back(dsDf);
    for (auto& p : dsPins) mfPins.push_back(p);
    mfKeys.push_back(smKey);
  } else {
    ordered_json root = df("1400");
    root["pins"] = dsPins;
    root["keys"] = ordered_json::array({smKey});
    // Certificates are created and deleted after the CNS PIN.
    root["access"] = "10 00 00 00 00 10 00 00 00";
    ordered_json children = dsRootFiles;
    children.push_back(dsDf);
    root["children"] = children;
    mfChildren.push_back(root);
  }

  ordered_json p;
  p["description"] = "CNS/DS card";
  p["atr"] = s.atr.empty() ? std::string("3B 88 80 01 4F 52 56 4F 53 49 4D 31 6B") : s.atr;
  p["secure_messaging"] = {{"enc_key", smEnc}, {"mac_key", smMac}};
  // Without the application a maker card still tells what it is.
  if (!s.withAid) p["get_data"] = {{"0180", "4B 2D 65 73 73 61 01 60 01 00"}};
  ordered_json mf;
  if (s.withAid) mf["aid"] = "A0 00 00 00 95 01 00 4D 00 00 00 01";
  mf["access"] = kOpen;
  mf["pins"] = mfPins;
  mf["keys"] = mfKeys;
  mf["children"] = mfChildren;
  p["mf"] = mf;
  return p.dump(2);
}

}  // namespace cardsim
