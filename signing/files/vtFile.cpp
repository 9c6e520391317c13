// File signing, certificate format conversion, digests and Base64 helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "Base64.h"
#include "OwnedFile.h"
#include "vtCms.h"
#include "vtDer.h"
#include "vtCrypto.h"
#include "vtErrors.h"
#include "vtFileIO.h"
#include "vtLayer.h"
#include "vtOpenSsl.h"

using vt::diag;
using vt::X509Ptr;

namespace vt {

// The caller picks the code, so one failure to open is reported as kInputOpen by signing and as
// kFileReadOpen by the digest. On success st holds the data of the opened file, and later size and
// mode decisions use it instead of asking the path again.
bool InputFile::open(const char* path, int64_t code) {
  if (!path) {
    setError(code, "");
    return false;
  }
  fd = foundation::openRegularFile(path, O_RDONLY, 0, &st);
  if (fd < 0) {
    setFileError(code, path, errno);
    return false;
  }
  return true;
}

// Call it after in.open() has succeeded: input is then known not to be null and in.fd is valid.
// Comparing the names catches the plain case; asking about the open descriptor catches the same
// file reached under another name.
bool distinctOutput(const InputFile& in, const char* input, const char* output) {
  if (!output || !*output) {
    setError(err::kBadOutputName, "");
    return false;
  }
  if (std::strcmp(input, output) == 0 || io::isOpenFile(output, in.fd)) {
    setError(err::kBadOutputName, std::string(output) + ": coincide con il file di input " + input);
    return false;
  }
  return true;
}

}  // namespace vt

using vt::distinctOutput;
using vt::InputFile;
using vt::kPieceBytes;

namespace {

// d2i_X509 moves p past what it parsed, so p must stand exactly at the end of the buffer for the
// certificate to be accepted.
X509Ptr derCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (x && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    x.reset();  // trailing bytes: not one certificate
  return x;
}

X509Ptr pemCertificate(const char* pem, size_t len) {
  // BIO_new_mem_buf takes an int length and reads a negative one as "measure the string", so a
  // larger size must not reach the cast.
  if (len > static_cast<size_t>(INT32_MAX)) return nullptr;
  vt::BioPtr bio(BIO_new_mem_buf(pem, static_cast<int>(len)));
  if (!bio) return nullptr;
  // With no callback given, OpenSSL takes the last argument as the passphrase; a null there would
  // make it prompt on the terminal for an encrypted block.
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, const_cast<char*>("")));
}

// Keeps the key id as the signing key id and checks the login: false (last
// error kNotLoggedIn) when nobody is logged in.
bool beginSigning(const std::string& keyId) {
  auto& s = vt::state();
  s.signKeyId = keyId;
  // Clears what an earlier call left, so that the code found after a failure belongs to this
  // signature. The key id above is stored even when the login check then fails.
  vt::setError(0, "");
  if (!s.loggedIn || !s.fn) {
    s.lastError = vt::err::kNotLoggedIn;
    return false;
  }
  return true;
}

// Hashes the input in pieces and, for an attached envelope, copies the very
// bytes it hashed into the output in the same pass, between the envelope's
// head (laid out beforehand: every length is known before the content is
// read) and its tail. The card signs after the last piece; nothing is put in
// place unless all of it succeeded.
int writeSignedFile(X509* cert, InputFile& in, const char* input, vt::io::Output& out,
                    const char* output, bool detached) {
  auto& s = vt::state();
  const std::string contentType = vt::der::oid(vt::cms::kOidData);
  std::string time;
  // When the signing time is omitted, time stays empty and goes so into both signerInfo calls
  // below; the two must get the same value or the laid-out head would not match.
  if (!s.omitSigningTime) {
    time = vt::cms::signingTime();
    if (time.empty()) {
      s.lastError = vt::err::kSignerInfoAdd;
      return 1;
    }
  }
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  if (!pub) {
    s.lastError = vt::err::kCertificateRead;
    return 1;
  }
  const auto size = static_cast<uint64_t>(in.st.st_size);
  std::string head;
  if (!detached) {
    // Only the length of this digest matters: it stands in for the 32 bytes of the SHA-256 that is
    // not known yet. The last argument of signerInfo likewise gives the room for the signature,
    // 256 bytes for a 2048-bit RSA key, so the layout is as long as the final signer part should
    // be.
    const unsigned char none[32] = {};
    std::string layout;
    if (!vt::cms::signerInfo(cert, none, contentType, time, layout,
                             static_cast<size_t>(EVP_PKEY_get_size(pub))))
      return 1;
    head = vt::cms::newSignedData(cert, size, false, layout).prefix;
    if (!out.write(head)) {
      vt::setFileError(vt::err::kSignedFileWrite, output, errno);
      return 1;
    }
  }
  vt::MdCtxPtr md(EVP_MD_CTX_new());
  if (!md || !EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr)) {
    s.lastError = vt::err::kHash;
    return 1;
  }
  std::vector<char> piece(kPieceBytes);
  // The loop is left through the break, after a read at the end has found nothing more. A 5-byte
  // file gives 5 bytes, then a request for 1 that returns 0. An empty file starts with done ==
  // size and breaks at once, leaving the digest of no data.
  for (uint64_t done = 0; done <= size;) {
    // One byte beyond the size seen at the start tells a file that grew.
    const size_t want =
        done == size ? 1 : static_cast<size_t>(std::min<uint64_t>(kPieceBytes, size - done));
    const ssize_t n = vt::io::readFull(in.fd, piece.data(), want);
    if (n < 0) {
      vt::setFileError(vt::err::kInputOpen, input, errno);
      return 1;
    }
    if (done == size && n == 0) break;
    // No bytes before the expected size means the file shrank; a byte at done == size means it
    // grew. Either way the size in the head already written would be false.
    if (n == 0 || done == size) {
      vt::setError(vt::err::kInputOpen,
                   std::string(input) + ": il file è cambiato durante la firma");
      return 1;
    }
    if (!EVP_DigestUpdate(md.get(), piece.data(), static_cast<size_t>(n))) {
      s.lastError = vt::err::kHash;
      return 1;
    }
    if (!detached && !out.write(std::string_view(piece.data(), static_cast<size_t>(n)))) {
      vt::setFileError(vt::err::kSignedFileWrite, output, errno);
      return 1;
    }
    done += static_cast<uint64_t>(n);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (!EVP_DigestFinal_ex(md.get(), digest, &digestLen) || digestLen != 32) {
    s.lastError = vt::err::kHash;
    return 1;
  }
  std::string signer;
  // The real pass: the final digest, and 0 in place of the reserved signature size. Apart from
  // these it takes the same arguments as the layout pass, which is what lets the two heads agree.
  if (!vt::cms::signerInfo(cert, digest, contentType, time, signer, 0)) return 1;
  const auto env = vt::cms::newSignedData(cert, size, detached, signer);
  // The head is already in the output and its length fields count the signer part too. If 256
  // bytes were laid out for the signature and 255 came back, the lengths would be wrong, so the
  // file is given up.
  if (!detached && env.prefix != head) {  // the laid-out head no longer fits
    s.lastError = vt::err::kCmsCreate;
    return 1;
  }
  // A detached envelope has had nothing written so far, so its prefix goes out here, directly
  // followed by the suffix. For an attached one the prefix and the content are already there.
  if ((detached && !out.write(env.prefix)) || !out.write(env.suffix)) {
    vt::setFileError(vt::err::kSignedFileWrite, output, errno);
    return 1;
  }
  // An attached envelope carries the document: it is never more readable
  // than the document.
  const mode_t limit = detached ? 07777 : ((in.st.st_mode & 07777) | S_IWUSR);
  // A document of mode 0440 gives a limit of 0640, since the owner's write bit is added; for a
  // detached signature 07777 masks no bit. Until this call succeeds the signature does not count
  // as written.
  if (!out.commit(limit)) {
    vt::setFileError(vt::err::kSignedFileWrite, output, errno);
    return 1;
  }
  return 0;
}

// Returns 0 on success, -1 for failures found before writing begins, and 1 for most failures
// inside writeSignedFile, so callers must test for non-zero and not for a negative value.
int signFile(const std::string& keyId, const char* input, const char* output, bool detached,
             std::string* certPemOut) {
  auto& s = vt::state();
  if (!beginSigning(keyId)) return -1;
  // The files first: nothing is asked of the card for a signature that
  // could not be written.
  InputFile in;
  if (!in.open(input, vt::err::kInputOpen)) return -1;
  if (!distinctOutput(in, input, output)) return -1;
  vt::io::Output out(output);
  if (!out.open()) {
    vt::setFileError(vt::err::kSignedFileWrite, output, errno);
    return -1;
  }

  // The search is by id alone, without a class, so one query finds both the private key and its
  // certificate; they must share the same CKA_ID on the token.
  CK_ATTRIBUTE tmpl[] = {{CKA_ID, s.signKeyId.data(), s.signKeyId.size()}};
  std::vector<CK_OBJECT_HANDLE> found;
  int step = 0;
  CK_RV rv = vt::findObjects(tmpl, 1, found, step);
  if (rv != CKR_OK) {
    s.lastError = static_cast<int64_t>(rv);
    return -1;
  }
  std::string certDer;
  bool haveCert = false, haveKey = false;
  for (CK_OBJECT_HANDLE h : found) {
    std::string value;
    CK_OBJECT_CLASS c;
    rv = vt::objectClass(h, c);
    if (!vt::tolerated(rv)) {
      s.lastError = static_cast<int64_t>(rv);
      return -1;
    }
    if (c == CKO_PRIVATE_KEY) haveKey = true;
    if (c == CKO_CERTIFICATE) {
      rv = vt::getAttribute(h, CKA_VALUE, value);
      // A tolerated failure to read the value skips this certificate and the loop goes on; another
      // one ends the signature. If several certificates carry the id, the last one read is used.
      if (!vt::tolerated(rv)) return vtCertificateUnusable({{}, s.signKeyId, {}, rv});
      if (rv == CKR_OK) {
        certDer = value;
        haveCert = true;
      }
    }
  }
  // Checked before the certificate, so a token holding neither is reported as lacking the private
  // key.
  if (!haveKey) {
    s.lastError = vt::err::kPrivateKeyNotFound;
    return -1;
  }
  X509Ptr cert = haveCert ? derCertificate(certDer) : nullptr;
  if (!cert) {
    s.lastError = vt::err::kCertificateRead;
    return -1;
  }
  std::string pem;
  // The PEM form is needed twice: for the caller's copy and for the validity check below, which
  // takes PEM text.
  if (ConvertFormat(reinterpret_cast<const unsigned char*>(certDer.data()), certDer.size(), pem,
                    "DER", "PEM") != 0) {
    s.lastError = vt::err::kFormatConversion;
    return -1;
  }
  // Filled before the validity check and before the signature, so a caller may find a certificate
  // here although the call failed.
  if (certPemOut) *certPemOut = pem;
  if (vtCheckCertificateValidity(pem.c_str()) != 0) {
    s.lastError = vt::err::kCertificateExpired;
    return -1;
  }
  return writeSignedFile(cert.get(), in, input, out, output, detached);
}

// Out of memory and any other exception end as a failure of the call.
template <typename F>
int guarded(F&& f) {
  // bad_alloc is itself a std::exception, so its handler has to stand first or running out of
  // memory would be reported as kCmsCreate. Without an exception the result of f is passed on
  // unchanged.
  try {
    return f();
  } catch (const std::bad_alloc&) {
    vt::setError(vt::err::kOutOfMemory, "");
  } catch (const std::exception& e) {
    vt::setError(vt::err::kCmsCreate, e.what());
  }
  return -1;
}

}  // namespace

// Looks at the first character only: "DER" and "d" both give 1, "PEM" and any other name starting
// with P give 3. A null, empty or unknown name gives 0.
int vtFormatCode(const char* name) {
  if (!name) return 0;
  switch (name[0]) {
    case 'D':
    case 'd': return 1;
    case 'T':
    case 't': return 2;
    case 'P':
    case 'p': return 3;
    case 'N':
    case 'n': return 4;
    case '1': return 5;
    case 'S':
    case 's': return 6;
    default: return 0;
  }
}

// Only codes 1 (DER) and 3 (PEM) are converted, in either direction, including to the same format;
// the certificate is parsed and written anew. On failure out keeps its former content.
int ConvertFormat(const unsigned char* in, size_t inLen, std::string& out, const char* from,
                  const char* to) {
  const int f = vtFormatCode(from), t = vtFormatCode(to);
  std::string data(reinterpret_cast<const char*>(in), inLen);
  X509Ptr x;
  if (f == 1)
    x = derCertificate(data);
  else if (f == 3)
    x = pemCertificate(data.data(), data.size());
  if (!x || (t != 1 && t != 3)) return -1;
  vt::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) {
    vt::state().lastError = vt::err::kNoMemoryStream;
    return -1;
  }
  int ok = t == 3 ? PEM_write_bio_X509(bio.get(), x.get()) : i2d_X509_bio(bio.get(), x.get());
  if (ok == 1) {
    // The pointer is into memory owned by the BIO, so the bytes are copied out before it is
    // released.
    char* p = nullptr;
    long n = BIO_get_mem_data(bio.get(), &p);
    out.assign(p, static_cast<size_t>(n));
  }
  return ok == 1 ? 0 : -1;
}

// -1 stands both for text that is not a certificate and for a certificate not valid now; only the
// first sets the last error, so the caller must supply the code for the second.
int vtCheckCertificateValidity(const char* pem) {
  auto& s = vt::state();
  if (!pem) {
    s.lastError = vt::err::kCertificateRead;
    return -1;
  }
  X509Ptr x = pemCertificate(pem, std::strlen(pem));
  if (!x) {
    s.lastError = vt::err::kCertificateRead;
    return -1;
  }
  return vt::validNow(x.get()) ? 0 : -1;
}

int vtSignFileCore(const char* keyId, const char* input, const char* output, bool detached,
                   std::string* certPemOut) {
  // A null id becomes an empty one, because a std::string cannot be built from a null pointer.
  const std::string id = keyId ? keyId : "";
  return guarded([&] { return signFile(id, input, output, detached, certPemOut); });
}

int vtSignFile(const char* keyId, const char* input, const char* output) {
  return vtSignFileCore(keyId, input, output, false, nullptr);
}

int vtSignFileDetached(const char* keyId, const char* input, const char* output) {
  // The flag lives in the layer's shared state, where writeSignedFile reads it. Since guarded
  // turns standard exceptions into a return value, the reset after the call is reached on failure
  // too.
  vtSetOmitSigningTime(true);
  int r = vtSignFileCore(keyId, input, output, true, nullptr);
  vtSetOmitSigningTime(false);
  return r;
}

// Takes the id as a std::string, so an id with zero bytes in it arrives whole, where the const
// char* entry points would cut it at the first one. The omit flag is off after the call, also for
// an attached signature.
int vtSignFileById(const std::string& keyId, const char* input, const char* output, bool detached,
                   std::string* certPemOut) {
  if (detached) vtSetOmitSigningTime(true);
  int r = guarded([&] { return signFile(keyId, input, output, detached, certPemOut); });
  vtSetOmitSigningTime(false);
  return r;
}

// A non-null path takes precedence over data; with no path and a length of 0 the result is the
// digest of empty input. Names of algorithm and form must match exactly, in capitals.
int vtDigest(const char* path, const unsigned char* data, size_t dataLen, const char* algorithm,
             std::string& out, const char* form) {
  auto& s = vt::state();
  s.lastError = 0;
  const bool bin = form && std::strcmp(form, "BIN") == 0;
  const bool hex = form && std::strcmp(form, "HEX") == 0;
  if (!bin && !hex) {
    diag("vtDigest: bad argument");
    // The code itself is the result, in the int's 32 bits.
    return static_cast<int>(static_cast<uint32_t>(vt::err::kBadArgument));
  }
  const char* name = nullptr;
  if (algorithm && std::strcmp(algorithm, "SHA1") == 0)
    name = "SHA1";
  else if (algorithm && std::strcmp(algorithm, "SHA256") == 0)
    name = "SHA256";
  else if (algorithm && std::strcmp(algorithm, "RIPEMD160") == 0)
    name = "RIPEMD160";
  // EVP_MD_fetch also returns null for a known name that no loaded OpenSSL provider offers, so
  // that case too ends as kBadAlgorithm.
  vt::MdPtr md(name ? EVP_MD_fetch(nullptr, name, nullptr) : nullptr);
  if (!md) {
    diag("vtDigest: bad algorithm");
    s.lastError = vt::err::kBadAlgorithm;
    return -1;
  }
  vt::MdCtxPtr ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), md.get(), nullptr);
  if (ok && path) {
    InputFile in;
    if (!in.open(path, vt::err::kFileReadOpen)) {
      diag("vtDigest: BIO_read_filename error");
      return -1;
    }
    std::vector<char> buf(kPieceBytes);
    ssize_t n;
    while (ok && (n = vt::io::readFull(in.fd, buf.data(), buf.size())) > 0)
      ok = EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    if (ok && n < 0) {
      vt::setFileError(vt::err::kFileReadOpen, path, errno);
      return -1;
    }
  } else if (ok && dataLen) {
    ok = EVP_DigestUpdate(ctx.get(), data, dataLen);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), digest, &dlen);
  if (!ok) {
    // Keeps a more specific code if one was set on the way; kHash is the fallback.
    if (!s.lastError) s.lastError = vt::err::kHash;
    return -1;
  }
  if (bin) {
    out.assign(reinterpret_cast<char*>(digest), dlen);
  } else {
    static const char* const kHex = "0123456789abcdef";
    out.clear();
    for (unsigned i = 0; i < dlen; ++i) {
      // High half first: the byte 0xAF gives index 10, then 15, so "af".
      out.push_back(kHex[digest[i] >> 4]);
      out.push_back(kHex[digest[i] & 15]);
    }
  }
  return 0;
}

namespace {

bool modeIs(const char* mode, char c) {
  // c must be a lower-case letter: in ASCII its capital is 32 lower, so 'e' (101) also matches 'E'
  // (69).
  return mode && mode[1] == '\0' && (mode[0] == c || mode[0] == c - 32);
}

// Base64 in OpenSSL's form: lines of 64 characters, each ended by a line
// end, fed in pieces of any size.
class Base64Writer {
 public:
  // Cuts the input into 48-byte lines whatever the piece sizes, keeping the rest in carry_. Pieces
  // of 50 and 100 bytes: the first writes one line and keeps 2 bytes; the second adds 46 to
  // complete a line, writes another 48 and keeps 6. Between calls carry_ is always shorter than a
  // line.
  void update(const unsigned char* in, size_t len, std::string& out) {
    if (!carry_.empty()) {
      const size_t take = std::min(len, kLineBytes - carry_.size());
      carry_.append(reinterpret_cast<const char*>(in), take);
      in += take;
      len -= take;
      if (carry_.size() < kLineBytes) return;
      lines(reinterpret_cast<const unsigned char*>(carry_.data()), kLineBytes, out);
      carry_.clear();
    }
    const size_t whole = len - len % kLineBytes;
    for (size_t at = 0; at < whole; at += kBlockBytes)
      lines(in + at, std::min(kBlockBytes, whole - at), out);
    carry_.assign(reinterpret_cast<const char*>(in + whole), len - whole);
  }
  // Must follow the last update, or the bytes still in carry_ are lost. Two remaining bytes become
  // four characters with padding and a line end.
  void finish(std::string& out) {
    if (!carry_.empty())
      lines(reinterpret_cast<const unsigned char*>(carry_.data()), carry_.size(), out);
    carry_.clear();
  }

 private:
  static constexpr size_t kLineBytes = 48;  // 64 characters
  // A multiple of 48, and so of 3: blocks in mid-text end on a full line and need no padding.
  static constexpr size_t kBlockBytes = kLineBytes * 1024;

  // Encodes whole lines (the last may be short) of at most kBlockBytes.
  static void lines(const unsigned char* in, size_t len, std::string& out) {
    std::unique_ptr<char[]> text(base64Encode(in, static_cast<uint32_t>(len)));
    if (!text) throw std::bad_alloc();
    const size_t n = std::strlen(text.get());
    for (size_t at = 0; at < n; at += 64) {
      out.append(text.get() + at, std::min<size_t>(64, n - at));
      out.push_back('\n');
    }
  }

  std::string carry_;
};

// The other way: Base64 characters, padding and blanks (line ends) fed in
// pieces of any size; anything else, or a text that does not end on a whole
// group, is refused.
class Base64Reader {
 public:
  // Characters gather in pending_ until there are at least kBlockChars, then the whole groups of
  // four are decoded. With 65538 pending, 65536 are decoded and 2 wait. After a refusal out may
  // already hold earlier blocks, so callers must discard it.
  bool update(const unsigned char* in, size_t len, std::string& out) {
    for (size_t i = 0; i < len; ++i) {
      const unsigned char c = in[i];
      const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
      if (alphabet)
        pending_.push_back(static_cast<char>(c));
      else if (c != '\n' && c != '\r' && c != ' ' && c != '\t')
        return false;
    }
    if (pending_.size() < kBlockChars) return true;
    const size_t whole = pending_.size() - pending_.size() % 4;
    if (!decode(whole, out)) return false;
    pending_.erase(0, whole);
    return true;
  }
  bool finish(std::string& out) {
    const bool ok = decode(pending_.size(), out);
    pending_.clear();
    return ok;
  }

 private:
  static constexpr size_t kBlockChars = 64 * 1024;

  bool decode(size_t chars, std::string& out) {
    if (chars == 0) return true;
    if (chars % 4 != 0) return false;
    const size_t at = out.size();
    // Makes room for three bytes per group, then cuts back to the length the decoder reports: 8
    // characters ending in one '=' reserve 6 bytes and keep 5. On failure out returns to its
    // former size.
    out.resize(at + chars / 4 * 3);
    uint32_t length = static_cast<uint32_t>(chars);
    if (!base64DecodeInto(pending_.data(), reinterpret_cast<uint8_t*>(out.data() + at),
                          static_cast<uint32_t>(chars / 4 * 3), &length)) {
      out.resize(at);
      return false;
    }
    out.resize(at + length);
    return true;
  }

  std::string pending_;
};

bool decode64(std::string_view in, std::string& out) {
  out.clear();
  Base64Reader reader;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  return reader.update(p, in.size(), out) && reader.finish(out);
}

}  // namespace

int vtBufferToBase64(const unsigned char* in, size_t inLen, std::string& out, const char* mode) {
  auto& s = vt::state();
  // Comes before the mode check, so empty input succeeds with an empty result whatever the mode.
  if (inLen == 0) {
    out.clear();
    return 0;
  }
  if (!modeIs(mode, 'e') && !modeIs(mode, 'd')) {
    s.lastError = vt::err::kBadArgument;
    return -1;
  }
  out.clear();
  if (modeIs(mode, 'e')) {
    Base64Writer writer;
    writer.update(in, inLen, out);
    writer.finish(out);
    return 0;
  }
  Base64Reader reader;
  if (reader.update(in, inLen, out) && reader.finish(out)) return 0;
  out.clear();
  return -1;
}

int vtBase64File(const char* input, const char* output, const char* mode) {
  auto& s = vt::state();
  vt::setError(0, "");
  if (!input || !output || (!modeIs(mode, 'e') && !modeIs(mode, 'd'))) {
    s.lastError = vt::err::kBadArgument;
    return -1;
  }
  return guarded([&] {
    InputFile in;
    if (!in.open(input, vt::err::kFileReadOpen)) return -1;
    if (!distinctOutput(in, input, output)) return -1;
    vt::io::Output out(output);
    if (!out.open()) {
      vt::setFileError(vt::err::kFileWriteOpen, output, errno);
      return -1;
    }
    const bool encode = modeIs(mode, 'e');
    Base64Writer writer;
    Base64Reader reader;
    std::vector<char> piece(kPieceBytes);
    std::string text;
    bool more = true;
    while (more) {
      const ssize_t n = vt::io::readFull(in.fd, piece.data(), piece.size());
      if (n < 0) {
        vt::setFileError(vt::err::kFileReadOpen, input, errno);
        return -1;
      }
      // The read that returns 0 still runs the body once, so that finish() writes the last short
      // line or checks the last group. An empty input therefore produces an empty output.
      more = n > 0;
      const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
      // Writer and reader append to text, so without this each piece would be written again with
      // the next.
      text.clear();
      if (encode) {
        if (more)
          writer.update(p, static_cast<size_t>(n), text);
        else
          writer.finish(text);
      } else if (more ? !reader.update(p, static_cast<size_t>(n), text) : !reader.finish(text)) {
        vt::setError(vt::err::kConversion, std::string(input) + ": non è testo Base64");
        return -1;
      }
      if (!out.write(text)) {
        vt::setFileError(vt::err::kFileWriteOpen, output, errno);
        return -1;
      }
    }
    // Either way the output carries the input's content: no more readable than it.
    if (!out.commit((in.st.st_mode & 07777) | S_IWUSR)) {
      vt::setFileError(vt::err::kFileWriteOpen, output, errno);
      return -1;
    }
    return 0;
  });
}

// Returns 0 for a null path or a failed stat as well, so 0 does not prove that an empty file
// exists.
long long FileSize(const char* path) {
  struct stat st {};
  if (!path || ::stat(path, &st) != 0) return 0;
  return static_cast<long long>(st.st_size);
}

namespace {

int cmsAdd(X509* cert, const char* path, const char* contentPath) {
  auto& s = vt::state();
  // The signed file is read in place, never held whole: its content is
  // hashed and copied from the file.
  InputFile in;
  if (!in.open(path, vt::err::kNoMemoryStream)) return 1;
  vt::io::MappedFile map;
  if (!map.map(in.fd)) {
    vt::setFileError(vt::err::kNoMemoryStream, path, errno);
    return 1;
  }
  std::string_view existing = map.view();
  std::string decoded;  // a Base64 signed file, decoded
  vt::cms::SignedDataView view;
  if (!vt::cms::parseSignedData(existing, view)) {
    // The bytes are tried as they are first, and as Base64 only if that fails. From then on
    // existing points into decoded, so the file is written back in decoded form.
    if (!decode64(existing, decoded) || !vt::cms::parseSignedData(decoded, view)) {
      vt::setError(vt::err::kCmsLoad, std::string(path) + ": non è un file firmato");
      return 1;
    }
    existing = decoded;
  }
  vt::MdCtxPtr md(EVP_MD_CTX_new());
  if (!md || !EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr)) {
    s.lastError = vt::err::kHash;
    return 1;
  }
  std::string contentType;
  bool hasContent = false;
  if (!vt::cms::encapsulated(view, contentType, hasContent, [&md](std::string_view segment) {
        return EVP_DigestUpdate(md.get(), segment.data(), segment.size()) == 1;
      })) {
    vt::setError(vt::err::kCmsLoad, std::string(path) + ": contenuto firmato illeggibile");
    return 1;
  }
  unsigned char digest[32];
  // A content file given by the caller takes precedence even over content inside the envelope,
  // whose digest is then left unused.
  if (contentPath) {
    std::string bin;
    if (vtDigest(contentPath, nullptr, 0, "SHA256", bin, "BIN") != 0 || bin.size() != 32) return 1;
    std::memcpy(digest, bin.data(), 32);
  } else if (hasContent) {
    unsigned int n = 0;
    if (!EVP_DigestFinal_ex(md.get(), digest, &n) || n != 32) {
      s.lastError = vt::err::kHash;
      return 1;
    }
  } else {
    s.lastError = vt::err::kNoSignatureFile;  // detached signature and no content to sign
    return 1;
  }
  std::string signer;
  if (!vt::cms::signerInfo(cert, digest, contentType, !s.omitSigningTime, signer)) return 1;
  vt::cms::Splice splice;
  if (!vt::cms::addSigner(existing, cert, signer, splice)) {
    s.lastError = vt::err::kCmsLoad;
    return 1;
  }
  vt::io::Output out(path);
  if (!out.open()) {
    vt::setFileError(vt::err::kSignedFileWrite, path, errno);
    return 1;
  }
  // The pieces go out in order, either ranges of the existing envelope or new bytes. The ranges
  // are read from the mapping of the very file named by path, so that file must stay as it is
  // until the commit.
  for (const auto& piece : splice) {
    const std::string_view bytes = piece.fromOriginal ? existing.substr(piece.offset, piece.length)
                                                      : std::string_view(piece.bytes);
    if (!out.write(bytes)) {
      vt::setFileError(vt::err::kSignedFileWrite, path, errno);
      return 1;
    }
  }
  // What is written is what was hashed: the file read in place did not change.
  if (!vt::io::unchangedSince(in.fd, in.st)) {
    vt::setError(vt::err::kCmsLoad, std::string(path) + ": il file è cambiato durante la firma");
    return 1;
  }
  if (!out.commit()) {
    vt::setFileError(vt::err::kSignedFileWrite, path, errno);
    return 1;
  }
  return 0;
}

}  // namespace

int vtAddSigner(const char* keyId, const char* signedFile, const char* contentFile) {
  auto& s = vt::state();
  if (!beginSigning(keyId ? keyId : "")) return -1;
  std::string der;
  if (vtReadCertificate("DER", s.signKeyId, der) <= 0) {
    s.lastError = vt::err::kCertificateRead;
    return -1;
  }
  X509Ptr cert = derCertificate(der);
  if (!cert) {
    s.lastError = vt::err::kCertificateRead;
    return -1;
  }
  if (!vt::validNow(cert.get())) {
    s.lastError = vt::err::kCertificateExpired;
    return -1;
  }
  int r = guarded([&] { return cmsAdd(cert.get(), signedFile, contentFile); });
  if (r != 0) {
    // A signature that does not belong to the certificate keeps its own code.
    if (s.lastError != vt::err::kSignatureMismatch) s.lastError = vt::err::kAddSignature;
    return r;
  }
  return 0;
}
