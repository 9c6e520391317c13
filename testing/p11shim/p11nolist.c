/* A shared object that loads but is no PKCS#11 module: it has no
   C_GetFunctionList. */
int p11nolist_present(void) { return 1; }
