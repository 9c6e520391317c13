// Codes of the signing layer's last error (vtGetLastError). Besides these the
// last error holds CKR_* values of the module and PC/SC status codes; the
// texts of all of them are in vtErrors.cpp.
#pragma once

#include <cstdint>

namespace vt::err {

// Own codes, 0x90000001 to 0x9000006E and 0x90000080 to 0x90000081, each
// with its text.
inline constexpr int64_t kBadInputFormat = 0x90000001;
inline constexpr int64_t kBadOutputFormat = 0x90000002;
inline constexpr int64_t kNoMemoryStream = 0x90000003;
inline constexpr int64_t kBadInputName = 0x90000004;
inline constexpr int64_t kBadOutputName = 0x90000005;
inline constexpr int64_t kCmsLoad = 0x90000006;
inline constexpr int64_t kFileWriteOpen = 0x90000007;
inline constexpr int64_t kFileReadOpen = 0x90000008;
inline constexpr int64_t kCmsWrite = 0x90000009;
inline constexpr int64_t kPemReadCertificate = 0x9000000A;
inline constexpr int64_t kPemReadPrivateKey = 0x9000000B;
inline constexpr int64_t kAddSignature = 0x9000000C;
inline constexpr int64_t kCmsDataInit = 0x9000000D;
inline constexpr int64_t kCmsDataFinal = 0x9000000E;
inline constexpr int64_t kPemWrite = 0x9000000F;
inline constexpr int64_t kNoSignatureFile = 0x90000010;
inline constexpr int64_t kOutputOpen = 0x90000011;
inline constexpr int64_t kKeyFileOpen = 0x90000012;
inline constexpr int64_t kKeyFileRead = 0x90000013;
inline constexpr int64_t kSignatureFileOpen = 0x90000014;
inline constexpr int64_t kSignatureFileRead = 0x90000015;
inline constexpr int64_t kOutOfMemory = 0x90000016;
inline constexpr int64_t kKeyMissing = 0x90000017;
inline constexpr int64_t kPasswordRead = 0x90000018;
inline constexpr int64_t kInputOpen = 0x90000019;
inline constexpr int64_t kOutputFileOpen = 0x9000001A;
inline constexpr int64_t kCertificateFileOpen = 0x9000001B;
inline constexpr int64_t kCantKeyCertificate = 0x9000001C;
inline constexpr int64_t kTempRead = 0x9000001D;
inline constexpr int64_t kTempWrite = 0x9000001E;
inline constexpr int64_t kTempOpen = 0x9000001F;
inline constexpr int64_t kBadAlgorithm = 0x90000020;
inline constexpr int64_t kBadArgument = 0x90000021;
inline constexpr int64_t kConfigFile = 0x90000022;
inline constexpr int64_t kExtensionSection = 0x90000023;
inline constexpr int64_t kPrivateKeyMissing = 0x90000024;
inline constexpr int64_t kRequestWithoutKey = 0x90000025;
inline constexpr int64_t kPrivateKeyUnpack = 0x90000026;
inline constexpr int64_t kSignatureCheck = 0x90000027;
inline constexpr int64_t kRequestSignatureMismatch = 0x90000028;
inline constexpr int64_t kSerialNumberLoad = 0x90000029;
inline constexpr int64_t kConversion = 0x9000002A;
inline constexpr int64_t kAddWord = 0x9000002B;
inline constexpr int64_t kCaKeyMismatch = 0x9000002C;
inline constexpr int64_t kEnvironment = 0x9000002D;
inline constexpr int64_t kDataCheck = 0x9000002E;
inline constexpr int64_t kDataSign = 0x9000002F;
inline constexpr int64_t kAllocation = 0x90000030;
inline constexpr int64_t kHash = 0x90000031;
inline constexpr int64_t kCmsCreate = 0x90000032;
inline constexpr int64_t kPinChange = 0x90000033;
inline constexpr int64_t kNotLoggedIn = 0x90000034;
inline constexpr int64_t kLogout = 0x90000035;
inline constexpr int64_t kNotInitialised = 0x90000036;
inline constexpr int64_t kCertificateRead = 0x90000037;
inline constexpr int64_t kCmsUnpack = 0x90000038;
inline constexpr int64_t kHashSign = 0x90000039;
inline constexpr int64_t kSignerInfoAdd = 0x9000003A;
inline constexpr int64_t kCertificateExpired = 0x9000003B;
inline constexpr int64_t kMimeCorrupt = 0x9000003C;
inline constexpr int64_t kBufferOverflow = 0x9000003D;
inline constexpr int64_t kCertificateNotLoaded = 0x9000003F;
inline constexpr int64_t kReaderBusy = 0x90000040;
inline constexpr int64_t kUnknownCipher = 0x90000041;
inline constexpr int64_t kDecrypt = 0x90000042;
inline constexpr int64_t kNoReader = 0x90000043;
inline constexpr int64_t kNoToken = 0x90000044;
inline constexpr int64_t kAtrNotFound = 0x90000045;
inline constexpr int64_t kBadUrl = 0x90000046;
inline constexpr int64_t kInternetOpen = 0x90000047;
inline constexpr int64_t kInternetConnect = 0x90000048;
inline constexpr int64_t kInternetSendRequest = 0x90000049;
inline constexpr int64_t kInternetStatus = 0x9000004A;
inline constexpr int64_t kGetTokenInfo = 0x9000004B;
inline constexpr int64_t kKeyIdNotFound = 0x9000004C;
inline constexpr int64_t kPinChangeRefused = 0x9000004D;
inline constexpr int64_t kCardConnect = 0x9000004E;
inline constexpr int64_t kCardStatus = 0x9000004F;
inline constexpr int64_t kCInitialize = 0x90000050;
inline constexpr int64_t kCancelled = 0x90000051;
inline constexpr int64_t kWrongPin = 0x90000052;
inline constexpr int64_t kLogin = 0x90000053;
inline constexpr int64_t kSystemFolder = 0x90000054;
inline constexpr int64_t kHalLibraryMissing = 0x90000055;
inline constexpr int64_t kHalLibraryRead = 0x90000056;
inline constexpr int64_t kHalConfigWrite = 0x90000057;
inline constexpr int64_t kHalConfigCreate = 0x90000058;
inline constexpr int64_t kDsInit = 0x90000059;
inline constexpr int64_t kDsVerifyDocument = 0x9000005A;
inline constexpr int64_t kCertificateLoad = 0x9000005B;
inline constexpr int64_t kProxyAuthentication = 0x9000005C;
inline constexpr int64_t kInternetOpenRequest = 0x9000005D;
inline constexpr int64_t kEstablishContext = 0x9000005E;
inline constexpr int64_t kListReaders = 0x9000005F;
inline constexpr int64_t kNotCns = 0x90000060;
inline constexpr int64_t kCounterSignatureRun = 0x90000061;
inline constexpr int64_t kPrivateKeyNotFound = 0x90000062;
inline constexpr int64_t kFormatConversion = 0x90000063;
inline constexpr int64_t kDlopen = 0x90000064;
inline constexpr int64_t kDlsym = 0x90000065;
inline constexpr int64_t kAlreadyInitialised = 0x90000066;
inline constexpr int64_t kTokenNotInserted = 0x90000067;
inline constexpr int64_t kSmartCardServiceDown = 0x90000068;
inline constexpr int64_t kTimeStamp = 0x90000069;
inline constexpr int64_t kSignerRead = 0x9000006A;
inline constexpr int64_t kTimeStampReply = 0x9000006B;
inline constexpr int64_t kCounterSignature = 0x9000006C;
inline constexpr int64_t kSignedFileWrite = 0x9000006D;    // the signed file could not be written
inline constexpr int64_t kSignatureMismatch = 0x9000006E;  // the card's signature does not verify
                                                           // with the certificate's key
// A certificate on the card that the module does not give: the value
// cannot be read (no certificate in its file, a header that lies, the card
// refusing), or the certificate is larger than the module reads. The
// detail names the certificate.
inline constexpr int64_t kCardCertificateUnreadable = 0x90000080;
inline constexpr int64_t kCardCertificateTooLarge = 0x90000081;
inline constexpr int64_t kFirstOwn = 0x90000001;
inline constexpr int64_t kLastOwn = kSignatureMismatch;

// Codes without a text of their own.
inline constexpr int64_t kKeyNotOnToken = 1000;   // no private key with the signing key id
inline constexpr int64_t kTokenAbsent = 1070;     // the chosen slot has no token
inline constexpr int64_t kNoFunctionList = 1080;  // no module loaded

}  // namespace vt::err
