// SHA-1 over whole blocks for x86-64 CPUs with AVX2, BMI1 and BMI2 but
// without the SHA extensions, ordered by hand:
//
//   void crypto_sha1_vector_blocks(uint32_t* state, const uint8_t* blocks,
//                                  size_t count);
//   void crypto_sha1_vector_blocks_then(uint32_t* state, const uint8_t* blocks,
//                                       size_t count, const uint8_t* more,
//                                       size_t more_count);
//
// The second form compresses `count` blocks at `blocks` and then `more_count`
// blocks at `more` as one run of blocks, so that a message's last whole
// blocks and its padded tail, which live apart, go through one call: the
// blocks pair up across the two places, and the tail's bytes, written before
// the call, are long in the cache when they are read.
//
// Blocks go in pairs, one block in each 128-bit lane of the vector registers.
// While the rounds of the first block of a pair run, its schedule and the
// second block's are computed four words at a time, sixteen rounds ahead of
// need, added to the round constants and stored in a 640-byte area on the
// stack; the second block's rounds only read the stored words back. A lone
// last block is loaded into both lanes and only its first lane's rounds run.
// Words 16 to 31 come from the defining recurrence, rotl 1 of w[t-3] ^ w[t-8]
// ^ w[t-14] ^ w[t-16], in which the fourth word of a group needs the first;
// words 32 to 79 from the equivalent rotl 2 of w[t-6] ^ w[t-16] ^ w[t-28] ^
// w[t-32], in which no word of a group needs another. The five chaining words
// stay in registers from the first block to the last and are added into
// `state` after each block. The stored words and the registers that held
// message-derived values are zeroed before returning.
//
// Register use: the chaining words in eax ebx ecx edx ebp (a to e at the start
// of a block); esi, r12d and r13d as scratch in the rounds; r8 points to the
// next block, r9 one past the last of its run, r10 to the start of the run
// still to come (0 when none is left, its end then kept on the stack), r11 to
// the stack before the frame; ymm0 to ymm7 hold the last eight groups of four
// schedule words of both blocks (group g in ymm(g mod 8)); ymm8 and ymm9 are
// vector scratch; ymm15 holds the byte-order mask.
#include <cet.h>

#define A %eax
#define B %ebx
#define C %ecx
#define D %edx
#define E %ebp
#define T1 %esi
#define T2 %r12d
#define T3 %r13d
#define S0 %ymm8
#define S1 %ymm9
#define BYTE_SWAP %ymm15

// The stored K + W: group g (words 4g .. 4g+3) of the first block at 32g, of
// the second at 32g + 16.
#define WORDS_SIZE 640
// Beyond them, the end of the run of blocks still to come.
#define MORE_END WORDS_SIZE
#define FRAME_SIZE (WORDS_SIZE + 32)

        .section .rodata
        .p2align 5
// Reverses the bytes of each 32-bit word.
.Lbyte_swap:
        .byte 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12
        .byte 3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12
// The round constant of each twenty rounds, in all eight words.
.Lconstants:
        .rept 8
        .long 0x5a827999
        .endr
        .rept 8
        .long 0x6ed9eba1
        .endr
        .rept 8
        .long 0x8f1bbcdc
        .endr
        .rept 8
        .long 0xca62c1d6
        .endr

        .text

// The constants for group n of four words (n < 20), which lies in the
// (n / 5)-th twenty rounds: 13n / 64 rounds down to n / 5 over that range.
#define CONSTANTS_OF(n) .Lconstants+32*((13*(n))>>6)(%rip)

// Adds the constants to group n in `x` and stores it for both lanes.
.macro STORE_GROUP n, x
        vpaddd  CONSTANTS_OF(\n), \x, S0
        vmovdqa S0, 32*(\n)(%rsp)
.endm

// Part `piece` (0 to 3, one per round) of group n, 4 <= n < 8: `dst` becomes
// w[t .. t+3] (t = 4n) from x0 .. x3, the groups n-4 .. n-1.
.macro NEAR_PIECE piece, n, dst, x0, x1, x2, x3
.if \piece == 0
        vpalignr $8, \x0, \x1, S0               // w[t-14 .. t-11]
        vpsrldq $4, \x3, S1                     // w[t-3 .. t-1], 0
        vpxor   \x2, \x0, \dst                  // w[t-16 ..] ^ w[t-8 ..]
        vpxor   S1, S0, S0
.elseif \piece == 1
        vpxor   S0, \dst, \dst
        vpsrld  $31, \dst, S0
        vpaddd  \dst, \dst, \dst
        vpor    S0, \dst, \dst                  // all but the fourth word, which lacks w[t]
.elseif \piece == 2
        vpslldq $12, \dst, S0                   // 0, 0, 0, w[t]
        vpsrld  $31, S0, S1
        vpaddd  S0, S0, S0
        vpor    S1, S0, S0                      // rotl 1 distributes over the xor
.else
        vpxor   S0, \dst, \dst
        STORE_GROUP \n, \dst
.endif
.endm

// Part `piece` of group n, n >= 8: `dst` holds group n-8 and becomes group n;
// x28, x16, x8 and x4 are the groups n-7, n-4, n-2 and n-1.
.macro FAR_PIECE piece, n, dst, x28, x16, x8, x4
.if \piece == 0
        vpalignr $8, \x8, \x4, S0               // w[t-6 .. t-3]
        vpxor   \x28, \dst, \dst
.elseif \piece == 1
        vpxor   \x16, S0, S0
        vpxor   S0, \dst, \dst
.elseif \piece == 2
        vpsrld  $30, \dst, S0
        vpslld  $2, \dst, \dst
        vpor    S0, \dst, \dst
.else
        STORE_GROUP \n, \dst
.endif
.endm

// One round on a .. e with the stored K + W of round t of lane `lane`: e
// takes the next a and b is rotated, so that the next round runs on
// (e, a, b, c, d). `f` is the round function: 1 choose, 3 majority, otherwise
// parity. The choose and majority are sums of two terms that share no bit.
// The order of the steps was chosen by measurement: the CPU picks the oldest
// ready work first, and small moves here change the speed by a few percent.
.macro ROUND f, t, lane, a, b, c, d, e
        add     32*((\t)>>2)+4*((\t)&3)+16*(\lane)(%rsp), \e
.if \f == 1
        andn    \d, \b, T1                      // ~b & d
        mov     \c, T2
        and     \b, T2                          // b & c
        rorx    $27, \a, T3
        add     T2, \e
        add     T1, \e
.elseif \f == 3
        mov     \c, T1
        mov     \c, T2
        xor     \d, T1
        and     \d, T2                          // c & d
        and     \b, T1                          // b & (c ^ d), the one term that waits for b
        rorx    $27, \a, T3
        add     T2, \e
        add     T1, \e
.else
        mov     \d, T1
        xor     \c, T1
        xor     \b, T1                          // b ^ c ^ d
        rorx    $27, \a, T3
        add     T1, \e
.endif
        rorx    $2, \b, \b
        add     T3, \e
.endm

// Rounds t .. t+3 starting on a .. e; with `kind` 1 or 2, each round is
// followed by a part of the schedule of group n (near or far form). The parts
// go after the rounds: the vector work then sits behind the scalar work that
// is ready at the same time.
.macro FOUR_ROUNDS f, t, lane, a, b, c, d, e, kind, n, dst, p1, p2, p3, p4
        .irp piece, 0, 1, 2, 3
.if \piece == 0
        ROUND \f, \t, \lane, \a, \b, \c, \d, \e
.elseif \piece == 1
        ROUND \f, \t+1, \lane, \e, \a, \b, \c, \d
.elseif \piece == 2
        ROUND \f, \t+2, \lane, \d, \e, \a, \b, \c
.else
        ROUND \f, \t+3, \lane, \c, \d, \e, \a, \b
.endif
.if \kind == 1
        NEAR_PIECE \piece, \n, \dst, \p1, \p2, \p3, \p4
.elseif \kind == 2
        FAR_PIECE \piece, \n, \dst, \p1, \p2, \p3, \p4
.endif
        .endr
.endm

// Adds the chaining words into the state and keeps the sums in registers.
.macro ADD_INTO_STATE
        add     (%rdi), A
        add     4(%rdi), B
        add     8(%rdi), C
        add     12(%rdi), D
        add     16(%rdi), E
        mov     A, (%rdi)
        mov     B, 4(%rdi)
        mov     C, 8(%rdi)
        mov     D, 12(%rdi)
        mov     E, 16(%rdi)
.endm

// Loads group i (16 bytes) of the block at r12 into the low lane of x and of
// the block at r13 into its high lane, as big-endian words, and stores them
// plus K.
.macro LOAD_GROUP i, x
        vmovdqu 16*(\i)(%r12), %xmm8
        vinserti128 $1, 16*(\i)(%r13), S0, S0
        vpshufb BYTE_SWAP, S0, \x
        STORE_GROUP \i, \x
.endm

        .globl  crypto_sha1_vector_blocks
        .hidden crypto_sha1_vector_blocks
        .type   crypto_sha1_vector_blocks, @function
        .p2align 4
crypto_sha1_vector_blocks:
        .cfi_startproc
        _CET_ENDBR
        xor     %ecx, %ecx
        xor     %r8d, %r8d
        jmp     crypto_sha1_vector_blocks_then
        .cfi_endproc
        .size   crypto_sha1_vector_blocks, .-crypto_sha1_vector_blocks

        .globl  crypto_sha1_vector_blocks_then
        .hidden crypto_sha1_vector_blocks_then
        .type   crypto_sha1_vector_blocks_then, @function
        .p2align 6
crypto_sha1_vector_blocks_then:
        .cfi_startproc
        _CET_ENDBR
        // Byte counts; an empty first run gives its place to the second.
        shl     $6, %rdx
        shl     $6, %r8
        test    %rdx, %rdx
        jnz     1f
        mov     %rcx, %rsi
        mov     %r8, %rdx
        xor     %r8d, %r8d
1:
        test    %rdx, %rdx
        jz      .Lnothing
        lea     (%rcx,%r8), %rax                // the end of the second run
        test    %r8, %r8
        cmovz   %r8, %rcx                       // no second run: 0
        mov     %rcx, %r10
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
        mov     %rsp, %r11
        .cfi_def_cfa_register %r11
        sub     $FRAME_SIZE, %rsp
        and     $-32, %rsp
        mov     %rax, MORE_END(%rsp)

        mov     %rsi, %r8
        lea     (%rsi,%rdx), %r9
        vmovdqa .Lbyte_swap(%rip), BYTE_SWAP
        mov     (%rdi), A
        mov     4(%rdi), B
        mov     8(%rdi), C
        mov     12(%rdi), D
        mov     16(%rdi), E

        .p2align 6
.Lpair:
        // r12: the first block of the pair; r13: the second, which is the
        // start of the next run when this one ends here, or the first again
        // when it is the last.
        mov     %r8, %r12
        lea     64(%r8), %r13
        mov     %r10, %rsi
        test    %r10, %r10
        cmovz   %r12, %rsi
        cmp     %r9, %r13
        cmove   %rsi, %r13
        LOAD_GROUP 0, %ymm0
        LOAD_GROUP 1, %ymm1
        LOAD_GROUP 2, %ymm2
        LOAD_GROUP 3, %ymm3

        // The first block, whose rounds 0 to 63 schedule groups 4 to 19 of both.
        FOUR_ROUNDS 1, 0, 0, A, B, C, D, E, 1, 4, %ymm4, %ymm0, %ymm1, %ymm2, %ymm3
        FOUR_ROUNDS 1, 4, 0, B, C, D, E, A, 1, 5, %ymm5, %ymm1, %ymm2, %ymm3, %ymm4
        FOUR_ROUNDS 1, 8, 0, C, D, E, A, B, 1, 6, %ymm6, %ymm2, %ymm3, %ymm4, %ymm5
        FOUR_ROUNDS 1, 12, 0, D, E, A, B, C, 1, 7, %ymm7, %ymm3, %ymm4, %ymm5, %ymm6
        FOUR_ROUNDS 1, 16, 0, E, A, B, C, D, 2, 8, %ymm0, %ymm1, %ymm4, %ymm6, %ymm7
        FOUR_ROUNDS 2, 20, 0, A, B, C, D, E, 2, 9, %ymm1, %ymm2, %ymm5, %ymm7, %ymm0
        FOUR_ROUNDS 2, 24, 0, B, C, D, E, A, 2, 10, %ymm2, %ymm3, %ymm6, %ymm0, %ymm1
        FOUR_ROUNDS 2, 28, 0, C, D, E, A, B, 2, 11, %ymm3, %ymm4, %ymm7, %ymm1, %ymm2
        FOUR_ROUNDS 2, 32, 0, D, E, A, B, C, 2, 12, %ymm4, %ymm5, %ymm0, %ymm2, %ymm3
        FOUR_ROUNDS 2, 36, 0, E, A, B, C, D, 2, 13, %ymm5, %ymm6, %ymm1, %ymm3, %ymm4
        FOUR_ROUNDS 3, 40, 0, A, B, C, D, E, 2, 14, %ymm6, %ymm7, %ymm2, %ymm4, %ymm5
        FOUR_ROUNDS 3, 44, 0, B, C, D, E, A, 2, 15, %ymm7, %ymm0, %ymm3, %ymm5, %ymm6
        FOUR_ROUNDS 3, 48, 0, C, D, E, A, B, 2, 16, %ymm0, %ymm1, %ymm4, %ymm6, %ymm7
        FOUR_ROUNDS 3, 52, 0, D, E, A, B, C, 2, 17, %ymm1, %ymm2, %ymm5, %ymm7, %ymm0
        FOUR_ROUNDS 3, 56, 0, E, A, B, C, D, 2, 18, %ymm2, %ymm3, %ymm6, %ymm0, %ymm1
        FOUR_ROUNDS 4, 60, 0, A, B, C, D, E, 2, 19, %ymm3, %ymm4, %ymm7, %ymm1, %ymm2
        FOUR_ROUNDS 4, 64, 0, B, C, D, E, A, 0
        FOUR_ROUNDS 4, 68, 0, C, D, E, A, B, 0
        FOUR_ROUNDS 4, 72, 0, D, E, A, B, C, 0
        FOUR_ROUNDS 4, 76, 0, E, A, B, C, D, 0
        ADD_INTO_STATE
        add     $64, %r8
        cmp     %r9, %r8
        je      .Lfirst_ends_run

        // The second block, from the stored words alone.
.Lsecond:
        FOUR_ROUNDS 1, 0, 1, A, B, C, D, E, 0
        FOUR_ROUNDS 1, 4, 1, B, C, D, E, A, 0
        FOUR_ROUNDS 1, 8, 1, C, D, E, A, B, 0
        FOUR_ROUNDS 1, 12, 1, D, E, A, B, C, 0
        FOUR_ROUNDS 1, 16, 1, E, A, B, C, D, 0
        FOUR_ROUNDS 2, 20, 1, A, B, C, D, E, 0
        FOUR_ROUNDS 2, 24, 1, B, C, D, E, A, 0
        FOUR_ROUNDS 2, 28, 1, C, D, E, A, B, 0
        FOUR_ROUNDS 2, 32, 1, D, E, A, B, C, 0
        FOUR_ROUNDS 2, 36, 1, E, A, B, C, D, 0
        FOUR_ROUNDS 3, 40, 1, A, B, C, D, E, 0
        FOUR_ROUNDS 3, 44, 1, B, C, D, E, A, 0
        FOUR_ROUNDS 3, 48, 1, C, D, E, A, B, 0
        FOUR_ROUNDS 3, 52, 1, D, E, A, B, C, 0
        FOUR_ROUNDS 3, 56, 1, E, A, B, C, D, 0
        FOUR_ROUNDS 4, 60, 1, A, B, C, D, E, 0
        FOUR_ROUNDS 4, 64, 1, B, C, D, E, A, 0
        FOUR_ROUNDS 4, 68, 1, C, D, E, A, B, 0
        FOUR_ROUNDS 4, 72, 1, D, E, A, B, C, 0
        FOUR_ROUNDS 4, 76, 1, E, A, B, C, D, 0
        ADD_INTO_STATE
        add     $64, %r8
        cmp     %r9, %r8
        jne     .Lpair
        // The run ends after the second block: go on with the next, if any.
        test    %r10, %r10
        jz      .Ldone
        mov     %r10, %r8
        mov     MORE_END(%rsp), %r9
        xor     %r10d, %r10d
        jmp     .Lpair

.Lfirst_ends_run:
        // The run ends after the first block: the next, if any, holds the
        // second.
        test    %r10, %r10
        jz      .Ldone
        mov     %r10, %r8
        mov     MORE_END(%rsp), %r9
        xor     %r10d, %r10d
        jmp     .Lsecond

.Ldone:
        // The stored words and the scratch registers derive from the
        // message: zero them, and every vector register with them.
        vpxor   %xmm0, %xmm0, %xmm0
        .irp offset, 0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 480, 512, 544, 576, 608
        vmovdqa %ymm0, \offset(%rsp)
        .endr
        vzeroall
        xor     %eax, %eax
        xor     %ecx, %ecx
        xor     %edx, %edx
        xor     %esi, %esi
        mov     %r11, %rsp
        .cfi_def_cfa_register %rsp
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
        .size   crypto_sha1_vector_blocks_then, .-crypto_sha1_vector_blocks_then

        .section .note.GNU-stack, "", @progbits
