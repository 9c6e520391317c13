// Secure-messaging wrapping of card commands and opening of card replies,
// for the two schemes of the card command set (pure functions; the
// transmission side is in SCardCardOSM4):
//
// - single-key scheme ("x4"): the command data and their retail MAC are
//   encrypted together with one 3DES key; replies are not protected.
// - session scheme ("C"): the command data go encrypted into a data object
//   87, the command is authenticated by a MAC object 8E over an 8-byte prefix
//   (the card's challenge) and the header; replies carry 87/86/81/80 and 8E
//   (MAC over the host random given to the card, the header and the data
//   object).
//
// Key roles of the session scheme: these functions take the MAC key first
// and the encryption key second. (The card object keeps the encryption key
// as its first key and the MAC key as its second, in the order the tokens
// give them, and swaps them when it calls these functions.)
//
// Reply acceptance (shared with the card simulator, see
// testing/vectors/secure-messaging.md): a reply counts as verified only when
// it holds a data object and an 8E object of exactly 8 bytes equal, in
// constant time, to MAC(macKey, prefix || (CLA & F0)|0C INS P1 P2 ||
// zero-padded data object as it stands in the reply). A reply without 8E is
// never verified.
//
// All results are new[] arrays owned by the caller (release with delete[]).
#pragma once

extern "C" {

// Limits of the one-byte length fields and the MAC buffers.
constexpr unsigned long kSmx4MaxData = 239;     // plain data, x4 scheme
constexpr unsigned long kSmxcMaxData = 231;     // plain command data, C scheme
constexpr unsigned long kSmxcMacRoom = 256;     // reply MAC input, short form
constexpr unsigned long kSmxcExtMacRoom = 512;  // reply MAC input, extended form

// Signed command CLA INS P1 P2 (Lc+8) data MAC (Lc + 13 bytes); *inOutLength
// is the data length on entry and the command length on return. Null when
// the length or the MAC pointer is missing or the data are too long.
unsigned char* SMx4_SIG(const unsigned char key[24], unsigned char cla, unsigned char ins,
                        unsigned char p1, unsigned char p2, const unsigned char* data,
                        unsigned long* inOutLength, unsigned char mac[8]);
// Protected command CLA INS P1 P2 Lc' 3DES-ISO(key, data || MAC).
unsigned char* SMx4_SIG_ENC(const unsigned char key[24], unsigned char cla, unsigned char ins,
                            unsigned char p1, unsigned char p2, const unsigned char* data,
                            unsigned long* inOutLength);
// Protected short command 0C INS P1 P2 Lc D 8E 08 MAC 00 (le is not sent).
unsigned char* SMxC_ENC_SIG(const unsigned char macKey[24], const unsigned char encKey[24],
                            const unsigned char* prefix8, unsigned char cla, unsigned char ins,
                            unsigned char p1, unsigned char p2, const unsigned char* data,
                            unsigned long dataLength, unsigned char le, unsigned long* outLength);
// Protected extended command 0C INS P1 P2 00 00 Lc D 8E 08 MAC 00 00.
unsigned char* SMxC_EXT_ENC_SIG(const unsigned char macKey[24], const unsigned char encKey[24],
                                const unsigned char* prefix8, unsigned char cla, unsigned char ins,
                                unsigned char p1, unsigned char p2, const unsigned char* data,
                                unsigned long dataLength, unsigned long le,
                                unsigned int* outLength);
// Opens a reply body (without its status word). *isProtected = 1 when a data
// object was found; *verified = 1 when the MAC object verified. The plain
// data (possibly empty, never null on success) or null; *plainLength is
// all ones after a bad padding.
unsigned char* SMxC_VRF_DEC(const unsigned char macKey[24], const unsigned char encKey[24],
                            const unsigned char* prefix8, unsigned char cla, unsigned char ins,
                            unsigned char p1, unsigned char p2, const unsigned char* reply,
                            unsigned long replyLength, unsigned long* plainLength, int* verified,
                            int* isProtected);
unsigned char* SMxC_EXT_VRF_DEC(const unsigned char macKey[24], const unsigned char encKey[24],
                                const unsigned char* prefix8, unsigned char cla, unsigned char ins,
                                unsigned char p1, unsigned char p2, const unsigned char* reply,
                                unsigned long replyLength, unsigned long* plainLength,
                                int* verified, int* isProtected);

}  // extern "C"
