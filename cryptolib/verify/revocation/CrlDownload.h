// Settings of the CRL download: over HTTP in CrlDownload.cpp, over LDAP in
// CrlLdap.cpp. CertificateStore's process-wide setters change them for the
// process; StoreTables holds the values in force.
#pragma once

#include <string>

// The bound of one CRL download, redirections and a date request included
// (CertificateStore::setCrlFetchDeadline; 0 or less restores the default).
inline constexpr long long kCrlFetchDeadlineMs = 20000;
// The default bound: the environment's ORVO_CRL_DEADLINE_MS when it is a
// whole number of milliseconds from 1 to kCrlFetchDeadlineMs (so that a
// time-out can be reached at once), else kCrlFetchDeadlineMs.
long long defaultCrlFetchDeadlineMs();

// The CRL point whose CRL the calling thread's last search could not fetch,
// and why ("nome non risolto", "connessione rifiutata", "tempo scaduto",
// "risposta HTTP 404", the temporary folder and the system's reason): the
// result document names them beside "Impossibile scaricare la CRL".
struct UnreachableCrl {
  std::string url, cause;
};
void noteUnreachableCrl(const std::string& url, const std::string& cause);
UnreachableCrl lastUnreachableCrl();
