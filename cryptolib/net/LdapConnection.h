// One LDAP connection: LDAPMessages written and read one at a time over the
// ClientConnection's Socket, encoded into and collected in its Buffer. The
// caller drives the exchange (bind, search, entries until done, unbind).
//
// A received message is framed by its own header: the tag and length
// octets are read exactly, then the content, so a short message never eats
// the next one. Messages over LDAPMessage::kMaxMessage are refused before
// the Buffer grows; a long message grows the Buffer as its bytes arrive
// (once to its size for messages up to 64 KiB). One message is one operation under the Socket's
// time-out. After a failed receive the stream can no longer be trusted and
// the connection is closed.
#pragma once

#include <memory>
#include <string>

#include "ClientConnection.h"
#include "LdapMessage.h"

class LDAPConnection : public ClientConnection {
 public:
  using ClientConnection::ClientConnection;

  // The texts of the log line "%.3d %s %s" (4, text, host) of a failed read.
  static constexpr const char* kHeaderReadFailed = "Intestazione del messaggio LDAP non letta da";
  static constexpr const char* kBodyReadFailed = "Messaggio LDAP incompleto da";

  // 255 sent, 0 not connected or write error.
  uint8_t sendMessage(const LDAPMessage& message);
  // The next message, or null (time-out, closed, bad framing, does not
  // decode).
  std::unique_ptr<LDAPMessage> receiveMessage();

  // Where the values of a streamed SearchResultEntry go.
  class EntrySink {
   public:
    virtual ~EntrySink() = default;
    // A value of the attribute `type`, `length` bytes, begins: true takes
    // it (its bytes go to take, then end), false lets it be read and dropped.
    virtual bool begin(const std::string& type, uint64_t length) = 0;
    // The next bytes of the value taken; false fails the message.
    virtual bool take(const uint8_t* bytes, size_t n) = 0;
    // The value taken is whole.
    virtual void end() = 0;
  };
  // As receiveMessage, but a SearchResultEntry is read from the socket
  // element by element and never held whole: its values go to `sink` as
  // they arrive, and the message returned holds the entry's name without
  // its attributes. Every length is checked against what encloses it
  // (definite lengths only, RFC 4511 §5.1); the type and the name are held,
  // each at most kMaxStreamedText bytes.
  std::unique_ptr<LDAPMessage> receiveMessage(EntrySink& sink);
  static constexpr uint32_t kMaxStreamedText = 64u << 10;

 private:
  std::unique_ptr<LDAPMessage> readFailed(const char* text);
  std::unique_ptr<LDAPMessage> receive(EntrySink* sink);
  // The entry after its messageID, its tag octet already read; `left`
  // counts the bytes from that octet to the message's end.
  std::unique_ptr<LDAPMessage> streamEntry(uint32_t messageId, uint64_t left, long long deadline,
                                           EntrySink& sink);
};
