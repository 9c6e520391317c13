/*
 * Turns raw command bytes into an Apdu and a Response into reply bytes. parseApdu copies the four
 * header bytes, then picks the length form by comparing the number of remaining bytes with what
 * the length field announces. A total that fits no form is refused, so surplus bytes are not
 * silently dropped here.
 */
#include "apdu.h"

namespace cardsim {

Bytes Response::encode() const {
  Bytes out;
  out.reserve(data.size() + 2);
  out.insert(out.end(), data.begin(), data.end());
  putBe16(out, sw);
  return out;
}

std::optional<Apdu> parseApdu(const uint8_t* raw, size_t len, uint16_t* errorSw) {
  uint16_t dummy = 0;
  uint16_t& err = errorSw ? *errorSw : dummy;
  if (raw == nullptr || len < 4) {
    err = sw::kNoPreciseDiagnosis;
    return std::nullopt;
  }
  Apdu a;
  a.cla = raw[0];
  a.ins = raw[1];
  a.p1 = raw[2];
  a.p2 = raw[3];
  const size_t body = len - 4;
  const uint8_t* b = raw + 4;
  if (body == 0) return a;  // case 1
  if (body == 1) {          // case 2 short
    a.hasLe = true;
    a.ne = b[0] ? b[0] : 256;
    a.leIsMax = b[0] == 0;
    return a;
  }
  // For example the body 02 AA BB 00 has lc 2 and four bytes, which equals 2 + lc, so it is case 4
  // with ne 256.
  if (b[0] != 0) {  // short Lc
    const size_t lc = b[0];
    if (body == 1 + lc) {  // case 3 short
      a.data.assign(b + 1, b + 1 + lc);
      return a;
    }
    if (body == 2 + lc) {  // case 4 short
      a.data.assign(b + 1, b + 1 + lc);
      a.hasLe = true;
      a.ne = b[1 + lc] ? b[1 + lc] : 256;
      a.leIsMax = b[1 + lc] == 0;
      return a;
    }
    err = sw::kWrongLength;
    return std::nullopt;
  }
  // b[0] == 0: extended length (or a malformed short form)
  a.extended = true;
  if (body == 3) {  // case 2 extended
    const uint16_t le = be16(b + 1);
    a.hasLe = true;
    a.ne = le ? le : 65536;
    a.leIsMax = le == 0;
    return a;
  }
  // Only a two-byte body gets caught here; be16 below would read past its end.
  if (body < 3) {
    err = sw::kWrongLength;
    return std::nullopt;
  }
  const size_t lc = be16(b + 1);
  if (lc == 0) {
    err = sw::kWrongLength;
    return std::nullopt;
  }
  if (body == 3 + lc) {  // case 3 extended
    a.data.assign(b + 3, b + 3 + lc);
    return a;
  }
  if (body == 5 + lc) {  // case 4 extended
    a.data.assign(b + 3, b + 3 + lc);
    const uint16_t le = be16(b + 3 + lc);
    a.hasLe = true;
    a.ne = le ? le : 65536;
    a.leIsMax = le == 0;
    return a;
  }
  err = sw::kWrongLength;
  return std::nullopt;
}

}  // namespace cardsim
