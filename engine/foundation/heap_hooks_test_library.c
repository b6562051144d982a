/* A heap hook library for the heap tests: each routine counts its calls (HookCalls, in the order of
   TkrHeapHooks); BeforeGetMem asks for 16 bytes more and AfterGetAllocSize reports 1 byte less, so that a
   test sees the hooks change arguments and results. Built without AfterGetMemLow when KR_HOOKS_INCOMPLETE
   is defined: such a library is ignored. */
#include <stddef.h>
#include <stdint.h>

#define KR_EXPORT __attribute__((visibility("default")))
/* A routine that only counts its call. */
#define KR_COUNTING_HOOK(aName, aIndex, aParameters) \
    KR_EXPORT void aName aParameters { ++HookCalls[aIndex]; }

KR_EXPORT int HookCalls[18];

KR_EXPORT void BeforeGetMem(size_t* aSize) {
    ++HookCalls[0];
    *aSize += 16;
}
KR_COUNTING_HOOK(AfterGetMem, 1, (size_t aSize, void** aResult))
KR_COUNTING_HOOK(BeforeGetMemLow, 2, (size_t * aSize))
#ifndef KR_HOOKS_INCOMPLETE
KR_COUNTING_HOOK(AfterGetMemLow, 3, (size_t aSize, void** aResult))
#endif
KR_COUNTING_HOOK(BeforeFreeMem, 4, (void** aBlock))
KR_COUNTING_HOOK(BeforeReallocMem, 5, (void** aBlock, size_t* aSize))
KR_COUNTING_HOOK(AfterReallocMem, 6, (size_t aSize, void** aResult))
KR_COUNTING_HOOK(BeforeGetAllocSize, 7, (void** aBlock))
KR_EXPORT void AfterGetAllocSize(void* aBlock, size_t* aResult) {
    (void)aBlock;
    ++HookCalls[8];
    *aResult -= 1;
}
KR_COUNTING_HOOK(AfterBlockPoolCommittedAlloc, 9, (void* aBlock, _Bool aLow))
KR_COUNTING_HOOK(BeforeBlockPoolCommittedDispose, 10, (void* aBlock))
KR_COUNTING_HOOK(AfterBlockPoolCommittedLargeAlloc, 11, (void* aBlock, _Bool aLow))
KR_COUNTING_HOOK(BeforeBlockPoolCommittedLargeDispose, 12, (void* aBlock))
KR_COUNTING_HOOK(AfterBlockPoolPhysicalAlloc, 13, (void* aBlock, _Bool aLow))
KR_COUNTING_HOOK(BeforeBlockPoolPhysicalDispose, 14, (void* aBlock))
KR_COUNTING_HOOK(BeforeGetPool, 15, (size_t * aSize))
KR_COUNTING_HOOK(AfterMemoryPoolAlloc, 16, (uintptr_t aPool, void** aResult))
KR_COUNTING_HOOK(BeforeMemoryPoolDispose, 17, (void** aBlock))
