# Writes a halt (b .) to a0, runs the cache operations that a1 asks for
# (bit 0: Hit_Writeback_Inv_D, bit 1: Hit_Invalidate_I) and jumps to a2.
    .set noreorder
    .text
    .globl _start
_start:
    li    $t0, 0x1000ffff
    sw    $t0, 0($a0)
    sw    $zero, 4($a0)
    andi  $t1, $a1, 1
    beqz  $t1, 1f
    nop
    cache 0x15, 0($a0)
1:  andi  $t1, $a1, 2
    beqz  $t1, 2f
    nop
    cache 0x10, 0($a0)
2:  sync
    jr    $a2
    nop
