// ISO 7816-4 / CardOS M4 file-system commands of the simulated card.
#include "card.h"
#include "tlv.h"

namespace cardsim {
namespace {

constexpr size_t kMaxAidLength = 16;
constexpr size_t kMaxAccessBytes = 32;
constexpr size_t kMaxProprietaryBytes = 16;
constexpr size_t kMaxSmBytes = 64;
// Bounds the contents of the whole tree, not of one file; createFile tests it before adding
// anything.
constexpr size_t kMaxTotalBytes = 4 * 1024 * 1024;

// Walks the tree below f recursively, counting file data and records but no attributes such as
// names or access bytes.
size_t totalBytes(const File& f) {
  size_t n = f.data.size();
  for (const auto& r : f.records) n += r.size();
  for (const auto& c : f.children) n += totalBytes(*c);
  return n;
}

// SELECT by file identifier (P1 00): the MF, a child of the current DF, the
// current DF itself, its parent, or a child of its parent.
File* findNear(Card& card, uint16_t fid) {
  // The MF is found from anywhere. After it, nearer files win: a child hides a sibling of the
  // current DF with the same identifier.
  if (fid == 0x3F00) return &card.mf();
  File* df = card.currentDf();
  if (File* f = df->child(fid)) return f;
  if (df->fid == fid) return df;
  if (File* parent = df->parent) {
    if (parent->fid == fid) return parent;
    if (File* f = parent->child(fid)) return f;
  }
  return nullptr;
}

// Takes two bytes per step: 11 00 11 01 goes to 1100 and then to its child 1101. Only the last
// file may be an EF, because each step needs a DF to search in. An empty path gives start itself.
File* walkPath(File* start, const Bytes& path) {
  File* node = start;
  for (size_t i = 0; i + 1 < path.size(); i += 2) {
    if (!node->isDF()) return nullptr;
    node = node->child(be16(&path[i]));
    if (!node) return nullptr;
  }
  return node;
}

// Finds the target first and selects it only once it is known, so a failed SELECT leaves the
// current file as it was. The answer is built last, in the form that P2 asks for.
Response select(Card& card, const Apdu& a) {
  // P2: b4-b3 answer kind (00 FCI, 04 FCP, 08 FMD, 0C none); b2-b1 occurrence.
  if ((a.p2 & 0xF3) != 0 || (a.p2 & 0x0C) == 0x08) return Response::status(sw::kWrongP1P2);
  File* target = nullptr;
  switch (a.p1) {
    case 0x00:
      if (a.data.empty()) {
        target = &card.mf();
      } else {
        if (a.data.size() != 2) return Response::status(sw::kWrongLength);
        target = findNear(card, be16(a.data.data()));
      }
      break;
    case 0x01:  // DF under the current DF
    case 0x02:  // EF under the current DF
      if (a.data.size() != 2) return Response::status(sw::kWrongLength);
      target = card.currentDf()->child(be16(a.data.data()));
      // A file of the other kind counts as not found, so P1 01 never selects an EF and P1 02 never
      // a DF.
      if (target && target->isDF() != (a.p1 == 0x01)) target = nullptr;
      break;
    case 0x03:  // parent of the current DF
      if (!a.data.empty()) return Response::status(sw::kWrongLength);
      // The MF has no parent, so the pointer is null there and the answer is file not found.
      target = card.currentDf()->parent;
      break;
    case 0x04:  // by DF name
      if (a.data.empty() || a.data.size() > kMaxAidLength)
        return Response::status(sw::kWrongLength);
      target = card.mf().findByAid(a.data);
      break;
    case 0x08:  // path from the MF, without the MF's identifier
    case 0x09:  // path from the current DF
      if (a.data.empty() || a.data.size() % 2 != 0) return Response::status(sw::kWrongLength);
      target = walkPath(a.p1 == 0x08 ? &card.mf() : card.currentDf(), a.data);
      break;
    default: return Response::status(sw::kWrongP1P2);
  }
  if (!target) return Response::status(sw::kFileNotFound);
  card.selectFile(target);
  const uint8_t kind = a.p2 & 0x0C;
  if (kind == 0x0C) return Response::status(sw::kOk);
  Bytes info = target->fci(kind == 0x04 ? 0x62 : 0x6F);
  // The low byte of the status tells the terminal the length to ask for: with 30 bytes of
  // information and a smaller Le the answer is 6C1E.
  if (a.hasLe && !a.leIsMax && a.ne < info.size())
    return Response::status(static_cast<uint16_t>(0x6C00 | info.size()));
  return Response{std::move(info), sw::kOk};
}

// The current EF for a binary or record command, or the status to refuse with.
uint16_t currentEf(Card& card, const Apdu& a, bool records, File** out) {
  // The top bit of P1 would name a file directly. These commands work only on the file already
  // selected, so that form is refused.
  if (!records && (a.p1 & 0x80)) return sw::kFuncNotSupported;  // short EF identifiers
  if (records && (a.p2 & 0xF8)) return sw::kFuncNotSupported;
  File* ef = card.currentEf();
  if (!ef) return sw::kNoCurrentEf;
  if (ef->deactivated()) return sw::kConditionsNotSatisfied;
  // Record commands need a record file and binary ones a transparent file. The output pointer is
  // set only when the status is OK, so callers test the status before using it.
  if (records ? !ef->isRecordFile() : ef->type != FileType::Transparent)
    return sw::kIncompatibleFile;
  *out = ef;
  return sw::kOk;
}

// The file and its access rule are tested before length and offset, so without the read right the
// status says nothing about the file's size.
Response readBinary(Card& card, const Apdu& a) {
  File* ef = nullptr;
  if (uint16_t s = currentEf(card, a, false, &ef); s != sw::kOk) return Response::status(s);
  if (uint16_t s = card.checkAccess(*ef, AccessOp::Read); s != sw::kOk) return Response::status(s);
  if (!a.hasLe || !a.data.empty()) return Response::status(sw::kWrongLength);
  const size_t offset = a.p1p2() & 0x7FFF;
  // An offset equal to the size is refused too, since at least one byte must be there to read.
  if (offset >= ef->data.size()) return Response::status(sw::kWrongOffset);
  const size_t avail = ef->data.size() - offset;
  const size_t n = std::min(avail, a.ne);
  Response r;
  r.data.assign(ef->data.begin() + static_cast<long>(offset),
                ef->data.begin() + static_cast<long>(offset + n));
  // Fewer bytes than asked for are still delivered, with a warning status. Reading 16 bytes at
  // offset 256 of a 264-byte file gives 8 and the warning; with the maximum Le, which means as
  // much as there is, no warning is set.
  if (n < a.ne && !a.leIsMax) r.sw = sw::kEndOfFile;
  return r;
}

Response updateBinary(Card& card, const Apdu& a) {
  File* ef = nullptr;
  if (uint16_t s = currentEf(card, a, false, &ef); s != sw::kOk) return Response::status(s);
  if (uint16_t s = card.checkAccess(*ef, AccessOp::Update); s != sw::kOk)
    return Response::status(s);
  if (a.data.empty()) return Response::status(sw::kWrongLength);
  const size_t offset = a.p1p2() & 0x7FFF;
  // This test keeps the subtraction in the next one from wrapping around. An offset just at the
  // end passes here but then has no room for any data.
  if (offset > ef->data.size()) return Response::status(sw::kWrongOffset);
  if (a.data.size() > ef->data.size() - offset) return Response::status(sw::kNotEnoughMemory);
  std::copy(a.data.begin(), a.data.end(), ef->data.begin() + static_cast<long>(offset));
  return Response::status(sw::kOk);
}

// Variable records may have any length from 1 up to the limit; the other record types demand the
// exact length. Empty records are refused for all types.
bool recordLengthFits(const File& ef, size_t n) {
  if (n == 0) return false;
  if (ef.type == FileType::LinearVariable) return n <= ef.recordLength;
  return n == ef.recordLength;
}

// Record index for READ/UPDATE RECORD, or -1. For modes 0-3 with a nonzero
// identifier the record whose first byte is that identifier is searched.
int findRecord(const Card& card, const File& ef, uint8_t p1, uint8_t mode, bool byIdentifier) {
  const int count = static_cast<int>(ef.records.size());
  const int cur = card.currentRecord();
  // Without a search by identifier, or with P1 zero, each record matches; otherwise the first byte
  // decides and an empty record never does.
  auto matches = [&](int i) {
    return !byIdentifier || p1 == 0 || (!ef.records[i].empty() && ef.records[i][0] == p1);
  };
  switch (mode) {
    // Here P1 is a record number counted from 1, so 3 gives index 2. Zero means the current
    // record, which must still lie within the file.
    case 4:
      if (p1 == 0) return (cur >= 0 && cur < count) ? cur : -1;
      return p1 <= count ? p1 - 1 : -1;
    case 0:  // first
      for (int i = 0; i < count; ++i)
        if (matches(i)) return i;
      return -1;
    case 1:  // last
      for (int i = count - 1; i >= 0; --i)
        if (matches(i)) return i;
      return -1;
    case 2:  // next
      // With the current record at -1 the search starts at index 0, so next then behaves like
      // first.
      for (int i = cur + 1; i < count; ++i)
        if (matches(i)) return i;
      return -1;
    case 3:  // previous
      // Without a current record the search starts from the end, so previous then behaves like
      // last.
      for (int i = (cur < 0 ? count : cur) - 1; i >= 0; --i)
        if (matches(i)) return i;
      return -1;
    // A value apart from -1 lets callers answer an unknown mode with wrong P1/P2 instead of record
    // not found.
    default: return -2;
  }
}

Response readRecord(Card& card, const Apdu& a) {
  File* ef = nullptr;
  if (uint16_t s = currentEf(card, a, true, &ef); s != sw::kOk) return Response::status(s);
  if (uint16_t s = card.checkAccess(*ef, AccessOp::Read); s != sw::kOk) return Response::status(s);
  if (!a.data.empty()) return Response::status(sw::kWrongLength);
  const int idx = findRecord(card, *ef, a.p1, a.p2 & 0x07, true);
  if (idx == -2) return Response::status(sw::kWrongP1P2);
  if (idx < 0) return Response::status(sw::kRecordNotFound);
  // Moving the pointer lets a following next or previous go on from here; a failed search leaves
  // it where it was.
  card.setCurrentRecord(idx);
  const Bytes& rec = ef->records[static_cast<size_t>(idx)];
  Response r;
  // A shorter Le gets the head of the record, a longer one the whole record.
  const size_t n = (a.hasLe && !a.leIsMax) ? std::min(a.ne, rec.size()) : rec.size();
  r.data.assign(rec.begin(), rec.begin() + static_cast<long>(n));
  return r;
}

Response updateRecord(Card& card, const Apdu& a) {
  File* ef = nullptr;
  if (uint16_t s = currentEf(card, a, true, &ef); s != sw::kOk) return Response::status(s);
  if (uint16_t s = card.checkAccess(*ef, AccessOp::Update); s != sw::kOk)
    return Response::status(s);
  // P1 is not used as an identifier here, so modes 0 to 3 simply take the first, last, next or
  // previous record.
  const int idx = findRecord(card, *ef, a.p1, a.p2 & 0x07, false);
  if (idx == -2) return Response::status(sw::kWrongP1P2);
  // Comes before the missing-record test, so a bad length is reported first when both apply.
  if (!recordLengthFits(*ef, a.data.size())) return Response::status(sw::kWrongLength);
  if (idx < 0) return Response::status(sw::kRecordNotFound);
  // The old record's bytes are freed by the change and taken off first. With capacity 100, 90
  // bytes in use and a 20-byte record replaced by 35, the sum is 105 and the update is refused. A
  // capacity of 0 sets no limit.
  if (ef->capacity &&
      ef->recordBytes() - ef->records[static_cast<size_t>(idx)].size() + a.data.size() >
          ef->capacity)
    return Response::status(sw::kNotEnoughMemory);
  ef->records[static_cast<size_t>(idx)] = a.data;
  card.setCurrentRecord(idx);
  return Response::status(sw::kOk);
}

Response appendRecord(Card& card, const Apdu& a) {
  File* ef = nullptr;
  if (uint16_t s = currentEf(card, a, true, &ef); s != sw::kOk) return Response::status(s);
  if (uint16_t s = card.checkAccess(*ef, AccessOp::Append); s != sw::kOk)
    return Response::status(s);
  if (a.p1 != 0 || a.p2 != 0) return Response::status(sw::kWrongP1P2);
  if (!recordLengthFits(*ef, a.data.size())) return Response::status(sw::kWrongLength);
  // The newest record goes to the front and the oldest drops off the back, so a cyclic file is
  // never full. With three places holding C B A, appending D leaves D C B.
  if (ef->type == FileType::Cyclic) {
    ef->records.insert(ef->records.begin(), a.data);
    if (ef->records.size() > ef->maxRecords) ef->records.pop_back();
    card.setCurrentRecord(0);
    return Response::status(sw::kOk);
  }
  if (ef->records.size() >= ef->maxRecords) return Response::status(sw::kNotEnoughMemory);
  if (ef->capacity && ef->recordBytes() + a.data.size() > ef->capacity)
    return Response::status(sw::kNotEnoughMemory);
  ef->records.push_back(a.data);
  card.setCurrentRecord(static_cast<int>(ef->records.size()) - 1);
  return Response::status(sw::kOk);
}

bool typeFromDescriptor(uint8_t fdb, FileType* t) {
  // The mask clears bit 7, so 0x41 is read as 0x01, a transparent file, and 0x78 as 0x38, a DF.
  switch (fdb & 0xBF) {  // b7: shareable
    case 0x38: *t = FileType::DF; return true;
    case 0x01: *t = FileType::Transparent; return true;
    case 0x02:
    case 0x03: *t = FileType::LinearFixed; return true;
    case 0x04:
    case 0x05: *t = FileType::LinearVariable; return true;
    case 0x06:
    case 0x07: *t = FileType::Cyclic; return true;
    default: return false;
  }
}

// Parses the template, checks the right to create, then fills a File that belongs to this function
// until the last step. Each early return therefore drops it and leaves the tree untouched.
Response createFile(Card& card, const Apdu& a) {
  if (a.p1 != 0 || a.p2 != 0) return Response::status(sw::kWrongP1P2);
  std::vector<Tlv> outer;
  // Exactly one outer template is accepted, so data after it make the command fail instead of
  // being ignored.
  if (!parseTlvs(a.data.data(), a.data.size(), outer) || outer.size() != 1 ||
      (outer[0].tag != 0x6F && outer[0].tag != 0x62))
    return Response::status(sw::kWrongData);
  std::vector<Tlv> tl;
  if (!parseTlvs(outer[0].value.data(), outer[0].value.size(), tl))
    return Response::status(sw::kWrongData);

  File* df = card.currentDf();
  // The right is asked of the current DF, which will become the parent of the new file.
  if (uint16_t s = card.checkAccess(*df, AccessOp::Create); s != sw::kOk)
    return Response::status(s);

  auto f = std::make_unique<File>();
  const Tlv* id = findTlv(tl, 0x83);
  const Tlv* fdb = findTlv(tl, 0x82);
  if (!id || id->value.size() != 2 || !fdb || fdb->value.empty())
    return Response::status(sw::kWrongData);
  f->fid = be16(id->value.data());
  // 3F00 has to stay with the MF: findNear answers it with the MF before looking at any child, so
  // such a file could not be reached that way.
  if (f->fid == 0x3F00 || f->fid == 0x3FFF || f->fid == 0xFFFF)
    return Response::status(sw::kWrongData);
  if (!typeFromDescriptor(fdb->value[0], &f->type)) return Response::status(sw::kWrongData);
  // Identifiers must be unique among the children and differ from the DF's own, as lookups return
  // the first match.
  if (df->child(f->fid) || df->fid == f->fid) return Response::status(sw::kFileExists);

  size_t size = 0;
  const Tlv* sz = findTlv(tl, 0x81);
  // Tag 81 wins when both sizes are present. One or two bytes are read, so the size is at most
  // 65535; without either tag it stays 0.
  if (!sz) sz = findTlv(tl, 0x80);
  if (sz) {
    if (sz->value.empty() || sz->value.size() > 2) return Response::status(sw::kWrongData);
    size = sz->value.size() == 2 ? be16(sz->value.data()) : sz->value[0];
  }
  // 82: descriptor, coding, record length (1 byte in the 3-byte form,
  // 2 bytes in the ISO form), number of records (1 or 2 bytes).
  const Bytes& d = fdb->value;
  // The length of the descriptor tells which fields it has. 04 21 00 FF 00 04 gives record length
  // 255 and 4 records, 02 21 20 gives length 32 and no count, and two bytes or fewer give neither.
  size_t recLen = 0, recCount = 0;
  if (d.size() == 3) recLen = d[2];
  if (d.size() >= 4) recLen = be16(&d[2]);
  if (d.size() == 5) recCount = d[4];
  if (d.size() >= 6) recCount = be16(&d[4]);

  if (f->isRecordFile()) {
    if (f->type == FileType::LinearVariable && recLen == 0) recLen = Card::kMaxRecordLength;
    if (recLen == 0 || recLen > Card::kMaxRecordLength) return Response::status(sw::kWrongData);
    // Without a count, a variable file may hold as many records as the card allows, and the total
    // of their bytes is limited through capacity instead.
    if (recCount == 0 && f->type == FileType::LinearVariable && size > 0) {
      // Variable records bounded by the file size only.
      recCount = Card::kMaxRecords;
      f->capacity = size;
    }
    // Derives the count from the file size: 100 bytes with 20-byte records make 5. If size is
    // smaller than one record the result is 0 and the file is refused.
    if (recCount == 0) recCount = size / recLen;
    if (recCount == 0) return Response::status(sw::kWrongData);
    if (recCount > Card::kMaxRecords) return Response::status(sw::kNotEnoughMemory);
    f->recordLength = recLen;
    f->maxRecords = recCount;
  } else if (f->type == FileType::Transparent) {
    f->data.assign(size, 0x00);
  }
  if (const Tlv* t = findTlv(tl, 0x84)) {
    // Only a DF can be selected by name, so a name on any other file is an error.
    if (!f->isDF() || t->value.empty() || t->value.size() > kMaxAidLength)
      return Response::status(sw::kWrongData);
    f->aid = t->value;
  }
  if (const Tlv* t = findTlv(tl, 0x85)) {
    if (t->value.size() > kMaxProprietaryBytes) return Response::status(sw::kWrongData);
    f->proprietary = t->value;
  }
  if (const Tlv* t = findTlv(tl, 0x86)) {
    if (t->value.size() > kMaxAccessBytes) return Response::status(sw::kWrongData);
    f->access = t->value;
  }
  if (const Tlv* t = findTlv(tl, 0x8B)) {
    if (t->value.size() > kMaxSmBytes) return Response::status(sw::kWrongData);
    f->smConditions = t->value;
  }
  if (const Tlv* t = findTlv(tl, 0x8A)) {
    if (t->value.size() != 1) return Response::status(sw::kWrongData);
    f->lifeCycle = t->value[0];
  }
  // The limits are tested last, when the size of the new file is settled and before anything is
  // added.
  if (card.fileCount() >= Card::kMaxFiles) return Response::status(sw::kNotEnoughMemory);
  if (totalBytes(card.mf()) + f->dataSize() > kMaxTotalBytes)
    return Response::status(sw::kNotEnoughMemory);

  // addChild takes over the file and returns the pointer to it, so the new file is selected at
  // once.
  card.selectFile(df->addChild(std::move(f)));
  return Response::status(sw::kOk);
}

Response deleteFile(Card& card, const Apdu& a) {
  if (a.p1 != 0 || a.p2 != 0) return Response::status(sw::kWrongP1P2);
  File* df = card.currentDf();
  File* target = nullptr;
  if (a.data.empty()) {
    // Without data the current EF is meant, or the current DF if no EF is selected.
    target = card.currentEf() ? card.currentEf() : df;
  } else {
    if (a.data.size() != 2) return Response::status(sw::kWrongLength);
    const uint16_t fid = be16(a.data.data());
    // A child is looked up before the DF itself. Siblings and the parent are not searched, unlike
    // in SELECT.
    target = df->child(fid);
    if (!target && df->fid == fid) target = df;
  }
  if (!target) return Response::status(sw::kFileNotFound);
  if (!target->parent) return Response::status(sw::kConditionsNotSatisfied);  // the MF stays
  // The delete right is that of the file to be removed, not of the DF that holds it.
  if (uint16_t s = card.checkAccess(*target, AccessOp::Delete); s != sw::kOk)
    return Response::status(s);
  card.removeFile(target);
  return Response::status(sw::kOk);
}

Response getData(Card& card, const Apdu& a) {
  auto it = card.getData().find(a.p1p2());
  // A stored object 0183 takes precedence; otherwise the card's present life-cycle byte is the
  // answer.
  if (it == card.getData().end() && a.p1p2() == 0x0183)
    return Response{{card.lifeCycle()}, sw::kOk};
  if (it == card.getData().end()) return Response::status(sw::kDataNotFound);
  Response r;
  const size_t n = (a.hasLe && !a.leIsMax) ? std::min(a.ne, it->second.size()) : it->second.size();
  r.data.assign(it->second.begin(), it->second.begin() + static_cast<long>(n));
  return r;
}

// PHASE CONTROL 80 10 00 00: operational (10) <-> administration (20).
Response phaseControl(Card& card, const Apdu& a) {
  if (a.p1 || a.p2 || !a.data.empty()) return Response::status(sw::kWrongP1P2);
  // lifeCycle returns a reference, so the assignments change the card itself. Any value other than
  // 10 and 20 is left alone and refused.
  if (card.lifeCycle() == 0x10)
    card.lifeCycle() = 0x20;
  else if (card.lifeCycle() == 0x20)
    card.lifeCycle() = 0x10;
  else
    return Response::status(sw::kConditionsNotSatisfied);
  return Response::status(sw::kOk);
}

// ACTIVATE (44) / DEACTIVATE (04): P1 00 without data: the current file;
// P1 01 (DF) / 02 (EF) with P2 0C and a file identifier: that child of the
// current DF; ACTIVATE P1 00 with two data bytes: a child file of that
// identifier, else the PIN whose reference is the last byte (reactivation
// of a deactivated PIN).
Response activateFile(Card& card, const Apdu& a) {
  // One handler serves both instructions; apart from the PIN case they differ only in the right
  // they need and the state they set.
  const bool activate = a.ins == 0x44;
  File* target = nullptr;
  if (a.p1 == 0x00 && a.p2 == 0x00 && a.data.empty()) {
    target = card.currentEf() ? card.currentEf() : card.currentDf();
  } else if ((a.p1 == 0x01 || a.p1 == 0x02) && a.p2 == 0x0C) {
    if (a.data.size() != 2) return Response::status(sw::kWrongLength);
    target = card.currentDf()->child(be16(a.data.data()));
    if (!target || target->isDF() != (a.p1 == 0x01)) return Response::status(sw::kFileNotFound);
  } else if (a.p1 == 0x00 && a.p2 == 0x00) {
    if (a.data.size() != 2) return Response::status(sw::kWrongLength);
    target = card.currentDf()->child(be16(a.data.data()));
    if (!target) {
      // No child has this identifier, so the data may name a PIN, but only for ACTIVATE: files
      // come first and PINs are not deactivated here.
      if (!activate) return Response::status(sw::kFileNotFound);
      // A reference whose low seven bits are zero is never looked up: 00 1A asks for PIN 1A, while
      // 00 80 gives data not found.
      Pin* pin = (a.data[1] & 0x7F) ? card.findPin(a.data[1]) : nullptr;
      if (!pin) return Response::status(sw::kDataNotFound);
      pin->active = true;
      return Response::status(sw::kOk);
    }
  } else {
    return Response::status(sw::kWrongP1P2);
  }
  if (uint16_t s = card.checkAccess(*target, activate ? AccessOp::Activate : AccessOp::Deactivate);
      s != sw::kOk)
    return Response::status(s);
  // currentEf refuses a deactivated file, so its contents stay out of reach of the binary and
  // record commands until ACTIVATE succeeds.
  target->lifeCycle = activate ? 0x05 : 0x04;
  return Response::status(sw::kOk);
}

}  // namespace

// Ties each class and instruction pair to its handler. PHASE CONTROL alone uses class 80; 44 and
// 04 share activateFile, which tells them apart by the instruction byte.
void registerFileCommands(Card& card) {
  card.registerHandler(0x80, 0x10, phaseControl);
  card.registerHandler(0x00, 0x44, activateFile);
  card.registerHandler(0x00, 0x04, activateFile);
  card.registerHandler(0x00, 0xA4, select);
  card.registerHandler(0x00, 0xB0, readBinary);
  card.registerHandler(0x00, 0xD6, updateBinary);
  card.registerHandler(0x00, 0xB2, readRecord);
  card.registerHandler(0x00, 0xDC, updateRecord);
  card.registerHandler(0x00, 0xE2, appendRecord);
  card.registerHandler(0x00, 0xE0, createFile);
  card.registerHandler(0x00, 0xE4, deleteFile);
  card.registerHandler(0x00, 0xCA, getData);
}

}  // namespace cardsim
