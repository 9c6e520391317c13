// Signing facade: each method runs one whole card operation (load the module
// and open the session, log in, find the key, one operation of the layer,
// close) and keeps the text of a failure for lastErrDesc(). Main thread only.
#pragma once

#include <optional>
#include <string>

class SignUtilities {
 public:
  SignUtilities() = delete;

  // Detached CMS signature of `input` into `output` with the non-repudiation
  // certificate of the token (the last one listed). 0, or the result of the
  // step that failed; `crypted` is not used.
  static int signFileDetached(const std::string& input, const std::string& output,
                              const std::string& pin, const std::string& library, bool crypted);

  // Encrypts `input` into `output` (.p7e) for the token's key-encipherment
  // certificate: the key is found before the login. Decrypts an envelope
  // with the card after logging in. 0; the code of a failed opening, key
  // lookup or login; 1 when the encryption or decryption itself failed
  // (its reason in lastErrDesc()).
  static int encryptDocument(const std::string& input, const std::string& output,
                             const std::string& pin, const std::string& library);
  static int decryptDocument(const std::string& input, const std::string& output,
                             const std::string& pin, const std::string& library);

  // Common name of the signature certificate (CKA_ID beginning with "DS");
  // nullopt when there is none; "Errore: ..." when the token cannot be read.
  static std::optional<std::string> certName(const std::string& library);

  // Text of the last failure of a signing method; nullopt before any.
  static const std::optional<std::string>& lastErrDesc();
};
