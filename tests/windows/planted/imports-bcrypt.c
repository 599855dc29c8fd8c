// The control: a program that imports bcrypt.dll as the bridge once did, in
// its import table. When it starts beside the planted bcrypt.dll and the mark
// appears, the loader took that folder's copy, so a bridge that leaves no mark
// under the same settings has kept it out.
#include <windows.h>
#include <bcrypt.h>

int main(void) {
    unsigned char byte = 0;
    return BCRYPT_SUCCESS(BCryptGenRandom(NULL, &byte, 1, BCRYPT_USE_SYSTEM_PREFERRED_RNG)) ? 0 : 1;
}
