/*
 * Holds a card's files as a tree in which each parent owns its children and each child points back
 * to its parent. Lookups walk down through the children, while path and ancestry checks walk up
 * through parent. fci turns a node's fields into the control information bytes, taking its size
 * from dataSize. PIN and key bytes held here are overwritten in the destructors before their
 * memory is released.
 */
#include "filesystem.h"

#include <openssl/crypto.h>

namespace cardsim {

static void wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

Pin::~Pin() { wipe(value); }
KeyPart::~KeyPart() { wipe(value); }
RsaKey::~RsaKey() { wipe(d); }
// Only des is cleared here; rsa and the entries of parts are cleared by their own destructors,
// which run after this body.
KeyObject::~KeyObject() { wipe(des); }

// Skips leading zero bytes, then takes one bit off for each zero bit above the first set one: 00
// 1F FF gives 16 - 3 = 13. An empty or all-zero modulus gives 0, and that early return also keeps
// n[i] in range and lets the shift loop end.
size_t RsaKey::bits() const {
  size_t i = 0;
  while (i < n.size() && n[i] == 0) ++i;
  if (i == n.size()) return 0;
  size_t b = (n.size() - i) * 8;
  for (uint8_t top = n[i]; !(top & 0x80); top = static_cast<uint8_t>(top << 1)) --b;
  return b;
}

uint8_t descriptorByte(FileType t) {
  switch (t) {
    case FileType::DF: return 0x38;
    case FileType::Transparent: return 0x01;
    case FileType::LinearFixed: return 0x02;
    case FileType::LinearVariable: return 0x04;
    case FileType::Cyclic: return 0x06;
  }
  return 0x01;
}

const char* fileTypeName(FileType t) {
  switch (t) {
    case FileType::DF: return "df";
    case FileType::Transparent: return "transparent";
    case FileType::LinearFixed: return "linear-fixed";
    case FileType::LinearVariable: return "linear-variable";
    case FileType::Cyclic: return "cyclic";
  }
  return "?";
}

File* File::child(uint16_t id) const {
  for (const auto& c : children)
    if (c->fid == id) return c.get();
  return nullptr;
}

// Depth first, this DF before its children, so the first match in child order wins. A DF without a
// name never matches, even for an empty name.
File* File::findByAid(const Bytes& name) {
  if (!isDF()) return nullptr;
  if (!aid.empty() && aid == name) return this;
  for (auto& c : children)
    if (File* f = c->findByAid(name)) return f;
  return nullptr;
}

File* File::addChild(std::unique_ptr<File> f) {
  f->parent = this;
  children.push_back(std::move(f));
  return children.back().get();
}

std::unique_ptr<File> File::copyTree() const {
  auto f = std::make_unique<File>();
  f->fid = fid;
  f->type = type;
  f->aid = aid;
  f->access = access;
  f->smConditions = smConditions;
  f->proprietary = proprietary;
  f->lifeCycle = lifeCycle;
  f->data = data;
  f->recordLength = recordLength;
  f->maxRecords = maxRecords;
  f->capacity = capacity;
  f->records = records;
  f->pins = pins;
  f->keys = keys;
  f->children.reserve(children.size());
  // addChild points each copied child at the copied parent, so the new tree holds no File pointer
  // into the old one.
  for (const auto& c : children) f->addChild(c->copyTree());
  return f;
}

bool File::isAncestorOf(const File* other) const {
  for (const File* p = other; p; p = p->parent)
    if (p == this) return true;
  return false;
}

std::string File::path() const {
  std::string s;
  if (parent) s = parent->path() + "/";
  s += toHex(Bytes{static_cast<uint8_t>(fid >> 8), static_cast<uint8_t>(fid & 0xFF)});
  return s;
}

size_t File::dataSize() const {
  switch (type) {
    case FileType::Transparent: return data.size();
    case FileType::LinearFixed:
    case FileType::Cyclic:
    case FileType::LinearVariable: return capacity ? capacity : recordLength * maxRecords;
    case FileType::DF: return 0;
  }
  return 0;
}

size_t File::recordBytes() const {
  size_t n = 0;
  for (const auto& r : records) n += r.size();
  return n;
}

size_t File::countFiles() const {
  size_t n = 1;
  for (const auto& c : children) n += c->countFiles();
  return n;
}

static void putTlv(Bytes& out, uint8_t tag, const Bytes& value) {
  out.push_back(tag);
  out.push_back(static_cast<uint8_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
}

Bytes File::fci(uint8_t templateTag) const {
  Bytes body;
  if (!isDF()) {
    // The FCI has two bytes for the size, so larger files show FFFF.
    const size_t size = dataSize() > 0xFFFF ? 0xFFFF : dataSize();
    Bytes sz;
    putBe16(sz, static_cast<uint16_t>(size));
    putTlv(body, 0x80, sz);
    putTlv(body, 0x81, sz);
  }
  if (isRecordFile()) {
    // descriptor, data coding, maximum record size (2), number of records (2)
    Bytes d{descriptorByte(type), 0x41};
    putBe16(d, static_cast<uint16_t>(recordLength));
    // The current record count, not maxRecords.
    putBe16(d, static_cast<uint16_t>(records.size()));
    putTlv(body, 0x82, d);
  } else {
    putTlv(body, 0x82, Bytes{descriptorByte(type)});
  }
  Bytes id;
  putBe16(id, fid);
  putTlv(body, 0x83, id);
  if (isDF() && !aid.empty()) putTlv(body, 0x84, aid);
  if (!proprietary.empty()) putTlv(body, 0x85, proprietary);
  if (!access.empty()) putTlv(body, 0x86, access);
  Bytes out;
  out.reserve(body.size() + 2);
  out.push_back(templateTag);
  out.push_back(static_cast<uint8_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace cardsim
