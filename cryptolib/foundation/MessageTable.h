// The library's 110 Italian message texts. Entry i has the code
// kMessageBase + i (0x1400-0x146D). Some texts carry one printf placeholder
// (entries 20, 36, 60, 76, 95, 97 and 106): pass them as a format only with
// their argument, otherwise log them through "%s".
#pragma once

#include <cstdint>

constexpr uint32_t kMessageBase = 0x1400;
constexpr int kMessageCount = 110;
// The text of a code outside the table.
constexpr const char* kUnknownMessage = "Codice di errore sconosciuto";

// Text of a code; kUnknownMessage outside 0x1400-0x146D.
const char* messageText(uint32_t code);
// Text of an index 0-109; kUnknownMessage otherwise.
const char* messageAt(int index);
