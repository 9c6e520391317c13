// The slot of one PC/SC reader: slot information, card insertion and
// removal, recognition of the maker's card operating system, and creation
// of the token that presents the card (the combined token, or the object
// file-system token alone).
#pragma once

#include "SlotMgr.h"

#include <PCSC/winscard.h>

#include <deque>

class CSCard;

// Identities of tokens that a reader found invalid and deleted (owned by
// the module object; null while there is none). Trimmed to its newest 100
// ids once it holds more than 200.
extern std::deque<std::uint64_t>* g_pTokenOut;
bool IsTokenOut(std::uint64_t id);

class CSCReader : public CSlot {
 public:
  static constexpr unsigned long kCardTypeMaker = 2;

  CSCReader(const char* name, oqp11::IPcscTransport* transport = nullptr);
  ~CSCReader() override;

  CK_RV GetInfo(CK_SLOT_INFO* info, char* nameOut) override;
  const std::vector<TokenFactory>* getTokenChoice() override;
  CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) override;
  CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override;
  bool EventOccurred() override;
  bool HasToken() override;
  CK_RV NoTokenReason() override;

  void SetSCContext(SCARDCONTEXT context);
  SCARDCONTEXT GetSCContext() const { return m_context; }
  bool TokenPresent();
  // The token factory: recognises the card and builds its token; null when
  // the card gives none. A card the typing does not take goes, as the last
  // choice, to the registered probe of the older fixed layout.
  std::shared_ptr<CToken> CreateTokenInstance();
  // Connects and recognises the maker's card OS; the connected card (type
  // 2), a CSCardHalcrypto34 that the tokens share, or null.
  CSCard* CreateSmartCardInstance();
  unsigned long CardType() const { return m_cardType; }

 private:
  // The maker's card typed through its application and EF EECF.
  std::shared_ptr<CToken> TypedTokenInstance();

  oqp11::IPcscTransport* m_transport;
  SCARDCONTEXT m_context;
  CSCard* m_probeCard;
  unsigned long m_cardType;
  SCARD_READERSTATE m_readerState;
};
