/*
 * Encodes LDAP messages into a Buffer and decodes them back, one class for each kind of operation.
 * Encoding first adds up sizes from the leaves outwards and then writes header and content, so
 * each size method must count exactly what its encode writes. Decoding passes an LdapReader, a
 * Buffer with an end limit, down through nested elements; the position lives in the Buffer and is
 * shared, so reading through an inner reader moves the outer one too. LDAPMessage::decode reads
 * the message number, picks the operation class by its tag and lets it read itself, then takes
 * optional controls. Passwords and credentials are wiped from the strings that held them.
 */
#include "LdapMessage.h"

#include <openssl/crypto.h>
#include <strings.h>

#include "Buffer.h"

namespace {

// Octets of the tag and length field for n content bytes, which must match Buffer::writeHeader.
// For example 127 gives 2, 128 gives 3 and 300 gives 4.
uint32_t headerSize(uint32_t n) {
  return n < 0x80 ? 2 : n < 0x100 ? 3 : n < 0x10000 ? 4 : n < 0x1000000 ? 5 : 6;
}
// Full size of an element with n content bytes, header included.
uint32_t tlv(uint32_t n) { return headerSize(n) + n; }
uint32_t textSize(const std::string& s) { return tlv(static_cast<uint32_t>(s.size())); }

void putText(Buffer* b, uint8_t tag, const std::string& s) {
  b->writeHeader(tag, static_cast<uint32_t>(s.size()));
  b->putBytes(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
}

// Content octets of a u32 written as a DER INTEGER taken as two's
// complement of 32 bits (1-4 bytes).
uint32_t intBytes(uint32_t v) {
  const auto s = static_cast<int32_t>(v);
  uint32_t n = 4;
  while (n > 1) {
    // A leading byte may be dropped when it and the next sign bit are all zeros or all ones. For
    // 128 the shift by 7 leaves 1, so two bytes stay (00 80); 127 leaves 0 and fits in one;
    // 0xFFFFFFFF is -1 here and shrinks to a single FF.
    const int32_t top = s >> (8 * (n - 1) - 1);  // the top byte and the next sign bit
    if (top != 0 && top != -1) break;
    --n;
  }
  return n;
}
// The fixed 2 is enough for tag and length, since the content is at most 4 bytes.
uint32_t intSize(uint32_t v) { return 2 + intBytes(v); }
void putIntContent(Buffer* b, uint32_t v) {
  // The highest kept byte goes first.
  for (uint32_t i = intBytes(v); i > 0; --i) b->putByte(static_cast<uint8_t>(v >> (8 * (i - 1))));
}
void putInt(Buffer* b, uint8_t tag, uint32_t v) {
  b->writeHeader(tag, intBytes(v));
  putIntContent(b, v);
}
// Always three octets: tag, length 1, value. The size methods count this as a plain 3.
void putByteValue(Buffer* b, uint8_t tag, uint8_t v) {
  b->putByte(tag);
  b->putByte(1);
  b->putByte(v);
}

uint32_t pos(const LdapReader& r) { return r.b->getPosition(); }
bool more(const LdapReader& r) { return pos(r) < r.end; }
// Yields 0 when nothing is left, so an octet of a neighbouring element is not mistaken for one of
// r.
uint8_t peek(const LdapReader& r) { return more(r) ? r.b->getData()[pos(r)] : 0; }

// One tag and definite length (at most four length octets) inside r; the
// content must lie inside r too. Leaves the position at the content.
bool readTL(LdapReader& r, uint8_t* tag, uint32_t* length) {
  const uint8_t* d = r.b->getData();
  uint32_t p = pos(r);
  // The first comparison protects the subtraction: with the position past the end, the unsigned
  // difference would wrap to a huge number.
  if (p > r.end || r.end - p < 2) return false;
  const uint8_t t = d[p++];
  // These five bits all set announce a tag that continues in further octets, a form not read here.
  if ((t & 0x1F) == 0x1F) return false;
  uint32_t n = d[p++];
  // Long form: the low seven bits count the length octets that follow. 82 01 0A means two of them
  // and a length of 266. A count of 0 would be the indefinite form and is refused.
  if (n & 0x80) {
    const uint32_t count = n & 0x7F;
    if (count == 0 || count > 4 || r.end - p < count) return false;
    n = 0;
    for (uint32_t i = 0; i < count; ++i) n = (n << 8) | d[p++];
  }
  // The position moves only after the content is known to fit, so a failure up to here leaves the
  // Buffer where it was.
  if (r.end - p < n) return false;
  r.b->setPosition(p);
  *tag = t;
  *length = n;
  return true;
}

// Enters an element of this tag: inner covers its content.
bool enter(LdapReader& r, uint8_t tag, LdapReader* inner) {
  uint8_t t = 0;
  uint32_t n = 0;
  const uint32_t save = pos(r);
  if (!readTL(r, &t, &n) || t != tag) {
    r.b->setPosition(save);
    return false;
  }
  *inner = {r.b, pos(r) + n};
  return true;
}

bool readBytes(LdapReader& r, uint8_t tag, std::string* out) {
  LdapReader in{};
  if (!enter(r, tag, &in)) return false;
  const uint32_t n = in.end - pos(in);
  // Copied by length, so zero bytes inside the value are kept and empty content gives an empty
  // string.
  out->assign(reinterpret_cast<const char*>(r.b->getData() + pos(in)), n);
  r.b->setPosition(in.end);
  return true;
}

bool readInt(LdapReader& r, uint8_t tag, uint32_t* v) {
  LdapReader in{};
  if (!enter(r, tag, &in)) return false;
  const uint32_t n = in.end - pos(in);
  // Wrong lengths fail after the header was consumed; the position is not put back here,
  // LDAPMessage::decode does that for the whole message.
  if (n < 1 || n > 4) return false;
  const uint8_t* d = r.b->getData() + pos(in);
  // The first byte is sign-extended, the counterpart of intBytes: 00 80 reads as 128, while a
  // single FF reads as -1 and comes out as 0xFFFFFFFF.
  int32_t s = static_cast<int8_t>(d[0]);
  for (uint32_t i = 1; i < n; ++i) s = static_cast<int32_t>(static_cast<uint32_t>(s) << 8 | d[i]);
  *v = static_cast<uint32_t>(s);
  r.b->setPosition(in.end);
  return true;
}

bool readByteValue(LdapReader& r, uint8_t tag, uint8_t* v) {
  LdapReader in{};
  // Booleans and enumerations are taken only with exactly one content byte.
  if (!enter(r, tag, &in) || in.end - pos(in) != 1) return false;
  *v = r.b->getData()[pos(in)];
  r.b->setPosition(in.end);
  return true;
}

// Tells that an element was consumed to its last byte; decoders end with it to refuse trailing
// elements they do not know.
bool finished(const LdapReader& in) { return pos(in) == in.end; }

uint32_t urlsSize(const Referral& urls) {
  uint32_t n = 0;
  for (const auto& u : urls) n += textSize(u);
  return n;
}
void putUrls(Buffer* b, const Referral& urls) {
  for (const auto& u : urls) putText(b, 0x04, u);
}
bool readUrls(LdapReader& in, Referral* urls) {
  urls->clear();
  while (more(in)) {
    std::string u;
    if (!readBytes(in, 0x04, &u)) return false;
    urls->push_back(std::move(u));
  }
  return true;
}

// Wipes a text that held a password or credentials.
void cleanseText(std::string* s) {
  // OPENSSL_cleanse is used because an ordinary memset on memory about to be freed may be
  // optimised away.
  if (!s->empty()) OPENSSL_cleanse(s->data(), s->size());
}

}  // namespace

// ------------------------------------------------------------ value types

uint32_t LDAPAttributeValue::getEncodedSize() const { return textSize(value_); }
void LDAPAttributeValue::encode(Buffer* b) const { putText(b, 0x04, value_); }
uint8_t LDAPAttributeValue::decode(LdapReader& r) { return readBytes(r, 0x04, &value_) ? 255 : 0; }

// The member definitions live here and not in the header, so a list of a further item type also
// needs its own instantiation at the end.
template <class T, uint8_t kTag>
uint32_t LdapList<T, kTag>::contentSize() const {
  uint32_t n = 0;
  for (const auto& item : items_) n += item.getEncodedSize();
  return n;
}
template <class T, uint8_t kTag>
uint32_t LdapList<T, kTag>::getEncodedSize(uint8_t) const {
  // The tag does not matter for the size, as it is one octet whichever is used.
  return tlv(contentSize());
}
template <class T, uint8_t kTag>
void LdapList<T, kTag>::encode(Buffer* b, uint8_t tag) const {
  b->writeHeader(tag, contentSize());
  for (const auto& item : items_) item.encode(b);
}
template <class T, uint8_t kTag>
uint8_t LdapList<T, kTag>::decode(LdapReader& r, uint8_t tag) {
  items_.clear();
  LdapReader in{};
  if (!enter(r, tag, &in)) return 0;
  // Items are bounded by in, so the loop can stop only exactly at its end and needs no finished
  // test. A failing item leaves those before it in the list.
  while (more(in)) {
    T item;
    if (!item.decode(in)) return 0;
    items_.push_back(std::move(item));
  }
  return 255;
}

uint32_t PartialAttribute::contentSize() const {
  return textSize(type_) + values_.getEncodedSize();
}
uint32_t PartialAttribute::getEncodedSize() const { return tlv(contentSize()); }
void PartialAttribute::encode(Buffer* b) const {
  b->writeHeader(0x30, contentSize());
  putText(b, 0x04, type_);
  values_.encode(b);
}
uint8_t PartialAttribute::decode(LdapReader& r) {
  LdapReader in{};
  if (!enter(r, 0x30, &in) || !readBytes(in, 0x04, &type_) || !values_.decode(in) || !finished(in))
    return 0;
  return 255;
}

// Compares the type exactly, upper and lower case included, unlike
// AttributeDescriptionList::contains.
const PartialAttribute* PartialAttributeList::find(const char* type) const {
  if (!type) return nullptr;
  for (const auto& a : items_)
    if (a.getType() == type) return &a;
  return nullptr;
}
// Finds the attribute of this type or appends an empty one, so adding two values under cn gives
// one attribute holding both. A null type counts as the empty name. Callers use the reference at
// once, before another attribute can be appended.
PartialAttribute& PartialAttributeList::slot(const char* type) {
  const std::string t = type ? type : "";
  for (auto& a : items_)
    if (a.getType() == t) return a;
  items_.emplace_back();
  items_.back().setType(t.c_str());
  return items_.back();
}
void PartialAttributeList::addTextValue(const char* type, const char* text) {
  slot(type).addTextValue(text);
}
void PartialAttributeList::addValue(const char* type, const uint8_t* bytes, uint32_t n) {
  slot(type).addValue(bytes, n);
}
// An index out of range answers 0, the same as a name without the option.
uint8_t AttributeDescriptionList::isBinary(size_t i) const {
  if (i >= names_.size()) return 0;
  return names_[i].find(";binary") != std::string::npos ? 255 : 0;
}
std::string AttributeDescriptionList::getName(size_t i) const {
  if (i >= names_.size()) return {};
  const std::string& n = names_[i];
  const size_t at = n.find(";binary");
  // Cuts from the first ";binary" on, so "userCertificate;binary" gives "userCertificate" and
  // options behind it go as well.
  return at == std::string::npos ? n : n.substr(0, at);
}
uint8_t AttributeDescriptionList::contains(const char* name) const {
  if (!name) return 0;
  // Ignores case but compares the stored name whole: an entry with ";binary" does not match the
  // bare name.
  for (const auto& n : names_)
    if (strcasecmp(n.c_str(), name) == 0) return 255;
  return 0;
}
uint32_t AttributeDescriptionList::getEncodedSize() const {
  uint32_t n = 0;
  for (const auto& s : names_) n += textSize(s);
  return tlv(n);
}
void AttributeDescriptionList::encode(Buffer* b) const {
  uint32_t n = 0;
  for (const auto& s : names_) n += textSize(s);
  b->writeHeader(0x30, n);
  for (const auto& s : names_) putText(b, 0x04, s);
}
uint8_t AttributeDescriptionList::decode(LdapReader& r) {
  names_.clear();
  LdapReader in{};
  if (!enter(r, 0x30, &in)) return 0;
  while (more(in)) {
    std::string s;
    if (!readBytes(in, 0x04, &s)) return 0;
    names_.push_back(std::move(s));
  }
  return 255;
}

uint32_t Control::getEncodedSize() const {
  // The 3 is the criticality byte value, which encode writes even when it is 0.
  uint32_t n = textSize(controlType) + 3;
  if (controlValue) n += textSize(*controlValue);
  return tlv(n);
}
void Control::encode(Buffer* b) const {
  uint32_t n = textSize(controlType) + 3;
  if (controlValue) n += textSize(*controlValue);
  b->writeHeader(0x30, n);
  putText(b, 0x04, controlType);
  putByteValue(b, 0x01, criticality ? 0xFF : 0x00);
  if (controlValue) putText(b, 0x04, *controlValue);
}
uint8_t Control::decode(LdapReader& r) {
  LdapReader in{};
  // Both optional parts are reset first, so an object used again keeps nothing of an earlier
  // control when they are absent.
  criticality = 0;
  controlValue.reset();
  if (!enter(r, 0x30, &in) || !readBytes(in, 0x04, &controlType)) return 0;
  if (peek(in) == 0x01 && more(in)) {
    uint8_t c = 0;
    if (!readByteValue(in, 0x01, &c)) return 0;
    criticality = c ? 255 : 0;
  }
  // A value that is present but empty stays distinct from an absent one, and encode writes it back
  // as an empty string.
  if (more(in)) {
    std::string v;
    if (!readBytes(in, 0x04, &v)) return 0;
    controlValue = std::move(v);
  }
  return finished(in) ? 255 : 0;
}

// Wiping must come before the members are destroyed, since their memory is then given back with
// whatever it still holds.
AuthenticationChoice::~AuthenticationChoice() { wipeSecrets(); }
void AuthenticationChoice::wipeSecrets() {
  cleanseText(&password_);
  if (sasl_.credentials) cleanseText(&*sasl_.credentials);
}
AuthenticationChoice& AuthenticationChoice::operator=(const AuthenticationChoice& o) {
  // Without this test, assigning an object to itself would wipe the secrets before copying them.
  if (this == &o) return *this;
  // The old secrets go first, because the assignments below may release or only partly overwrite
  // their memory.
  wipeSecrets();
  tag_ = o.tag_;
  password_ = o.password_;
  sasl_ = o.sasl_;
  return *this;
}
// The old password is wiped before the new one is copied, so the argument must not point into
// password_. A null pointer stores an empty password.
void AuthenticationChoice::setSimple(const uint8_t* password, uint32_t n) {
  cleanseText(&password_);
  password_.assign(reinterpret_cast<const char*>(password), password ? n : 0);
  tag_ = 0x80;
}
void AuthenticationChoice::setSasl(const SaslCredentials& sasl) {
  // When handed its own member, wiping would destroy the source, so just the tag changes.
  if (&sasl == &sasl_) {
    tag_ = 0xA3;
    return;
  }
  if (sasl_.credentials) cleanseText(&*sasl_.credentials);
  sasl_ = sasl;
  tag_ = 0xA3;
}
uint32_t AuthenticationChoice::saslSize() const {
  return textSize(sasl_.mechanism) + (sasl_.credentials ? textSize(*sasl_.credentials) : 0);
}
uint32_t AuthenticationChoice::getEncodedSize() const {
  // The SASL form is an element around two strings; any other choice is a single string under its
  // own tag.
  return tag_ == 0xA3 ? tlv(saslSize()) : textSize(password_);
}
void AuthenticationChoice::encode(Buffer* b) const {
  if (tag_ != 0xA3) {
    putText(b, tag_, password_);
    return;
  }
  b->writeHeader(0xA3, saslSize());
  putText(b, 0x04, sasl_.mechanism);
  if (sasl_.credentials) putText(b, 0x04, *sasl_.credentials);
}
uint8_t AuthenticationChoice::decode(LdapReader& r) {
  const uint8_t tag = peek(r);
  if (!more(r)) return 0;
  if (tag == 0xA3) {
    LdapReader in{};
    SaslCredentials s;
    if (!enter(r, 0xA3, &in) || !readBytes(in, 0x04, &s.mechanism)) return 0;
    if (more(in)) {
      std::string c;
      const bool read = readBytes(in, 0x04, &c);
      if (read) s.credentials = c;
      // The local copy is wiped on success and failure alike, before its memory is released.
      cleanseText(&c);
      if (!read) return 0;
    }
    const bool whole = finished(in);
    // Stored only when nothing trails the credentials; a refused element leaves the earlier choice
    // in place. The local copy is wiped after setSasl has taken its own.
    if (whole) setSasl(s);
    if (s.credentials) cleanseText(&*s.credentials);
    return whole ? 255 : 0;
  }
  std::string password;
  if (!readBytes(r, tag, &password)) return 0;
  setSimple(reinterpret_cast<const uint8_t*>(password.data()),
            static_cast<uint32_t>(password.size()));
  // Has to follow setSimple, which sets 0x80; this keeps whatever tag was read, so encoding writes
  // the same one again.
  tag_ = tag;
  OPENSSL_cleanse(password.data(), password.size());
  return 255;
}

// ------------------------------------------------------------- operations

uint8_t LDAPOperation::peekTag(Buffer* b) {
  // Answers 0 for a null Buffer or one read to its end, and does not move the position.
  return b && !b->atEnd() ? b->getData()[b->getPosition()] : 0;
}

uint32_t LDAPResult::resultContentSize() const {
  // The 3 is the result code. A result with code 0 and two empty texts has 3 + 2 + 2 = 7 content
  // bytes. extraSize must count just what encodeExtra writes after them.
  uint32_t n = 3 + textSize(matchedDN_) + textSize(errorMessage_);
  if (referral_) n += tlv(urlsSize(*referral_));
  return n + extraSize();
}
// LDAPMessage's copy constructor stores whatever clone returns, so a result type that is to
// survive copying needs its own clone.
std::unique_ptr<LDAPOperation> LDAPResult::clone() const { return nullptr; }
uint32_t LDAPResult::getEncodedSize() const { return tlv(resultContentSize()); }
void LDAPResult::encode(Buffer* b) const {
  b->writeHeader(tag_, resultContentSize());
  putByteValue(b, 0x0A, resultCode_);
  putText(b, 0x04, matchedDN_);
  putText(b, 0x04, errorMessage_);
  if (referral_) {
    b->writeHeader(0x83, urlsSize(*referral_));
    putUrls(b, *referral_);
  }
  encodeExtra(b);
}
uint8_t LDAPResult::decode(LdapReader& r) {
  LdapReader in{};
  referral_.reset();
  if (!enter(r, tag_, &in) || !readByteValue(in, 0x0A, &resultCode_) ||
      !readBytes(in, 0x04, &matchedDN_) || !readBytes(in, 0x04, &errorMessage_))
    return 0;
  if (more(in) && peek(in) == 0x83) {
    LdapReader urls{};
    Referral list;
    if (!enter(in, 0x83, &urls) || !readUrls(urls, &list)) return 0;
    referral_ = std::move(list);
  }
  // Subclasses read their additional elements here, after the common ones; whatever they leave
  // unread makes the finished test fail.
  if (!decodeExtra(in)) return 0;
  return finished(in) ? 255 : 0;
}

std::unique_ptr<LDAPOperation> BindResponse::clone() const {
  return std::make_unique<BindResponse>(*this);
}
uint32_t BindResponse::extraSize() const { return saslCreds_ ? textSize(*saslCreds_) : 0; }
void BindResponse::encodeExtra(Buffer* b) const {
  if (saslCreds_) putText(b, 0x87, *saslCreds_);
}
uint8_t BindResponse::decodeExtra(LdapReader& r) {
  saslCreds_.reset();
  // The credentials are optional, and a different tag is left unread for LDAPResult::decode to
  // refuse.
  if (more(r) && peek(r) == 0x87) {
    std::string c;
    if (!readBytes(r, 0x87, &c)) return 0;
    saslCreds_ = std::move(c);
  }
  return 255;
}

std::unique_ptr<LDAPOperation> ExtendedResponse::clone() const {
  return std::make_unique<ExtendedResponse>(*this);
}
uint32_t ExtendedResponse::extraSize() const {
  return (name_ ? textSize(*name_) : 0) + (value_ ? textSize(*value_) : 0);
}
void ExtendedResponse::encodeExtra(Buffer* b) const {
  if (name_) putText(b, 0x8A, *name_);
  if (value_) putText(b, 0x8B, *value_);
}
uint8_t ExtendedResponse::decodeExtra(LdapReader& r) {
  name_.reset();
  value_.reset();
  std::string s;
  // Both parts are optional but have a fixed order. A name placed after the value is not read, and
  // the finished test in LDAPResult::decode then refuses the response.
  if (more(r) && peek(r) == 0x8A) {
    if (!readBytes(r, 0x8A, &s)) return 0;
    name_ = s;
  }
  if (more(r) && peek(r) == 0x8B) {
    if (!readBytes(r, 0x8B, &s)) return 0;
    value_ = s;
  }
  return 255;
}

std::unique_ptr<LDAPOperation> BindRequest::clone() const {
  return std::make_unique<BindRequest>(*this);
}
uint32_t BindRequest::contentSize() const { return 3 + textSize(name_) + auth_.getEncodedSize(); }
uint32_t BindRequest::getEncodedSize() const { return tlv(contentSize()); }
void BindRequest::encode(Buffer* b) const {
  b->writeHeader(tag_, contentSize());
  putByteValue(b, 0x02, version_);
  putText(b, 0x04, name_);
  auth_.encode(b);
}
uint8_t BindRequest::decode(LdapReader& r) {
  LdapReader in{};
  uint32_t version = 0;
  // The version is encoded as one signed byte, so 127 is the limit. A negative number arrives from
  // readInt as a large unsigned one and fails the same comparison.
  if (!enter(r, tag_, &in) || !readInt(in, 0x02, &version) || version > 127 ||
      !readBytes(in, 0x04, &name_) || !auth_.decode(in) || !finished(in))
    return 0;
  version_ = static_cast<uint8_t>(version);
  return 255;
}

std::unique_ptr<LDAPOperation> UnbindRequest::clone() const {
  return std::make_unique<UnbindRequest>(*this);
}
void UnbindRequest::encode(Buffer* b) const { b->writeHeader(tag_, 0); }
uint8_t UnbindRequest::decode(LdapReader& r) {
  LdapReader in{};
  // An unbind carries no content; even one byte inside it is refused.
  return enter(r, tag_, &in) && finished(in) ? 255 : 0;
}

// Written out because Filter cannot be copied; the tree is cloned, so the two requests do not
// share it.
SearchRequest::SearchRequest(const SearchRequest& o)
    : LDAPOperation(o),
      baseObject_(o.baseObject_),
      scope_(o.scope_),
      deref_(o.deref_),
      typesOnly_(o.typesOnly_),
      sizeLimit_(o.sizeLimit_),
      timeLimit_(o.timeLimit_),
      filter_(o.filter_ ? o.filter_->clone() : nullptr),
      attributes_(o.attributes_) {}

std::unique_ptr<LDAPOperation> SearchRequest::clone() const {
  return std::make_unique<SearchRequest>(*this);
}
const Filter& SearchRequest::filterOrDefault() const {
  // Built once on first use and never deleted, so it stays usable during static destruction too.
  // Initialisation of a local static is thread-safe.
  static const Filter* const kAnyObject = [] {
    auto* f = new Filter;
    f->setTag(0x87);
    f->setPresent("objectclass");
    return f;
  }();
  // A missing filter and one whose tag is still 255 are both replaced by the presence test on
  // objectclass. Size and encoding both ask here, so they agree on the filter in use; the default
  // takes 2 + 11 = 13 bytes.
  return filter_ && filter_->getTag() != 255 ? *filter_ : *kAnyObject;
}
uint32_t SearchRequest::contentSize() const {
  // The three 3s are scope, alias handling and the types-only flag; the two limits vary with their
  // value from 3 to 6 bytes.
  return textSize(baseObject_) + 3 + 3 + intSize(sizeLimit_) + intSize(timeLimit_) + 3 +
         filterOrDefault().getEncodedSize() + attributes_.getEncodedSize();
}
uint32_t SearchRequest::getEncodedSize() const { return tlv(contentSize()); }
void SearchRequest::encode(Buffer* b) const {
  b->writeHeader(tag_, contentSize());
  putText(b, 0x04, baseObject_);
  putByteValue(b, 0x0A, scope_);
  putByteValue(b, 0x0A, deref_);
  putInt(b, 0x02, sizeLimit_);
  putInt(b, 0x02, timeLimit_);
  putByteValue(b, 0x01, typesOnly_ ? 0xFF : 0x00);
  filterOrDefault().encode(b);
  attributes_.encode(b);
}
uint8_t SearchRequest::decode(LdapReader& r) {
  LdapReader in{};
  uint8_t typesOnly = 0;
  // The last test makes sure something of this element is left, because the filter decoder does
  // not know its limit.
  if (!enter(r, tag_, &in) || !readBytes(in, 0x04, &baseObject_) ||
      !readByteValue(in, 0x0A, &scope_) || !readByteValue(in, 0x0A, &deref_) ||
      !readInt(in, 0x02, &sizeLimit_) || !readInt(in, 0x02, &timeLimit_) ||
      !readByteValue(in, 0x01, &typesOnly) || !more(in))
    return 0;
  typesOnly_ = typesOnly ? 255 : 0;
  // The filter reads from the Buffer; it must stay inside this element.
  auto f = std::make_unique<Filter>();
  if (!f->decode(in.b) || pos(in) > in.end) return 0;
  // Replaced only after the new filter has been read and found to fit; a failed filter keeps the
  // old one.
  filter_ = std::move(f);
  return attributes_.decode(in) && finished(in) ? 255 : 0;
}

// Shared by SearchResultEntry and AddRequest, which have the same layout of name and attributes
// and differ in the tag.
uint32_t EntryOperation::contentSize() const {
  return textSize(name_) + attributes_.getEncodedSize();
}
uint32_t EntryOperation::getEncodedSize() const { return tlv(contentSize()); }
void EntryOperation::encode(Buffer* b) const {
  b->writeHeader(tag_, contentSize());
  putText(b, 0x04, name_);
  attributes_.encode(b);
}
uint8_t EntryOperation::decode(LdapReader& r) {
  LdapReader in{};
  return enter(r, tag_, &in) && readBytes(in, 0x04, &name_) && attributes_.decode(in) &&
                 finished(in)
             ? 255
             : 0;
}
std::unique_ptr<LDAPOperation> SearchResultEntry::clone() const {
  return std::make_unique<SearchResultEntry>(*this);
}
std::unique_ptr<LDAPOperation> AddRequest::clone() const {
  return std::make_unique<AddRequest>(*this);
}

std::unique_ptr<LDAPOperation> SearchResultReference::clone() const {
  return std::make_unique<SearchResultReference>(*this);
}
// The addresses stand directly under the operation's tag, without an inner sequence, so this one
// header is all there is to count.
uint32_t SearchResultReference::getEncodedSize() const { return tlv(urlsSize(urls_)); }
void SearchResultReference::encode(Buffer* b) const {
  b->writeHeader(tag_, urlsSize(urls_));
  putUrls(b, urls_);
}
uint8_t SearchResultReference::decode(LdapReader& r) {
  LdapReader in{};
  // readUrls runs to the end of in, so no finished test is needed; an empty list is accepted.
  return enter(r, tag_, &in) && readUrls(in, &urls_) ? 255 : 0;
}

std::unique_ptr<LDAPOperation> ModifyRequest::clone() const {
  return std::make_unique<ModifyRequest>(*this);
}
uint32_t ModifyRequest::contentSize() const {
  return textSize(object_) + changes_.getEncodedSize();
}
uint32_t ModifyRequest::getEncodedSize() const { return tlv(contentSize()); }
void ModifyRequest::encode(Buffer* b) const {
  b->writeHeader(tag_, contentSize());
  putText(b, 0x04, object_);
  changes_.encode(b);
}
uint8_t ModifyRequest::decode(LdapReader& r) {
  LdapReader in{};
  return enter(r, tag_, &in) && readBytes(in, 0x04, &object_) && changes_.decode(in) && finished(in)
             ? 255
             : 0;
}

// One change is the kind of operation, 3 bytes, followed by the attribute it applies to.
uint32_t LDAPModification::contentSize() const { return 3 + modification_.getEncodedSize(); }
uint32_t LDAPModification::getEncodedSize() const { return tlv(contentSize()); }
void LDAPModification::encode(Buffer* b) const {
  b->writeHeader(0x30, contentSize());
  putByteValue(b, 0x0A, operation_);
  modification_.encode(b);
}
uint8_t LDAPModification::decode(LdapReader& r) {
  LdapReader in{};
  modification_ = AttributeTypeAndValues();
  return enter(r, 0x30, &in) && readByteValue(in, 0x0A, &operation_) && modification_.decode(in) &&
                 finished(in)
             ? 255
             : 0;
}

std::unique_ptr<LDAPOperation> DelRequest::clone() const {
  return std::make_unique<DelRequest>(*this);
}
// The name itself is the content of the operation's tag, with no sequence around it: an entry name
// of 10 bytes takes 12.
uint32_t DelRequest::getEncodedSize() const { return textSize(entry_); }
void DelRequest::encode(Buffer* b) const { putText(b, tag_, entry_); }
uint8_t DelRequest::decode(LdapReader& r) { return readBytes(r, tag_, &entry_) ? 255 : 0; }

std::unique_ptr<LDAPOperation> ModifyDNRequest::clone() const {
  return std::make_unique<ModifyDNRequest>(*this);
}
uint32_t ModifyDNRequest::contentSize() const {
  uint32_t n = textSize(entry_) + textSize(newRdn_);
  // version_ decides the layout: only at 3 do the flag and the optional new parent follow the two
  // names. encode and decode test the same field, and the three have to change together.
  if (version_ == 3) {
    n += 3;
    if (newSuperior_) n += textSize(*newSuperior_);
  }
  return n;
}
uint32_t ModifyDNRequest::getEncodedSize() const { return tlv(contentSize()); }
void ModifyDNRequest::encode(Buffer* b) const {
  b->writeHeader(tag_, contentSize());
  putText(b, 0x04, entry_);
  putText(b, 0x04, newRdn_);
  if (version_ != 3) return;
  putByteValue(b, 0x01, deleteOldRdn_ ? 0xFF : 0x00);
  if (newSuperior_) putText(b, 0xA0, *newSuperior_);
}
uint8_t ModifyDNRequest::decode(LdapReader& r) {
  LdapReader in{};
  newSuperior_.reset();
  if (!enter(r, tag_, &in) || !readBytes(in, 0x04, &entry_) || !readBytes(in, 0x04, &newRdn_))
    return 0;
  // With another version nothing more is read, so extra elements fail the finished test below.
  if (version_ == 3 && more(in)) {
    uint8_t d = 0;
    if (!readByteValue(in, 0x01, &d)) return 0;
    deleteOldRdn_ = d ? 255 : 0;
    if (more(in)) {
      std::string s;
      if (!readBytes(in, 0xA0, &s)) return 0;
      newSuperior_ = std::move(s);
    }
  }
  return finished(in) ? 255 : 0;
}

std::unique_ptr<LDAPOperation> CompareRequest::clone() const {
  return std::make_unique<CompareRequest>(*this);
}
uint32_t CompareRequest::contentSize() const { return textSize(entry_) + ava_.getEncodedSize(); }
uint32_t CompareRequest::getEncodedSize() const { return tlv(contentSize()); }
void CompareRequest::encode(Buffer* b) const {
  b->writeHeader(tag_, contentSize());
  putText(b, 0x04, entry_);
  ava_.encode(b);
}
uint8_t CompareRequest::decode(LdapReader& r) {
  LdapReader in{};
  // The assertion reads from the Buffer without knowing the limit of in. That is why something
  // must be left beforehand and the position is compared with the end afterwards.
  if (!enter(r, tag_, &in) || !readBytes(in, 0x04, &entry_) || !more(in) || !ava_.decode(in.b) ||
      pos(in) > in.end)
    return 0;
  return finished(in) ? 255 : 0;
}

std::unique_ptr<LDAPOperation> AbandonRequest::clone() const {
  return std::make_unique<AbandonRequest>(*this);
}
uint32_t AbandonRequest::getEncodedSize() const { return intSize(id_); }
// The number of the message to abandon is written as the content of the operation's own tag, with
// no separate integer element inside.
void AbandonRequest::encode(Buffer* b) const { putInt(b, tag_, id_); }
uint8_t AbandonRequest::decode(LdapReader& r) { return readInt(r, tag_, &id_) ? 255 : 0; }

std::unique_ptr<LDAPOperation> ExtendedRequest::clone() const {
  return std::make_unique<ExtendedRequest>(*this);
}
uint32_t ExtendedRequest::contentSize() const {
  return textSize(name_) + (value_ ? textSize(*value_) : 0);
}
uint32_t ExtendedRequest::getEncodedSize() const { return tlv(contentSize()); }
void ExtendedRequest::encode(Buffer* b) const {
  b->writeHeader(tag_, contentSize());
  putText(b, 0x80, name_);
  if (value_) putText(b, 0x81, *value_);
}
uint8_t ExtendedRequest::decode(LdapReader& r) {
  LdapReader in{};
  value_.reset();
  if (!enter(r, tag_, &in) || !readBytes(in, 0x80, &name_)) return 0;
  // The value is optional; when present it must be the last element.
  if (more(in)) {
    std::string v;
    if (!readBytes(in, 0x81, &v)) return 0;
    value_ = std::move(v);
  }
  return finished(in) ? 255 : 0;
}

// ---------------------------------------------------------------- message

namespace {

// Maps the tag octet of an operation to an empty object that can decode it. An unlisted tag gives
// null, which makes LDAPMessage::decode fail. A new operation class needs its line here to be
// received.
std::unique_ptr<LDAPOperation> operationFor(uint8_t tag) {
  switch (tag) {
    case 0x42: return std::make_unique<UnbindRequest>();
    case 0x4A: return std::make_unique<DelRequest>();
    case 0x50: return std::make_unique<AbandonRequest>();
    case 0x60: return std::make_unique<BindRequest>();
    case 0x61: return std::make_unique<BindResponse>();
    case 0x63: return std::make_unique<SearchRequest>();
    case 0x64: return std::make_unique<SearchResultEntry>();
    case 0x65: return std::make_unique<SearchResultDone>();
    case 0x66: return std::make_unique<ModifyRequest>();
    case 0x67: return std::make_unique<ModifyResponse>();
    case 0x68: return std::make_unique<AddRequest>();
    case 0x69: return std::make_unique<AddResponse>();
    case 0x6B: return std::make_unique<DelResponse>();
    case 0x6C: return std::make_unique<ModifyDNRequest>();
    case 0x6D: return std::make_unique<ModifyDNResponse>();
    case 0x6E: return std::make_unique<CompareRequest>();
    case 0x6F: return std::make_unique<CompareResponse>();
    case 0x73: return std::make_unique<SearchResultReference>();
    case 0x77: return std::make_unique<ExtendedRequest>();
    case 0x78: return std::make_unique<ExtendedResponse>();
    default: return nullptr;
  }
}

}  // namespace

// Copies deeply through the virtual clone, since the concrete type of the operation is not known
// here.
LDAPMessage::LDAPMessage(const LDAPMessage& o)
    : id_(o.id_),
      op_(o.op_ ? o.op_->clone() : nullptr),
      controls_(o.controls_ ? std::make_unique<Controls>(*o.controls_) : nullptr) {}

// Abandoning message 5 in message 6 counts 3 + 3 = 6 and is sent as 30 06 02 01 06 50 01 05.
uint32_t LDAPMessage::contentSize() const {
  return intSize(id_) + (op_ ? op_->getEncodedSize() : 0) +
         (controls_ ? controls_->getEncodedSize(0xA0) : 0);
}
uint32_t LDAPMessage::getEncodedSize() const { return tlv(contentSize()); }
void LDAPMessage::encode(Buffer* b) const {
  // Without an operation only the number and any controls are written; decode does not accept such
  // a message, so one has to be set before sending.
  b->writeHeader(0x30, contentSize());
  putInt(b, 0x02, id_);
  if (op_) op_->encode(b);
  if (controls_) controls_->encode(b, 0xA0);
}

uint8_t LDAPMessage::decode(Buffer* b) {
  // Dropped before reading, so after a failure the message has neither operation nor controls,
  // while id_ keeps its earlier value.
  op_.reset();
  controls_.reset();
  if (!b) return 0;
  // The limit is the Buffer's length, not this message's; bytes behind the message are allowed and
  // the position ends just before them.
  LdapReader whole{b, b->getLength()};
  LdapReader in{};
  const uint32_t start = b->getPosition();
  uint32_t id = 0;
  // The first comparison covers a position already beyond the length. Each failure in this method
  // puts the position back to start, so the caller finds the Buffer as it was.
  if (whole.end < start || !enter(whole, 0x30, &in) || !readInt(in, 0x02, &id) || !more(in)) {
    b->setPosition(start);
    return 0;
  }
  auto op = operationFor(peek(in));
  if (!op || !op->decode(in)) {
    b->setPosition(start);
    return 0;
  }
  // Controls may follow any operation.
  std::unique_ptr<Controls> controls;
  // Whatever is left inside the message after the operation has to be the control list.
  if (more(in)) {
    controls = std::make_unique<Controls>();
    if (!controls->decode(in, 0xA0)) {
      b->setPosition(start);
      return 0;
    }
  }
  if (!finished(in)) {
    b->setPosition(start);
    return 0;
  }
  // Taken over only now that the whole message has been read to its exact end.
  id_ = id;
  op_ = std::move(op);
  controls_ = std::move(controls);
  return 255;
}

// Finds the full message size from its first n bytes. It returns 1 with *total set, 0 when more
// bytes are needed, and -1 when this cannot be a message or is too long. For 30 82 01 0A two bytes
// give 0, while all four give 4 + 266 = 270. LDAPConnection::receive relies on the 0 to fetch the
// remaining length octets.
int LDAPMessage::frameLength(const uint8_t* bytes, size_t n, uint32_t* total) {
  if (n < 1) return 0;
  if (bytes[0] != 0x30) return -1;
  if (n < 2) return 0;
  uint32_t length = bytes[1];
  uint32_t header = 2;
  if (length & 0x80) {
    const uint32_t count = length & 0x7F;
    if (count == 0 || count > 4) return -1;
    if (n < 2 + count) return 0;
    length = 0;
    for (uint32_t i = 0; i < count; ++i) length = (length << 8) | bytes[2 + i];
    header += count;
  }
  // Subtracting on this side avoids an overflow: header + length could wrap for a length near the
  // 32-bit limit.
  if (length > kMaxMessage - header) return -1;
  *total = header + length;
  return 1;
}

// Bytes still to come when n bytes of a message are held at the position: with the 4 header bytes
// above it gives 266. The result 0 stands for a complete message but also for a header that is
// unfinished or refused, so it does not prove that the message is whole.
uint32_t LDAPMessage::remainingLength(Buffer* b, uint32_t n) {
  if (!b || b->remaining() < n) return 0;
  uint32_t total = 0;
  if (frameLength(b->getData() + b->getPosition(), n, &total) != 1 || total < n) return 0;
  return total - n;
}

// Generates the list code for the item types in use; other source files see only the declarations
// and link against these.
template class LdapList<LDAPAttributeValue, 0x31>;
template class LdapList<PartialAttribute>;
template class LdapList<Control>;
template class LdapList<LDAPModification>;
