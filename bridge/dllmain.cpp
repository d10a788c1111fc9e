// The module's entry point does nothing: all state lives with the host or in the block.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

#ifdef QUILLARN_WRONG
// A build with one decision flipped, for the proofs to fail against, says so in
// its bytes: a package check refuses any DLL that carries this.
extern "C" __attribute__((used)) const char quillarn_wrong_build[] = "QUILLARN_WRONG=" QUILLARN_WRONG;
#endif
