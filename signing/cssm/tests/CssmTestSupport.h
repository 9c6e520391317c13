// Helpers shared by the tests of the crypto service object.
#pragma once

#include <QString>

#include <string>

namespace cssmtest {

// A path, address or text of a test as the QString the object takes.
inline QString q(const std::string& s) { return QString::fromStdString(s); }

}  // namespace cssmtest
