/*
 * Parses a JSON card description into a Profile: a tree of files with their PINs and keys, plus
 * the ATR, GET DATA values and secure messaging keys. The sections for ready-made cards are first
 * read into layout structs, merged with the caller's options and turned back into JSON of the
 * plain form, which is then parsed again, so the same file parser checks both kinds. A broken rule
 * throws ProfileError with the place in front. Variables reach the helpers through a thread-local
 * pointer that parseProfile sets, so whatever expands a path or value has to run inside that call.
 */
#include "profile.h"

#include "crypto.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace cardsim {
namespace {

using nlohmann::json;

// Being noreturn, it can end a function that must return a value, as in typeFromName, and code
// after a failed test may rely on the tested condition.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw ProfileError(where + ": " + what);
}

// Rejects unknown names, so a misspelt optional field is reported instead of silently leaving its
// default. It also proves that obj is an object, which is why callers run it before they read
// fields.
void onlyKeys(const json& obj, const std::string& where,
              std::initializer_list<const char*> allowed) {
  if (!obj.is_object()) fail(where, "must be an object");
  std::set<std::string> ok(allowed.begin(), allowed.end());
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (!ok.count(it.key())) fail(where, "unknown key \"" + it.key() + "\"");
}

// at() throws the JSON library's own exception for an absent key, not ProfileError, so callers
// test contains() first. The same holds for the other field helpers that use at().
Bytes hexField(const json& obj, const char* key, const std::string& where) {
  const json& v = obj.at(key);
  if (!v.is_string()) fail(where, std::string(key) + " must be a hex string");
  auto b = fromHex(v.get<std::string>());
  if (!b) fail(where, std::string(key) + " is not valid hex");
  return *b;
}

// The max argument is what makes the callers' narrowing casts lossless: a field stored in a
// uint8_t is read with at most 0xFF. Negative numbers, fractions and numbers in quotes fail the
// type test.
size_t uintField(const json& obj, const char* key, const std::string& where, size_t max) {
  const json& v = obj.at(key);
  if (!v.is_number_unsigned()) fail(where, std::string(key) + " must be a non-negative integer");
  const auto n = v.get<uint64_t>();
  if (n > max) fail(where, std::string(key) + " exceeds " + std::to_string(max));
  return static_cast<size_t>(n);
}

uint16_t fidField(const json& obj, const std::string& where) {
  if (!obj.contains("fid")) fail(where, "fid missing");
  Bytes b = hexField(obj, "fid", where);
  if (b.size() != 2) fail(where, "fid must be 4 hex digits");
  return be16(b.data());
}

// Variables of the profile being parsed (options of the simulator), looked
// up before the environment.
thread_local const ProfileVars* t_vars = nullptr;

// Copies the text and replaces each ${NAME}; a $ without a brace stays as it is. Inserted text is
// not scanned again in the same pass. With DIR set to /k, "${DIR}/a.pem" becomes "/k/a.pem".
std::string expandVars(const std::string& raw, const std::string& where) {
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    if (raw.compare(i, 2, "${") == 0) {
      const size_t end = raw.find('}', i + 2);
      if (end == std::string::npos) fail(where, "unterminated ${ in path");
      const std::string name = raw.substr(i + 2, end - i - 2);
      if (t_vars && t_vars->count(name)) {
        out += t_vars->at(name);
      } else {
        const char* val = std::getenv(name.c_str());
        // Only an unset variable is an error; one set to an empty string expands to nothing.
        if (!val)
          fail(where, "variable " + name + " is not set (give --var " + name +
                          "=VALUE or set it in the environment)");
        out += val;
      }
      // Continues after the closing brace: in "${AB}/x" the name starts at 2, end is 4, and
      // copying resumes at 5.
      i = end + 1;
    } else {
      out += raw[i++];
    }
  }
  return out;
}

// Makes a relative path start at baseDir. The test for a leading slash comes after expansion, so a
// variable can supply an absolute path. An empty result stays empty instead of turning into the
// directory itself, because the layouts use an empty path for "not given".
std::string expandPath(const std::string& raw, const std::string& baseDir,
                       const std::string& where) {
  std::string out = expandVars(raw, where);
  if (!out.empty() && out[0] != '/' && !baseDir.empty()) out = baseDir + "/" + out;
  return out;
}

// Without a "size" field the length read here becomes the size of the card file, hence the limit
// at this point.
Bytes readFileBytes(const std::string& path, const std::string& where) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(where, "cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string s = ss.str();
  if (s.size() > Card::kMaxFileSize) fail(where, path + " is larger than a card file");
  return Bytes(s.begin(), s.end());
}

// Takes the first certificate in the file. The BIO and the X509 are raw pointers with no owner, so
// each is freed before the test that may throw; moving a free below its test would leak on
// failure.
Bytes pemCertificateToDer(const std::string& path, const std::string& where) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) fail(where, "cannot read " + path);
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!cert) fail(where, path + " holds no PEM certificate");
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, so it has to go back through
  // OPENSSL_free. A result of zero or less means that encoding failed.
  const int n = i2d_X509(cert, &der);
  X509_free(cert);
  if (n <= 0) fail(where, "cannot encode the certificate of " + path);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

std::shared_ptr<void> loadPrivateKey(const std::string& path, const std::string& where) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) fail(where, "cannot read " + path);
  // No pass phrase: an encrypted key is refused instead of asking the terminal.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(
      bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  BIO_free(bio);
  if (!key) fail(where, path + " holds no PEM private key (or an encrypted one)");
  // The deleter remembers the real type behind the void pointer, so the key is freed correctly
  // when its last holder goes away.
  return std::shared_ptr<void>(key, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}

// Compares against fileTypeName, so the accepted spellings follow that function. A new file type
// has to be added to this list before profiles can use it.
FileType typeFromName(const std::string& name, const std::string& where) {
  for (FileType t : {FileType::DF, FileType::Transparent, FileType::LinearFixed,
                     FileType::LinearVariable, FileType::Cyclic})
    if (name == fileTypeName(t)) return t;
  fail(where, "unknown file type \"" + name + "\"");
}

// Used for PINs and keys, where a given access string may not be empty. Access bytes of files are
// read in parseFile, with a limit of 32 and no minimum.
Bytes accessField(const json& obj, const std::string& where) {
  Bytes b = hexField(obj, "access", where);
  if (b.empty() || b.size() > 16) fail(where, "access must be 1 to 16 bytes");
  return b;
}

// Builds each PIN completely before adding it to the DF, so an entry that fails a check never
// reaches df.pins.
void parsePins(const json& list, File& df, const std::string& where) {
  if (!list.is_array()) fail(where, "pins must be an array");
  for (const auto& p : list) {
    const std::string w = where + " pin";
    onlyKeys(
        p, w,
        {"ref", "value", "value_hex", "tries", "puk_ref", "min_length", "access", "sm", "active"});
    Pin pin;
    if (!p.contains("ref")) fail(w, "ref missing");
    pin.ref = static_cast<uint8_t>(uintField(p, "ref", w, 0x7F));
    // The PIN commands treat a reference whose low seven bits are zero as naming no PIN, so a PIN
    // with ref 0 could not be addressed.
    if (pin.ref == 0) fail(w, "ref must be 1 to 127");
    // The two results are equal when both fields are present and also when both are absent, so one
    // comparison rejects either case.
    if (p.contains("value") == p.contains("value_hex"))
      fail(w, "give exactly one of value, value_hex");
    if (p.contains("value")) {
      if (!p["value"].is_string()) fail(w, "value must be a string");
      // Only the text form expands variables; value_hex is taken as written.
      const std::string s = expandVars(p["value"].get<std::string>(), w);
      pin.value.assign(s.begin(), s.end());
    } else {
      pin.value = hexField(p, "value_hex", w);
    }
    if (pin.value.empty() || pin.value.size() > 0xFF) fail(w, "value length must be 1 to 255");
    // The limit of 15 comes from the status 63 Cx, which has four bits for the count: 16 tries
    // left would be reported as 63 C0, as if none remained.
    pin.maxTries = p.contains("tries") ? static_cast<uint8_t>(uintField(p, "tries", w, 15)) : 3;
    if (pin.maxTries == 0) fail(w, "tries must be 1 to 15");
    pin.triesLeft = pin.maxTries;
    // The PUK is not looked for here, so it may stand later in the list. RESET RETRY COUNTER
    // resolves the reference when it runs, and 0 stands for no PUK.
    if (p.contains("puk_ref")) pin.pukRef = static_cast<uint8_t>(uintField(p, "puk_ref", w, 0x7F));
    if (p.contains("min_length"))
      pin.minLength = static_cast<uint8_t>(uintField(p, "min_length", w, 0xFF));
    // Byte 1 can allow a change without the old value, and byte 2 a reset without the PUK. If the
    // string is too short to hold the byte, that route is closed and the PIN or PUK must have been
    // verified.
    if (p.contains("access")) pin.access = accessField(p, w);
    if (p.contains("sm")) pin.smConditions = hexField(p, "sm", w);
    if (p.contains("active")) {
      if (!p["active"].is_boolean()) fail(w, "active must be true or false");
      pin.active = p["active"].get<bool>();
    }
    // Runs before push_back, so the new PIN is not compared with itself. Only this DF is searched;
    // another DF may use the same ref.
    for (const auto& other : df.pins)
      if (other.ref == pin.ref) fail(w, "duplicate ref");
    df.pins.push_back(std::move(pin));
  }
}

// Fills the DF's keys from one of three sources: a PEM file, DES bytes, or just a size. The last
// declares an RSA key object without material, which describeKey calls empty.
void parseKeys(const json& list, File& df, const std::string& baseDir, const std::string& where) {
  if (!list.is_array()) fail(where, "keys must be an array");
  for (const auto& k : list) {
    const std::string w = where + " key";
    onlyKeys(k, w, {"ref", "pem", "des", "bits", "access", "sm", "usage", "tries"});
    if (!k.contains("ref")) fail(w, "ref missing");
    // Unlike a PIN, the key is added first and filled in place. The reference stays valid because
    // nothing else is appended during this pass, and a later push into the vector could invalidate
    // it.
    df.keys.emplace_back();
    KeyObject& key = df.keys.back();
    key.ref = static_cast<uint8_t>(uintField(k, "ref", w, 0x7F));
    if (key.ref == 0) fail(w, "ref must be 1 to 127");
    // Adding the three tests catches both no source (0) and several (2 or 3).
    const int kinds = int(k.contains("pem")) + int(k.contains("des")) + int(k.contains("bits"));
    if (kinds != 1) fail(w, "give exactly one of pem, des, bits");
    if (k.contains("pem")) {
      if (!k["pem"].is_string()) fail(w, "pem path missing");
      key.source = expandPath(k["pem"].get<std::string>(), baseDir, w);
      key.pkey = loadPrivateKey(key.source, w);
      // Both forms of the key are kept, and rsaKeyOf returns this one. A PEM key of another kind,
      // such as an EC key, loads without error above and is refused here.
      key.rsa = crypto::rsaFromPkey(key.pkey.get());
      if (!key.rsa) fail(w, key.source + " holds no RSA private key");
      const size_t bits = key.rsa->bits();
      if (bits < 512 || bits > 2048)
        fail(w, key.source + ": the card takes RSA keys of 512 to 2048 bits");
      // Every size above 1024 counts as long, so a 1536-bit key sets the flag as well.
      key.long2048 = bits > 1024;
    } else if (k.contains("des")) {
      key.des = hexField(k, "des", w);
      // desKeyOf returns direct DES material without looking at its length, and EXTERNAL
      // AUTHENTICATE uses the expanded key without a test, so the length has to be right from here
      // on.
      if (key.des.size() != 8 && key.des.size() != 16 && key.des.size() != 24)
        fail(w, "des must be 8, 16 or 24 bytes");
    } else {
      const size_t bits = uintField(k, "bits", w, 2048);
      if (bits != 1024 && bits != 2048) fail(w, "bits must be 1024 or 2048");
      key.long2048 = bits == 2048;
    }
    if (k.contains("access")) key.access = accessField(k, w);
    if (k.contains("sm")) key.smConditions = hexField(k, "sm", w);
    if (k.contains("usage")) {
      // A value that is not a string becomes "" and so fails the same test as an unknown word.
      const std::string u = k["usage"].is_string() ? k["usage"].get<std::string>() : "";
      if (u != "sign" && u != "decipher" && u != "both")
        fail(w, "usage must be sign, decipher or both");
      // "both" differs from either word and so sets both flags. Without "usage" the defaults of
      // KeyObject stand.
      key.maySign = u != "decipher";
      key.mayDecipher = u != "sign";
    }
    // Zero is allowed here, unlike for a PIN: EXTERNAL AUTHENTICATE then keeps no count and
    // answers a wrong MAC with 63 00.
    if (k.contains("tries")) key.maxTries = static_cast<uint8_t>(uintField(k, "tries", w, 15));
    key.triesLeft = key.maxTries;
    // The new key is already the last element, so the loop stops one short of it. With a single
    // key, 0 + 1 < 1 is false and nothing is compared.
    for (size_t i = 0; i + 1 < df.keys.size(); ++i)
      if (df.keys[i].ref == key.ref) fail(w, "duplicate ref");
  }
}

// Builds one file and, for a DF, calls itself for the children. fileCount is shared by reference
// through the whole recursion, so the limit applies to the complete tree, MF included, and not to
// one directory. The parent's path is passed down to build the place named in errors.
std::unique_ptr<File> parseFile(const json& j, const std::string& baseDir,
                                const std::string& parentPath, bool isMf, size_t& fileCount) {
  if (++fileCount > Card::kMaxFiles) fail(parentPath, "too many files");
  auto f = std::make_unique<File>();
  std::string where = parentPath;
  if (isMf) {
    f->fid = 0x3F00;
    f->type = FileType::DF;
    where = "mf";
    onlyKeys(j, where, {"aid", "access", "sm", "proprietary", "children", "pins", "keys"});
  } else {
    // The identifier is not known yet, so a bad or missing one is reported under "/?" of the
    // parent.
    f->fid = fidField(j, parentPath + "/?");
    where = parentPath + "/" +
            toHex(Bytes{static_cast<uint8_t>(f->fid >> 8), static_cast<uint8_t>(f->fid)});
    if (f->fid == 0x3F00 || f->fid == 0x3FFF || f->fid == 0xFFFF)
      fail(where, "reserved file identifier");
    if (!j.contains("type") || !j["type"].is_string()) fail(where, "type missing");
    f->type = typeFromName(j["type"].get<std::string>(), where);
    // The allowed fields depend on the type, so this check has to wait until the type is known. It
    // lets a "size" on a record file fail instead of being ignored. The default case covers the
    // three record types.
    switch (f->type) {
      case FileType::DF:
        onlyKeys(j, where,
                 {"fid", "type", "aid", "access", "sm", "proprietary", "life_cycle", "children",
                  "pins", "keys"});
        break;
      case FileType::Transparent:
        onlyKeys(j, where,
                 {"fid", "type", "access", "sm", "proprietary", "life_cycle", "size", "data",
                  "data_file", "data_format", "fill"});
        break;
      default:
        onlyKeys(j, where,
                 {"fid", "type", "access", "sm", "proprietary", "life_cycle", "record_length",
                  "max_records", "records"});
        break;
    }
  }
  if (j.contains("aid")) {
    f->aid = hexField(j, "aid", where);
    if (f->aid.empty() || f->aid.size() > 16) fail(where, "aid must be 1 to 16 bytes");
  }
  if (j.contains("access")) {
    f->access = hexField(j, "access", where);
    if (f->access.size() > 32) fail(where, "at most 32 access bytes");
  }
  if (j.contains("sm")) {
    f->smConditions = hexField(j, "sm", where);
    if (f->smConditions.size() > 64) fail(where, "at most 64 sm bytes");
  }
  if (j.contains("proprietary")) {
    f->proprietary = hexField(j, "proprietary", where);
    if (f->proprietary.size() > 16) fail(where, "at most 16 proprietary bytes");
  }
  // Never true for the MF, whose list of allowed fields lacks it; the profile has a life_cycle of
  // its own at the top level.
  if (j.contains("life_cycle"))
    f->lifeCycle = static_cast<uint8_t>(uintField(j, "life_cycle", where, 0xFF));

  // PINs, keys and children belong to a DF, content to a transparent file and records to the
  // remaining types; each branch can count on the field lists checked above.
  if (f->isDF()) {
    if (j.contains("pins")) parsePins(j["pins"], *f, where);
    if (j.contains("keys")) parseKeys(j["keys"], *f, baseDir, where);
    if (j.contains("children")) {
      if (!j["children"].is_array()) fail(where, "children must be an array");
      for (const auto& c : j["children"]) {
        // The child's whole subtree is parsed before it is attached. Identifiers have to be unique
        // among siblings only, so the same one may occur again in another DF.
        auto child = parseFile(c, baseDir, where, false, fileCount);
        if (f->child(child->fid)) fail(where, "duplicate child " + child->path());
        f->addChild(std::move(child));
      }
    }
  } else if (f->type == FileType::Transparent) {
    Bytes content;
    if (j.contains("data") && j.contains("data_file"))
      fail(where, "give data or data_file, not both");
    if (j.contains("data")) content = hexField(j, "data", where);
    if (j.contains("data_file")) {
      if (!j["data_file"].is_string()) fail(where, "data_file must be a path");
      const std::string path = expandPath(j["data_file"].get<std::string>(), baseDir, where);
      std::string format = "raw";
      if (j.contains("data_format")) {
        if (!j["data_format"].is_string()) fail(where, "data_format must be a string");
        format = j["data_format"].get<std::string>();
      }
      // Without "data_format" the file's bytes are stored unchanged; pem-cert stores the DER
      // encoding instead of the text.
      if (format == "raw")
        content = readFileBytes(path, where);
      else if (format == "pem-cert")
        content = pemCertificateToDer(path, where);
      else
        fail(where, "data_format must be raw or pem-cert");
    } else if (j.contains("data_format")) {
      fail(where, "data_format without data_file");
    }
    // The content's own length is the default size, and a larger "size" is padded: three bytes of
    // data with size 8 and fill FF end in five FF bytes. With a size and no data the file is all
    // fill.
    size_t size = content.size();
    if (j.contains("size")) size = uintField(j, "size", where, Card::kMaxFileSize);
    // Has to come before resize, which would cut longer content without any error.
    if (content.size() > size) fail(where, "content longer than size");
    uint8_t fill = 0x00;
    if (j.contains("fill")) {
      Bytes fb = hexField(j, "fill", where);
      if (fb.size() != 1) fail(where, "fill must be one byte");
      fill = fb[0];
    }
    content.resize(size, fill);
    f->data = std::move(content);
  } else {
    // For linear variable files the length is an upper bound and defaults to the largest the card
    // takes. For the other record types it is the exact length; if the field is absent, the
    // default of File stays and is tested for 0 below.
    if (f->type == FileType::LinearVariable)
      f->recordLength = j.contains("record_length")
                            ? uintField(j, "record_length", where, Card::kMaxRecordLength)
                            : Card::kMaxRecordLength;
    else if (j.contains("record_length"))
      f->recordLength = uintField(j, "record_length", where, Card::kMaxRecordLength);
    if (f->recordLength == 0) fail(where, "record_length missing or 0");
    if (!j.contains("max_records")) fail(where, "max_records missing");
    f->maxRecords = uintField(j, "max_records", where, Card::kMaxRecords);
    if (f->maxRecords == 0) fail(where, "max_records must be at least 1");
    if (j.contains("records")) {
      if (!j["records"].is_array()) fail(where, "records must be an array");
      for (const auto& r : j["records"]) {
        if (!r.is_string()) fail(where, "records must be hex strings");
        auto b = fromHex(r.get<std::string>());
        if (!b) fail(where, "a record is not valid hex");
        // With a record length of 10, a 4-byte record fits a linear variable file but not a linear
        // fixed or cyclic one. An empty record fits none of them.
        const bool fits = f->type == FileType::LinearVariable
                              ? (!b->empty() && b->size() <= f->recordLength)
                              : b->size() == f->recordLength;
        // The record is not in the list yet, so size() + 1 is its number counted from 1.
        if (!fits)
          fail(where, "record " + std::to_string(f->records.size() + 1) + " has a wrong length");
        f->records.push_back(*b);
      }
      // Fewer records than the maximum are fine; the rest of the room stays unused.
      if (f->records.size() > f->maxRecords) fail(where, "more records than max_records");
    }
  }
  return f;
}

// Takes true and false only; 1 or "true" in quotes is an error.
bool boolField(const json& obj, const char* key, const std::string& where) {
  const json& v = obj.at(key);
  if (!v.is_boolean()) fail(where, std::string(key) + " must be true or false");
  return v.get<bool>();
}

// Expands variables, so a PIN or serial of a card section can come from an option or the
// environment as well as from the profile text.
std::string stringField(const json& obj, const char* key, const std::string& where) {
  const json& v = obj.at(key);
  if (!v.is_string()) fail(where, std::string(key) + " must be a string");
  return expandVars(v.get<std::string>(), where);
}

// "slot" is accepted because the entries of "ds" carry it, but parseCnsCard reads it itself. A key
// without its certificate, or the reverse, is refused.
CnsCardLayout::KeyFiles keyFilesField(const json& obj, const std::string& baseDir,
                                      const std::string& where) {
  onlyKeys(obj, where, {"slot", "key", "cert"});
  if (!obj.contains("key") || !obj.contains("cert")) fail(where, "key and cert are needed");
  // Filled by position, so the order here has to match the members of KeyFiles.
  return {expandPath(stringField(obj, "key", where), baseDir, where),
          expandPath(stringField(obj, "cert", where), baseDir, where)};
}

// The "cns_card" section: the layout's parameters, each optional. Key files
// the options replace are not looked at.
CnsCardLayout parseCnsCard(const json& j, const std::string& baseDir,
                           const CnsCardOptions& options) {
  const std::string where = "cns_card";
  onlyKeys(j, where,
           {"ds",
            "cns",
            "pin",
            "puk",
            "ds_pin",
            "ds_puk",
            "pin_tries",
            "puk_tries",
            "version",
            "sm_required",
            "ds_under_mf",
            "aid",
            "transparent_key_files",
            "serial_file",
            "serial",
            "pdata",
            "sm_enc_key",
            "sm_mac_key",
            "cns_blank",
            "cns_2048",
            "atr"});
  // Starts with the layout's defaults; each field below overwrites its default only if the profile
  // has it.
  CnsCardLayout l;
  // One ds option sets aside the profile's whole list, not just the matching slot. As the list is
  // then not read, an unset variable in its paths does no harm.
  if (j.contains("ds") && options.ds.empty()) {
    if (!j["ds"].is_array()) fail(where, "ds must be an array of { slot, key, cert }");
    for (const auto& d : j["ds"]) {
      const std::string w = where + " ds";
      if (!d.is_object() || !d.contains("slot")) fail(w, "slot missing");
      const int slot = static_cast<int>(uintField(d, "slot", w, 5));
      // Without this test the assignment below would silently replace the earlier entry of the
      // slot.
      if (l.dsSlots.count(slot)) fail(w, "slot " + std::to_string(slot) + " given twice");
      l.dsSlots[slot] = keyFilesField(d, baseDir, w);
    }
  }
  // Either option alone is enough to skip the section.
  if (j.contains("cns") && options.cnsKey.empty() && options.cnsCert.empty())
    l.cns = keyFilesField(j["cns"], baseDir, where + " cns");
  if (j.contains("pin")) l.pin = stringField(j, "pin", where);
  if (j.contains("puk")) l.puk = stringField(j, "puk", where);
  if (j.contains("ds_pin")) l.dsPin = stringField(j, "ds_pin", where);
  if (j.contains("ds_puk")) l.dsPuk = stringField(j, "ds_puk", where);
  if (j.contains("pin_tries")) l.pinTries = static_cast<int>(uintField(j, "pin_tries", where, 15));
  if (j.contains("puk_tries")) l.pukTries = static_cast<int>(uintField(j, "puk_tries", where, 15));
  if (j.contains("version")) {
    Bytes v = hexField(j, "version", where);
    if (v.size() != 1) fail(where, "version must be one byte (2 hex digits)");
    l.version = v[0];
  }
  if (j.contains("sm_required")) l.smRequired = boolField(j, "sm_required", where);
  if (j.contains("ds_under_mf")) l.dsUnderMf = boolField(j, "ds_under_mf", where);
  if (j.contains("aid")) l.withAid = boolField(j, "aid", where);
  if (j.contains("transparent_key_files"))
    l.transparentKeyFiles = boolField(j, "transparent_key_files", where);
  if (j.contains("serial_file")) l.withSerialFile = boolField(j, "serial_file", where);
  if (j.contains("serial")) l.serial = stringField(j, "serial", where);
  if (j.contains("pdata")) l.pdata = stringField(j, "pdata", where);
  if (j.contains("cns_blank")) l.cnsBlank = boolField(j, "cns_blank", where);
  if (j.contains("cns_2048")) l.cns2048 = boolField(j, "cns_2048", where);
  if (j.contains("atr")) {
    const Bytes atr = hexField(j, "atr", where);
    if (atr.size() < 2 || atr.size() > 33) fail(where, "atr must be 2 to 33 bytes");
    // The layout holds the ATR and the messaging keys as hex text. Decoding and encoding again
    // reports bad hex here, under the name of this section, before any profile is generated from
    // it.
    l.atr = toHex(atr);
  }
  if (j.contains("sm_enc_key")) l.smEncKey = toHex(hexField(j, "sm_enc_key", where));
  if (j.contains("sm_mac_key")) l.smMacKey = toHex(hexField(j, "sm_mac_key", where));
  // The two sides differ only if exactly one key is set; both or neither pass.
  if (l.smEncKey.empty() != l.smMacKey.empty())
    fail(where, "sm_enc_key and sm_mac_key go together");
  return l;
}

// The "fs2fff_card" section: the layout's parameters, each optional.
Fs2fffCardLayout parseFs2fffCard(const json& j, const std::string& baseDir) {
  const std::string where = "fs2fff_card";
  onlyKeys(j, where,
           {"blank", "objects", "label", "pin", "so_pin", "pin_limits", "limits", "serial",
            "key1024", "cert1024", "key2048", "trusted_cert", "signature_df"});
  Fs2fffCardLayout l;
  if (j.contains("signature_df")) l.signatureDf = boolField(j, "signature_df", where);
  if (j.contains("blank")) l.blank = boolField(j, "blank", where);
  if (j.contains("objects")) l.withObjects = boolField(j, "objects", where);
  if (j.contains("label")) l.label = stringField(j, "label", where);
  if (j.contains("pin")) l.pin = stringField(j, "pin", where);
  if (j.contains("so_pin")) l.soPin = stringField(j, "so_pin", where);
  if (j.contains("pin_limits")) {
    // Given as two hex digits in a string, not as a JSON number.
    Bytes v = hexField(j, "pin_limits", where);
    if (v.size() != 1) fail(where, "pin_limits must be one byte");
    l.pinLimits = v[0];
  }
  if (j.contains("limits")) {
    l.limits = hexField(j, "limits", where);
    if (l.limits.size() != 3) fail(where, "limits must be three bytes");
  }
  if (j.contains("serial")) l.serial = stringField(j, "serial", where);
  // Pairs each path field with the layout member it fills, so all four are expanded and resolved
  // in the same way. A new path field needs an entry here and in the list for onlyKeys.
  for (auto [key, field] :
       {std::pair{"key1024", &l.key1024}, std::pair{"cert1024", &l.cert1024},
        std::pair{"key2048", &l.key2048}, std::pair{"trusted_cert", &l.trustedCert}})
    if (j.contains(key)) *field = expandPath(stringField(j, key, where), baseDir, where);
  // Only this pair is tied together; key2048 and trusted_cert may each stand alone.
  if (l.key1024.empty() != l.cert1024.empty()) fail(where, "key1024 and cert1024 go together");
  return l;
}

// The "fs1111_card" section, with the simulator's --key, --cert and --pin
// over it.
Fs1111CardLayout parseFs1111Card(const json& j, const std::string& baseDir,
                                 const CnsCardOptions& cns) {
  const std::string where = "fs1111_card";
  onlyKeys(j, where, {"key", "cert", "cert2", "pin", "serial", "id", "label", "atr"});
  Fs1111CardLayout l;
  for (auto [key, field] :
       {std::pair{"key", &l.key}, std::pair{"cert", &l.cert}, std::pair{"cert2", &l.cert2}})
    if (j.contains(key)) *field = expandPath(stringField(j, key, where), baseDir, where);
  if (j.contains("pin")) l.pin = stringField(j, "pin", where);
  if (j.contains("serial")) l.serial = stringField(j, "serial", where);
  if (j.contains("id")) l.id = hexField(j, "id", where);
  if (j.contains("label")) l.label = stringField(j, "label", where);
  if (j.contains("atr")) l.atr = toHex(hexField(j, "atr", where));
  // The options are applied after the section has been read, so an unset variable in a path they
  // replace still fails, unlike in parseCnsCard. Key and certificate options come from
  // fs1111Options(), not from a parameter.
  const Fs1111CardOptions& o = fs1111Options();
  if (!o.key.empty()) l.key = o.key;
  if (!o.cert.empty()) l.cert = o.cert;
  // The PIN option is an optional, so even an empty one replaces the profile's PIN, whereas an
  // empty path above means that none was given.
  if (cns.pin) l.pin = *cns.pin;
  return l;
}

}  // namespace

// Card sections are handled first, each by a nested call on the generated JSON. That call gets the
// variables but no card options: they are already merged into the layout, and a plain profile
// refuses them.
Profile parseProfile(const std::string& jsonText, const std::string& baseDir,
                     const ProfileVars& vars, const CnsCardOptions& cns,
                     const Fs2fffCardOptions& fs2fff) {
  // Puts the former pointer back on return and on a throw, so t_vars never outlives vars, and a
  // nested call leaves the outer one's variables in place.
  struct VarsScope {
    const ProfileVars* saved;
    explicit VarsScope(const ProfileVars* v) : saved(t_vars) { t_vars = v; }
    ~VarsScope() { t_vars = saved; }
  } scope(&vars);
  json j;
  try {
    j = json::parse(jsonText);
  } catch (const json::exception& e) {
    // Turned into ProfileError because loadProfile catches only that type to add the path.
    throw ProfileError(std::string("profile is not valid JSON: ") + e.what());
  }
  // Tested before cns_card because the two may stand together, and the cns_card branch would
  // reject fs2fff_card as an unknown key.
  if (j.is_object() && j.contains("fs2fff_card")) {
    onlyKeys(j, "profile", {"description", "cns_card", "fs2fff_card"});
    Fs2fffCardLayout fs = parseFs2fffCard(j["fs2fff_card"], baseDir);
    if (!j.contains("cns_card")) {
      // Without a CNS card these options have nothing to act on and are refused instead of being
      // dropped. The PIN option is not in the test because it applies to this card too.
      if (!cns.ds.empty() || !cns.cnsKey.empty() || !cns.cnsCert.empty() || cns.puk)
        fail("profile", "--ds-key, --cns-key and --puk need a CNS card profile (\"cns_card\")");
      applyFs2fffOptions(fs, fs2fff, cns.pin);
      return parseProfile(fs2fffCardProfileJson(fs), baseDir, vars);
    }
    // Beside the CNS card: the folder without PINs of its own.
    applyFs2fffOptions(fs, fs2fff, std::nullopt);
    // The nullopt above keeps the PIN option away from the folder; it goes to the CNS layout with
    // the rest of cns.
    fs.withPins = false;
    CnsCardLayout layout = parseCnsCard(j["cns_card"], baseDir, cns);
    applyCnsOptions(layout, cns);
    json card = json::parse(cnsCardProfileJson(layout));
    // Adds the folder's files to the children of the CNS card's MF. Should an identifier occur
    // twice there, the nested call below finds it as a duplicate child.
    for (auto& child : json::parse(fs2fffMfChildrenJson(fs, true)))
      card["mf"]["children"].push_back(child);
    return parseProfile(card.dump(), baseDir, vars);
  }
  if (j.is_object() && j.contains("fs1111_card")) {
    onlyKeys(j, "profile", {"description", "fs1111_card"});
    // The PIN option is left out of this test because parseFs1111Card applies it.
    if (!cns.ds.empty() || !cns.cnsKey.empty() || !cns.cnsCert.empty() || cns.puk ||
        !fs2fff.empty())
      fail("profile", "an FS_1111 card takes --key, --cert and --pin only");
    return parseProfile(fs1111CardProfileJson(parseFs1111Card(j["fs1111_card"], baseDir, cns)),
                        baseDir, vars);
  }
  // A profile with fs2fff_card has returned by now, so options still set here have no card to act
  // on. The test for cns below works the same way, after the cns_card branch.
  if (!fs2fff.empty()) fail("profile", "the fs2fff card options need an \"fs2fff_card\" profile");
  if (j.is_object() && j.contains("cns_card")) {
    onlyKeys(j, "profile", {"description", "cns_card"});
    CnsCardLayout layout = parseCnsCard(j["cns_card"], baseDir, cns);
    applyCnsOptions(layout, cns);
    return parseProfile(cnsCardProfileJson(layout), baseDir, vars);
  }
  if (!cns.empty())
    fail("profile",
         "the --ds-key, --cns-key, --pin and --puk options need a CNS card profile (\"cns_card\")");
  // From here on the profile has the plain form, written by hand or generated by one of the
  // branches above.
  onlyKeys(j, "profile",
           {"description", "atr", "get_data", "mf", "secure_messaging", "life_cycle"});
  Profile p;
  if (!j.contains("atr")) fail("profile", "atr missing");
  p.atr = hexField(j, "atr", "profile");
  if (p.atr.size() < 2 || p.atr.size() > 33) fail("profile", "atr must be 2 to 33 bytes");
  if (j.contains("get_data")) {
    const json& gd = j["get_data"];
    if (!gd.is_object()) fail("get_data", "must be an object of \"P1P2\": \"hex\"");
    for (auto it = gd.begin(); it != gd.end(); ++it) {
      auto key = fromHex(it.key());
      // The two bytes are P1 and P2 of the command, so the key "0181" stands for P1 01 and P2 81.
      if (!key || key->size() != 2)
        fail("get_data", "key \"" + it.key() + "\" must be 4 hex digits");
      if (!it.value().is_string()) fail("get_data", "values must be hex strings");
      auto val = fromHex(it.value().get<std::string>());
      if (!val || val->size() > 0xFF)
        fail("get_data", "value of " + it.key() + " must be hex, at most 255 bytes");
      p.getData[be16(key->data())] = *val;
    }
  }
  if (j.contains("secure_messaging")) {
    const json& sm = j["secure_messaging"];
    onlyKeys(sm, "secure_messaging", {"enc_key", "mac_key"});
    if (!sm.contains("enc_key") || !sm.contains("mac_key"))
      fail("secure_messaging", "enc_key and mac_key are needed");
    p.sm.encKey = hexField(sm, "enc_key", "secure_messaging");
    p.sm.macKey = hexField(sm, "mac_key", "secure_messaging");
    // A two-key value of 16 bytes is not extended here; it has to be written out as K1 K2 K1.
    if (p.sm.encKey.size() != 24 || p.sm.macKey.size() != 24)
      fail("secure_messaging", "keys must be 24 bytes (K1 K2 K3)");
  }
  if (j.contains("life_cycle")) {
    // JSON has no hex numbers, so the profile gives 16 or 32 in decimal.
    p.lifeCycle = static_cast<uint8_t>(uintField(j, "life_cycle", "profile", 0xFF));
    if (p.lifeCycle != 0x10 && p.lifeCycle != 0x20)
      fail("profile", "life_cycle must be 16 (0x10) or 32 (0x20)");
    // Set by the presence of the field, whichever of the two values it has; without the field both
    // members keep their defaults.
    p.adminPhase = true;
  }
  size_t count = 0;
  if (!j.contains("mf")) fail("profile", "mf missing");
  // The empty parent path shows only if the file limit is hit at the root; otherwise places start
  // with "mf".
  p.mf = parseFile(j["mf"], baseDir, "", true, count);
  return p;
}

// Passes the profile's own directory as the base for relative paths, so a profile finds its key
// and certificate files whatever the working directory is.
Profile loadProfile(const std::string& path, const ProfileVars& vars, const CnsCardOptions& cns,
                    const Fs2fffCardOptions& fs2fff) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ProfileError("cannot read profile " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  std::string dir = ".";
  const size_t slash = path.rfind('/');
  // "cards/a.json" gives "cards", and a bare name keeps ".". For "/a.json" the substring would be
  // empty, which expandPath takes as no base directory, hence the special case.
  if (slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
  try {
    return parseProfile(ss.str(), dir, vars, cns, fs2fff);
  } catch (const ProfileError& e) {
    // Puts the profile's path in front, giving for example "cards/a.json: mf/2000: type missing".
    throw ProfileError(path + ": " + e.what());
  }
}

}  // namespace cardsim
