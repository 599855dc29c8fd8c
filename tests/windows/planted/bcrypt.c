// A bcrypt.dll such as an attacker would drop beside an exe: it does nothing
// but show that it ran. On load it creates "bcrypt.dll.ran" in its own folder;
// its BCryptGenRandom, the one function the bridge's random source calls,
// only fails, so a program that took it would draw no pairing code either.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t path[MAX_PATH + 8];
        const DWORD length = GetModuleFileNameW(instance, path, MAX_PATH);
        if (length > 0 && length < MAX_PATH) {
            lstrcatW(path, L".ran");
            const HANDLE mark = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL, NULL);
            if (mark != INVALID_HANDLE_VALUE) {
                CloseHandle(mark);
            }
        }
    }
    return TRUE;
}

// STATUS_UNSUCCESSFUL, whatever is asked.
__declspec(dllexport) LONG WINAPI
    BCryptGenRandom(void* algorithm, unsigned char* buffer, ULONG count, ULONG flags) {
    (void)algorithm;
    (void)buffer;
    (void)count;
    (void)flags;
    return (LONG)0xC0000001L;
}
