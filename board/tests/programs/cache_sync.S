# Cache operations with positive and negative offsets, one in a loop, and
# syncs of two stypes.
    .set noreorder
    .text
    .globl _start
_start:
    li    $t0, 0x81800040
    cache 0x15, 0($t0)
    cache 0x10, -32($t0)
    li    $t1, 0x80100000
    li    $t2, 3
1:  cache 0x15, 0x20($t1)
    addiu $t2, $t2, -1
    bnez  $t2, 1b
    addiu $t1, $t1, 32
    sync
    .word 0x000004cf            # sync 0x13
2:  b     2b
    nop
