// Support for the tests: source folder, private temp folders, running
// programs, the test PKI, SoftHSM2 test tokens and the fakep11 module.
// Link target: orvo_testing.
#pragma once

#include <string>

namespace orvo::testing {

// Root of the source tree.
std::string sourceDir();

// Makes a new folder (mode 0700) under $TMPDIR (or /tmp) whose name starts
// with "orvo-<prefix>-"; it is removed with its content when the process that
// made it exits normally.
std::string makePrivateTempDir(const std::string& prefix);

// Runs CMD through /bin/sh. Returns the exit status (128 + signal number when
// killed by a signal, -1 when it could not be started). When OUTPUT is given
// it receives the standard output; standard error goes to the test's own.
int run(const std::string& cmd, std::string* output = nullptr);

// Quotes S as one /bin/sh word.
std::string shellQuote(const std::string& s);

// The test PKI of testing/pki/make-pki.sh (files listed there). Made once and
// kept in the build tree, shared by all test programs: treat it as read-only.
struct Pki {
    std::string dir;
    std::string path(const std::string& name) const { return dir + "/" + name; }
};
const Pki& testPki();

// SoftHSM2 tokens of testing/softhsm/make-token.sh over testPki(): "Orvo Test"
// (DS0, CNS0, ENC, EXP, FAR, S16, NKU, R1024, R3072) and "Orvo Second" (DS1).
// Every process gets its own copy (so PIN changes or new objects stay in it);
// the first call sets SOFTHSM2_CONF to it.
struct SoftHsm {
    std::string dir;     // private folder holding the tokens and the conf
    std::string module;  // /usr/lib/softhsm/libsofthsm2.so
    std::string conf;    // dir + "/softhsm2.conf"
    std::string userPin; // 12345678
    std::string soPin;   // 87654321
};
const SoftHsm& testSoftHsm();

// The SoftHSM2 token "Orvo Firma" of make-token.sh, holding DS0 alone, in a
// configuration of its own (a private copy per process). The first call sets
// SOFTHSM2_CONF to it: use it instead of testSoftHsm() in a test program.
const SoftHsm& testSoftHsmDs0();

// Path of libfakep11.so (testing/fakep11/fakep11.h).
std::string fakeP11Path();

}  // namespace orvo::testing
