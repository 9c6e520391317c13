/*
 * Turns a search filter tree into tagged bytes in a Buffer, reads one back and prints it as text.
 * The tag octet of a Filter selects which of its members counts: the operand list, the negated
 * filter, the assertion, the substrings, the presence name or the extensible match. Encoding needs
 * sizes before bytes, because a header carries the length of content not yet written, so
 * contentSize and encode must branch alike. Decoding starts at the Buffer's position and recurses
 * through decodeAt, which keeps the tag at 255 until the whole filter has been read.
 */
#include "LdapFilter.h"

#include "Buffer.h"

namespace {

// Octets taken by the tag and length field in front of n content bytes. It has to agree with what
// Buffer::writeHeader writes, or the enclosing lengths come out wrong. A length of 200 is written
// as 0x81 0xC8, so with the tag the header takes 3.
uint32_t hdr(uint32_t n) {
  return n < 0x80 ? 2 : n < 0x100 ? 3 : n < 0x10000 ? 4 : n < 0x1000000 ? 5 : 6;
}
uint32_t primitiveSize(const std::string& s) {
  return hdr(static_cast<uint32_t>(s.size())) + static_cast<uint32_t>(s.size());
}

void writePrimitive(Buffer* b, uint8_t tag, const std::string& s) {
  b->writeHeader(tag, static_cast<uint32_t>(s.size()));
  b->putBytes(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
}

// The next element must have this tag; its content (held whole) into out.
bool readPrimitive(Buffer* b, uint8_t tag, std::string* out) {
  uint8_t t = 0;
  uint32_t n = 0;
  // The remaining bytes are checked before the copy below, which takes n bytes straight from the
  // Buffer's memory.
  if (!b->readHeader(&t, &n) || t != tag || b->remaining() < n) return false;
  out->assign(reinterpret_cast<const char*>(b->getData() + b->getPosition()), n);
  b->setPosition(b->getPosition() + n);
  return true;
}

// Reads a header with this tag; *end is where its content stops.
bool enter(Buffer* b, uint8_t tag, uint32_t* end) {
  uint8_t t = 0;
  uint32_t n = 0;
  // The content is measured against the Buffer, not against an enclosing element, so callers
  // compare the position with their own end afterwards.
  if (!b->readHeader(&t, &n) || t != tag || b->remaining() < n) return false;
  *end = b->getPosition() + n;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- AVA

uint32_t AttributeValueAssertion::contentSize() const {
  return primitiveSize(desc_) + primitiveSize(value_);
}

uint32_t AttributeValueAssertion::getEncodedSize(uint8_t) const {
  return hdr(contentSize()) + contentSize();
}

// With description cn and value abc the content is 4 + 5 = 9 bytes. Under tag 0xA3 that gives A3
// 09, then 04 02 and cn, then 04 03 and abc, 11 bytes in all.
void AttributeValueAssertion::encode(Buffer* b, uint8_t tag) const {
  b->writeHeader(tag, contentSize());
  writePrimitive(b, 0x04, desc_);
  writePrimitive(b, 0x04, value_);
}

uint8_t AttributeValueAssertion::decode(Buffer* b, uint8_t tag) {
  uint32_t end = 0;
  // The closing position test refuses a third element as well as strings that ran past the
  // announced end.
  if (!enter(b, tag, &end) || !readPrimitive(b, 0x04, &desc_) || !readPrimitive(b, 0x04, &value_) ||
      b->getPosition() != end)
    return 0;
  return 255;
}

// ---------------------------------------------------------------- Filter

Filter::~Filter() = default;

void Filter::reset() {
  not_.reset();
  operands_.clear();
  ava_.reset();
  substrings_.reset();
  present_.clear();
  extensible_.reset();
}

// Nested filters are cloned recursively, so the copy shares no node with the original and either
// can be changed or destroyed alone.
std::unique_ptr<Filter> Filter::clone() const {
  auto f = std::make_unique<Filter>();
  f->tag_ = tag_;
  if (not_) f->not_ = not_->clone();
  for (const auto& o : operands_) f->operands_.push_back(o->clone());
  if (ava_) f->ava_ = std::make_unique<AttributeValueAssertion>(*ava_);
  if (substrings_) f->substrings_ = std::make_unique<SubstringFilter>(*substrings_);
  f->present_ = present_;
  if (extensible_) f->extensible_ = std::make_unique<MatchingRuleAssertion>(*extensible_);
  return f;
}

// The setters store copies and leave tag_ as it is. Since encoding goes by the tag, the caller has
// to set the matching one with setTag.
void Filter::setAttributeValueAssertion(const AttributeValueAssertion& a) {
  ava_ = std::make_unique<AttributeValueAssertion>(a);
}
void Filter::setNot(const Filter& inner) { not_ = inner.clone(); }
void Filter::addOperand(const Filter& operand) { operands_.push_back(operand.clone()); }
void Filter::setSubstrings(const SubstringFilter& s) {
  substrings_ = std::make_unique<SubstringFilter>(s);
}
void Filter::setPresent(const char* description) { present_ = description ? description : ""; }
void Filter::setExtensibleMatch(const MatchingRuleAssertion& m) {
  extensible_ = std::make_unique<MatchingRuleAssertion>(m);
}

uint32_t Filter::contentSize() const {
  uint32_t n = 0;
  switch (tag_) {
    case 0xA0:
    case 0xA1:
      for (const auto& o : operands_) n += o->getEncodedSize();
      return n;
    case 0xA2: return not_ ? not_->getEncodedSize() : 0;
    case 0xA3:
    case 0xA5:
    case 0xA6:
    case 0xA8: return 0;  // an assertion writes its own header (encode, getEncodedSize)
    case 0xA4: {
      if (!substrings_) return 0;
      uint32_t items = 0;
      for (const auto& s : substrings_->substrings) items += primitiveSize(s.text);
      // The pieces sit in an inner sequence with its own header. Type cn with the single piece ab
      // gives 4 + 2 + 4 = 10 bytes.
      return primitiveSize(substrings_->type) + hdr(items) + items;
    }
    case 0x87: return static_cast<uint32_t>(present_.size());
    case 0xA9: {
      if (!extensible_) return 0;
      const MatchingRuleAssertion& m = *extensible_;
      if (!m.matchingRule.empty()) n += primitiveSize(m.matchingRule);
      if (!m.type.empty()) n += primitiveSize(m.type);
      n += primitiveSize(m.matchValue);
      // Tag, length and one value byte; a negative dnAttributes means the element is left out.
      if (m.dnAttributes >= 0) n += 3;
      return n;
    }
    default: return 0;
  }
}

uint32_t Filter::getEncodedSize() const {
  // An assertion is sized together with its own header. When none is set, encode writes a bare
  // header with length 0, which is the 2 returned here.
  if (tag_ == 0xA3 || tag_ == 0xA5 || tag_ == 0xA6 || tag_ == 0xA8)
    return ava_ ? ava_->getEncodedSize(tag_) : 2;
  uint32_t c = contentSize();
  return hdr(c) + c;
}

void Filter::encode(Buffer* b) const {
  switch (tag_) {
    case 0xA3:
    case 0xA5:
    case 0xA6:
    case 0xA8:
      if (ava_) {
        ava_->encode(b, tag_);
        return;
      }
      break;
    default: break;
  }
  // An assertion tag without an assertion also arrives here, with a content size of 0.
  b->writeHeader(tag_, contentSize());
  switch (tag_) {
    case 0xA0:
    case 0xA1:
      for (const auto& o : operands_) o->encode(b);
      break;
    case 0xA2:
      if (not_) not_->encode(b);
      break;
    case 0xA4:
      if (substrings_) {
        writePrimitive(b, 0x04, substrings_->type);
        uint32_t items = 0;
        for (const auto& s : substrings_->substrings) items += primitiveSize(s.text);
        b->writeHeader(0x30, items);
        for (const auto& s : substrings_->substrings) writePrimitive(b, s.tag, s.text);
      }
      break;
    case 0x87:
      b->putBytes(reinterpret_cast<const uint8_t*>(present_.data()),
                  static_cast<uint32_t>(present_.size()));
      break;
    case 0xA9:
      if (extensible_) {
        const MatchingRuleAssertion& m = *extensible_;
        if (!m.matchingRule.empty()) writePrimitive(b, 0x81, m.matchingRule);
        if (!m.type.empty()) writePrimitive(b, 0x82, m.type);
        writePrimitive(b, 0x83, m.matchValue);
        if (m.dnAttributes >= 0) b->writeTaggedByte(m.dnAttributes ? 0xFF : 0x00, 0x84);
      }
      break;
    default: break;
  }
}

uint8_t Filter::decodeAt(Buffer* b, int depth) {
  reset();
  tag_ = 255;
  // The outermost filter has depth 1, so 32 levels are read and a thirty-third is refused. The end
  // test comes before peekByte, which needs a byte to look at.
  if (depth > kMaxDepth || b->atEnd()) return 0;
  const uint8_t tag = b->peekByte();
  uint32_t end = 0;
  switch (tag) {
    case 0xA0:
    case 0xA1:
      if (!enter(b, tag, &end)) return 0;
      while (b->getPosition() < end) {
        auto f = std::make_unique<Filter>();
        // A child checks its length only against the Buffer, so one that reaches beyond this
        // element is caught here. An empty and/or list skips the loop and is accepted.
        if (!f->decodeAt(b, depth + 1) || b->getPosition() > end) return 0;
        operands_.push_back(std::move(f));
      }
      break;
    case 0xA2:
      if (!enter(b, tag, &end)) return 0;
      not_ = std::make_unique<Filter>();
      if (!not_->decodeAt(b, depth + 1) || b->getPosition() != end) return 0;
      break;
    case 0xA3:
    case 0xA5:
    case 0xA6:
    case 0xA8:
      ava_ = std::make_unique<AttributeValueAssertion>();
      if (!ava_->decode(b, tag)) return 0;
      break;
    case 0xA4: {
      uint32_t itemsEnd = 0;
      substrings_ = std::make_unique<SubstringFilter>();
      // The inner sequence must stop exactly where the filter stops, which rules out anything
      // after the pieces.
      if (!enter(b, tag, &end) || !readPrimitive(b, 0x04, &substrings_->type) ||
          !enter(b, 0x30, &itemsEnd) || itemsEnd != end)
        return 0;
      while (b->getPosition() < end) {
        Substring s;
        s.tag = b->peekByte();
        // readPrimitive is given the tag just peeked and would match whatever it is, so the three
        // permitted tags are checked first.
        if ((s.tag != 0x80 && s.tag != 0x81 && s.tag != 0x82) || !readPrimitive(b, s.tag, &s.text))
          return 0;
        substrings_->substrings.push_back(s);
      }
      if (b->getPosition() != end) return 0;
      break;
    }
    case 0x87:
      if (!readPrimitive(b, 0x87, &present_)) return 0;
      break;
    case 0xA9: {
      if (!enter(b, tag, &end)) return 0;
      auto m = std::make_unique<MatchingRuleAssertion>();
      // The rule and the type are optional but come in this order. Testing the position first
      // keeps an octet behind this element from being taken for one of them.
      if (b->getPosition() < end && b->peekByte() == 0x81 &&
          !readPrimitive(b, 0x81, &m->matchingRule))
        return 0;
      if (b->getPosition() < end && b->peekByte() == 0x82 && !readPrimitive(b, 0x82, &m->type))
        return 0;
      if (!readPrimitive(b, 0x83, &m->matchValue)) return 0;
      // An absent flag leaves dnAttributes at -1, so encoding the filter again omits it too; a
      // nonzero byte becomes 1 and is written back as 0xFF.
      if (b->getPosition() < end) {
        uint8_t v = 0;
        if (!b->readTaggedByte(&v, 0x84)) return 0;
        m->dnAttributes = v ? 1 : 0;
      }
      if (b->getPosition() != end) return 0;
      extensible_ = std::move(m);
      break;
    }
    default: return 0;
  }
  // Set last, so a filter whose decoding failed still reports 255 even if some members were
  // filled.
  tag_ = tag;
  return 255;
}

std::string Filter::toString() const {
  // Joins the parts with blanks inside parentheses. An and of cn = a and sn = b prints as "( &( (
  // cn = a ) ( sn = b ) ))".
  auto list = [](const std::vector<std::string>& items) {
    std::string s = "( ";
    for (const auto& i : items) s += i + " ";
    return s + ")";
  };
  switch (tag_) {
    case 0xA0:
    case 0xA1: {
      std::vector<std::string> items;
      for (const auto& o : operands_) items.push_back(o->toString());
      return std::string("( ") + (tag_ == 0xA0 ? "&" : "|") + list(items) + ")";
    }
    case 0xA2: return std::string("( !") + (not_ ? not_->toString() : "") + ")";
    case 0xA3:
    case 0xA5:
    case 0xA6:
    case 0xA8: {
      const char* op = tag_ == 0xA3   ? " = "
                       : tag_ == 0xA5 ? " >= "
                       : tag_ == 0xA6 ? " <= "
                                      : " ~= ";
      if (!ava_) return {};
      return "( " + ava_->getAttributeDesc() + op + ava_->getAssertionValue() + ")";
    }
    case 0xA4: {
      if (!substrings_) return {};
      std::vector<std::string> items;
      // Only a middle piece gets stars: initial ab followed by any c on type cn prints as "( cn =
      // ( ab * c * ) )".
      for (const auto& s : substrings_->substrings)
        items.push_back(s.tag == 0x81 ? "* " + s.text + " *" : s.text);
      return "( " + substrings_->type + " = " + list(items) + ")";
    }
    case 0x87: return "( " + present_ + "=* )";
    default: return {};
  }
}
