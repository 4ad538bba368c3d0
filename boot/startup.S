/* The image's entry point and first byte. Runs wherever the previous stage
   placed the image, so everything up to the final jump is position-independent:
   link addresses appear only as values. It never touches a0 to a3.
   Registers used: t0-t7, sp, ra. */
#include "build_config.h"

	.set	noreorder
	.set	noat
	.section .text.startup, "ax"
	.globl	startup
	.type	startup, @function
startup:
	/* Processor state: watchpoint off, Cause cleared, kernel mode with
	   interrupts off, KSEG0 cacheable write-back, timer restarted. */
	mtc0	$zero, $18		/* WatchLo */
	mtc0	$zero, $19		/* WatchHi */
	mtc0	$zero, $13		/* Cause */
	mfc0	$t0, $12		/* Status: set CU0, clear IE EXL ERL KSU */
	li	$t1, 0x1000001f
	or	$t0, $t0, $t1
	xori	$t0, $t0, 0x1f
	mtc0	$t0, $12
	ehb
	mfc0	$t0, $16		/* Config: K0 = 3 */
	li	$t1, 0xfffffff8
	and	$t0, $t0, $t1
	ori	$t0, $t0, 3
	mtc0	$t0, $16
	nop
	mtc0	$zero, $9		/* Count */
	mtc0	$zero, $11		/* Compare */
	ehb

	/* Run-address probe: ra gets the run address of probe. */
	bal	probe
	nop
probe:
	la	$t0, probe
	subu	$t1, $ra, $t0		/* run offset */
	beqz	$t1, clear_data_area
	nop

	/* Copy the image word by word, ascending, up to the data-area start.
	   Both ends lie in KSEG0/KSEG1, where the signed test is exact. */
	li	$t2, IMAGE_LINK_BASE	/* destination */
	addu	$t3, $t2, $t1		/* source: the run address */
	la	$t4, data_area_start
copy_word:
	lw	$t5, 0($t3)
	addiu	$t3, $t3, 4
	sw	$t5, 0($t2)
	addiu	$t2, $t2, 4
	slt	$t6, $t2, $t4
	bnez	$t6, copy_word
	nop

	/* The copy went through the write-back data cache: push every line to
	   memory and drop any instruction line for it before running there. */
	li	$t7, -CACHE_LINE_SIZE
	li	$t2, IMAGE_LINK_BASE
	and	$t2, $t2, $t7
	and	$t4, $t4, $t7
flush_line:
	beq	$t2, $t4, flushed
	nop
	cache	0x15, 0($t2)		/* Hit_Writeback_Inv_D */
	cache	0x10, 0($t2)		/* Hit_Invalidate_I */
	b	flush_line
	addiu	$t2, $t2, CACHE_LINE_SIZE
flushed:
	sync

clear_data_area:
	la	$t2, data_area_start
	la	$t4, stack_bottom
clear_word:
	beq	$t2, $t4, cleared
	nop
	sw	$zero, 0($t2)
	b	clear_word
	addiu	$t2, $t2, 4
cleared:
	la	$sp, first_stack_pointer
	la	$t0, boot_kernel
	jr	$t0
	nop
	.size	startup, . - startup
