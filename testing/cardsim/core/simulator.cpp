/*
 * Puts a simulated card behind two entry points: onFrame takes payloads from the reader side,
 * onControl takes text commands that arm faults or look into the card. One-byte payloads with a
 * known code switch power, reset the card or ask for its ATR; other payloads, unless withheld, go
 * through exchange, which applies the armed faults before and after the card does its work. Both
 * sides share the card, the fault plan, the inserted flag and the log without locking, so calls
 * must not overlap. A power cut goes from exchange back to onFrame, which marks the card removed
 * and asks its caller to disconnect.
 */
#include "simulator.h"

#include "fs2fff_card.h"

#include "key_objects.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

namespace cardsim {

namespace {

bool parseUint(const std::string& s, uint64_t max, uint64_t* out) {
  // Nineteen digits reach at most 9999999999999999999, which is below 2^64, so the sum below
  // cannot overflow. On failure out keeps its old value.
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

// Reads a status word high byte first, so 6A82 gives 0x6A82. out is set only on success.
bool parseSw(const std::string& s, uint16_t* out) {
  if (s.size() != 4) return false;
  auto b = fromHex(s);
  if (!b || b->size() != 2) return false;
  *out = be16(b->data());
  return true;
}

// Visits a DF before its children, depth first, and passes over EFs, so fn is called for DFs only.
void walkDfs(const File& f, const std::function<void(const File&)>& fn) {
  if (!f.isDF()) return;
  fn(f);
  for (const auto& c : f.children) walkDfs(*c, fn);
}

std::string hex2(uint8_t v) {
  char t[3];
  std::snprintf(t, sizeof t, "%02X", v);
  return t;
}

}  // namespace

std::string FaultPlan::describe() const {
  std::ostringstream o;
  bool any = false;
  // Puts a comma before every item but the first, which gives for example
  // fail-nth:3:6A82,empty-ok. Counts shown are those still left, not those first armed.
  auto sep = [&]() -> std::ostringstream& {
    if (any) o << ',';
    any = true;
    return o;
  };
  if (failCountdown) {
    char swText[5];
    std::snprintf(swText, sizeof swText, "%04X", failSw);
    sep() << "fail-nth:" << failCountdown << ':' << swText;
  }
  if (!failPrefix.empty()) {
    char swText[5];
    std::snprintf(swText, sizeof swText, "%04X", failPrefixSw);
    sep() << "fail-match:" << toHex(failPrefix) << ':' << swText;
  }
  // Tested as an optional and not by value, because 0 is a valid count: it cuts the answer down to
  // its status word.
  if (shortAnswer) sep() << "short-answer:" << *shortAnswer;
  if (overlongAnswer) sep() << "overlong-answer:" << *overlongAnswer;
  if (emptyOk) sep() << "empty-ok";
  if (!withholdPrefix.empty()) sep() << "withhold-match:" << toHex(withholdPrefix);
  if (storm) sep() << "6f00-storm:" << storm;
  if (powerCutAfterWrite == 1) sep() << "power-cut-after-write";
  if (powerCutAfterWrite > 1) sep() << "power-cut-after-write:" << powerCutAfterWrite;
  if (!any) o << "none";
  return o.str();
}

Simulator::Simulator(Profile profile, std::string apduLogPath)
    : card_(std::make_unique<Card>(std::move(profile))), logPath_(std::move(apduLogPath)) {
  if (!logPath_.empty()) {
    // Opened for appending, so lines of earlier runs stay in the file until reset-log truncates
    // it.
    logFile_ = std::fopen(logPath_.c_str(), "a");
    if (!logFile_)
      throw std::runtime_error("cannot open APDU log " + logPath_ + ": " + std::strerror(errno));
  }
}

Simulator::~Simulator() {
  if (logFile_) std::fclose(logFile_);
}

void Simulator::logLine(std::string line) {
  if (logFile_) {
    std::fputs(line.c_str(), logFile_);
    std::fputc('\n', logFile_);
    // Flushed after each line so that someone following the file sees a command before its answer
    // is ready.
    std::fflush(logFile_);
  }
  // Memory keeps the newest kMaxLogLines lines only; the file is not trimmed.
  log_.push_back(std::move(line));
  while (log_.size() > kMaxLogLines) log_.pop_front();
}

Simulator::FrameResult Simulator::onFrame(const uint8_t* payload, size_t len) {
  FrameResult r;
  // Only a single byte can be a control code, and of the four codes only the ATR request gets a
  // reply.
  if (len == 1) {
    switch (payload[0]) {
      case vpcd::kPowerOff: card_->powerOff(); return r;
      case vpcd::kPowerOn: card_->powerOn(); return r;
      case vpcd::kReset: card_->reset(); return r;
      case vpcd::kGetAtr: r.reply = card_->atr(); return r;
      default: break;  // any other single byte is an (invalid) APDU
    }
  }
  if (!faults_.withholdPrefix.empty() && len >= faults_.withholdPrefix.size() &&
      std::equal(faults_.withholdPrefix.begin(), faults_.withholdPrefix.end(), payload)) {
    // Neither carried out nor answered: the reader waits on the card.
    faults_.withholdPrefix.clear();
    // This path bypasses exchange, so counting and logging happen here. The countdowns of the
    // other hooks do not move for a withheld command.
    ++apduCount_;
    logLine("> " + toHex(payload, len));
    logLine("< (withheld)");
    return r;
  }
  bool cut = false;
  Bytes reply = exchange(payload, len, &cut);
  if (cut) {
    // With inserted_ false the main loop stays disconnected until an insert command arrives.
    inserted_ = false;
    r.disconnect = true;
    card_->powerOff();
  } else {
    r.reply = std::move(reply);
  }
  return r;
}

Bytes Simulator::exchange(const uint8_t* apdu, size_t len, bool* cutPower) {
  ++apduCount_;
  logLine("> " + toHex(apdu, len));
  Bytes reply;
  bool failNow = false;
  // Counts every command that gets here, also during a storm. A count of 1 hits this command, a
  // count of 3 the second one after it.
  if (faults_.failCountdown && --faults_.failCountdown == 0) failNow = true;
  if (!faults_.failPrefix.empty() && len >= faults_.failPrefix.size() &&
      std::equal(faults_.failPrefix.begin(), faults_.failPrefix.end(), apdu)) {
    faults_.failPrefix.clear();
    // When both failure hooks hit the same command, the countdown's status word wins and the
    // prefix hook is used up all the same.
    if (!failNow) {
      failNow = true;
      faults_.failSw = faults_.failPrefixSw;
    }
  }
  // A storm outranks the failure hooks, which are spent unseen if they hit during it. In both
  // branches the card never gets the command, and the answer hooks further down stay armed.
  if (faults_.storm) {
    --faults_.storm;
    putBe16(reply, sw::kNoPreciseDiagnosis);
  } else if (failNow) {
    putBe16(reply, faults_.failSw);
  } else {
    // Judged from the command bytes alone, so a write that the card refuses counts towards the
    // power cut too.
    const bool write = Card::isWriteCommand(apdu, len);
    reply = card_->process(apdu, len);
    // The card has already carried out the write at this point; only its answer is lost.
    if (write && faults_.powerCutAfterWrite && --faults_.powerCutAfterWrite == 0) {
      *cutPower = true;
      logLine("< ");
      return {};
    }
    // The answer hooks run in this order and can stack on one answer. With empty-ok and
    // overlong-answer 2 both armed, a command without Le is answered A5 A4 90 00.
    if (faults_.emptyOk) {
      faults_.emptyOk = false;
      reply = {0x90, 0x00};
    }
    if (faults_.shortAnswer) {
      const size_t keep = *faults_.shortAnswer;
      faults_.shortAnswer.reset();
      // The last two bytes are the status word and always stay: 8 data bytes cut to 3 leave a
      // reply of 5 bytes. Data that is already short enough passes unchanged, but the hook is
      // spent.
      const size_t dataLen = reply.size() - 2;
      if (keep < dataLen) reply.erase(reply.begin() + static_cast<long>(keep), reply.end() - 2);
    }
    if (faults_.overlongAnswer) {
      const size_t extra = *faults_.overlongAnswer;
      faults_.overlongAnswer.reset();
      uint16_t err = 0;
      auto parsed = parseApdu(apdu, len, &err);
      // A command without Le, or one that does not parse, counts as expecting 0 bytes. With ne 256
      // and extra 1 the answer carries 257 data bytes.
      const size_t ne = parsed && parsed->hasLe ? parsed->ne : 0;
      const size_t want = ne + extra;
      const uint8_t sw1 = reply[reply.size() - 2], sw2 = reply[reply.size() - 1];
      reply.resize(reply.size() - 2);
      // Longer data is cut and shorter data is filled up, so the length comes out as want either
      // way.
      if (reply.size() > want) reply.resize(want);
      for (size_t i = reply.size(); i < want; ++i)
        reply.push_back(static_cast<uint8_t>(0xA5 ^ (i & 0xFF)));
      reply.push_back(sw1);
      reply.push_back(sw2);
    }
  }
  logLine("< " + toHex(reply));
  return reply;
}

std::string Simulator::onControl(const std::string& rawLine) {
  std::string line = rawLine;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  if (w.empty()) return "ERR empty command";
  const std::string& cmd = w[0];
  // w[0] is the command itself, so n arguments make n + 1 words. A wrong number matches no branch
  // and ends in the error at the bottom.
  auto arity = [&](size_t n) { return w.size() == n + 1; };
  uint64_t n = 0;

  if (cmd == "remove" && arity(0)) {
    inserted_ = false;
    card_->powerOff();
    return "OK removed";
  }
  if (cmd == "insert" && arity(0)) {
    inserted_ = true;
    return "OK inserted";
  }
  if (cmd == "reset-log" && arity(0)) {
    log_.clear();
    if (logFile_) {
      std::FILE* f = std::freopen(logPath_.c_str(), "w", logFile_);
      // freopen closes the old stream even when it fails, so the null result must be stored; the
      // destructor would otherwise close a dead stream.
      logFile_ = f;
      if (!f) return "ERR cannot truncate the APDU log";
    }
    return "OK";
  }
  if (cmd == "log" && arity(0)) {
    // The count tells the client how many further lines belong to this reply.
    std::string out = "OK " + std::to_string(log_.size());
    for (const auto& l : log_) out += "\n" + l;
    return out;
  }
  if (cmd == "fail-nth" && arity(2)) {
    uint16_t s = 0;
    // 0 is refused because failCountdown uses it to mean not armed.
    if (!parseUint(w[1], 1000000, &n) || n == 0) return "ERR fail-nth: N must be 1 or more";
    if (!parseSw(w[2], &s)) return "ERR fail-nth: SW must be 4 hex digits";
    faults_.failCountdown = n;
    faults_.failSw = s;
    return "OK";
  }
  if (cmd == "fail-match" && arity(2)) {
    auto prefix = fromHex(w[1]);
    uint16_t s = 0;
    if (!prefix || prefix->empty() || prefix->size() > 64)
      return "ERR fail-match: PREFIX must be 1 to 64 bytes of hex";
    if (!parseSw(w[2], &s)) return "ERR fail-match: SW must be 4 hex digits";
    faults_.failPrefix = *prefix;
    faults_.failPrefixSw = s;
    return "OK";
  }
  if (cmd == "withhold-match" && arity(1)) {
    auto prefix = fromHex(w[1]);
    if (!prefix || prefix->empty() || prefix->size() > 64)
      return "ERR withhold-match: PREFIX must be 1 to 64 bytes of hex";
    faults_.withholdPrefix = *prefix;
    return "OK";
  }
  if (cmd == "short-answer" && arity(1)) {
    if (!parseUint(w[1], 65536, &n)) return "ERR short-answer: N must be a number";
    faults_.shortAnswer = static_cast<size_t>(n);
    return "OK";
  }
  if (cmd == "overlong-answer" && arity(1)) {
    if (!parseUint(w[1], 65536, &n) || n == 0) return "ERR overlong-answer: N must be 1 to 65536";
    faults_.overlongAnswer = static_cast<size_t>(n);
    return "OK";
  }
  if (cmd == "empty-ok" && arity(0)) {
    faults_.emptyOk = true;
    return "OK";
  }
  if (cmd == "6f00-storm" && arity(1)) {
    // 0 is allowed here and ends a running storm.
    if (!parseUint(w[1], 1000000, &n)) return "ERR 6f00-storm: N must be a number";
    faults_.storm = n;
    return "OK";
  }
  if (cmd == "power-cut-after-write" && (arity(0) || arity(1))) {
    // Without an argument the very next write is the one cut off.
    n = 1;
    if (w.size() == 2 && (!parseUint(w[1], 1000000, &n) || n == 0))
      return "ERR power-cut-after-write: N must be 1 or more";
    faults_.powerCutAfterWrite = n;
    return "OK";
  }
  if (cmd == "clear-faults" && arity(0)) {
    faults_ = FaultPlan{};
    return "OK";
  }
  if (cmd == "status" && arity(0)) {
    std::ostringstream o;
    o << "OK inserted=" << (inserted_ ? 1 : 0) << " connected=" << (connected_ ? 1 : 0)
      << " powered=" << (card_->powered() ? 1 : 0) << " df=" << card_->currentDf()->path()
      << " ef=" << (card_->currentEf() ? card_->currentEf()->path() : "-")
      << " apdus=" << apduCount_ << " verified=" << card_->security().size()
      << " faults=" << faults_.describe();
    return o.str();
  }
  if (cmd == "reload" && arity(0)) {
    if (!reloader_) return "ERR reload: no profile source";
    try {
      const bool wasPowered = card_->powered();
      // The new card is complete before it replaces the old one, so a reloader that throws leaves
      // the old card in use. Faults, log and inserted state carry over, but references obtained
      // from card() become invalid.
      card_ = std::make_unique<Card>(reloader_());
      if (wasPowered) card_->powerOn();
    } catch (const std::exception& e) {
      return std::string("ERR reload: ") + e.what();
    }
    return "OK reloaded";
  }
  if (cmd == "pins" && arity(0)) {
    // DF:REF:tries=LEFT/MAX:verified=0|1:active=0|1 for every PIN object.
    std::string out = "OK";
    const SecurityState& sec = card_->security();
    // The verified state is asked by DF and reference together, so equal references in different
    // DFs are told apart.
    walkDfs(card_->mf(), [&](const File& df) {
      for (const auto& p : df.pins)
        out += " " + df.path() + ":" + hex2(p.ref) + ":tries=" + std::to_string(p.triesLeft) + "/" +
               std::to_string(p.maxTries) +
               ":verified=" + (sec.isVerified(&df, p.ref) ? "1" : "0") +
               ":active=" + (p.active ? "1" : "0");
    });
    return out;
  }
  if (cmd == "keys" && arity(0)) {
    // DF:REF:KIND:tries=LEFT/MAX for every key object, then se=CRT:REF,...
    std::string out = "OK";
    walkDfs(card_->mf(), [&](const File& df) {
      for (const auto& k : df.keys)
        out += " " + df.path() + ":" + hex2(k.ref) + ":" + describeKey(k) +
               ":tries=" + std::to_string(k.triesLeft) + "/" + std::to_string(k.maxTries);
    });
    std::string se;
    for (const auto& [crt, ref] : card_->environment())
      se += (se.empty() ? "" : ",") + hex2(crt) + ":" + hex2(ref);
    out += " se=" + (se.empty() ? std::string("-") : se);
    return out;
  }
  if (cmd == "fs2fff-check" && arity(0)) return fs2fffCheck(card_->mf());
  if (cmd == "file" && arity(1)) {
    // The content of any file, whatever its access bytes: a transparent EF
    // in hex, a record EF as its records separated by blanks.
    const File* f = &card_->mf();
    std::istringstream parts(w[1]);
    for (std::string part; std::getline(parts, part, '/');) {
      auto id = fromHex(part);
      if (!id || id->size() != 2) return "ERR file: PATH is FIDs like 3F00/2FFF/0000";
      const uint16_t fid = be16(id->data());
      // The walk starts at the MF, so a leading 3F00 moves nowhere: 3F00/2FFF and 2FFF name the
      // same file.
      if (fid == 0x3F00 && f == &card_->mf()) continue;
      // A path that goes on below an EF ends in the same error as an unknown FID.
      f = f->isDF() ? f->child(fid) : nullptr;
      if (!f) return "ERR file: no " + w[1];
    }
    if (f->isDF()) return "ERR file: " + w[1] + " is a DF";
    if (!f->isRecordFile()) return "OK " + toHex(f->data);
    std::string out = "OK";
    for (const auto& r : f->records) out += " " + toHex(r);
    return out;
  }
  if (cmd == "ping" && arity(0)) return "OK pong";
  return "ERR unknown command or wrong arguments: " + line;
}

}  // namespace cardsim
