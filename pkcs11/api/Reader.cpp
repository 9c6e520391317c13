/*
 * Binds a slot to a PC/SC reader: it notices card insertion and removal, recognises the maker's
 * card and builds the token that presents it. HasToken drives the work: it keeps a valid token,
 * retires an invalid one and, with a card present, goes through CreateTokenInstance and
 * TypedTokenInstance to CreateSmartCardInstance. Reader queries go through m_transport and need
 * the context given to SetSCContext; while m_context is 0, TokenPresent and EventOccurred answer
 * false. Ids of retired tokens collect in g_pTokenOut, where sessions look up whether their token
 * is gone.
 */
#include "Reader.h"

#include "CKEncoding.h"
#include "CKTrace.h"
#include "SCard.h"
#include "SCardHalcrypto34.h"
#include "TokenMultiplexer.h"

#include <algorithm>
#include <cstring>

std::deque<std::uint64_t>* g_pTokenOut = nullptr;

bool IsTokenOut(std::uint64_t id) {
  return g_pTokenOut &&
         std::find(g_pTokenOut->begin(), g_pTokenOut->end(), id) != g_pTokenOut->end();
}

namespace {

// Trimming in blocks keeps the list bounded without an erase at each retirement: the 201st id
// passes the limit, the oldest 100 go from the front and 101 stay.
constexpr std::size_t kTokenOutLimit = 200;
constexpr std::size_t kTokenOutTrim = 100;

// Joins the last two bytes of a reply, high byte first: 0x90 and 0x00 give 0x9000. The caller must
// have checked len >= 2, or the index wraps below zero.
long StatusWord(const unsigned char* reply, unsigned int len) {
  return (static_cast<long>(reply[len - 2]) << 8) | reply[len - 1];
}

}  // namespace

CSCReader::CSCReader(const char* name, oqp11::IPcscTransport* transport)
    : CSlot(name),
      m_transport(transport ? transport : &oqp11::SystemPcsc()),
      m_context(0),
      m_probeCard(nullptr),
      m_cardType(0),
      m_readerState() {
  std::memset(&m_readerState, 0, sizeof m_readerState);
  m_readerState.szReader = m_name.c_str();
}

CSCReader::~CSCReader() {
  m_token.reset();
  if (m_probeCard) m_probeCard->Release();
  m_probeCard = nullptr;
}

void CSCReader::SetSCContext(SCARDCONTEXT context) {
  DWORD len = 0;
  // The null buffer asks just for a length, so the call serves as a test of the handle. Other
  // errors, such as no reader being connected, still let the context be accepted.
  const bool valid = m_transport->ListReaders(context, nullptr, &len) != SCARD_E_INVALID_HANDLE;
  if (!valid) {
    m_context = 0;
    m_readerState.dwCurrentState = 0;
    m_readerState.dwEventState = 0;
    return;
  }
  m_context = context;
  EventOccurred();  // start from the present situation
}

CK_RV CSCReader::GetInfo(CK_SLOT_INFO* info, char* nameOut) {
  if (info) {
    BlankPad(info->slotDescription, sizeof info->slotDescription, m_name);
    // The first word of the name stands in as the maker: "Foo Reader 0" gives "Foo", and a name
    // without a blank is used whole.
    const std::size_t blank = m_name.find(' ');
    BlankPad(info->manufacturerID, sizeof info->manufacturerID,
             blank == std::string::npos ? m_name : m_name.substr(0, blank));
    info->hardwareVersion = {0, 0};
    info->firmwareVersion = {0, 0};
    info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    if (TokenPresent()) info->flags |= CKF_TOKEN_PRESENT;
  }
  if (nameOut) {
    const std::size_t n = std::min<std::size_t>(m_name.size(), 255);
    std::memcpy(nameOut, m_name.data(), n);
    nameOut[n] = 0;
  }
  return CKR_OK;
}

const std::vector<CSlot::TokenFactory>* CSCReader::getTokenChoice() {
  static const std::vector<TokenFactory> none;
  return &none;
}

CK_RV CSCReader::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  if (!count) return CKR_ARGUMENTS_BAD;
  if (!HasToken()) return NoTokenReason();
  return m_token->GetMechanismList(list, count);
}

CK_RV CSCReader::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  if (!HasToken()) return NoTokenReason();
  return m_token->GetMechanismInfo(type, info);
}

CK_RV CSCReader::NoTokenReason() {
  return TokenPresent() ? CKR_TOKEN_NOT_RECOGNIZED : CKR_TOKEN_NOT_PRESENT;
}

bool CSCReader::TokenPresent() {
  if (!m_context) return false;
  SCARD_READERSTATE state;
  std::memset(&state, 0, sizeof state);
  state.szReader = m_name.c_str();
  // Unaware makes the call answer at once with the present state. The local structure leaves
  // m_readerState alone, so the next EventOccurred still compares with what it last saw.
  state.dwCurrentState = SCARD_STATE_UNAWARE;
  LONG rv = m_transport->GetStatusChange(m_context, 0, &state, 1);
  return rv == SCARD_S_SUCCESS && (state.dwEventState & SCARD_STATE_PRESENT);
}

bool CSCReader::EventOccurred() {
  if (!m_context) return false;
  SCARD_READERSTATE copy = m_readerState;
  copy.szReader = m_name.c_str();
  LONG rv = m_transport->GetStatusChange(m_context, 0, &copy, 1);
  if (rv != SCARD_S_SUCCESS) return false;
  // The XOR leaves the present bit set just when it differs between the remembered and the new
  // state. A card opened by another program changes other bits: the result is false, yet the new
  // state is remembered.
  const bool changed =
      ((copy.dwEventState ^ m_readerState.dwCurrentState) & SCARD_STATE_PRESENT) != 0;
  const DWORD now = copy.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
  m_readerState.dwCurrentState = now;
  m_readerState.dwEventState = now;
  return changed;
}

bool CSCReader::HasToken() {
  if (m_token && m_token->isValid()) return true;
  // A live probe card without a token was already tried and gave none, so it is not probed again
  // while it stays valid.
  if (!m_token && m_probeCard && m_probeCard->isValid()) return false;
  if (!TokenPresent()) return false;
  if (m_token) {
    // The card was changed or taken out and put back: the old token goes.
    if (!g_pTokenOut) g_pTokenOut = new std::deque<std::uint64_t>();
    // The id must be taken before the reset below, since sessions recognise a retired token by its
    // id.
    g_pTokenOut->push_back(m_token->GetUniqueId());
    m_token.reset();
    if (g_pTokenOut->size() > kTokenOutLimit)
      g_pTokenOut->erase(g_pTokenOut->begin(), g_pTokenOut->begin() + kTokenOutTrim);
  }
  if (m_probeCard) m_probeCard->Release();
  m_probeCard = new CSCard(m_context, m_name.c_str(), m_transport);
  if (m_probeCard->Create()) {
    std::shared_ptr<CToken> token = CreateTokenInstance();
    if (token) {
      m_lastTokenId = token->GetUniqueId();
      if (token->isValid()) {
        m_token = std::move(token);
        // With a valid token the probe connection has done its work. Without one it stays open,
        // which lets the next call return early above.
        m_probeCard->Release();
        m_probeCard = nullptr;
      }
    }
  }
  return m_token && m_token->isValid();
}

CSCard* CSCReader::CreateSmartCardInstance() {
  m_cardType = 0;
  // The maker's command set from the start: the tokens of a maker card
  // share this one card object (and its file cache) instead of opening
  // connections of their own. Other cards are released below.
  CSCard* card = new CSCardHalcrypto34(m_context, m_name.c_str(), m_transport);
  if (!card->Create()) {
    card->Release();
    return nullptr;
  }
  static const unsigned char kSelectAid[17] = {0x00, 0xA4, 0x04, 0x00, 0x0C, 0xA0, 0x00, 0x00, 0x00,
                                               0x95, 0x01, 0x00, 0x4D, 0x00, 0x00, 0x00, 0x01};
  unsigned char reply[CSCard::kReplyRoom];
  unsigned int len = 255 + 2;
  long r = card->Transmit(kSelectAid, sizeof kSelectAid, reply, &len);
  if (r != 0 || len < 2) {
    card->Release();
    return nullptr;
  }
  if (StatusWord(reply, len) == 0x9000) {
    m_cardType = kCardTypeMaker;
  } else {
    // A card that refuses the selection gets a second chance: its answer here must begin with the
    // eight bytes of kMark, while the last two of the ten are not compared.
    static const unsigned char kGetData[5] = {0x00, 0xCA, 0x01, 0x80, 0x0A};
    static const unsigned char kMark[8] = {'K', '-', 'e', 's', 's', 'a', 0x01, 0x60};
    len = 255 + 2;
    r = card->Transmit(kGetData, sizeof kGetData, reply, &len);
    // The answer must hold exactly the ten bytes asked for.
    if (r != 0 || len < 2 || StatusWord(reply, len) != 0x9000 || len - 2 != 10 ||
        std::memcmp(reply, kMark, sizeof kMark) != 0) {
      card->Release();
      return nullptr;
    }
    m_cardType = kCardTypeMaker;
  }
  // The caller takes over this reference and must call Release on it.
  return card;
}

std::shared_ptr<CToken> CSCReader::CreateTokenInstance() {
  std::shared_ptr<CToken> token = TypedTokenInstance();
  if (token) return token;
  // The last choice: a token that recognises its card by the
  // answer-to-reset alone.
  const oqp11::TokenKinds& kinds = oqp11::RegisteredTokenKinds();
  if (kinds.probeLastChoice) token = kinds.probeLastChoice(m_context, m_name.c_str(), m_transport);
  return token;
}

std::shared_ptr<CToken> CSCReader::TypedTokenInstance() {
  CSCard* card = CreateSmartCardInstance();
  if (!card) return nullptr;
  if (m_cardType != kCardTypeMaker) {
    card->Release();
    return nullptr;
  }
  std::shared_ptr<CToken> token;
  // The read depends on the file selected before it, so the selections and the read share one
  // transaction.
  CTransact transaction;
  transaction.Init(card);
  unsigned int size = 0;
  bool ok = card->SelectEx(0x3F00, nullptr, 1) == 0 || card->SelectEx(0x3F00, &size, 1) == 0;
  if (ok) ok = card->SelectEx(0xEECF, nullptr, 2) == 0;
  unsigned char head[4] = {0, 0, 0, 0};
  if (ok) {
    // READ BINARY of the first four bytes; the third one tells the layout.
    static const unsigned char kRead[5] = {0x00, 0xB0, 0x00, 0x00, 0x04};
    unsigned char reply[CSCard::kReplyRoom];
    unsigned int len = sizeof reply;
    long r = card->Transmit(kRead, sizeof kRead, reply, &len);
    // Three bytes are enough because head[2] decides; more than four are refused because head has
    // four places. With the status word, len is thus 5 or 6.
    ok = r == 0 && len >= 2 && StatusWord(reply, len) == 0x9000 && len - 2 >= 3 && len - 2 <= 4;
    if (ok) std::memcpy(head, reply, len - 2);
  }
  transaction.End();
  if (ok) {
    if (head[2] == 0xE0) {
      token = CCns_Ffs_Token_tc::CreateInstance(m_context, card, m_name.c_str());
    } else {
      const oqp11::TokenKinds& kinds = oqp11::RegisteredTokenKinds();
      if (kinds.createObjectFsAlone)
        token = kinds.createObjectFsAlone(m_context, card, m_name.c_str());
    }
  }
  card->Release();
  return token;
}
