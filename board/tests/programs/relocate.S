# A miniature loader. Stage 1 runs wherever it is placed: it sets Status and
# Config as the real start-up does, copies stage 2 to 0x81800000 and jumps
# there. Stage 2 writes a small kernel to 0x80060000, over stage 1, and jumps
# to it with a0..a3 untouched. The word just past the image selects cache
# maintenance after each copy (bit 0). The kernel prints K and halts.
    .set noreorder
    .text
    .globl _start
_start:
    mfc0  $t0, $12
    li    $t1, 0x1000001f
    or    $t0, $t0, $t1
    xori  $t0, $t0, 0x1f
    mtc0  $t0, $12
    ehb
    mfc0  $t0, $16
    li    $t1, ~7
    and   $t0, $t0, $t1
    ori   $t0, $t0, 3
    mtc0  $t0, $16
    nop
    bal   here
    nop
here:
    addiu $t0, $ra, stage2 - here       # source
    addiu $t1, $ra, stage2_end - here   # source end
    addiu $s7, $ra, image_end - here
    lw    $s7, 0($s7)                   # flags, from past the image
    li    $t2, 0x81800000               # destination
    move  $t3, $t2
1:  lw    $t4, 0($t0)
    sw    $t4, 0($t3)
    addiu $t0, $t0, 4
    bne   $t0, $t1, 1b
    addiu $t3, $t3, 4
    andi  $t4, $s7, 1
    beqz  $t4, 3f
    move  $t5, $t2
2:  cache 0x15, 0($t5)
    cache 0x10, 0($t5)
    addiu $t5, $t5, 32
    sltu  $t6, $t5, $t3
    bnez  $t6, 2b
    nop
    sync
3:  jr    $t2
    nop

    .align 5
stage2:
    bal   1f
    nop
1:  addiu $t0, $ra, kernel - 1b
    addiu $t1, $ra, kernel_end - 1b
    li    $t2, 0x80060000
    move  $t3, $t2
2:  lw    $t4, 0($t0)
    sw    $t4, 0($t3)
    addiu $t0, $t0, 4
    bne   $t0, $t1, 2b
    addiu $t3, $t3, 4
    andi  $t4, $s7, 1
    beqz  $t4, 4f
    move  $t5, $t2
3:  cache 0x15, 0($t5)
    cache 0x10, 0($t5)
    addiu $t5, $t5, 32
    sltu  $t6, $t5, $t3
    bnez  $t6, 3b
    nop
4:  li    $s0, 0x12345678
    jr    $t2
    nop
kernel:
    lui   $t0, 0xb802
    li    $t1, 'K'
    sw    $t1, 0($t0)
1:  b     1b
    nop
kernel_end:
    .balign 32                          # the section ends here too
stage2_end:
image_end:
