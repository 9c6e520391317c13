// Helpers shared by the source files of the object file-system token.
#pragma once

#include "CSCCardOSM4.h"

class CSCCardOSM4::Transaction {
 public:
  explicit Transaction(CSCard* card) {
    if (card) m_transact.Init(card);
  }

 private:
  CTransact m_transact;
};
