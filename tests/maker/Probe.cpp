#include "Probe.h"

// Used by the probe through absolute addresses, hence a program built without PIE.
extern "C" {
std::uint32_t nimbra_probe_after[6];  // EAX EBX ESI EDI EBP ESP
std::uint32_t nimbra_probe_esp;       // ESP before the arguments were pushed
std::uint32_t nimbra_probe_pop;       // the bytes the caller pops after the call
std::uint32_t nimbra_probe_frame;     // the probe's own EBP, to come back whatever happened
}

namespace {

// void nimbra_raw_probe(const void* function, const uint32_t* args, int count)
extern "C" __attribute__((naked)) void nimbra_raw_probe(const void*, const std::uint32_t*, int) {
    __asm__(
        "pushl %ebp\n\t"
        "movl %esp, %ebp\n\t"
        "pushl %ebx\n\t"
        "pushl %esi\n\t"
        "pushl %edi\n\t"
        "movl %ebp, nimbra_probe_frame\n\t"
        "movl 12(%ebp), %edx\n\t"
        "movl 16(%ebp), %ecx\n\t"
        "leal 0(,%ecx,4), %eax\n\t"
        "movl %eax, nimbra_probe_pop\n\t"
        "subl %eax, %esp\n\t"  // 16-byte aligned once the arguments are pushed
        "andl $-16, %esp\n\t"
        "addl %eax, %esp\n\t"
        "movl %esp, nimbra_probe_esp\n\t"
        "1:\n\t"
        "testl %ecx, %ecx\n\t"
        "jle 2f\n\t"
        "decl %ecx\n\t"
        "pushl (%edx,%ecx,4)\n\t"
        "jmp 1b\n"
        "2:\n\t"
        "movl 8(%ebp), %eax\n\t"
        "movl $0x5EB0B0B1, %ebx\n\t"
        "movl $0x5E51E512, %esi\n\t"
        "movl $0x5ED1ED13, %edi\n\t"
        "movl $0x5EBBEB14, %ebp\n\t"
        "call *%eax\n\t"
        "addl nimbra_probe_pop, %esp\n\t"
        "movl %eax, nimbra_probe_after\n\t"
        "movl %ebx, nimbra_probe_after+4\n\t"
        "movl %esi, nimbra_probe_after+8\n\t"
        "movl %edi, nimbra_probe_after+12\n\t"
        "movl %ebp, nimbra_probe_after+16\n\t"
        "movl %esp, nimbra_probe_after+20\n\t"
        "movl nimbra_probe_frame, %ebp\n\t"
        "leal -12(%ebp), %esp\n\t"
        "popl %edi\n\t"
        "popl %esi\n\t"
        "popl %ebx\n\t"
        "popl %ebp\n\t"
        "ret\n\t");
}

}  // namespace

namespace i386test {

AfterCall ProbeCdeclCall(const void* function, const std::uint32_t* args, int count) {
    nimbra_raw_probe(function, args, count);
    return {nimbra_probe_after[0], nimbra_probe_after[1], nimbra_probe_after[2], nimbra_probe_after[3],
            nimbra_probe_after[4], static_cast<std::int32_t>(nimbra_probe_after[5] - nimbra_probe_esp)};
}

}  // namespace i386test
