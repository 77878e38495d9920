// SHA-256 over whole blocks for x86-64 CPUs with AVX2, BMI1 and BMI2 but
// without the SHA extensions, ordered by hand:
//
//   void crypto_sha256_vector_blocks(uint32_t* state, const uint8_t* blocks,
//                                    size_t count, const uint32_t* constants);
//
// `constants` are the 64 round constants K. Blocks go in pairs, one block in
// each 128-bit lane of the vector registers. The rounds of the first block of
// a pair compute, four rounds at a time, the schedule words of both blocks
// sixteen rounds ahead of need, added to K and stored in a 512-byte area on
// the stack; the second block's rounds only read them back. A lone last block
// is loaded into both lanes and only its first lane's rounds run. The rounds
// run as loops over one body of sixteen, which keeps the code within the
// CPU's decoded-instruction cache: one body that also schedules (rounds 0 to
// 47 of a first block) and one that only reads (rounds 48 to 63 of a first
// block and all of a second). The eight chaining words stay in registers from
// the first block to the last and are added into `state` after each block.
// Nothing but the K + W words goes through memory in the rounds. The stored
// words and the vector registers, which derive from the message, are zeroed
// before returning.
//
// Register use in the rounds: the chaining words in eax ebx ecx r8d edx r9d
// r10d r11d (a to h at the start of a block); r12d to r14d as scratch; esi and
// edi carry b ^ c into a round and a ^ b out of it, swapping roles each round;
// rbp points to the stored words of the sixteen rounds running and r15 to
// their round constants; ymm4 to ymm7 hold the last sixteen schedule words of
// both blocks; ymm0 to ymm3 are vector scratch; ymm12 to ymm14 hold shuffle
// masks.
#include <cet.h>

#define T0 %r12d
#define T1 %r13d
#define T2 %r14d
#define KPTR %r15         // the constants of the rounds KW_BASE points to
#define KW_BASE %rbp      // the stored words of the sixteen rounds running

// The frame above the 32-byte aligned stack pointer.
#define WORDS 0        // 16 groups of 32 bytes: words 4g..4g+3 of lane 0, then of lane 1
#define STATE 512      // the caller's state pointer
#define NEXT 520       // the next block to load
#define END 528        // one past the last block
#define SAVED_RSP 536  // the stack pointer after the pushes (the unwind rule below names 536)
#define CONSTANTS 544  // the round constants
#define FRAME 576

#define BYTE_SWAP %ymm12
#define TO_LOW %ymm13
#define TO_HIGH %ymm14

        .section .rodata
        .p2align 5
// Reverses the bytes of each 32-bit word.
.Lbyte_swap:
        .byte 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12
        .byte 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12
// Words 0 and 2 of each lane to words 0 and 1, zeroing words 2 and 3.
.Lto_low:
        .byte 0, 1, 2, 3, 8, 9, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1
        .byte 0, 1, 2, 3, 8, 9, 10, 11, -1, -1, -1, -1, -1, -1, -1, -1
// Words 0 and 2 of each lane to words 2 and 3, zeroing words 0 and 1.
.Lto_high:
        .byte -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 8, 9, 10, 11
        .byte -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 8, 9, 10, 11

        .text

// The schedule, in three parts spread over four rounds. Part one: x0 becomes
// w[t-16] + sigma0(w[t-15]) + w[t-7] for the four words t .. t+3, from x0 .. x3
// holding words t-16 .. t-1 of each lane.
.macro SCHEDULE_ONE x0, x1, x2, x3
        vpalignr $4, \x0, \x1, %ymm0            // w[t-15 .. t-12]
        vpalignr $4, \x2, \x3, %ymm1            // w[t-7 .. t-4]
        vpsrld  $7, %ymm0, %ymm2
        vpslld  $14, %ymm0, %ymm3
        vpaddd  %ymm1, \x0, \x0
        vpsrld  $18, %ymm0, %ymm1
        vpxor   %ymm3, %ymm2, %ymm2
        vpslld  $25, %ymm0, %ymm3
        vpxor   %ymm1, %ymm2, %ymm2
        vpsrld  $3, %ymm0, %ymm1
        vpxor   %ymm3, %ymm2, %ymm2
        vpxor   %ymm1, %ymm2, %ymm2             // sigma0: rotr 7 ^ rotr 18 ^ shr 3
        vpaddd  %ymm2, \x0, \x0
.endm

// sigma1 (rotr 17 ^ rotr 19 ^ shr 10) of two words of each lane, given twice
// over as [u, u, v, v] in ymm0: a 64-bit shift of a doubled word rotates its
// low half. The results land in words 0 and 2 of ymm1.
.macro SIGMA1_DOUBLED
        vpsrld  $10, %ymm0, %ymm1
        vpsrlq  $17, %ymm0, %ymm2
        vpsrlq  $19, %ymm0, %ymm3
        vpxor   %ymm2, %ymm1, %ymm1
        vpxor   %ymm3, %ymm1, %ymm1
.endm

// Part two: words t and t+1 get sigma1 of w[t-2] and w[t-1].
.macro SCHEDULE_TWO x0, x3
        vpshufd $0xfa, \x3, %ymm0               // [w[t-2], w[t-2], w[t-1], w[t-1]]
        SIGMA1_DOUBLED
        vpshufb TO_LOW, %ymm1, %ymm1
        vpaddd  %ymm1, \x0, \x0
.endm

// Part three: words t+2 and t+3 get sigma1 of words t and t+1; then the four
// words plus K[t .. t+3] are stored for both lanes.
.macro SCHEDULE_THREE x0, t
        vpshufd $0x50, \x0, %ymm0               // [w[t], w[t], w[t+1], w[t+1]]
        SIGMA1_DOUBLED
        vpshufb TO_HIGH, %ymm1, %ymm1
        vpaddd  %ymm1, \x0, \x0
        vbroadcasti128 4*(\t)(KPTR), %ymm1
        vpaddd  \x0, %ymm1, %ymm1
        vmovdqa %ymm1, 8*(\t)(KW_BASE)
.endm

// One round on a .. h, with bc holding b ^ c on entry; on exit ab holds a ^ b,
// h the next a and d the next e. `kw` is the round's K + W in memory. The
// path from e to the next e (Sigma1 and the choice, five steps deep) comes
// first, so that the oldest ready work the CPU picks is the work the next
// round waits for; the majority and Sigma0 of a follow. The order of the
// steps was chosen by measurement: Sigma1 finishes before the choice's e & f
// term, and the majority is added before Sigma0's last step, which trims the
// waits on the two shift-capable units that run the rotations.
.macro ROUND a, b, c, d, e, f, g, h, bc, ab, kw
        rorx    $11, \e, T1
        rorx    $6, \e, T0
        andn    \g, \e, T2                      // ~e & g
        add     \kw, \h                         // h + K + W, off the critical path
        xor     T1, T0
        rorx    $25, \e, T1
        add     T2, \h
        mov     \f, T2
        xor     T1, T0                          // Sigma1(e)
        and     \e, T2                          // e & f: with ~e & g, the choice, no bit shared
        add     T2, \h
        add     T0, \h                          // T1 of the standard
        add     \h, \d                          // the next e
        mov     \a, \ab
        rorx    $2, \a, T2
        xor     \b, \ab                         // a ^ b
        rorx    $13, \a, T1
        and     \ab, \bc
        xor     T1, T2
        rorx    $22, \a, T1
        xor     \b, \bc                         // majority: b ^ ((a ^ b) & (b ^ c))
        add     \bc, \h
        xor     T1, T2                          // Sigma0(a)
        add     T2, \h                          // the next a
.endm

// The stored K + W of round t of the sixteen that KW_BASE points to.
#define KW(t) 32*((t)>>2)+4*((t)&3)(KW_BASE)

// Rounds t .. t+3 of sixteen; with `schedule` set, also the schedule words
// sixteen rounds on of both lanes into x0, from x0 .. x3 (the words of these
// sixteen rounds).
.macro FOUR_ROUNDS t, schedule, a, b, c, d, e, f, g, h, x0, x1, x2, x3
.if \schedule
        SCHEDULE_ONE \x0, \x1, \x2, \x3
.endif
        ROUND \a, \b, \c, \d, \e, \f, \g, \h, %esi, %edi, KW(\t)
.if \schedule
        SCHEDULE_TWO \x0, \x3
.endif
        ROUND \h, \a, \b, \c, \d, \e, \f, \g, %edi, %esi, KW(\t+1)
        ROUND \g, \h, \a, \b, \c, \d, \e, \f, %esi, %edi, KW(\t+2)
.if \schedule
        SCHEDULE_THREE \x0, \t+16
.endif
        ROUND \f, \g, \h, \a, \b, \c, \d, \e, %edi, %esi, KW(\t+3)
.endm

// Sixteen rounds; the chaining words and schedule vectors end where they began.
.macro SIXTEEN_ROUNDS schedule
        FOUR_ROUNDS 0, \schedule, %eax, %ebx, %ecx, %r8d, %edx, %r9d, %r10d, %r11d, %ymm4, %ymm5, %ymm6, %ymm7
        FOUR_ROUNDS 4, \schedule, %edx, %r9d, %r10d, %r11d, %eax, %ebx, %ecx, %r8d, %ymm5, %ymm6, %ymm7, %ymm4
        FOUR_ROUNDS 8, \schedule, %eax, %ebx, %ecx, %r8d, %edx, %r9d, %r10d, %r11d, %ymm6, %ymm7, %ymm4, %ymm5
        FOUR_ROUNDS 12, \schedule, %edx, %r9d, %r10d, %r11d, %eax, %ebx, %ecx, %r8d, %ymm7, %ymm4, %ymm5, %ymm6
.endm

// Adds the chaining words into the state and keeps the sums in registers.
.macro ADD_INTO_STATE
        mov     STATE(%rsp), %r12
        add     (%r12), %eax
        add     4(%r12), %ebx
        add     8(%r12), %ecx
        add     12(%r12), %r8d
        add     16(%r12), %edx
        add     20(%r12), %r9d
        add     24(%r12), %r10d
        add     28(%r12), %r11d
        mov     %eax, (%r12)
        mov     %ebx, 4(%r12)
        mov     %ecx, 8(%r12)
        mov     %r8d, 12(%r12)
        mov     %edx, 16(%r12)
        mov     %r9d, 20(%r12)
        mov     %r10d, 24(%r12)
        mov     %r11d, 28(%r12)
.endm

// Loads group i (16 bytes) of the block at r12 into the low lane of x and of
// the block at r13 into its high lane, as big-endian words, and stores them
// plus K.
.macro LOAD_GROUP i, x
        vmovdqu 16*(\i)(%r12), %xmm0
        vinserti128 $1, 16*(\i)(%r13), %ymm0, %ymm0
        vpshufb BYTE_SWAP, %ymm0, \x
        vbroadcasti128 16*(\i)(KPTR), %ymm1
        vpaddd  \x, %ymm1, %ymm1
        vmovdqa %ymm1, WORDS+32*(\i)(%rsp)
.endm

        .globl  crypto_sha256_vector_blocks
        .hidden crypto_sha256_vector_blocks
        .type   crypto_sha256_vector_blocks, @function
        .p2align 6
crypto_sha256_vector_blocks:
        .cfi_startproc
        _CET_ENDBR
        test    %rdx, %rdx
        jz      .Lnothing
        push    %rbx
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset %rbx, 0
        push    %rbp
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset %rbp, 0
        push    %r12
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset %r12, 0
        push    %r13
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset %r13, 0
        push    %r14
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset %r14, 0
        push    %r15
        .cfi_adjust_cfa_offset 8
        .cfi_rel_offset %r15, 0
        mov     %rsp, %rax
        .cfi_def_cfa_register %rax
        sub     $FRAME, %rsp
        and     $-32, %rsp
        mov     %rax, SAVED_RSP(%rsp)
        // The frame address moved by an unknown amount: the pushed registers
        // are found from the saved stack pointer.
        .cfi_escape 0x0f, 0x06, 0x77, 0x98, 0x04, 0x06, 0x23, 0x38

        mov     %rcx, CONSTANTS(%rsp)
        mov     %rdi, STATE(%rsp)
        mov     %rsi, NEXT(%rsp)
        shl     $6, %rdx
        add     %rsi, %rdx
        mov     %rdx, END(%rsp)
        vmovdqa .Lbyte_swap(%rip), BYTE_SWAP
        vmovdqa .Lto_low(%rip), TO_LOW
        vmovdqa .Lto_high(%rip), TO_HIGH
        mov     (%rdi), %eax
        mov     4(%rdi), %ebx
        mov     8(%rdi), %ecx
        mov     12(%rdi), %r8d
        mov     16(%rdi), %edx
        mov     20(%rdi), %r9d
        mov     24(%rdi), %r10d
        mov     28(%rdi), %r11d

.Lpair:
        // r12: the first block of the pair; r13: the second, or the first
        // again when it is the last.
        mov     NEXT(%rsp), %r12
        lea     64(%r12), %r13
        cmp     END(%rsp), %r13
        cmove   %r12, %r13
        mov     CONSTANTS(%rsp), KPTR
        LOAD_GROUP 0, %ymm4
        LOAD_GROUP 1, %ymm5
        LOAD_GROUP 2, %ymm6
        LOAD_GROUP 3, %ymm7
        mov     %rsp, KW_BASE
        mov     %ebx, %esi
        xor     %ecx, %esi

        // Rounds 0 to 47 of the first block, scheduling both blocks up to word 63.
        .p2align 6
.Lscheduling:
        SIXTEEN_ROUNDS 1
        add     $128, KW_BASE
        add     $64, KPTR
        lea     WORDS+384(%rsp), %r12
        cmp     %r12, KW_BASE
        jne     .Lscheduling

        // The rounds that read stored words only: 48 to 63 of the first block,
        // then all of the second's (lane 1, 16 bytes on).
        .p2align 6
.Lstored:
        SIXTEEN_ROUNDS 0
        add     $128, KW_BASE
        lea     WORDS+512(%rsp), %r12
        cmp     %r12, KW_BASE
        je      .Lfirst_done
        lea     WORDS+512+16(%rsp), %r12
        cmp     %r12, KW_BASE
        jne     .Lstored

        ADD_INTO_STATE
        mov     NEXT(%rsp), %r12
        add     $128, %r12
        mov     %r12, NEXT(%rsp)
        cmp     END(%rsp), %r12
        jne     .Lpair
        jmp     .Ldone

.Lfirst_done:
        ADD_INTO_STATE
        mov     NEXT(%rsp), %r12
        add     $64, %r12
        cmp     END(%rsp), %r12
        je      .Ldone
        mov     %ebx, %esi
        xor     %ecx, %esi
        lea     WORDS+16(%rsp), KW_BASE
        jmp     .Lstored

.Ldone:
        // The stored words derive from the message: zero them, and every
        // vector register with them.
        vpxor   %xmm0, %xmm0, %xmm0
        .irp offset, 0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 480
        vmovdqa %ymm0, WORDS+\offset(%rsp)
        .endr
        vzeroall
        mov     SAVED_RSP(%rsp), %rsp
        .cfi_def_cfa %rsp, 56
        pop     %r15
        .cfi_adjust_cfa_offset -8
        .cfi_restore %r15
        pop     %r14
        .cfi_adjust_cfa_offset -8
        .cfi_restore %r14
        pop     %r13
        .cfi_adjust_cfa_offset -8
        .cfi_restore %r13
        pop     %r12
        .cfi_adjust_cfa_offset -8
        .cfi_restore %r12
        pop     %rbp
        .cfi_adjust_cfa_offset -8
        .cfi_restore %rbp
        pop     %rbx
        .cfi_adjust_cfa_offset -8
        .cfi_restore %rbx
.Lnothing:
        ret
        .cfi_endproc
        .size   crypto_sha256_vector_blocks, .-crypto_sha256_vector_blocks

        .section .note.GNU-stack, "", @progbits
