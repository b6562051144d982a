/* The shared heap record of a process (heap_sharing.h): every module of the process that loads this
   shared object sees the same 1,024 bytes, zero until the first module's heap publishes itself there. */
__attribute__((visibility("default"), aligned(8))) unsigned char __KorvidMM6__[1024];
