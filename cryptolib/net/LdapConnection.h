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

 private:
  std::unique_ptr<LDAPMessage> readFailed(const char* text);
};
