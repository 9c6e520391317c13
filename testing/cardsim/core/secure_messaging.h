// The card's side of secure messaging.
//
// Session scheme (class 0C): the command carries 87 L 01 cryptogram (the
// command data, ISO-padded and 3DES-CBC encrypted with the encryption key)
// and 8E 08 MAC, the retail MAC with the MAC key over
//   challenge(8) || (CLA AND F0) OR 0C, INS, P1, P2, 00 00 00 00 || D zero-padded
// where challenge is the card's answer to the last GET CHALLENGE (one
// challenge serves one command). The card cannot see the class nibble the
// MAC covers: it accepts 0C (plain class 00) and, failing that, 8C (plain
// class 80). A missing object, a wrong MAC or a bad padding answers 69 88.
// The answer: a bare status word when the command gives no data, else
//   87 L 01 3DES-ISO(encKey, data)  8E 08 MAC  SW1 SW2
// with the MAC over hostRandom(8) || CLA' INS P1 P2 || 87-object zero-padded
// (hostRandom = the data of the last GIVE RANDOM, CLA' = the class the
// command's MAC covered). L is one byte while the reply body stays below
// 256 bytes, else the BER forms 81 / 82 for values of 128 bytes or more.
//
// Single-key scheme (class 04): the data field is 3DES-ISO(key, data || MAC)
// with MAC = retail MAC(key, INS P1 P2 (Lc+8) data); the key is the
// encryption key; the answer is plain.
#pragma once

#include <optional>

#include "card.h"

namespace cardsim::sm {

// Opens a session-scheme command; on failure returns nothing and sets *sw.
std::optional<Apdu> openCommand(const SmKeys& keys, const Bytes& challenge, const Apdu& wrapped,
                                uint16_t* sw);
// Protects an answer of the plain command (cla: class of the plain command).
Bytes protectReply(const SmKeys& keys, const Bytes& hostRandom, uint8_t cla, uint8_t ins,
                   uint8_t p1, uint8_t p2, const Response& plain);
// Opens a single-key-scheme command.
std::optional<Apdu> openSingleKey(const Bytes& key, const Apdu& wrapped, uint16_t* sw);

// Handlers the dispatcher calls for classes 0C and 04.
Response sessionCommand(Card& card, const Apdu& wrapped);
Response singleKeyCommand(Card& card, const Apdu& wrapped);

}  // namespace cardsim::sm
