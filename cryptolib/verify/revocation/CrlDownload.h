// Settings of the CRL download: over HTTP in CrlDownload.cpp, over LDAP in
// CrlLdap.cpp. CertificateStore's process-wide setters change them for the
// process; StoreTables holds the values in force.
#pragma once

// The bound of one CRL download, redirections and a date request included
// (CertificateStore::setCrlFetchDeadline; 0 or less restores this).
inline constexpr long long kCrlFetchDeadlineMs = 20000;
