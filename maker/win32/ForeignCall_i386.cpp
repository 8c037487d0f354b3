// The one call path into the maker's DLLs on 32-bit x86 (ForeignCall.h).
#include "maker/win32/ForeignCall.h"

#if !defined(__i386__)
#error "NimbraForeignCall is 32-bit x86 code"
#endif

// ESI holds the stack pointer of before the arguments across the call: both
// conventions keep EBX, ESI, EDI and EBP, so whether the callee popped its
// arguments (stdcall) or left them (cdecl), ESP comes back right. The stack is
// aligned to 16 bytes at the call, as GCC-built callees on either OS assume.
extern "C" __attribute__((naked)) int NimbraForeignCall(const void*, const std::uint32_t*, int) {
    __asm__(
        "pushl %ebp\n\t"
        "movl %esp, %ebp\n\t"
        "pushl %ebx\n\t"
        "pushl %esi\n\t"
        "movl %esp, %esi\n\t"
        "movl 12(%ebp), %edx\n\t"  // args
        "movl 16(%ebp), %ecx\n\t"  // count; a negative one counts as none
        "testl %ecx, %ecx\n\t"
        "jns 0f\n\t"
        "xorl %ecx, %ecx\n"
        "0:\n\t"
        "leal 0(,%ecx,4), %eax\n\t"
        "subl %eax, %esp\n\t"
        "andl $-16, %esp\n\t"
        "xorl %ebx, %ebx\n"
        "1:\n\t"
        "cmpl %ecx, %ebx\n\t"
        "jge 2f\n\t"
        "movl (%edx,%ebx,4), %eax\n\t"
        "movl %eax, (%esp,%ebx,4)\n\t"
        "incl %ebx\n\t"
        "jmp 1b\n"
        "2:\n\t"
        "call *8(%ebp)\n\t"
        "movl %esi, %esp\n\t"
        "popl %esi\n\t"
        "popl %ebx\n\t"
        "popl %ebp\n\t"
        "ret\n\t");
}
