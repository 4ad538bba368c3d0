# Prints "Hi\n" the way the loader does (wait for THR empty before and after
# each byte), then makes two accesses the UART rules forbid, then halts.
    .set noreorder
    .text
    .globl _start
_start:
    lui   $s0, 0xb802           # UART
    bal   1f
    nop
    .asciiz "Hi\n"
    .align 2
1:  move  $s1, $ra              # the string, wherever we run
2:  lbu   $t1, 0($s1)
    beqz  $t1, 4f
    nop
3:  lw    $t2, 0x14($s0)
    andi  $t2, $t2, 0x20
    beqz  $t2, 3b
    nop
    sw    $t1, 0($s0)
5:  lw    $t2, 0x14($s0)
    andi  $t2, $t2, 0x20
    beqz  $t2, 5b
    nop
    b     2b
    addiu $s1, $s1, 1
4:  li    $t1, 'X'
    b     bad
    nop
    .org 0x100
bad:
    sb    $t1, 0($s0)           # byte store to THR
    lw    $t2, 4($s0)           # load from a register the loader never reads
6:  b     6b
    nop
