/*
 * Builds the JSON text that describes a simulated CNS/DS card, so tests can run the token against
 * chosen keys, certificates, PINs and layouts. Key and certificate PEM files are read through
 * OpenSSL, turned into the byte layouts of the card's files and written as hex strings.
 * BuildCnsProfile first collects JSON fragments for files, keys and PINs in separate lists, places
 * the DS part under the MF or in its own directory, and only then joins everything into one
 * document. Nothing is kept between calls, and a PEM file that cannot be read or parsed ends the
 * build with std::runtime_error.
 */
#include "CnsCardProfile.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace cnstest {
namespace {

using Bytes = std::vector<unsigned char>;

std::string Hex(const Bytes& b) {
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : b) s += d[c >> 4], s += d[c & 15];
  return s;
}

// Both numbers are big-endian without leading zero bytes, as BN_bn2bin writes them: a 1024-bit
// modulus takes 128 bytes, the exponent 65537 takes three (01 00 01).
struct PublicKey {
  Bytes n, e;
};

PublicKey ReadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) throw std::runtime_error("cannot read " + path);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key) throw std::runtime_error("no private key in " + path);
  BIGNUM *n = nullptr, *e = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
  PublicKey out;
  out.n.resize(BN_num_bytes(n));
  BN_bn2bin(n, out.n.data());
  out.e.resize(BN_num_bytes(e));
  BN_bn2bin(e, out.e.data());
  BN_free(n);
  BN_free(e);
  EVP_PKEY_free(key);
  return out;
}

// Pads to eight bytes with FF: a five-character PIN gets three of them. A longer value is kept
// whole, not cut.
Bytes PinValue(const std::string& pin) {
  Bytes v(pin.begin(), pin.end());
  while (v.size() < 8) v.push_back(0xFF);
  return v;
}

// Records 10 (n+2) (n+1) 00 n and 11 (e+2) (e+1) 00 e.
std::string KeyRecords(const PublicKey& k) {
  // A 128-byte modulus gives 10 82 81 00 and a three-byte exponent 11 05 04 00. The lengths are
  // single bytes, so a value may have at most 253 bytes; a 256-byte modulus does not fit this
  // form.
  Bytes m = {0x10, static_cast<unsigned char>(k.n.size() + 2), static_cast<unsigned char>(k.n.size() + 1), 0x00};
  m.insert(m.end(), k.n.begin(), k.n.end());
  Bytes x = {0x11, static_cast<unsigned char>(k.e.size() + 2), static_cast<unsigned char>(k.e.size() + 1), 0x00};
  x.insert(x.end(), k.e.begin(), k.e.end());
  return "[\"" + Hex(m) + "\", \"" + Hex(x) + "\"]";
}

// Modulus at 0, exponent right-aligned in the 8 bytes from 256.
std::string KeyTransparent(const PublicKey& k) {
  // 264 is 256 bytes for the modulus plus 8 for the exponent, the largest sizes that fit. A
  // 128-byte modulus leaves zeros up to offset 255; a three-byte exponent lands at 261, which is
  // kTransparentExponentOffset.
  Bytes b(264, 0x00);
  std::copy(k.n.begin(), k.n.end(), b.begin());
  std::copy(k.e.begin(), k.e.end(), b.begin() + static_cast<long>(264 - k.e.size()));
  return Hex(b);
}

}  // namespace

std::string CertificateDerHex(const std::string& pemPath) {
  FILE* f = std::fopen(pemPath.c_str(), "r");
  if (!f) throw std::runtime_error("cannot read " + pemPath);
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!x) throw std::runtime_error("no certificate in " + pemPath);
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, so it is copied and then released with
  // OPENSSL_free.
  int n = i2d_X509(x, &der);
  X509_free(x);
  if (n <= 0) throw std::runtime_error("cannot encode " + pemPath);
  Bytes b(der, der + n);
  OPENSSL_free(der);
  return Hex(b);
}

std::string BuildCnsProfile(const CnsCardSpec& spec) {
  const std::string open = "\"access\": \"00 00 00 00 00 00 00 00 00\"";
  // The size is the caller's and is not derived from data. Without data the file still exists and
  // holds only the 00 fill.
  auto ef = [&](const std::string& fid, const std::string& data, std::size_t size) {
    std::ostringstream o;
    o << "{ \"fid\": \"" << fid << "\", \"type\": \"transparent\", \"size\": " << size << ", \"fill\": \"00\"";
    if (!data.empty()) o << ", \"data\": \"" << data << "\"";
    o << ", " << open << " }";
    return o.str();
  };
  auto pin = [](int ref, const std::string& value, int tries, int pukRef) {
    std::ostringstream o;
    o << "{ \"ref\": " << ref << ", \"value_hex\": \"" << Hex(PinValue(value)) << "\", \"tries\": " << tries;
    if (pukRef) o << ", \"puk_ref\": " << pukRef;
    o << " }";
    return o.str();
  };
  const std::string dsPin = spec.dsPin.empty() ? spec.pin : spec.dsPin;
  const std::string dsPuk = spec.dsPuk.empty() ? spec.puk : spec.dsPuk;

  // DS main file.
  Bytes main(41, 0x00);
  main[0] = spec.version;
  main[1] = spec.smRequired ? 0x01 : 0x00;  // status word, least significant byte first
  for (int n = 0; n < 12; ++n) {
    auto it = spec.dsSlots.find(n);
    unsigned char v = it == spec.dsSlots.end() ? 0x02 : 0x01;
    // Three equal bytes per slot, starting at offset 3: slot 2 fills bytes 9 to 11 and slot 11
    // ends at 38, so the last two of the 41 bytes stay 00.
    main[3 + 3 * n] = main[4 + 3 * n] = main[5 + 3 * n] = v;
  }

  std::vector<std::string> dsRootFiles, dsDfFiles, dsKeys;
  dsRootFiles.push_back(ef("8100", Hex(main), 41));
  dsRootFiles.push_back(ef("80FF", "00", 1));
  for (const auto& [n, kc] : spec.dsSlots) {
    char fid[8];
    std::snprintf(fid, sizeof fid, "%04X", 0x9010 + n);
    auto over = spec.certHex.find(n);
    // A replacement from certHex is used as it stands, and the slot's certificate PEM is then not
    // opened. The key PEM is still read below.
    dsRootFiles.push_back(ef(fid, over != spec.certHex.end() ? over->second : CertificateDerHex(kc.second), 2048));
    std::snprintf(fid, sizeof fid, "%04X", 0x8010 + n);
    const PublicKey k = ReadKey(kc.first);
    // Slots 3 to 5 hold 2048-bit keys, whose modulus is too long for the one-byte record lengths.
    if (n >= 3 || spec.transparentKeyFiles) {
      dsDfFiles.push_back(ef(fid, KeyTransparent(k), 264));
    } else {
      dsDfFiles.push_back(std::string("{ \"fid\": \"") + fid +
                          "\", \"type\": \"linear-variable\", \"record_length\": 255, \"max_records\": 4, "
                          "\"records\": " + KeyRecords(k) + ", " + open + " }");
    }
    // The reference is written in decimal: slot 3 gives 19, the 0x13 from which Sign_DS expects
    // 256-byte signatures. The access value 1A equals the DS PIN's reference.
    dsKeys.push_back("{ \"ref\": " + std::to_string(0x10 + n) + ", \"pem\": \"" + kc.first +
                     "\", \"access\": \"1A\" }");
  }
  // An empty list gives an empty string, so the brackets around it still form a valid JSON array.
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ",\n        " : "") + v[i];
    return s;
  };
  const std::string smKey = "{ \"ref\": 28, \"des\": \"5E31C07A92D4B86F03E7A15C28F94D60B7E2385A1FC69D04\" }";
  const std::string dsPins = pin(0x1A, dsPin, spec.pinTries, 0x1B) + ", " + pin(0x1B, dsPuk, spec.pukTries, 0);
  const std::string dsDf = "{ \"fid\": \"8110\", \"type\": \"df\", " + open + ",\n      \"keys\": [" + join(dsKeys) +
                           "],\n      \"children\": [" + join(dsDfFiles) + "] }";

  std::vector<std::string> mfChildren;
  mfChildren.push_back(
      "{ \"fid\": \"EECF\", \"type\": \"transparent\", \"size\": 4, \"data\": \"00 00 E0 00\", \"access\": \"00 FF FF "
      "FF FF FF FF FF FF\" }");
  {
    Bytes iccsn(26, 0x00);
    // Packs two hex digits per byte into offsets 18 to 25: the default serial gives 12 34 up to CD
    // EF. Digits after the sixteenth and an unpaired last one are ignored.
    for (std::size_t i = 0; i < 8 && 2 * i + 1 < spec.serial.size(); ++i) {
      // The mask 0xDF turns lower case into upper case, so b and B both give 11. Other characters
      // are not rejected; the serial must be hex.
      auto nib = [](char c) { return static_cast<unsigned char>(c <= '9' ? c - '0' : (c & 0xDF) - 'A' + 10); };
      iccsn[18 + i] = static_cast<unsigned char>((nib(spec.serial[2 * i]) << 4) | nib(spec.serial[2 * i + 1]));
    }
    mfChildren.push_back(ef("2F02", Hex(iccsn), 26));
  }
  if (spec.withSerialFile) {
    Bytes s(spec.serial.begin(), spec.serial.end());
    mfChildren.push_back("{ \"fid\": \"1000\", \"type\": \"df\", " + open + ", \"children\": [" + ef("1003", Hex(s), 16) +
                         "] }");
  }
  std::vector<std::string> mfKeys;
  // Without a CNS key there is neither 3F01 nor 811F, even when authRecords is set. 3F01 stays a
  // record file when transparentKeyFiles is set.
  if (!spec.cnsKey.empty()) {
    const PublicKey k = ReadKey(spec.cnsKey);
    if (spec.transparentKeyFiles) mfChildren.push_back(ef("811F", "00", 1));
    mfChildren.push_back("{ \"fid\": \"3F01\", \"type\": \"linear-variable\", \"record_length\": 255, "
                         "\"max_records\": 4, \"records\": " +
                         (spec.authRecords.empty() ? KeyRecords(k) : spec.authRecords) + ", " + open + " }");
    mfKeys.push_back("{ \"ref\": 1, \"pem\": \"" + spec.cnsKey + "\", \"access\": \"10\" }");
  }
  {
    std::vector<std::string> cnsFiles;
    cnsFiles.push_back(ef("1101", spec.cnsCert.empty() ? "" : CertificateDerHex(spec.cnsCert), 2048));
    std::string pdata;
    // Left empty, 1102 is all 00, which PdataPresent takes as no content.
    if (!spec.emptyPdata) {
      const std::string text = "PDATA:ROSSI/MARIO/01011980/M/RSSMRA80A01H501U";
      pdata = Hex(Bytes(text.begin(), text.end()));
    }
    cnsFiles.push_back(ef("1102", pdata, 400));
    mfChildren.push_back("{ \"fid\": \"1100\", \"type\": \"df\", " + open + ", \"children\": [" + join(cnsFiles) +
                         "] }");
  }
  std::string mfPins = pin(0x10, spec.pin, spec.pinTries, 0x11) + ", " + pin(0x11, spec.puk, spec.pukTries, 0);
  // The MF's lists are still open here and are joined only at the end, so the DS files, PINs and
  // messaging key can be added to them. Otherwise all of these go into directory 1400, with its
  // own PIN and key lists.
  if (spec.dsUnderMf) {
    for (auto& f : dsRootFiles) mfChildren.push_back(f);
    mfChildren.push_back(dsDf);
    mfPins += ", " + dsPins;
    mfKeys.push_back(smKey);
  } else {
    mfChildren.push_back("{ \"fid\": \"1400\", \"type\": \"df\", " + open + ",\n    \"pins\": [" + dsPins +
                         "],\n    \"keys\": [" + smKey + "],\n    \"children\": [" + join(dsRootFiles) + ",\n      " +
                         dsDf + "] }");
  }
  std::ostringstream o;
  o << "{\n  \"description\": \"CNS/DS card of the CNS token tests\",\n"
    << "  \"atr\": \"3B 88 80 01 4F 52 56 4F 53 49 4D 31 6B\",\n"
    << "  \"secure_messaging\": { \"enc_key\": \"5E31C07A92D4B86F03E7A15C28F94D60B7E2385A1FC69D04\", "
       "\"mac_key\": \"5E31C07A92D4B86F03E7A15C28F94D60B7E2385A1FC69D04\" },\n";
  if (!spec.withAid) o << "  \"get_data\": { \"0180\": \"4B 2D 65 73 73 61 01 60 01 00\" },\n";
  o << "  \"mf\": {\n";
  if (spec.withAid) o << "    \"aid\": \"A0 00 00 00 95 01 00 4D 00 00 00 01\",\n";
  o << "    " << open << ",\n    \"pins\": [" << mfPins << "],\n    \"keys\": [" << join(mfKeys)
    << "],\n    \"children\": [\n    " << join(mfChildren) << "\n    ]\n  }\n}\n";
  return o.str();
}

}  // namespace cnstest
