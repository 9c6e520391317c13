// Writes the simulator profile of a CNS/DS card to standard output.
//
//   cns_profile_tool [--ds N KEY CERT]... [--cns KEY CERT] [--pin PIN] [--puk PUK]
//                    [--version HEX] [--sm] [--ds-under-mf] [--no-aid] [--empty-pdata]
//                    [--transparent-key-files] [--no-serial-file]
#include "CnsCardProfile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

// Starts from the default card and lets each option change one part of it, so a repeated option
// takes its last value. The profile is built only after all arguments have been read and checked.
// A failure therefore leaves standard output empty, puts the message on standard error and returns
// 1.
int main(int argc, char** argv) {
  cnstest::CnsCardSpec s;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      // Must run before the values are read. It captures i by reference: with --pin as the last
      // argument, i + 1 equals argc and it throws.
      auto need = [&](int n) {
        if (i + n >= argc) throw std::runtime_error("missing value after " + a);
      };
      if (a == "--ds") {
        need(3);
        const int n = std::atoi(argv[i + 1]);
        // Keeps the index within the six slots before dsSlots is written.
        if (n < 0 || n > 5) throw std::runtime_error("DS slot must be 0 to 5");
        s.dsSlots[n] = {argv[i + 2], argv[i + 3]};
        // Skips the three values; the loop's own ++i then moves past the option.
        i += 3;
      } else if (a == "--cns") {
        need(2);
        s.cnsKey = argv[i + 1];
        s.cnsCert = argv[i + 2];
        i += 2;
      } else if (a == "--pin") {
        need(1);
        s.pin = argv[++i];
      } else if (a == "--puk") {
        need(1);
        s.puk = argv[++i];
      } else if (a == "--version") {
        need(1);
        // Read as hexadecimal with or without 0x, so "20" gives 0x20; the cast keeps the low byte.
        s.version = static_cast<unsigned char>(std::strtoul(argv[++i], nullptr, 16));
      } else if (a == "--sm") {
        s.smRequired = true;
      } else if (a == "--ds-under-mf") {
        s.dsUnderMf = true;
      } else if (a == "--no-aid") {
        s.withAid = false;
      } else if (a == "--empty-pdata") {
        s.emptyPdata = true;
      } else if (a == "--transparent-key-files") {
        s.transparentKeyFiles = true;
      } else if (a == "--no-serial-file") {
        s.withSerialFile = false;
      } else {
        throw std::runtime_error("unknown option " + a);
      }
    }
    // Checked after the loop, so the order of the options doesn't matter.
    if (s.pin.empty() || s.pin.size() > 8 || s.puk.empty() || s.puk.size() > 8)
      throw std::runtime_error("PIN and PUK must have 1 to 8 characters");
    std::cout << cnstest::BuildCnsProfile(s);
  } catch (const std::exception& e) {
    std::cerr << "cns_profile_tool: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
