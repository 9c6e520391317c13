// The PC/SC-style API of the service (WinSCard names, ANSI form) over the
// HID readers: contexts, reader lists, status changes, connections,
// transactions, transmissions and control calls. Every width is 32 bits,
// as on the service's socket; nothing here comes from a PC/SC stack.
//
// Handles are small counters (the ids of CSCardContext and CSCardCard),
// never addresses. Blocks handed out with the auto-allocate length belong
// to the context until SCardFreeMemory. A handle whose card was reset,
// powered on or off or given a new protocol (PPS) through another handle
// answers SCARD_W_RESET_CARD until it is reconnected; the cards of a
// released context and of a reader that left are gone, and their handles
// answer SCARD_E_INVALID_HANDLE. While a handle holds the reader's
// transaction, another handle's connect that would reset the card gets
// SCARD_E_SHARING_VIOLATION, and another handle's disconnect leaves the
// card as it is whatever its disposition.
#pragma once

#include <cstdint>

#include "PcscDefs.h"

namespace kelpie {

using DWORD = std::uint32_t;
using LONG = ScardResult;
using SCARDCONTEXT = std::uint32_t;
using SCARDHANDLE = std::uint32_t;

constexpr DWORD SCARD_AUTOALLOCATE = 0xFFFFFFFF;
constexpr DWORD SCARD_SCOPE_SYSTEM = 2;

constexpr DWORD SCARD_SHARE_EXCLUSIVE = 1;
constexpr DWORD SCARD_SHARE_SHARED = 2;
constexpr DWORD SCARD_SHARE_DIRECT = 3;

constexpr DWORD SCARD_LEAVE_CARD = 0;
constexpr DWORD SCARD_RESET_CARD = 1;
constexpr DWORD SCARD_UNPOWER_CARD = 2;
constexpr DWORD SCARD_EJECT_CARD = 3;

// Card states of SCardStatus (not the event states of SCardGetStatusChange).
constexpr DWORD SCARD_ABSENT = 0x0002;
constexpr DWORD SCARD_PRESENT = 0x0004;
constexpr DWORD SCARD_POWERED = 0x0010;

struct SCARD_IO_REQUEST {
  DWORD dwProtocol;
  DWORD cbPciLength;
};
extern const SCARD_IO_REQUEST g_rgSCardT0Pci;
extern const SCARD_IO_REQUEST g_rgSCardT1Pci;
extern const SCARD_IO_REQUEST g_rgSCardRawPci;

LONG SCardEstablishContext(DWORD scope, const void* reserved1, const void* reserved2,
                           SCARDCONTEXT* phContext);
LONG SCardReleaseContext(SCARDCONTEXT hContext);
LONG SCardIsValidContext(SCARDCONTEXT hContext);
LONG SCardListReaderGroups(SCARDCONTEXT hContext, char* groups, DWORD* pcchGroups);
// With *pcchReaders == SCARD_AUTOALLOCATE, mszReaders is a char** that
// receives a block freed by SCardFreeMemory.
LONG SCardListReaders(SCARDCONTEXT hContext, const char* groups, char* mszReaders,
                      DWORD* pcchReaders);
LONG SCardGetStatusChange(SCARDCONTEXT hContext, DWORD timeoutMs, SCARD_READERSTATE_A* states,
                          DWORD count);
LONG SCardCancel(SCARDCONTEXT hContext);
LONG SCardConnect(SCARDCONTEXT hContext, const char* reader, DWORD shareMode,
                  DWORD preferredProtocols, SCARDHANDLE* phCard, DWORD* pdwActiveProtocol);
// The service's own: whether SCardConnect with these arguments would power
// the reader's card or negotiate its protocol anew (*resets true), which
// resets the card under every handle already on it. The daemon, which
// keeps its clients' transactions itself, refuses such a connect while one
// is held. Errors as SCardConnect's for the context and the reader.
LONG SCardConnectResetsCard(SCARDCONTEXT hContext, const char* reader, DWORD shareMode,
                            DWORD preferredProtocols, bool* resets);
LONG SCardReconnect(SCARDHANDLE hCard, DWORD shareMode, DWORD preferredProtocols,
                    DWORD initialization, DWORD* pdwActiveProtocol);
LONG SCardDisconnect(SCARDHANDLE hCard, DWORD disposition);
LONG SCardBeginTransaction(SCARDHANDLE hCard);
LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD disposition);
LONG SCardCancelTransaction(SCARDHANDLE hCard);
// Name and ATR as in SCardListReaders: a length of SCARD_AUTOALLOCATE asks
// for a block (the buffer argument is then a char** / std::uint8_t**).
LONG SCardStatus(SCARDHANDLE hCard, char* readerName, DWORD* pcchReaderLen, DWORD* pdwState,
                 DWORD* pdwProtocol, std::uint8_t* atr, DWORD* pcbAtrLen);
LONG SCardState(SCARDHANDLE hCard, DWORD* pdwState, DWORD* pdwProtocol, std::uint8_t* atr,
                DWORD* pcbAtrLen);
LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* sendPci, const std::uint8_t* send,
                   DWORD sendLength, SCARD_IO_REQUEST* recvPci, std::uint8_t* recv,
                   DWORD* pcbRecvLength);
LONG SCardControl132(SCARDHANDLE hCard, DWORD controlCode, const void* in, DWORD inLength,
                     void* out, DWORD outSize, DWORD* pBytesReturned);
LONG SCardFreeMemory(SCARDCONTEXT hContext, const void* block);

LONG SCardListReadersA(SCARDCONTEXT hContext, const char* groups, char* mszReaders,
                       DWORD* pcchReaders);
LONG SCardGetStatusChangeA(SCARDCONTEXT hContext, DWORD timeoutMs, SCARD_READERSTATE_A* states,
                           DWORD count);
LONG SCardConnectA(SCARDCONTEXT hContext, const char* reader, DWORD shareMode,
                   DWORD preferredProtocols, SCARDHANDLE* phCard, DWORD* pdwActiveProtocol);
LONG SCardStatusA(SCARDHANDLE hCard, char* readerName, DWORD* pcchReaderLen, DWORD* pdwState,
                  DWORD* pdwProtocol, std::uint8_t* atr, DWORD* pcbAtrLen);

// Entries the service does not offer: a trace and a fixed answer.
LONG SCardListCards();
LONG SCardListInterfaces();
LONG SCardGetProviderId();
LONG SCardGetCardTypeProviderName();
LONG SCardLocateCards();
LONG SCardLocateCardsByATR();
LONG SCardGetTransmitCount();
LONG SCardGetAttrib();
LONG SCardSetAttrib();
LONG SCardUIDlgSelectCard();
LONG GetOpenCardNameA();
LONG SCardDlgExtendedError();
LONG SCardReadCache();
LONG SCardIntroduceReaderGroup();
LONG SCardForgetReaderGroup();
LONG SCardIntroduceReader();
LONG SCardForgetReader();
LONG SCardAddReaderToGroup();
LONG SCardRemoveReaderFromGroup();
LONG SCardIntroduceCardType();
LONG SCardSetCardTypeProviderName();
LONG SCardForgetCardType();
LONG SCardWriteCache();
LONG SCardAccessStartedEvent();
LONG SCardReleaseStartedEvent();

}  // namespace kelpie
