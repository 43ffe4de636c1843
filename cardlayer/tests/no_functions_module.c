/* A shared object that is no PKCS#11 module: it lacks C_GetFunctionList. */
__attribute__((visibility("default"))) int not_a_pkcs11_module(void) {
    return 0;
}
