// The reply of a time-stamp authority: its status and the token.
#include "Buffer.h"
#include "ContentInfo.h"
#include "PkixInternal.h"
#include "TimeStamp.h"

using pkix::copyOf;
using pkix::replaceWithCopy;

TimeStampResp::~TimeStampResp() {
  delete status_;
  delete token_;
}

TimeStampResp* TimeStampResp::clone() const {
  auto* c = new TimeStampResp();
  c->status_ = copyOf(status_);
  c->token_ = copyOf(token_);
  return c;
}

void TimeStampResp::setStatus(const PKIStatusInfo* status) { replaceWithCopy(status_, status); }
PKIStatusInfo* TimeStampResp::getStatus() const { return copyOf(status_); }
void TimeStampResp::setTimeStampToken(const ContentInfo* token) { replaceWithCopy(token_, token); }
ContentInfo* TimeStampResp::getTimeStampToken() const { return copyOf(token_); }

uint32_t TimeStampResp::contentSize(Buffer* b) const {
  uint32_t n = 0;
  if (status_) n += status_->getEncodedSize(b);
  if (token_) n += token_->getEncodedSize(b);
  return n;
}

uint32_t TimeStampResp::getEncodedSize(Buffer* b) const {
  return b->sizeOfSequence(contentSize(b));
}

void TimeStampResp::encode(Buffer* b) const {
  // The header carries the content length, so the members are sized before any byte is written.
  // contentSize must test the same members as the two lines below, or the length written would not
  // match the bytes that follow.
  b->writeSequenceHeader(contentSize(b));
  if (status_) status_->encode(b);
  if (token_) token_->encode(b);
}

bool TimeStampResp::decode(Buffer* b) {
  uint32_t end = 0;
  if (!pkix::readHeaderOf(b, 0x30, &end)) return false;
  // Runs only once the header has been read: when the header fails, the earlier status and token
  // stay as they were. After a later failure the record keeps what was read so far.
  delete token_;
  token_ = nullptr;
  delete status_;
  status_ = new PKIStatusInfo();
  if (!status_->decode(b) || b->getPosition() > end) return false;
  // The token is optional: a reply whose SEQUENCE ends right after the status, as a refusal does,
  // is complete.
  if (b->getPosition() == end) return true;
  token_ = new TimeStampToken();
  // 2 (certificates not read as X.509) leaves the token unfinished.
  return token_->decode(b) == 1 && b->getPosition() == end;
}
